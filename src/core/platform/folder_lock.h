// A lock that one process at a time holds on a folder, so that two runs never write the same
// output folder at once. It is released when the holder lets go or ends in any way (even killed).
#pragma once

#include <cstdint>
#include <string>

namespace hakowake::platform {

class FolderLock {
public:
    enum class State {
        held,         // this object holds the lock
        busy,         // someone else holds it
        unavailable,  // the folder cannot carry a lock (it cannot be opened, or the file system has no locks)
        released,     // nothing held (made empty, released, or moved from)
    };

    FolderLock() = default;
    ~FolderLock() { release(); }
    FolderLock(FolderLock&& other) noexcept;
    FolderLock& operator=(FolderLock&& other) noexcept;
    FolderLock(const FolderLock&) = delete;
    FolderLock& operator=(const FolderLock&) = delete;

    // One attempt, never waiting. Linux: an exclusive flock on the folder itself (nothing is
    // written into it); Windows: a named mutex whose name is made from the full path, letter case
    // folded. The folder must exist on Linux; on Windows the path alone decides.
    static FolderLock try_lock(const std::string& path_utf8);

    State state() const noexcept { return state_; }
    bool held() const noexcept { return state_ == State::held; }
    bool busy() const noexcept { return state_ == State::busy; }
    void release() noexcept;

private:
    FolderLock(State state, std::intptr_t handle) : state_(state), handle_(handle) {}
    State state_ = State::released;
    std::intptr_t handle_ = -1;  // a file descriptor on Linux, a mutex HANDLE on Windows
};

namespace detail {
// The mutex name for a full path as Windows spells it: "Local\hakowake-folder-" and 16 hex digits
// of a 64-bit FNV-1a hash of the path in UTF-16, with '/' as '\', trailing separators dropped and
// letters upper-cased by `upper` (the caller's case mapping).
std::wstring folder_lock_name(std::wstring full_path, wchar_t (*upper)(wchar_t));
}  // namespace detail

}  // namespace hakowake::platform
