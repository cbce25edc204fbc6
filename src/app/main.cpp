// hakowake: the desktop window. Start-up: light theme, background sweep of stale temporary folders,
// the main window (which drains its channel, starts the update check and routes its close button),
// a light title bar, then the event loop until the window is gone.
#include <QApplication>
#include <QDir>
#include <QFileInfo>
#include <QIcon>
#include <QPalette>
#include <QStyle>
#include <QStyleFactory>
#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "core/audio/audio_io.h"
#include "core/housekeeping/housekeeping.h"
#include "core/platform/screen.h"
#include "core/startup.h"
#include "gui/app.h"
#include "gui/run_controller.h"
#include "gui/translations.h"

int main(int argc, char** argv) {
    hakowake::prepare_process();
    QApplication application(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Hakowake"));
    QApplication::setDesktopFileName(QStringLiteral("hakowake"));
    hakowake::gui::install_qt_translations();

    // One light look everywhere, whatever the desktop's own theme.
    if (QStyle* style = QStyleFactory::create(QStringLiteral("Fusion"))) {
        QApplication::setStyle(style);
        QApplication::setPalette(style->standardPalette());
    }

    const std::shared_future<QStringList> sweep = hakowake::start_background_sweep();

    QApplication::setWindowIcon(QIcon(QDir(hakowake::resource_dir()).filePath(QStringLiteral("hakowake.svg"))));
    auto* window = new hakowake::gui::App;
    window->setAttribute(Qt::WA_DeleteOnClose);
    // Files handed over by the desktop ("Open with", a drop on the launcher) are added as if chosen.
    QStringList files;
    for (const QString& arg : QApplication::arguments().mid(1)) {
        if (const QFileInfo info(arg); info.isFile()) files << info.absoluteFilePath();
    }
    window->add_files(files);
#ifdef _WIN32
    // Light even when Windows runs in dark mode; a refusal leaves the system's title bar.
    hakowake::platform::detail::force_light_titlebar(reinterpret_cast<void*>(window->winId()));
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
