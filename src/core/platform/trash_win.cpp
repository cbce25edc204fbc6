#include "core/platform/trash.h"

// windows.h (through windows_text.h) comes before shellapi.h, which needs its types.
// clang-format off
#include "core/platform/windows_text.h"
#include <shellapi.h>
// clang-format on

namespace hakowake::platform {

std::optional<ShellFileOperation> detail::load_shell_file_operation() {
    using Function = int(WINAPI*)(SHFILEOPSTRUCTW*);
    // Bound at run time so that a system without it reports "unavailable" instead of failing to
    // start. shell32 stays loaded for the rest of the process.
    HMODULE shell32 = ::LoadLibraryW(L"shell32.dll");
    if (!shell32) return std::nullopt;
    const auto function =
        reinterpret_cast<Function>(reinterpret_cast<void*>(::GetProcAddress(shell32, "SHFileOperationW")));
    if (!function) return std::nullopt;

    return ShellFileOperation([function](const std::string& path, unsigned flags) {
        const std::wstring from = detail::double_nul_path_list(win::widen(path));
        SHFILEOPSTRUCTW operation{};
        operation.hwnd = nullptr;
        operation.wFunc = shell::fo_delete;
        operation.pFrom = from.c_str();
        operation.pTo = nullptr;
        operation.fFlags = static_cast<FILEOP_FLAGS>(flags);
        const int code = function(&operation);
        return ShellFileOperationResult{code, operation.fAnyOperationsAborted != FALSE};
    });
}

}  // namespace hakowake::platform
