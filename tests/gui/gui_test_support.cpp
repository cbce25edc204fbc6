#include "gui_test_support.h"

#include <QAbstractButton>
#include <QApplication>
#include <QDesktopServices>
#include <QElapsedTimer>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QThread>
#include <QTimer>

#include "gui/widgets.h"

namespace hakowake::test {

bool wait_until(const std::function<bool()>& condition, int timeout_ms) {
    QElapsedTimer timer;
    timer.start();
    while (!condition()) {
        if (timer.elapsed() > timeout_ms) return false;
        QApplication::processEvents(QEventLoop::AllEvents, 20);
        QThread::msleep(5);
    }
    return true;
}

struct MessageBoxAnswerer::State {
    QList<QMessageBox::StandardButton> answers;
    QStringList titles;
    QStringList texts;
    QTimer timer;
};

MessageBoxAnswerer::MessageBoxAnswerer(QList<QMessageBox::StandardButton> answers) : state_(std::make_shared<State>()) {
    state_->answers = std::move(answers);
    state_->timer.setInterval(30);
    QObject::connect(&state_->timer, &QTimer::timeout, [state = state_.get()] {
        auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        if (box == nullptr || !box->isVisible() || state->answers.isEmpty()) return;
        state->titles << box->windowTitle();
        state->texts << box->text();
        QAbstractButton* button = box->button(state->answers.takeFirst());
        if (button != nullptr) button->click();
    });
    state_->timer.start();
}

MessageBoxAnswerer::~MessageBoxAnswerer() { state_->timer.stop(); }

QStringList MessageBoxAnswerer::titles() const { return state_->titles; }
QStringList MessageBoxAnswerer::texts() const { return state_->texts; }

QStringList log_lines(const gui::App& app) {
    const QString text = app.log_area->toPlainText();
    return text.isEmpty() ? QStringList() : text.split(QLatin1Char('\n'));
}

std::unique_ptr<gui::App> make_window(gui::AppOptions options) {
    if (!options.version_check_url) options.version_check_url = QString();
    auto app = std::make_unique<gui::App>(options);
    app->show();
    return app;
}

QString text_colour(const QWidget* widget) { return widget->palette().color(QPalette::WindowText).name(); }

UrlCatcher::UrlCatcher(const QStringList& schemes) : schemes_(schemes) {
    for (const QString& scheme : schemes_) QDesktopServices::setUrlHandler(scheme, this, "open");
}

UrlCatcher::~UrlCatcher() {
    for (const QString& scheme : schemes_) QDesktopServices::unsetUrlHandler(scheme);
}

bool wait_for_idle(gui::App& app, int timeout_ms) {
    const std::function<bool()> idle = [&app] {
        return !app.controller().running() && !app.cancel_button->isEnabled() && !app.controller().worker_alive() &&
               app.settings_area->isVisible();
    };
    return wait_until(idle, timeout_ms);
}

void write_two_chapter_transcript(const QString& path) {
    write_file(path, R"({"duration": 4.0, "segments": [
        {"start": 0.3, "end": 1.5, "text": "第1章 はじめに",
         "words": [{"start": 0.3, "end": 0.8, "text": "第1章"}, {"start": 0.8, "end": 1.5, "text": "はじめに"}]},
        {"start": 2.0, "end": 3.5, "text": "第2章 つづき",
         "words": [{"start": 2.0, "end": 2.5, "text": "第2章"}, {"start": 2.5, "end": 3.5, "text": "つづき"}]}]})");
}

}  // namespace hakowake::test
