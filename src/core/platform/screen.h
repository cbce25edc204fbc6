// Where Windows decides the window's surroundings: the desktop's work area (the screen without the
// taskbar) and the colour of the frame's title bar.
#pragma once

#include <optional>

namespace hakowake::platform {

struct VerticalBounds {
    int top = 0;
    int bottom = 0;
    bool operator==(const VerticalBounds&) const = default;
};

namespace detail {
// The work area's top and bottom in physical pixels (SystemParametersInfoW(SPI_GETWORKAREA)), or
// nothing when the call fails or the area is empty. Windows only; Linux asks the toolkit instead.
std::optional<VerticalBounds> work_area_vertical_bounds();

// The answer for a call's success flag and rectangle: nothing on failure or when bottom <= top. Pure.
std::optional<VerticalBounds> vertical_bounds_from(bool succeeded, int top, int bottom);

// Asks for a light title bar on the top-level frame of a native window (an HWND), even when
// Windows runs in dark mode. True when the system accepted it; callers ignore failures.
// Windows only.
bool force_light_titlebar(void* native_window);
}  // namespace detail

}  // namespace hakowake::platform
