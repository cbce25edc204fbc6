#include <vector>

#include "core/platform/paths.h"
#include "core/platform/windows_text.h"

namespace hakowake::platform {

std::string executable_dir() {
    // The path may be longer than MAX_PATH; grow until GetModuleFileNameW stops truncating.
    std::vector<wchar_t> buffer(MAX_PATH);
    DWORD n = 0;
    for (;;) {
        n = ::GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
        if (n == 0) return ".";
        if (n < buffer.size()) break;
        buffer.resize(buffer.size() * 2);
    }
    std::wstring path(buffer.data(), n);
    const auto slash = path.find_last_of(L"\\/");
    return slash == std::wstring::npos ? std::string(".") : win::narrow(path.substr(0, slash));
}

}  // namespace hakowake::platform
