/*
 * Runs index loops on a fixed set of threads that take indexes from a shared atomic counter.
 * parallel_for publishes a Job from its own stack, raises generation_ to call the workers, works
 * through indexes itself, then waits until the loop is finished and no worker can still hold the
 * pointer. parallel_ranges cuts a total into chunks and hands them to parallel_for.
 */
#include "asr/thread_pool.h"

#include <algorithm>
#include <chrono>

#if defined(__x86_64__) || defined(_M_X64)
#include <immintrin.h>
#endif

namespace hakowake::asr {

namespace {

thread_local bool inside_pool_task = false;

inline void cpu_relax() {
#if defined(__x86_64__) || defined(_M_X64)
    _mm_pause();
#endif
}

}  // namespace

ThreadPool::ThreadPool(int threads) {
    const int workers = std::max(threads, 1) - 1;
    workers_.reserve(static_cast<size_t>(workers));
    for (int i = 0; i < workers; ++i) workers_.emplace_back([this] { worker_loop(); });
    active_.store(size());
}

void ThreadPool::set_active_threads(int threads) { active_.store(std::clamp(threads, 1, size())); }

ThreadPool::~ThreadPool() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stop_.store(true);
        // The new generation ends both the spinning and the wait; workers test stop_ before they
        // look for a job.
        generation_.fetch_add(1);
    }
    wake_.notify_all();
    for (auto& t : workers_) t.join();
}

void ThreadPool::run_job(Job& job) {
    const bool was_inside = inside_pool_task;
    // A nested parallel_for sees this mark and loops inline; otherwise it would block on
    // call_mutex_, which the outer loop holds.
    inside_pool_task = true;
    for (;;) {
        const int i = job.next.fetch_add(1);
        if (i >= job.count) break;
        try {
            (*job.fn)(i);
        } catch (...) {
            std::lock_guard<std::mutex> lock(job.error_mutex);
            if (!job.error) job.error = std::current_exception();
        }
        // Counted after an exception as well, since the caller waits for done to reach n.
        job.done.fetch_add(1);
    }
    inside_pool_task = was_inside;
}

void ThreadPool::worker_loop() {
    std::uint64_t seen = 0;
    bool seated = true;
    for (;;) {
        // Spin for a short while first: in the decoder the next loop follows within microseconds.
        // A worker left out of the last loop sleeps at once: its spinning would take a processor
        // from those at work.
        std::uint64_t gen = generation_.load();
        if (gen == seen && seated) {
            const auto spin_until = std::chrono::steady_clock::now() + std::chrono::microseconds(300);
            int polls = 0;
            while ((gen = generation_.load()) == seen) {
                cpu_relax();
                if (++polls % 64 == 0 && std::chrono::steady_clock::now() > spin_until) break;
            }
        }
        if (gen == seen) {
            std::unique_lock<std::mutex> lock(mutex_);
            sleeping_.fetch_add(1);
            wake_.wait(lock, [&] { return generation_.load() != seen; });
            sleeping_.fetch_sub(1);
            gen = generation_.load();
        }
        seen = gen;
        if (stop_.load()) return;
        busy_workers_.fetch_add(1);
        if (Job* job = job_.load()) {
            // Every worker may wake, but with 3 active threads the seat limit is 2, so a third
            // arrival gets seat number 2 and stays out.
            seated = job->seats.fetch_add(1) < job->seat_limit;
            if (seated) run_job(*job);
        }
        busy_workers_.fetch_sub(1);
    }
}

void ThreadPool::parallel_for(int n, FunctionRef<void(int)> fn) {
    if (n <= 0) return;
    const int active = active_.load();
    if (workers_.empty() || n == 1 || inside_pool_task || active <= 1) {
        for (int i = 0; i < n; ++i) fn(i);
        return;
    }
    std::lock_guard<std::mutex> call_lock(call_mutex_);
    Job job;
    job.fn = &fn;
    job.count = n;
    job.seat_limit = active - 1;
    job_.store(&job);
    {
        // Raised under the mutex so that a worker cannot test the old generation and then miss the
        // notification: it is either counted in sleeping_ already or sees the new value.
        std::lock_guard<std::mutex> lock(mutex_);
        generation_.fetch_add(1);
    }
    if (sleeping_.load() > 0) wake_.notify_all();
    run_job(job);
    while (job.done.load() != n) cpu_relax();
    job_.store(nullptr);
    while (busy_workers_.load() != 0) cpu_relax();
    if (job.error) std::rethrow_exception(job.error);
}

void ThreadPool::parallel_ranges(std::int64_t total, std::int64_t grain,
                                 FunctionRef<void(std::int64_t, std::int64_t)> fn, int chunks_per_thread) {
    if (total <= 0) return;
    grain = std::max<std::int64_t>(grain, 1);
    const std::int64_t max_chunks = std::max<std::int64_t>(1, static_cast<std::int64_t>(size()) * chunks_per_thread);
    const std::int64_t chunks = std::clamp<std::int64_t>(total / grain, 1, max_chunks);
    const std::int64_t step = (total + chunks - 1) / chunks;
    // Counted again from the rounded step: 10 items in 7 chunks give step 2 and only 5 ranges,
    // where a sixth would start at the end.
    const int n = static_cast<int>((total + step - 1) / step);
    parallel_for(n, [&](int i) {
        const std::int64_t begin = static_cast<std::int64_t>(i) * step;
        fn(begin, std::min(total, begin + step));
    });
}

}  // namespace hakowake::asr
