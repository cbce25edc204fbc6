#include <chrono>

#include "core/platform/cpu_guard.h"

namespace hakowake::platform {

CpuControl system_cpu_control() {
    return CpuControl{get_priority_class, set_priority_class, detail::current_affinity, set_process_affinity,
                      detail::seconds_since_last_input};
}

bool detail::never_prioritize_speed() { return false; }

void StopSignal::set() {
    {
        std::lock_guard lock(mutex_);
        set_ = true;
    }
    cv_.notify_all();
}

bool StopSignal::is_set() const {
    std::lock_guard lock(mutex_);
    return set_;
}

bool StopSignal::wait_for(double seconds) const {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, std::chrono::duration<double>(seconds), [this] { return set_; });
}

void detail::watch_user_activity(const CpuControl& control, std::uint64_t full_mask, const StopSignal& stop,
                                 const SpeedQuery& is_speed_priority, std::optional<std::uint32_t> normal_priority,
                                 double poll_seconds) {
    // Only successful calls are remembered, so a refused one is tried again in the next pass.
    std::optional<std::uint32_t> applied_priority;
    std::optional<std::uint64_t> applied_mask;
    while (!stop.is_set()) {
        try {
            const bool speed = is_speed_priority ? is_speed_priority() : false;
            if (normal_priority) {
                const std::uint32_t target = speed ? *normal_priority : detail::below_normal_priority_class;
                if (target != applied_priority && control.set_priority_class(target)) applied_priority = target;
            }
            if (full_mask != 0) {
                const std::uint64_t target =
                    speed ? full_mask : detail::target_affinity_mask(full_mask, control.seconds_since_last_input());
                if (target != applied_mask && control.set_process_affinity(target)) applied_mask = target;
            }
        } catch (...) {
            // The system refused to answer at all: this layer is left out from now on, and
            // leaving the guard still restores.
            return;
        }
        if (stop.wait_for(poll_seconds)) return;
    }
}

// Shared with the watcher thread, which may outlive the guard when it does not end in time.
struct ConsiderateCpuUse::Watcher {
    StopSignal stop;
    std::mutex mutex;
    std::condition_variable ended_cv;
    bool ended = false;
    std::thread thread;
};

ConsiderateCpuUse::ConsiderateCpuUse(std::variant<bool, SpeedQuery> prioritize_speed, CpuControl control,
                                     double poll_seconds)
    : control_(std::move(control)), poll_seconds_(poll_seconds) {
    SpeedQuery query;
    if (const bool* fixed = std::get_if<bool>(&prioritize_speed)) {
        if (*fixed) return;  // unguarded: nothing is read, nothing is changed
        query = detail::never_prioritize_speed;
    } else {
        query = std::get<SpeedQuery>(prioritize_speed);
        if (!query) query = detail::never_prioritize_speed;
    }

    try {
        saved_priority_ = control_.get_priority_class();
        if (saved_priority_ && !query()) control_.set_priority_class(detail::below_normal_priority_class);
    } catch (...) {
        saved_priority_.reset();
    }
    try {
        full_mask_ = control_.current_affinity();
    } catch (...) {
        full_mask_.reset();
    }

    const std::uint64_t mask = full_mask_.value_or(0);
    if (mask == 0 && !saved_priority_) return;
    watcher_ = std::make_shared<Watcher>();
    // The thread holds the state, the control and the query itself, so that a thread left behind
    // after the time limit never touches a destroyed guard.
    watcher_->thread = std::thread(
        [state = watcher_, control = control_, mask, query, priority = saved_priority_, poll = poll_seconds_] {
            detail::watch_user_activity(control, mask, state->stop, query, priority, poll);
            std::lock_guard lock(state->mutex);
            state->ended = true;
            state->ended_cv.notify_all();
        });
}

ConsiderateCpuUse::~ConsiderateCpuUse() {
    if (watcher_) {
        watcher_->stop.set();
        bool ended = false;
        {
            std::unique_lock lock(watcher_->mutex);
            ended = watcher_->ended_cv.wait_for(lock, std::chrono::duration<double>(poll_seconds_ + 1.0),
                                                [this] { return watcher_->ended; });
        }
        if (ended)
            watcher_->thread.join();
        else
            watcher_->thread.detach();
    }
    // Errors while restoring are ignored: there is nobody left to tell.
    try {
        if (full_mask_ && *full_mask_ != 0) control_.set_process_affinity(*full_mask_);
    } catch (...) {
    }
    try {
        if (saved_priority_) control_.set_priority_class(*saved_priority_);
    } catch (...) {
    }
}

}  // namespace hakowake::platform
