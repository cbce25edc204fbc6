#include "core/platform/folder_lock.h"
#include "core/platform/windows_text.h"

namespace hakowake::platform {

namespace {

wchar_t upper_case(wchar_t c) {
    wchar_t text[2] = {c, L'\0'};
    ::CharUpperBuffW(text, 1);
    return text[0];
}

}  // namespace

FolderLock FolderLock::try_lock(const std::string& path_utf8) {
    try {
        const std::wstring path = win::widen(path_utf8);
        const DWORD n = ::GetFullPathNameW(path.c_str(), 0, nullptr, nullptr);
        if (n == 0) return {State::unavailable, -1};
        std::wstring full(n, L'\0');
        const DWORD written = ::GetFullPathNameW(path.c_str(), n, full.data(), nullptr);
        if (written == 0 || written >= n) return {State::unavailable, -1};
        full.resize(written);
        const std::wstring name = detail::folder_lock_name(full, upper_case);
        // The mutex itself is the lock: whoever creates it holds the folder until its last
        // handle closes, which the system does when the process ends in any way.
        HANDLE mutex = ::CreateMutexW(nullptr, FALSE, name.c_str());
        const DWORD error = ::GetLastError();
        if (mutex == nullptr) return {error == ERROR_ACCESS_DENIED ? State::busy : State::unavailable, -1};
        if (error == ERROR_ALREADY_EXISTS) {
            ::CloseHandle(mutex);
            return {State::busy, -1};
        }
        return {State::held, reinterpret_cast<std::intptr_t>(mutex)};
    } catch (...) {
        return {State::unavailable, -1};
    }
}

void FolderLock::release() noexcept {
    if (state_ == State::held && handle_ != -1) ::CloseHandle(reinterpret_cast<HANDLE>(handle_));
    state_ = State::released;
    handle_ = -1;
}

}  // namespace hakowake::platform
