// The CPU guard: its decisions against a recording control (every rule of the watcher and of
// entering and leaving), and against the real system calls. Built natively and for Wine.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "core/platform/cpu_guard.h"

#ifndef _WIN32
#include <unistd.h>
#endif

using namespace hakowake::platform;
using namespace std::chrono_literals;

namespace {

constexpr std::uint32_t kNormal = 0x20;
constexpr double kPoll = 0.02;

// A control that records every call and answers from settable values.
class FakeSystem {
public:
    std::optional<std::uint32_t> priority = kNormal;
    std::optional<std::uint64_t> system_mask = 0xFFFF;
    std::optional<double> idle = 0.0;
    bool refuse_sets = false;
    bool throw_on_priority = false;
    bool throw_on_affinity = false;

    CpuControl control() {
        return CpuControl{
            [this] { return log("get_priority"), std::optional<std::uint32_t>(priority); },
            [this](std::uint32_t c) { return set("priority", c); },
            [this] { return log("get_affinity"), std::optional<std::uint64_t>(system_mask); },
            [this](std::uint64_t m) { return set("affinity", m); },
            [this] {
                std::lock_guard lock(mutex_);
                return idle;
            },
        };
    }
    std::vector<std::string> calls() {
        std::lock_guard lock(mutex_);
        return calls_;
    }
    std::uint32_t current_priority() {
        std::lock_guard lock(mutex_);
        return current_priority_;
    }
    std::uint64_t current_mask() {
        std::lock_guard lock(mutex_);
        return current_mask_;
    }
    void set_idle(std::optional<double> seconds) {
        std::lock_guard lock(mutex_);
        idle = seconds;
    }
    void set_refuse(bool refuse) {
        std::lock_guard lock(mutex_);
        refuse_sets = refuse;
    }
    int count(const std::string& prefix) {
        int n = 0;
        for (const auto& c : calls()) n += c.rfind(prefix, 0) == 0;
        return n;
    }

private:
    int log(const std::string& what) {
        std::lock_guard lock(mutex_);
        calls_.push_back(what);
        return 0;
    }
    bool set(const std::string& what, std::uint64_t value) {
        std::lock_guard lock(mutex_);
        calls_.push_back("set_" + what + "=" + std::to_string(value));
        if (what == "priority" ? throw_on_priority : throw_on_affinity) throw std::runtime_error("no such function");
        if (refuse_sets) return false;
        if (what == "priority")
            current_priority_ = static_cast<std::uint32_t>(value);
        else
            current_mask_ = value;
        return true;
    }

    std::mutex mutex_;
    std::vector<std::string> calls_;
    std::uint32_t current_priority_ = kNormal;
    std::uint64_t current_mask_ = 0xFFFF;
};

// Waits until the condition holds, at most five seconds (a loaded machine may be slow to run the
// watcher; a pass itself takes microseconds).
template <typename F>
bool eventually(F condition) {
    for (int i = 0; i < 1000; ++i) {
        if (condition()) return true;
        std::this_thread::sleep_for(5ms);
    }
    return condition();
}

TEST(CpuGuard, FixedTrueCallsNothing) {
    FakeSystem system;
    {
        ConsiderateCpuUse guard(true, system.control(), kPoll);
        EXPECT_FALSE(guard.watching());
        std::this_thread::sleep_for(50ms);
    }
    EXPECT_TRUE(system.calls().empty());
}

struct PassCase {
    const char* name;
    bool speed;
    std::optional<double> idle;
    std::uint32_t priority;
    std::uint64_t mask;
};

TEST(CpuGuard, EachPassAppliesTheTableAndLeavingRestores) {
    const std::vector<PassCase> cases = {
        {"speed preferred", true, 0.0, kNormal, 0xFFFF},
        {"idle user", false, 300.0, detail::below_normal_priority_class, 0xFFFF},
        {"active user", false, 299.9, detail::below_normal_priority_class, 0x3FFF},
        {"idle time unknown", false, std::nullopt, detail::below_normal_priority_class, 0x3FFF},
    };
    for (const auto& c : cases) {
        FakeSystem system;
        system.idle = c.idle;
        {
            const bool speed = c.speed;
            ConsiderateCpuUse guard(SpeedQuery([speed] { return speed; }), system.control(), kPoll);
            EXPECT_TRUE(guard.watching());
            EXPECT_TRUE(eventually([&] {
                return system.current_priority() == c.priority && system.current_mask() == c.mask;
            })) << c.name;
        }
        EXPECT_EQ(system.current_priority(), kNormal) << c.name;
        EXPECT_EQ(system.current_mask(), 0xFFFFu) << c.name;
        const auto calls = system.calls();
        ASSERT_GE(calls.size(), 2u);
        EXPECT_EQ(calls[calls.size() - 2], "set_affinity=65535") << c.name << ": the mask is restored first";
        EXPECT_EQ(calls.back(), "set_priority=32") << c.name;
    }
}

TEST(CpuGuard, AFixedFalseLowersThePriorityAtOnce) {
    FakeSystem system;
    ConsiderateCpuUse guard(false, system.control(), 10.0);
    const auto calls = system.calls();
    ASSERT_GE(calls.size(), 3u);
    EXPECT_EQ(calls[0], "get_priority");
    EXPECT_EQ(calls[1], "set_priority=16384");
    EXPECT_EQ(calls[2], "get_affinity");
}

TEST(CpuGuard, UnreadablePriorityLeavesItAlone) {
    FakeSystem system;
    system.priority = std::nullopt;
    {
        ConsiderateCpuUse guard(false, system.control(), kPoll);
        EXPECT_TRUE(guard.watching());
        EXPECT_TRUE(eventually([&] { return system.current_mask() == 0x3FFFu; }));
    }
    EXPECT_EQ(system.count("set_priority"), 0);
    EXPECT_EQ(system.current_mask(), 0xFFFFu);
}

TEST(CpuGuard, NothingReadableMeansNoWatcherAndNoChange) {
    for (std::optional<std::uint64_t> mask : {std::optional<std::uint64_t>{}, std::optional<std::uint64_t>{0}}) {
        FakeSystem system;
        system.priority = std::nullopt;
        system.system_mask = mask;
        {
            ConsiderateCpuUse guard(false, system.control(), kPoll);
            EXPECT_FALSE(guard.watching());
        }
        EXPECT_EQ(system.count("set_"), 0);
    }
}

TEST(CpuGuard, FlagChangesTakeEffectWithinAPass) {
    FakeSystem system;
    std::atomic<bool> speed{false};
    {
        ConsiderateCpuUse guard(SpeedQuery([&] { return speed.load(); }), system.control(), kPoll);
        EXPECT_TRUE(eventually([&] { return system.current_mask() == 0x3FFFu; }));
        EXPECT_EQ(system.current_priority(), detail::below_normal_priority_class);
        speed = true;
        EXPECT_TRUE(
            eventually([&] { return system.current_mask() == 0xFFFFu && system.current_priority() == kNormal; }));
        speed = false;
        EXPECT_TRUE(eventually([&] {
            return system.current_mask() == 0x3FFFu && system.current_priority() == detail::below_normal_priority_class;
        }));
        // The user leaves: after the idle threshold every processor works again.
        system.set_idle(300.0);
        EXPECT_TRUE(eventually([&] { return system.current_mask() == 0xFFFFu; }));
    }
}

TEST(CpuGuard, RefusedSetsAreTriedAgainAndUnchangedTargetsAreNot) {
    FakeSystem system;
    system.set_refuse(true);
    ConsiderateCpuUse guard(false, system.control(), kPoll);
    EXPECT_TRUE(eventually([&] { return system.count("set_affinity") >= 3; })) << "retried every pass";
    system.set_refuse(false);
    EXPECT_TRUE(eventually([&] { return system.current_mask() == 0x3FFFu; }));
    const int after = system.count("set_affinity");
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(system.count("set_affinity"), after) << "an applied target is not set again";
}

TEST(CpuGuard, ASystemErrorEndsTheWatcherButLeavingStillRestores) {
    FakeSystem system;
    system.throw_on_affinity = true;
    {
        ConsiderateCpuUse guard(false, system.control(), kPoll);
        EXPECT_TRUE(eventually([&] { return system.count("set_affinity") >= 1; }));
        std::this_thread::sleep_for(100ms);
        // Entering lowered the priority, the first pass lowered it again and failed on the mask.
        EXPECT_EQ(system.calls(), (std::vector<std::string>{"get_priority", "set_priority=16384", "get_affinity",
                                                            "set_priority=16384", "set_affinity=16383"}));
    }
    // Both restoring calls are made, and the error of the first does not escape.
    const auto calls = system.calls();
    EXPECT_EQ(calls[calls.size() - 2], "set_affinity=65535");
    EXPECT_EQ(calls.back(), "set_priority=32");
}

TEST(CpuGuard, AnErrorWhileLoweringMeansNoSavedPriority) {
    FakeSystem system;
    system.throw_on_priority = true;
    {
        ConsiderateCpuUse guard(false, system.control(), kPoll);
        EXPECT_TRUE(eventually([&] { return system.current_mask() == 0x3FFFu; }));
    }
    EXPECT_EQ(system.count("set_priority"), 1) << "tried once on entering, never again";
    EXPECT_EQ(system.current_mask(), 0xFFFFu);
}

TEST(CpuGuard, LeavingDoesNotWaitForAPollPeriod) {
    FakeSystem system;
    const auto start = std::chrono::steady_clock::now();
    {
        ConsiderateCpuUse guard(false, system.control(), 5.0);
        EXPECT_TRUE(eventually([&] { return system.current_mask() == 0x3FFFu; }));
    }
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
}

TEST(CpuGuard, AnErrorInRecognitionRestoresAsWell) {
    FakeSystem system;
    try {
        ConsiderateCpuUse guard(false, system.control(), kPoll);
        EXPECT_TRUE(eventually([&] { return system.current_mask() == 0x3FFFu; }));
        throw std::runtime_error("recognition failed");
    } catch (const std::runtime_error&) {
    }
    EXPECT_EQ(system.current_mask(), 0xFFFFu);
    EXPECT_EQ(system.current_priority(), kNormal);
}

// The real calls: lowered and restricted while inside, back afterwards.
TEST(CpuGuardOnThisSystem, LowersAndRestrictsThenRestores) {
#ifdef _WIN32
    const std::uint32_t lowered = detail::below_normal_priority_class;
    const bool may_raise_priority = true;
#else
    const std::uint32_t lowered = linux_priority_class(kLinuxBelowNormalNice);
    // Linux lets only a privileged process raise its priority again.
    const bool may_raise_priority = ::geteuid() == 0;
#endif
    const auto saved = get_priority_class();
    const auto full = detail::current_affinity();
    ASSERT_TRUE(saved);
    ASSERT_TRUE(full);
    {
        ConsiderateCpuUse guard(false, system_cpu_control(), kPoll);
        ASSERT_TRUE(guard.watching());
        const std::uint64_t expected = detail::target_affinity_mask(*full, detail::seconds_since_last_input());
        EXPECT_TRUE(eventually([&] {
            const auto now = get_process_affinity();
            return now && now->process == expected;
        }));
        EXPECT_EQ(get_priority_class(), lowered);
    }
    EXPECT_EQ(get_process_affinity()->process, *full);
    if (may_raise_priority) {
        EXPECT_EQ(get_priority_class(), saved);
    }
}

}  // namespace
