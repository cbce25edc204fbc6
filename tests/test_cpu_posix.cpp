// The Linux half of the CPU guard's calls: nice levels and affinity on every thread, physical
// cores from sysfs, and the idle time from the X screen-saver extension of a real X server.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <bit>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include "core/platform/cpu.h"
#include "core/platform/process.h"

using namespace hakowake::platform;

namespace {

std::vector<pid_t> threads() {
    std::vector<pid_t> tids;
    for (const auto& e : std::filesystem::directory_iterator("/proc/self/task"))
        tids.push_back(static_cast<pid_t>(std::stol(e.path().filename().string())));
    return tids;
}

int nice_of(pid_t tid) { return ::getpriority(PRIO_PROCESS, static_cast<id_t>(tid)); }

std::uint64_t affinity_of(pid_t tid) {
    cpu_set_t set;
    CPU_ZERO(&set);
    EXPECT_EQ(::sched_getaffinity(tid, sizeof set, &set), 0);
    std::uint64_t mask = 0;
    for (int cpu = 0; cpu < 64; ++cpu)
        if (CPU_ISSET(cpu, &set)) mask |= std::uint64_t{1} << cpu;
    return mask;
}

// A second thread that lives through the test, so that "every thread" means more than one.
class WithSecondThread : public ::testing::Test {
protected:
    void SetUp() override {
        worker_ = std::thread([this] {
            while (!stop_) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        });
        while (threads().size() < 2) std::this_thread::yield();
    }
    void TearDown() override {
        stop_ = true;
        worker_.join();
    }

private:
    std::atomic<bool> stop_{false};
    std::thread worker_;
};

using Priority = WithSecondThread;

TEST_F(Priority, BelowNormalReachesEveryThread) {
    const auto saved = get_priority_class();
    ASSERT_TRUE(saved);
    EXPECT_EQ(linux_nice_for_class(*saved), nice_of(::getpid()));
    const int before = nice_of(::getpid());

    ASSERT_TRUE(set_priority_class(detail::below_normal_priority_class));
    for (pid_t tid : threads()) EXPECT_EQ(nice_of(tid), kLinuxBelowNormalNice) << tid;
    EXPECT_EQ(get_priority_class(), linux_priority_class(kLinuxBelowNormalNice));

    // Going back up needs CAP_SYS_NICE or a nice limit that allows it; without either Linux
    // refuses, and the call says so.
    const bool restored = set_priority_class(*saved);
    rlimit limit{};
    ::getrlimit(RLIMIT_NICE, &limit);
    const bool may_raise = ::geteuid() == 0 || 20 - static_cast<int>(limit.rlim_cur) <= before;
    EXPECT_EQ(restored, may_raise);
    if (restored) {
        for (pid_t tid : threads()) EXPECT_EQ(nice_of(tid), before) << tid;
    }
    EXPECT_FALSE(set_priority_class(0x20)) << "a Windows class has no reading here";
}

using Affinity = WithSecondThread;

TEST_F(Affinity, RestrictedMaskReachesEveryThreadAndIsUndone) {
    const auto masks = get_process_affinity();
    ASSERT_TRUE(masks);
    EXPECT_EQ(masks->system, affinity_of(::getpid()));
    EXPECT_EQ(detail::current_affinity(), masks->system);

    const std::uint64_t restricted = detail::restricted_mask(masks->system);
    ASSERT_TRUE(set_process_affinity(restricted));
    for (pid_t tid : threads()) EXPECT_EQ(affinity_of(tid), restricted) << tid;

    ASSERT_TRUE(set_process_affinity(masks->system));
    for (pid_t tid : threads()) EXPECT_EQ(affinity_of(tid), masks->system) << tid;
    EXPECT_FALSE(set_process_affinity(0));
}

TEST(PhysicalCores, CoverTheProcessorsThisProcessMayUse) {
    const auto masks = detail::physical_core_masks();
    ASSERT_FALSE(masks.empty());
    std::uint64_t all = 0;
    for (std::uint64_t m : masks) {
        EXPECT_NE(m, 0u);
        EXPECT_EQ(all & m, 0u);
        all |= m;
    }
    EXPECT_EQ(all, affinity_of(::getpid()));
    EXPECT_LE(masks.size(), static_cast<std::size_t>(std::popcount(all)));
    EXPECT_EQ(detail::transcribe_thread_count(), static_cast<int>(masks.size()));
    EXPECT_TRUE(processor_core_information().empty());
}

// Restores an environment variable on leaving.
class ScopedEnv {
public:
    ScopedEnv(const char* name, const char* value) : name_(name) {
        if (const char* old = std::getenv(name)) old_ = old;
        if (value)
            ::setenv(name, value, 1);
        else
            ::unsetenv(name);
    }
    ~ScopedEnv() {
        if (old_)
            ::setenv(name_, old_->c_str(), 1);
        else
            ::unsetenv(name_);
    }

private:
    const char* name_;
    std::optional<std::string> old_;
};

TEST(IdleTime, AbsentWithoutADisplay) {
    ScopedEnv display("DISPLAY", nullptr);
    EXPECT_EQ(detail::seconds_since_last_input(), std::nullopt);
    ScopedEnv empty("DISPLAY", "");
    EXPECT_EQ(detail::seconds_since_last_input(), std::nullopt);
}

TEST(IdleTime, AbsentWhenTheDisplayCannotBeReached) {
    ScopedEnv display("DISPLAY", ":59999");
    EXPECT_EQ(detail::seconds_since_last_input(), std::nullopt);
}

TEST(IdleTime, GrowsOnAnXServerWithoutInput) {
    if (!std::filesystem::exists("/usr/bin/Xvfb")) GTEST_SKIP() << "Xvfb is installed by scripts/setup.sh";
    int number = 200 + static_cast<int>(::getpid() % 500);
    while (std::filesystem::exists("/tmp/.X" + std::to_string(number) + "-lock")) ++number;
    const std::string name = ":" + std::to_string(number);
    auto server = ChildProcess::start({"/usr/bin/Xvfb", name, "-nolisten", "tcp"});
    ScopedEnv display("DISPLAY", name.c_str());
    std::optional<double> first;
    for (int i = 0; i < 100 && !first; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        first = detail::seconds_since_last_input();
    }
    ASSERT_TRUE(first) << "Xvfb did not answer";
    using clock = std::chrono::steady_clock;
    const auto t1 = clock::now();
    std::this_thread::sleep_for(std::chrono::milliseconds(1200));
    const auto t2 = clock::now();
    const auto second = detail::seconds_since_last_input();
    const auto t3 = clock::now();
    server->kill();
    server->wait();
    ASSERT_TRUE(second);
    EXPECT_GE(*first, 0.0);
    // The growth follows the time passed between the readings. The server's clock may lag behind
    // by a fraction of a second (it reads the time when it wakes up), hence the margin.
    const double grown = *second - *first;
    EXPECT_GE(grown, std::chrono::duration<double>(t2 - t1).count() - 0.25);
    EXPECT_LE(grown, std::chrono::duration<double>(t3 - t1).count() + 0.25);
}

}  // namespace
