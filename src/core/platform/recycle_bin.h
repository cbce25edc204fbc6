// One transfer to the recycle bin through the shell file operation, judged the way the user is told:
// the message of the failure, or nothing when the folder went to the recycle bin.
#pragma once

#include <optional>
#include <string>

#include "core/platform/trash.h"

namespace hakowake::platform {

inline constexpr const char* kRecycleBinMissingMessage = "この環境ではごみ箱へ移す機能を使えません";
inline constexpr const char* kRecycleBinAbortedMessage = "ごみ箱への移動が取りやめられました";

namespace detail {
// "ごみ箱へ移せませんでした(エラーコード 0x7c)": the result code in lower-case hexadecimal.
std::string recycle_bin_error_code_message(int code);

// Calls `operation` once with the absolute path and TRASH_FLAGS. Returns the failure message
// (UTF-8) or nothing when the folder is in the recycle bin. The result code is looked at before
// the aborted flag; nothing else is ever tried after a failure.
std::optional<std::string> recycle_bin_failure(const std::optional<ShellFileOperation>& operation,
                                               const std::string& absolute_path);
}  // namespace detail

}  // namespace hakowake::platform
