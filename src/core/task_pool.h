// Runs N tasks on min(N, threads) threads, lets every task finish, then rethrows the first
// failure in list order, so one failing cut never leaves its siblings half-done.
#pragma once

#include <cstddef>
#include <exception>
#include <functional>
#include <vector>

namespace hakowake {

// The processor count the runs size their pools by; 4 when the system reports none.
int processor_count();

// Pool size for `tasks` tasks: min(tasks, processor_count()), at least 1.
int pool_size_for(std::size_t tasks);

// Runs every task (each exactly once) on `threads` worker threads. Returns when all have ended.
// If any task threw, rethrows the exception of the first failing task in list order.
void run_tasks(const std::vector<std::function<void()>>& tasks, int threads);

// Convenience: run_tasks with pool_size_for(tasks.size()) threads.
inline void run_tasks(const std::vector<std::function<void()>>& tasks) {
    run_tasks(tasks, pool_size_for(tasks.size()));
}

}  // namespace hakowake
