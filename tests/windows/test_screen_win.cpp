// The work area and the light title bar under Wine.
#include <gtest/gtest.h>

#include <cstdlib>

#include "core/platform/screen.h"
#include "wine_test_support.h"

using namespace hakowake;
using namespace hakowake::platform;
using hakowake::test::running_under_wine;

namespace {

// Wine has no taskbar, so its work area is the whole primary screen; on Windows the taskbar's
// edge is left out. Either way the answer is SystemParametersInfoW's rectangle.
TEST(WorkArea, IsTheSystemsRectangle) {
    RECT area{};
    ASSERT_TRUE(::SystemParametersInfoW(SPI_GETWORKAREA, 0, &area, 0));
    const auto bounds = detail::work_area_vertical_bounds();
    ASSERT_TRUE(bounds);
    EXPECT_EQ(*bounds, (VerticalBounds{static_cast<int>(area.top), static_cast<int>(area.bottom)}));
    EXPECT_LT(bounds->top, bounds->bottom);
    EXPECT_LE(bounds->bottom, ::GetSystemMetrics(SM_CYSCREEN));
    if (running_under_wine()) {
        EXPECT_EQ(*bounds, (VerticalBounds{0, ::GetSystemMetrics(SM_CYSCREEN)}));
    }
}

LRESULT CALLBACK window_procedure(HWND window, UINT message, WPARAM w, LPARAM l) {
    return ::DefWindowProcW(window, message, w, l);
}

// Wine's DwmSetWindowAttribute accepts any attribute for a live window and changes nothing, so
// here the test sees only that the call is made on a live window and refused otherwise; Windows
// before 10 20H1 refuses attribute 20, which the caller ignores.
TEST(LightTitleBar, AskedOnLiveWindowsOnly) {
    EXPECT_FALSE(detail::force_light_titlebar(nullptr));
    WNDCLASSW window_class{};
    window_class.lpfnWndProc = window_procedure;
    window_class.hInstance = ::GetModuleHandleW(nullptr);
    window_class.lpszClassName = L"HakowakeTitleBarTest";
    ::RegisterClassW(&window_class);
    HWND frame = ::CreateWindowExW(0, window_class.lpszClassName, L"Hakowake", WS_OVERLAPPEDWINDOW, 0, 0, 400, 300,
                                   nullptr, nullptr, window_class.hInstance, nullptr);
    if (!frame && !std::getenv("HAKOWAKE_WINE_DISPLAY"))
        GTEST_SKIP() << "no display; scripts/test_windows.sh gives one";
    ASSERT_NE(frame, nullptr);
    HWND child = ::CreateWindowExW(0, L"STATIC", L"", WS_CHILD, 0, 0, 10, 10, frame, nullptr, nullptr, nullptr);
    ASSERT_NE(child, nullptr);
    EXPECT_TRUE(detail::force_light_titlebar(frame));
    // A window inside the frame stands for its frame.
    EXPECT_TRUE(detail::force_light_titlebar(child));
    ::DestroyWindow(frame);
    EXPECT_FALSE(detail::force_light_titlebar(frame));
    EXPECT_FALSE(detail::force_light_titlebar(child));
}

}  // namespace
