// Where the main window opens and how big: fitted to the desktop's work area so that it starts
// below the top edge and ends above the taskbar.
#pragma once

#include <QRect>
#include <QSize>
#include <optional>

class QScreen;

namespace hakowake::gui {

constexpr int WINDOW_MIN_OPEN_WIDTH = 780;
constexpr int WINDOW_TOP_MARGIN = 8;
constexpr int WINDOW_TITLE_BAR_ALLOWANCE = 32;
// Room for the status line and the log, which are hidden when the window opens.
constexpr int WINDOW_HEIGHT_SLACK = 120;

struct WorkAreaBounds {
    int top = 0;
    int bottom = 0;
};

struct WindowPlacement {
    QRect frame;  // position and size of the window
    QSize minimum;
    bool operator==(const WindowPlacement&) const = default;
};

// The window's rectangle for the size its contents ask for, on a screen of `screen_size`, with the
// work area's vertical bounds when they could be read (all in the toolkit's units).
WindowPlacement place_window(QSize requested, std::optional<WorkAreaBounds> work_area, QSize screen_size);

// The work area's top and bottom in the toolkit's units: on Windows the system's work area in
// physical pixels divided by the device pixel ratio, elsewhere the screen's available geometry.
// Nothing when it cannot be read or is empty.
std::optional<WorkAreaBounds> work_area_vertical_bounds(const QScreen* screen);

}  // namespace hakowake::gui
