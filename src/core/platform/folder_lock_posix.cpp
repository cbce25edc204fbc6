#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>

#include "core/platform/folder_lock.h"

namespace hakowake::platform {

FolderLock FolderLock::try_lock(const std::string& path_utf8) {
    // Close-on-exec: a child (ffmpeg) must never carry the lock past the run.
    const int fd = ::open(path_utf8.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return {State::unavailable, -1};
    int rc = 0;
    do rc = ::flock(fd, LOCK_EX | LOCK_NB);
    while (rc != 0 && errno == EINTR);
    if (rc == 0) return {State::held, fd};
    const bool busy = errno == EWOULDBLOCK;
    ::close(fd);
    return {busy ? State::busy : State::unavailable, -1};
}

void FolderLock::release() noexcept {
    if (state_ == State::held && handle_ >= 0) ::close(static_cast<int>(handle_));
    state_ = State::released;
    handle_ = -1;
}

}  // namespace hakowake::platform
