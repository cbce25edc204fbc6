#include "core/platform/trash.h"

namespace hakowake::platform {

std::wstring detail::double_nul_path_list(const std::wstring& absolute_path) {
    std::wstring list = absolute_path;
    list += L'\0';
    list += L'\0';
    return list;
}

}  // namespace hakowake::platform
