#include "gui/run_controller.h"

#include <atomic>
#include <deque>
#include <exception>
#include <thread>

#include "core/errors.h"
#include "core/run_messages.h"
#include "core/version_check.h"

namespace hakowake::gui {

namespace detail {

// Everything the worker and the check threads touch. They hold it by shared pointer, so a window
// closed while its worker still runs leaves them a valid place to write to.
struct RunShared {
    mutable std::mutex mutex;
    std::deque<ChannelMessage> queue;
    std::shared_ptr<CancelEvent> cancel_event;
    QString last_output_dir;
    std::shared_ptr<std::atomic<bool>> worker_alive;  // of the most recent run's worker
    std::atomic<bool> prioritize_speed{false};

    void put(ChannelMessage message) {
        const std::lock_guard lock(mutex);
        queue.push_back(std::move(message));
    }
};

namespace {

std::atomic<int> background_threads{0};

// Counted up before a background thread starts; this, as the thread's last act, counts it down.
struct BackgroundThreadEnd {
    BackgroundThreadEnd() = default;
    ~BackgroundThreadEnd() { --background_threads; }
    BackgroundThreadEnd(const BackgroundThreadEnd&) = delete;
    BackgroundThreadEnd& operator=(const BackgroundThreadEnd&) = delete;
};

// Turns the driver's lines into channel messages and remembers the output folder.
class ChannelSink : public LineSink {
public:
    explicit ChannelSink(std::shared_ptr<RunShared> shared) : shared_(std::move(shared)) {}

    void put(const LogMessage& message) override {
        ChannelMessage m;
        // An error's detail stays in the log, where those who help can find it.
        m.kind =
            message.kind == LogMessage::Kind::progress ? ChannelMessage::Kind::progress : ChannelMessage::Kind::line;
        m.text = message.text;
        m.percent = message.percent;
        shared_->put(std::move(m));
    }

    void output_dir(const QString& dir) override {
        const std::lock_guard lock(shared_->mutex);
        shared_->last_output_dir = dir;
    }

    void input_done(const InputSummary& summary) override {
        ChannelMessage m;
        m.kind = ChannelMessage::Kind::input_done;
        m.summary = summary;
        shared_->put(std::move(m));
    }

private:
    std::shared_ptr<RunShared> shared_;
};

}  // namespace

}  // namespace detail

RunController::RunController(QObject* parent) : QObject(parent), shared_(std::make_shared<detail::RunShared>()) {
    drain_timer_.setSingleShot(true);
    connect(&drain_timer_, &QTimer::timeout, this, [this] {
        drain();
        drain_timer_.start();
    });
}

RunController::~RunController() = default;

void RunController::put(ChannelMessage message) { shared_->put(std::move(message)); }

void RunController::set_handler(Handler handler, std::function<void(const QString&)> on_handler_error) {
    handler_ = std::move(handler);
    on_handler_error_ = std::move(on_handler_error);
}

void RunController::drain() {
    std::deque<ChannelMessage> taken;
    {
        const std::lock_guard lock(shared_->mutex);
        taken.swap(shared_->queue);
    }
    for (const ChannelMessage& message : taken) {
        if (!handler_) continue;
        QString failure;
        try {
            handler_(message);
            continue;
        } catch (const HakowakeError& e) {
            failure = e.message();
        } catch (const std::exception& e) {
            failure = QString::fromUtf8(e.what());
        } catch (...) {
            failure = QStringLiteral("不明なエラー");
        }
        try {
            if (on_handler_error_) on_handler_error_(failure);
        } catch (...) {
            // Nothing more can be shown; the next message still gets its turn.
        }
    }
}

void RunController::start_draining(int interval_ms) {
    drain_timer_.setInterval(interval_ms);
    drain();
    drain_timer_.start();
}

bool RunController::start(const RunRequest& request) {
    auto shared = shared_;
    auto cancel = std::make_shared<CancelEvent>();
    auto alive = std::make_shared<std::atomic<bool>>(true);
    {
        const std::lock_guard lock(shared->mutex);
        if (shared->cancel_event) return false;
        shared->cancel_event = cancel;
        shared->last_output_dir.clear();
        shared->worker_alive = alive;
    }
    ++detail::background_threads;
    std::thread([shared, cancel, alive, request] {
        const detail::BackgroundThreadEnd counted;
        detail::ChannelSink sink(shared);
        const platform::SpeedQuery speed = [shared] { return shared->prioritize_speed.load(); };
        Outcome outcome = Outcome::error;
        try {
            outcome = run_request(request, sink, *cancel, speed);
        } catch (const ProcessCancelled&) {
            outcome = Outcome::cancelled;
        } catch (const std::exception& e) {
            // The driver turns errors into lines itself; this only keeps the done message certain.
            const auto* ours = dynamic_cast<const HakowakeError*>(&e);
            const QString text = ours != nullptr ? ours->message() : QString::fromUtf8(e.what());
            for (const QString& line : error_lines(text)) shared->put(ChannelMessage::line(line));
        }
        {
            // The run counts as over from here on, before its outcome is shown.
            const std::lock_guard lock(shared->mutex);
            if (shared->cancel_event == cancel) shared->cancel_event.reset();
            ChannelMessage done;
            done.kind = ChannelMessage::Kind::done;
            done.outcome = outcome;
            shared->queue.push_back(std::move(done));
        }
        *alive = false;
    }).detach();
    return true;
}

std::shared_ptr<CancelEvent> RunController::cancel_event() const {
    const std::lock_guard lock(shared_->mutex);
    return shared_->cancel_event;
}

bool RunController::worker_alive() const {
    const std::lock_guard lock(shared_->mutex);
    return shared_->worker_alive && shared_->worker_alive->load();
}

int background_threads_running() { return detail::background_threads.load(); }

QString RunController::last_output_dir() const {
    const std::lock_guard lock(shared_->mutex);
    return shared_->last_output_dir;
}

void RunController::set_prioritize_speed(bool on) { shared_->prioritize_speed = on; }

bool RunController::prioritize_speed() const { return shared_->prioritize_speed.load(); }

void RunController::start_version_check(const QString& address) {
    if (address.isEmpty()) return;
    ++detail::background_threads;
    std::thread([shared = shared_, address] {
        const detail::BackgroundThreadEnd counted;
        const auto latest = check_latest_version(address);
        if (!latest) return;
        ChannelMessage m;
        m.kind = ChannelMessage::Kind::new_version;
        m.text = latest->version;
        m.link = latest->link;
        shared->put(std::move(m));
    }).detach();
}

}  // namespace hakowake::gui
