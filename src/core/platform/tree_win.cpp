/*
 * Looks at paths on Windows, lists a folder's direct entries and deletes trees, taking UTF-8 paths
 * and widening them for the system calls. Listing asks node_info first and turns links away;
 * remove_tree deletes a link as an entry and otherwise works depth first through list_directory.
 * Each call reads the disk afresh, with no state kept between them. Failures come back as nothing
 * or false.
 */
#include <windows.h>

#include "core/platform/tree.h"
#include "core/platform/windows_text.h"

namespace hakowake::platform {
namespace {

// FILETIME counts 100 ns steps from 1601; the interface counts seconds from 1970.
double to_unix_seconds(const FILETIME& t) {
    // The high half is widened before the shift; shifting a 32-bit value by 32 would be undefined.
    const ULONGLONG ticks = (static_cast<ULONGLONG>(t.dwHighDateTime) << 32) | t.dwLowDateTime;
    // The constant is the distance from 1601 to 1970 in 100 ns steps: 116444736010000000 ticks
    // give 1.0. At this size a double moves in steps of 16 ticks, so times are exact to about 1.6
    // microseconds.
    return (static_cast<double>(ticks) - 116444736000000000.0) / 1e7;
}

bool is_missing(DWORD error) {
    return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND || error == ERROR_INVALID_NAME;
}

}  // namespace

// GetFileAttributesExW describes a reparse point (symbolic link, junction) itself, not its target.
std::optional<NodeInfo> node_info(const std::string& path_utf8) {
    WIN32_FILE_ATTRIBUTE_DATA data{};
    if (!::GetFileAttributesExW(win::widen(path_utf8).c_str(), GetFileExInfoStandard, &data)) {
        // An absent path is a valid answer. Other errors, such as a denied access, give nothing,
        // so the caller can tell "not there" from "could not look".
        if (is_missing(::GetLastError())) return NodeInfo{};
        return std::nullopt;
    }
    NodeInfo info;
    info.exists = true;
    info.is_link = (data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
    // A junction carries the directory attribute too; masking it here keeps list_directory from
    // listing the link's target.
    info.is_dir = !info.is_link && (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    info.mtime = to_unix_seconds(data.ftLastWriteTime);
    return info;
}

std::optional<std::vector<std::string>> list_directory(const std::string& path_utf8) {
    const auto self = node_info(path_utf8);
    if (!self || !self->exists || self->is_link || !self->is_dir) return std::nullopt;
    std::wstring pattern = win::widen(path_utf8);
    // "C:\a" becomes "C:\a\*", while "C:\" becomes "C:\*" without a doubled separator.
    if (!pattern.empty() && pattern.back() != L'\\' && pattern.back() != L'/') pattern += L'\\';
    pattern += L'*';
    WIN32_FIND_DATAW found{};
    HANDLE handle = ::FindFirstFileExW(pattern.c_str(), FindExInfoBasic, &found, FindExSearchNameMatch, nullptr, 0);
    if (handle == INVALID_HANDLE_VALUE) return std::nullopt;
    std::vector<std::string> names;
    do {
        const std::wstring name = found.cFileName;
        if (name != L"." && name != L"..") names.push_back(win::narrow(name));
    } while (::FindNextFileW(handle, &found));
    // Read before FindClose, which may overwrite the last error. An enumeration that broke off
    // yields nothing instead of a partial list.
    const DWORD error = ::GetLastError();
    ::FindClose(handle);
    if (error != ERROR_NO_MORE_FILES) return std::nullopt;
    return names;
}

bool remove_tree(const std::string& path_utf8) noexcept {
    try {
        const std::wstring path = win::widen(path_utf8);
        const DWORD attributes = ::GetFileAttributesW(path.c_str());
        // A path that is already gone counts as removed.
        if (attributes == INVALID_FILE_ATTRIBUTES) return is_missing(::GetLastError());
        // Windows refuses to delete a read-only file. The result is not checked here because the
        // deletion below fails if the attribute stayed.
        if (attributes & FILE_ATTRIBUTE_READONLY)
            ::SetFileAttributesW(path.c_str(), attributes & ~static_cast<DWORD>(FILE_ATTRIBUTE_READONLY));
        const bool directory = (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
        if (attributes & FILE_ATTRIBUTE_REPARSE_POINT) {
            // A junction or directory link goes with RemoveDirectoryW, which removes the link and
            // never what it points to.
            return directory ? ::RemoveDirectoryW(path.c_str()) != 0 : ::DeleteFileW(path.c_str()) != 0;
        }
        if (!directory) return ::DeleteFileW(path.c_str()) != 0;
        if (const auto names = list_directory(path_utf8)) {
            const std::string base = path_utf8.back() == '\\' || path_utf8.back() == '/' ? path_utf8 : path_utf8 + "\\";
            // A child's failure is not collected: RemoveDirectoryW refuses a folder that still
            // holds something, so the failure shows in the final result.
            for (const std::string& name : *names) remove_tree(base + name);
        }
        return ::RemoveDirectoryW(path.c_str()) != 0;
    } catch (...) {
        return false;
    }
}

}  // namespace hakowake::platform
