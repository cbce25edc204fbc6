// Closing the window during a run: ask, cancel, and keep the window until the worker has stopped
// and cleaned up, two minutes at the most.
#pragma once

#include <QString>
#include <functional>

class QObject;

namespace hakowake::gui {

enum class CloseDecision { close_now, ask, ignore };

inline const QString CLOSE_CONFIRM_TITLE = QStringLiteral("処理中です");
inline const QString CLOSE_CONFIRM_MESSAGE = QStringLiteral("処理中です。中断して閉じますか？");
inline const QString CLOSING_STATUS = QStringLiteral("中断して閉じています。少しお待ちください...");
constexpr double CLOSE_WAIT_TIMEOUT_SECONDS = 120;
constexpr int CLOSE_WAIT_INTERVAL_MS = 200;

// A second press while the window already waits is ignored; a run asks; otherwise close.
CloseDecision decide_close(bool running, bool closing);

// Returns at once. Checks now and then every `interval_ms` on the event loop of `context`'s thread;
// as soon as the worker has ended, or the deadline has passed, runs `on_timeout` (only when the
// worker is still alive; its exceptions are swallowed) and then `close_window`. Nothing more
// happens if `context` is destroyed first.
void wait_then_close(QObject* context, std::function<bool()> worker_alive, std::function<void()> close_window,
                     std::function<void()> on_timeout = {}, double timeout_seconds = CLOSE_WAIT_TIMEOUT_SECONDS,
                     int interval_ms = CLOSE_WAIT_INTERVAL_MS);

}  // namespace hakowake::gui
