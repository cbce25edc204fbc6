#include <cstdio>

#include "core/platform/recycle_bin.h"

namespace hakowake::platform {

std::string detail::recycle_bin_error_code_message(int code) {
    // The code is shown as the unsigned 32-bit value the shell returned.
    char hex[16];
    std::snprintf(hex, sizeof hex, "0x%x", static_cast<unsigned>(code));
    return std::string("ごみ箱へ移せませんでした(エラーコード ") + hex + ")";
}

std::optional<std::string> detail::recycle_bin_failure(const std::optional<ShellFileOperation>& operation,
                                                       const std::string& absolute_path) {
    if (!operation || !*operation) return std::string(kRecycleBinMissingMessage);
    const ShellFileOperationResult result = (*operation)(absolute_path, detail::TRASH_FLAGS);
    if (result.code != 0) return detail::recycle_bin_error_code_message(result.code);
    if (result.aborted) return std::string(kRecycleBinAbortedMessage);
    return std::nullopt;
}

}  // namespace hakowake::platform
