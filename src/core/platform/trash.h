// Moving a folder to the recycle bin (Windows: SHFileOperationW; Linux: the freedesktop trash).
// Nothing here ever deletes for good.
#pragma once

#include <functional>
#include <optional>
#include <string>

namespace hakowake::platform {

// The values shellapi.h gives FO_DELETE and the FOF_ flags, under names its macros cannot reach,
// so that no Windows source depends on the order of its includes.
namespace shell {
constexpr unsigned fo_delete = 3;
constexpr unsigned fof_silent = 4;
constexpr unsigned fof_no_confirmation = 16;
constexpr unsigned fof_allow_undo = 64;
constexpr unsigned fof_want_nuke_warning = 16384;
}  // namespace shell

namespace detail {
constexpr unsigned TRASH_FLAGS =
    shell::fof_allow_undo | shell::fof_no_confirmation | shell::fof_silent | shell::fof_want_nuke_warning;
}  // namespace detail

struct ShellFileOperationResult {
    int code = 0;          // the operation's result; 0 is success
    bool aborted = false;  // fAnyOperationsAborted
};

// (absolute path in UTF-8, flags) -> result.
using ShellFileOperation = std::function<ShellFileOperationResult(const std::string& path, unsigned flags)>;

namespace detail {
// The platform's shell file operation, or nothing when it cannot be had here.
std::optional<ShellFileOperation> load_shell_file_operation();

// The pFrom list of SHFileOperationW: the path, one NUL, the terminating NUL.
std::wstring double_nul_path_list(const std::wstring& absolute_path);
}  // namespace detail

}  // namespace hakowake::platform
