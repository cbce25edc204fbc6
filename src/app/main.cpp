// hakowake: the desktop window. Start-up: light theme, background sweep of stale temporary folders,
// the main window (which drains its channel and starts the update check), a light title bar.
#include <QApplication>
#include <QPalette>
#include <QStyle>
#include <QStyleFactory>
#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "core/housekeeping.h"
#include "core/platform/screen.h"
#include "gui/app.h"
#include "gui/run_controller.h"

int main(int argc, char** argv) {
    QApplication application(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Hakowake"));
    QApplication::setDesktopFileName(QStringLiteral("hakowake"));

    // One light look everywhere, whatever the desktop's own theme.
    if (QStyle* style = QStyleFactory::create(QStringLiteral("Fusion"))) {
        QApplication::setStyle(style);
        QApplication::setPalette(style->standardPalette());
    }

    const std::shared_future<QStringList> sweep = hakowake::start_background_sweep();

    auto* window = new hakowake::gui::App;
    window->setAttribute(Qt::WA_DeleteOnClose);
#ifdef _WIN32
    // Light even when Windows runs in dark mode; a refusal leaves the system's title bar.
    hakowake::platform::_force_light_titlebar(reinterpret_cast<void*>(window->winId()));
#endif
    window->show();
    const int status = QApplication::exec();

    // A worker still winding down after the close deadline, the update check or the sweep must not
    // hold the program open, nor meet the toolkit's teardown.
    const bool sweeping = sweep.wait_for(std::chrono::seconds(0)) != std::future_status::ready;
    if (hakowake::gui::background_threads_running() > 0 || sweeping) {
        std::fflush(stdout);
        std::fflush(stderr);
        std::_Exit(status);
    }
    return status;
}
