// Moving a folder to the recycle bin (Windows: SHFileOperationW; Linux: the freedesktop trash).
// Nothing here ever deletes for good.
#pragma once

#include <functional>
#include <optional>
#include <string>

namespace hakowake::platform {

constexpr unsigned FO_DELETE = 3;
constexpr unsigned FOF_SILENT = 4;
constexpr unsigned FOF_NOCONFIRMATION = 16;
constexpr unsigned FOF_ALLOWUNDO = 64;
constexpr unsigned FOF_WANTNUKEWARNING = 16384;
constexpr unsigned _TRASH_FLAGS = FOF_ALLOWUNDO | FOF_NOCONFIRMATION | FOF_SILENT | FOF_WANTNUKEWARNING;

struct ShellFileOperationResult {
    int code = 0;          // the operation's result; 0 is success
    bool aborted = false;  // fAnyOperationsAborted
};

// (absolute path in UTF-8, flags) -> result.
using ShellFileOperation = std::function<ShellFileOperationResult(const std::string& path, unsigned flags)>;

// The platform's shell file operation, or nothing when it cannot be had here.
std::optional<ShellFileOperation> _load_shell_file_operation();

// The pFrom list of SHFileOperationW: the path, one NUL, the terminating NUL.
std::wstring _double_nul_path_list(const std::wstring& absolute_path);

}  // namespace hakowake::platform
