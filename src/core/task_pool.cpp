/*
 * Hands tasks out through one shared atomic counter, so a thread that ends a short task early
 * takes the next one, and keeps each exception in its task's slot until all threads are joined.
 */
#include "core/task_pool.h"

#include <algorithm>
#include <atomic>
#include <thread>

namespace hakowake {

int processor_count() {
    const unsigned n = std::thread::hardware_concurrency();
    return n == 0 ? 4 : static_cast<int>(n);
}

int pool_size_for(std::size_t tasks) {
    return static_cast<int>(std::max<std::size_t>(1, std::min<std::size_t>(tasks, processor_count())));
}

void run_tasks(const std::vector<std::function<void()>>& tasks, int threads) {
    std::vector<std::exception_ptr> errors(tasks.size());
    std::atomic<std::size_t> next{0};
    auto worker = [&] {
        // Each index goes to one worker, so no two write the same error slot and no lock is
        // needed. An empty list still starts one thread, which ends at once.
        for (std::size_t i = next++; i < tasks.size(); i = next++) {
            try {
                tasks[i]();
            } catch (...) {
                errors[i] = std::current_exception();
            }
        }
    };
    const int count = std::max(1, std::min<int>(threads, static_cast<int>(tasks.size())));
    std::vector<std::thread> pool;
    pool.reserve(count);
    for (int t = 0; t < count; ++t) pool.emplace_back(worker);
    for (auto& t : pool) t.join();
    for (auto& e : errors)
        if (e) std::rethrow_exception(e);
}

}  // namespace hakowake
