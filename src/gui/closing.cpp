#include "gui/closing.h"

#include <QDeadlineTimer>
#include <QObject>
#include <QPointer>
#include <QTimer>
#include <memory>

namespace hakowake::gui {

CloseDecision decide_close(bool running, bool closing) {
    if (closing) return CloseDecision::ignore;
    return running ? CloseDecision::ask : CloseDecision::close_now;
}

namespace {

struct CloseWait {
    QPointer<QObject> context;
    std::function<bool()> worker_alive;
    std::function<void()> close_window;
    std::function<void()> on_timeout;
    QDeadlineTimer deadline;
    int interval_ms = CLOSE_WAIT_INTERVAL_MS;
};

void check(const std::shared_ptr<CloseWait>& wait) {
    if (!wait->context) return;
    const bool alive = wait->worker_alive();
    if (alive && !wait->deadline.hasExpired()) {
        QTimer::singleShot(wait->interval_ms, wait->context.data(), [wait] { check(wait); });
        return;
    }
    if (alive && wait->on_timeout) {
        try {
            wait->on_timeout();
        } catch (...) {
            // Closing goes ahead whatever the last-minute action did.
        }
    }
    wait->close_window();
}

}  // namespace

void wait_then_close(QObject* context, std::function<bool()> worker_alive, std::function<void()> close_window,
                     std::function<void()> on_timeout, double timeout_seconds, int interval_ms) {
    auto wait = std::make_shared<CloseWait>();
    wait->context = context;
    wait->worker_alive = std::move(worker_alive);
    wait->close_window = std::move(close_window);
    wait->on_timeout = std::move(on_timeout);
    wait->deadline = QDeadlineTimer(static_cast<qint64>(timeout_seconds * 1000), Qt::PreciseTimer);
    wait->interval_ms = interval_ms;
    check(wait);
}

}  // namespace hakowake::gui
