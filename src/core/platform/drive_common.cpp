#include "core/platform/drive.h"

namespace hakowake::platform {
namespace {

bool is_separator(wchar_t c) { return c == L'\\' || c == L'/'; }

bool is_ascii_letter(wchar_t c) { return (c >= L'A' && c <= L'Z') || (c >= L'a' && c <= L'z'); }

// Length of the non-empty component starting at `from`, or 0.
std::size_t component_length(const std::wstring& path, std::size_t from) {
    std::size_t end = from;
    while (end < path.size() && !is_separator(path[end])) ++end;
    return end - from;
}

// "\\server\share" (or the part after "\\?\UNC\") starting at `from`: the length up to the end of
// the share, or 0 when server or share is missing.
std::size_t server_share_length(const std::wstring& path, std::size_t from) {
    const std::size_t server = component_length(path, from);
    if (server == 0) return 0;
    const std::size_t share_start = from + server + 1;
    if (share_start >= path.size() || !is_separator(path[share_start - 1])) return 0;
    const std::size_t share = component_length(path, share_start);
    if (share == 0) return 0;
    return share_start + share - from;
}

bool starts_with_ci(const std::wstring& path, std::size_t from, const wchar_t* prefix) {
    for (std::size_t i = 0; prefix[i]; ++i) {
        if (from + i >= path.size()) return false;
        wchar_t c = path[from + i];
        if (c >= L'a' && c <= L'z') c = static_cast<wchar_t>(c - L'a' + L'A');
        if (prefix[i] == L'\\' ? !is_separator(c) : c != prefix[i]) return false;
    }
    return true;
}

}  // namespace

std::wstring windows_drive_root(const std::wstring& path) {
    std::size_t drive_length = 0;
    if (path.size() >= 4 && is_separator(path[0]) && is_separator(path[1]) && path[2] == L'?' &&
        is_separator(path[3])) {
        // The long forms: \\?\C:\... and \\?\UNC\server\share\...
        if (path.size() >= 6 && is_ascii_letter(path[4]) && path[5] == L':') {
            drive_length = 6;
        } else if (starts_with_ci(path, 4, L"UNC\\")) {
            const std::size_t share = server_share_length(path, 8);
            if (share) drive_length = 8 + share;
        }
    } else if (path.size() >= 2 && is_separator(path[0]) && is_separator(path[1])) {
        const std::size_t share = server_share_length(path, 2);
        if (share) drive_length = 2 + share;
    } else if (path.size() >= 2 && is_ascii_letter(path[0]) && path[1] == L':') {
        drive_length = 2;
    }
    if (drive_length == 0) return {};
    std::wstring root = path.substr(0, drive_length);
    for (wchar_t& c : root)
        if (c == L'/') c = L'\\';
    return root + L'\\';
}

}  // namespace hakowake::platform
