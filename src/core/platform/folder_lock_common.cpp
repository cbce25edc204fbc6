#include <utility>

#include "core/platform/folder_lock.h"

namespace hakowake::platform {

FolderLock::FolderLock(FolderLock&& other) noexcept
    : state_(std::exchange(other.state_, State::released)), handle_(std::exchange(other.handle_, -1)) {}

FolderLock& FolderLock::operator=(FolderLock&& other) noexcept {
    if (this != &other) {
        release();
        state_ = std::exchange(other.state_, State::released);
        handle_ = std::exchange(other.handle_, -1);
    }
    return *this;
}

std::wstring detail::folder_lock_name(std::wstring full_path, wchar_t (*upper)(wchar_t)) {
    for (wchar_t& c : full_path) c = c == L'/' ? L'\\' : upper(c);
    while (full_path.size() > 1 && full_path.back() == L'\\') full_path.pop_back();
    std::uint64_t hash = 14695981039346656037ULL;
    for (const wchar_t c : full_path) {
        const auto unit = static_cast<std::uint32_t>(c) & 0xFFFFU;  // one UTF-16 unit
        for (const int shift : {0, 8}) {
            hash ^= (unit >> shift) & 0xFFU;
            hash *= 1099511628211ULL;
        }
    }
    wchar_t digits[17] = {};
    for (int i = 15; i >= 0; --i, hash >>= 4) digits[i] = L"0123456789abcdef"[hash & 0xFU];
    return std::wstring(L"Local\\hakowake-folder-") + digits;
}

}  // namespace hakowake::platform
