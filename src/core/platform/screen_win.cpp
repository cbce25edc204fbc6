#include "core/platform/screen.h"
#include "core/platform/windows_text.h"

namespace hakowake::platform {

std::optional<VerticalBounds> detail::work_area_vertical_bounds() {
    RECT area{};
    const BOOL ok = ::SystemParametersInfoW(SPI_GETWORKAREA, 0, &area, 0);
    return detail::vertical_bounds_from(ok != 0, area.top, area.bottom);
}

bool detail::force_light_titlebar(void* native_window) {
    // Attribute 20 is DWMWA_USE_IMMERSIVE_DARK_MODE on Windows 10 20H1 and later; older systems
    // refuse it, which leaves their (light) title bar as it is.
    constexpr DWORD kUseImmersiveDarkMode = 20;
    using Function = HRESULT(WINAPI*)(HWND, DWORD, LPCVOID, DWORD);
    HWND window = static_cast<HWND>(native_window);
    if (!window || !::IsWindow(window)) return false;
    // The title bar belongs to the top-level frame, whichever of its windows we were handed.
    HWND frame = ::GetAncestor(window, GA_ROOT);
    if (!frame) frame = window;
    // Bound at run time: dwmapi is missing on some stripped-down systems, and a missing title
    // bar colour is no reason to fail.
    HMODULE dwmapi = ::LoadLibraryW(L"dwmapi.dll");
    if (!dwmapi) return false;
    const auto set_attribute =
        reinterpret_cast<Function>(reinterpret_cast<void*>(::GetProcAddress(dwmapi, "DwmSetWindowAttribute")));
    if (!set_attribute) return false;
    const INT32 dark = 0;
    return SUCCEEDED(set_attribute(frame, kUseImmersiveDarkMode, &dark, sizeof dark));
}

}  // namespace hakowake::platform
