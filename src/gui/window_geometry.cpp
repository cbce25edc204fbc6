#include "gui/window_geometry.h"

#include <QScreen>
#include <algorithm>
#include <cmath>

#include "core/platform/screen.h"

namespace hakowake::gui {

WindowPlacement place_window(QSize requested, std::optional<WorkAreaBounds> work_area, QSize screen_size) {
    const int width = std::max(WINDOW_MIN_OPEN_WIDTH, requested.width());
    int y = WINDOW_TOP_MARGIN;
    int available = 0;
    if (work_area) {
        y = work_area->top + WINDOW_TOP_MARGIN;
        available = work_area->bottom - y - WINDOW_TITLE_BAR_ALLOWANCE;
    } else {
        // Without the work area: room for a title bar, a taskbar and a little air.
        available = screen_size.height() - WINDOW_TITLE_BAR_ALLOWANCE - 48 - 24;
    }
    available = std::max(400, available);
    const int height = std::min(requested.height() + WINDOW_HEIGHT_SLACK, available);
    const int x = std::max(0, (screen_size.width() - width) / 2);
    return WindowPlacement{QRect(x, y, width, height), QSize(700, std::min(360, height))};
}

std::optional<WorkAreaBounds> work_area_vertical_bounds(const QScreen* screen) {
    if (screen == nullptr) return std::nullopt;
#ifdef _WIN32
    const auto physical = platform::detail::work_area_vertical_bounds();
    if (!physical) return std::nullopt;
    const double ratio = screen->devicePixelRatio() > 0 ? screen->devicePixelRatio() : 1.0;
    const WorkAreaBounds bounds{static_cast<int>(std::lround(physical->top / ratio)),
                                static_cast<int>(std::lround(physical->bottom / ratio))};
#else
    const QRect area = screen->availableGeometry();
    const WorkAreaBounds bounds{area.top(), area.top() + area.height()};
#endif
    if (bounds.bottom <= bounds.top) return std::nullopt;
    return bounds;
}

}  // namespace hakowake::gui
