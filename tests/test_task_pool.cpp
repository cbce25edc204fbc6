// The pool runs every task even when some fail, then raises the first failure in list order.
#include <atomic>
#include <stdexcept>
#include <thread>

#include "core/task_pool.h"
#include "gtest/gtest.h"

using namespace hakowake;

namespace {

TEST(TaskPool, EveryTaskRunsThenFirstFailureInListOrderIsRaised) {
    std::atomic<int> ran{0};
    std::vector<std::function<void()>> tasks;
    tasks.reserve(8);
    for (int i = 0; i < 8; ++i) {
        tasks.emplace_back([&ran, i] {
            // Later tasks fail sooner, so "first in time" and "first in list" differ.
            std::this_thread::sleep_for(std::chrono::milliseconds(10 * (8 - i)));
            ++ran;
            if (i == 2 || i == 5) throw std::runtime_error("task " + std::to_string(i));
        });
    }
    try {
        run_tasks(tasks, 3);
        FAIL();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "task 2");
    }
    EXPECT_EQ(ran.load(), 8);
}

TEST(TaskPool, SizesAndEmptyList) {
    EXPECT_EQ(pool_size_for(1), 1);
    EXPECT_EQ(pool_size_for(0), 1);
    EXPECT_EQ(pool_size_for(1000), processor_count());
    EXPECT_NO_THROW(run_tasks({}));
}

}  // namespace
