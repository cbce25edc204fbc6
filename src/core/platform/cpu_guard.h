// The scoped guard that keeps the computer pleasant to use while speech is recognised: priority
// below normal, and a few processors left free while someone is at the keyboard or mouse.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <variant>

#include "core/platform/cpu.h"

namespace hakowake::platform {

// The process-wide settings the guard reads and changes. system_cpu_control() calls the functions
// of cpu.h; a test can hand in its own to count calls or to refuse them. A function that throws
// counts as a system error.
struct CpuControl {
    std::function<std::optional<std::uint32_t>()> get_priority_class;
    std::function<bool(std::uint32_t)> set_priority_class;
    std::function<std::optional<std::uint64_t>()> current_affinity;
    std::function<bool(std::uint64_t)> set_process_affinity;
    std::function<std::optional<double>()> seconds_since_last_input;
};
CpuControl system_cpu_control();

// Answers whether the user prefers speed right now; may be called from any thread.
using SpeedQuery = std::function<bool()>;
namespace detail {
bool never_prioritize_speed();
}  // namespace detail

// A one-shot signal that a waiting thread sees at once.
class StopSignal {
public:
    void set();
    bool is_set() const;
    // Waits up to `seconds`; true when the signal is set.
    bool wait_for(double seconds) const;

private:
    mutable std::mutex mutex_;
    mutable std::condition_variable cv_;
    bool set_ = false;
};

namespace detail {
// The watcher loop: one pass at once, then one every `poll_seconds` until `stop` is set. A full
// mask of 0 leaves the affinity alone; no normal priority leaves the priority alone; no query
// means speed is never preferred. A system error ends the loop for good.
void watch_user_activity(const CpuControl& control, std::uint64_t full_mask, const StopSignal& stop,
                         const SpeedQuery& is_speed_priority, std::optional<std::uint32_t> normal_priority,
                         double poll_seconds = AFFINITY_POLL_SECONDS);
}  // namespace detail

// Entered just before recognition and left when it ends by any path; leaving always restores.
// `prioritize_speed` is a query (asked again every pass) or a fixed value; a fixed true leaves
// everything alone and calls nothing.
class ConsiderateCpuUse {
public:
    explicit ConsiderateCpuUse(std::variant<bool, SpeedQuery> prioritize_speed = false,
                               CpuControl control = system_cpu_control(),
                               double poll_seconds = detail::AFFINITY_POLL_SECONDS);
    ~ConsiderateCpuUse();
    ConsiderateCpuUse(const ConsiderateCpuUse&) = delete;
    ConsiderateCpuUse& operator=(const ConsiderateCpuUse&) = delete;

    // Whether a watcher was started (for tests and diagnostics).
    bool watching() const { return watcher_ != nullptr; }

private:
    struct Watcher;
    CpuControl control_;
    double poll_seconds_;
    std::optional<std::uint32_t> saved_priority_;
    std::optional<std::uint64_t> full_mask_;
    std::shared_ptr<Watcher> watcher_;
};

}  // namespace hakowake::platform
