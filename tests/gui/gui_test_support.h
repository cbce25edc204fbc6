// Helpers for the window's tests: waiting on the event loop, answering message boxes as a person
// would, and small media made with ffmpeg.
#pragma once

#include <QMessageBox>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QUrl>
#include <functional>
#include <memory>
#include <ostream>

#include "gui/app.h"
#include "support/test_support.h"

// Readable failures for Qt's strings.
inline void PrintTo(const QString& text, std::ostream* os) { *os << '"' << text.toStdString() << '"'; }

namespace hakowake::test {

// Runs the event loop until `condition` holds or `timeout_ms` has passed; returns the condition.
bool wait_until(const std::function<bool()>& condition, int timeout_ms = 30000);

// Answers the message boxes that open from now on, one after another, with the given buttons;
// records each box's title and text. Stops when the object is destroyed.
class MessageBoxAnswerer {
public:
    explicit MessageBoxAnswerer(QList<QMessageBox::StandardButton> answers);
    ~MessageBoxAnswerer();
    QStringList titles() const;
    QStringList texts() const;

private:
    struct State;
    std::shared_ptr<State> state_;
};

// The lines of the window's log.
QStringList log_lines(const gui::App& app);

// A window with the installation's update check switched off, shown on the offscreen screen.
std::unique_ptr<gui::App> make_window(gui::AppOptions options = {});

// The text colour of a label, as "#rrggbb".
QString text_colour(const QWidget* widget);

// Receives the addresses the window asks the desktop to open (QDesktopServices::setUrlHandler).
class UrlCatcher : public QObject {
    Q_OBJECT

public:
    explicit UrlCatcher(const QStringList& schemes);
    ~UrlCatcher() override;
    QList<QUrl> urls;

public slots:
    void open(const QUrl& url) { urls << url; }

private:
    QStringList schemes_;
};

// Runs the window's current run to its end (the done message handled); false on time-out.
bool wait_for_idle(gui::App& app, int timeout_ms = 120000);

// A saved transcript of a 4 s recording with markers 第1章 at 0.3 s and 第2章 at 2 s.
void write_two_chapter_transcript(const QString& path);

}  // namespace hakowake::test
