// The run control without widgets: one worker thread per run over the core's run driver, the
// channel that carries everything the worker and the update check say to the UI thread, the
// cancel event of the current run and the live prioritize-speed flag.
#pragma once

#include <QObject>
#include <QString>
#include <QTimer>
#include <functional>
#include <memory>
#include <mutex>

#include "core/cancel_event.h"
#include "core/runs/run_driver.h"

namespace hakowake::gui {

// One message of the channel; texts are made by the UI where they are shown.
struct ChannelMessage {
    enum class Kind { line, progress, input_done, done, new_version };
    Kind kind = Kind::line;
    QString text;                        // line and progress: the text; new_version: the version as received
    int percent = -1;                    // progress: the percentage when the stage reports one
    Outcome outcome = Outcome::success;  // done
    QString link;                        // new_version: the announcement page
    InputSummary summary;                // input_done

    static ChannelMessage line(QString text) {
        ChannelMessage m;
        m.text = std::move(text);
        return m;
    }
};

constexpr int LOG_DRAIN_INTERVAL_MS = 200;

namespace detail {
struct RunShared;
}

// Worker and update-check threads that have not ended yet, in the whole process. The program
// ends without waiting for them.
int background_threads_running();

class RunController : public QObject {
    Q_OBJECT

public:
    explicit RunController(QObject* parent = nullptr);
    ~RunController() override;

    // Puts a message on the channel; any thread.
    void put(ChannelMessage message);
    void put_line(const QString& text) { put(ChannelMessage::line(text)); }

    // Receives every drained message on the UI thread, oldest first. When it raises, the
    // `on_handler_error` receives the error's text and the drain goes on.
    using Handler = std::function<void(const ChannelMessage&)>;
    void set_handler(Handler handler, std::function<void(const QString&)> on_handler_error);
    // Takes everything queued now and hands it to the handler.
    void drain();
    // Drains now, then again `interval_ms` after the end of every drain, for the controller's life.
    void start_draining(int interval_ms = LOG_DRAIN_INTERVAL_MS);

    // Starts one run on a new worker thread. False (and nothing started) while a run is active or
    // the previous worker has not ended yet.
    bool start(const RunRequest& request);
    // The current run's cancel event; nothing when no run is active. The worker clears it just
    // before it posts its outcome.
    std::shared_ptr<CancelEvent> cancel_event() const;
    bool running() const { return cancel_event() != nullptr; }
    // The worker of the most recent run still runs.
    bool worker_alive() const;

    // The output folder of the last successful result of the last run; empty when none.
    QString last_output_dir() const;

    // The prioritize-speed flag that recognition asks again and again.
    void set_prioritize_speed(bool on);
    bool prioritize_speed() const;

    // Starts the update check on a background thread that never holds the process open; a newer
    // version arrives as one new_version message. An empty address does nothing.
    void start_version_check(const QString& address);

private:
    std::shared_ptr<detail::RunShared> shared_;
    Handler handler_;
    std::function<void(const QString&)> on_handler_error_;
    QTimer drain_timer_;
};

}  // namespace hakowake::gui
