#include "core/platform/files.h"
#include "core/platform/windows_text.h"

namespace hakowake::platform {

void set_hidden(const std::string& path_utf8) noexcept {
    // The marker works just as well when visible, so neither the result nor a failure matters.
    try {
        ::SetFileAttributesW(win::widen(path_utf8).c_str(), FILE_ATTRIBUTE_HIDDEN);
    } catch (...) {
    }
}

}  // namespace hakowake::platform
