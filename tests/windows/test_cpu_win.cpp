// The CPU guard's Windows calls under Wine: the processor records, priority class, affinity and
// the idle time, each checked against what the system says through another call.
#include <gtest/gtest.h>

#include <bit>
#include <chrono>
#include <cmath>
#include <thread>

#include "core/platform/cpu.h"
#include "wine_test_support.h"

using namespace hakowake;
using namespace hakowake::platform;

namespace {

// Physical cores as the older GetLogicalProcessorInformation lists them: a second opinion.
std::vector<std::uint64_t> legacy_core_masks() {
    DWORD length = 0;
    ::GetLogicalProcessorInformation(nullptr, &length);
    std::vector<SYSTEM_LOGICAL_PROCESSOR_INFORMATION> info(length / sizeof(SYSTEM_LOGICAL_PROCESSOR_INFORMATION));
    if (info.empty() || !::GetLogicalProcessorInformation(info.data(), &length)) return {};
    std::vector<std::uint64_t> masks;
    for (const auto& entry : info)
        if (entry.Relationship == RelationProcessorCore) masks.push_back(entry.ProcessorMask);
    return masks;
}

TEST(ProcessorCores, RecordsOfTheRealBufferMatchTheSystem) {
    const std::vector<unsigned char> buffer = processor_core_information();
    ASSERT_FALSE(buffer.empty());
    const std::vector<std::uint64_t> masks = detail::parse_processor_core_masks(buffer);
    ASSERT_FALSE(masks.empty());
    EXPECT_EQ(masks, legacy_core_masks());
    EXPECT_EQ(detail::physical_core_masks(), masks);

    std::uint64_t all = 0;
    for (std::uint64_t m : masks) {
        EXPECT_NE(m, 0u);
        EXPECT_EQ(all & m, 0u) << "cores share a processor";
        all |= m;
    }
    const auto affinity = get_process_affinity();
    ASSERT_TRUE(affinity);
    EXPECT_EQ(all, affinity->system);
    SYSTEM_INFO system{};
    ::GetSystemInfo(&system);
    EXPECT_EQ(std::popcount(all), static_cast<int>(system.dwNumberOfProcessors));
    EXPECT_EQ(detail::transcribe_thread_count(), static_cast<int>(masks.size()));
}

TEST(Priority, BelowNormalAndBack) {
    const auto saved = get_priority_class();
    ASSERT_TRUE(saved);
    EXPECT_EQ(*saved, static_cast<std::uint32_t>(::GetPriorityClass(::GetCurrentProcess())));
    ASSERT_TRUE(set_priority_class(detail::below_normal_priority_class));
    EXPECT_EQ(::GetPriorityClass(::GetCurrentProcess()), static_cast<DWORD>(BELOW_NORMAL_PRIORITY_CLASS));
    EXPECT_EQ(get_priority_class(), detail::below_normal_priority_class);
    ASSERT_TRUE(set_priority_class(*saved));
    EXPECT_EQ(get_priority_class(), saved);
    // Not a class at all.
    EXPECT_FALSE(set_priority_class(0x12345));
}

TEST(Affinity, RestrictAndRestoreTheSystemMask) {
    const auto masks = get_process_affinity();
    ASSERT_TRUE(masks);
    ASSERT_NE(masks->system, 0u);
    EXPECT_EQ(masks->process & ~masks->system, 0u);
    EXPECT_EQ(detail::current_affinity(), masks->system);

    const std::uint64_t restricted = detail::restricted_mask(masks->system);
    ASSERT_TRUE(set_process_affinity(restricted));
    DWORD_PTR process = 0;
    DWORD_PTR system = 0;
    ASSERT_TRUE(::GetProcessAffinityMask(::GetCurrentProcess(), &process, &system));
    EXPECT_EQ(static_cast<std::uint64_t>(process), restricted);
    EXPECT_EQ(detail::current_affinity(), masks->system) << "the full mask does not shrink with the process";

    ASSERT_TRUE(set_process_affinity(masks->system));
    EXPECT_EQ(get_process_affinity()->process, masks->system);
    // No processor at all is refused.
    EXPECT_FALSE(set_process_affinity(0));
}

TEST(IdleTime, GrowsWithTheTickCountWhileNobodyTypes) {
    using clock = std::chrono::steady_clock;
    const auto t0 = clock::now();
    const auto first = detail::seconds_since_last_input();
    const auto t1 = clock::now();
    ASSERT_TRUE(first) << "GetLastInputInfo failed";
    EXPECT_GE(*first, 0.0);
    std::this_thread::sleep_for(std::chrono::milliseconds(1200));
    const auto t2 = clock::now();
    const auto second = detail::seconds_since_last_input();
    const auto t3 = clock::now();
    ASSERT_TRUE(second);
    // The growth lies between the time surely passed and the time possibly passed between the
    // readings, give or take a step of the tick count (about 16 ms on Windows).
    const double at_least = std::chrono::duration<double>(t2 - t1).count();
    const double at_most = std::chrono::duration<double>(t3 - t0).count();
    EXPECT_GE(*second - *first, at_least - 0.05);
    EXPECT_LE(*second - *first, at_most + 0.05);
}

}  // namespace
