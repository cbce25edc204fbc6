// A small fixed pool of worker threads for the speech engine's kernels. The decoder asks it for
// thousands of short parallel loops per window, so workers spin briefly before they sleep.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "asr/engine_only.h"

namespace hakowake::asr {

// A reference to a callable that lives for the duration of a call. Unlike std::function it never
// allocates: the decoder hands the pool several loops per layer for every token.
template <typename Signature>
class FunctionRef;

template <typename R, typename... Args>
class FunctionRef<R(Args...)> {
public:
    template <typename F, typename = std::enable_if_t<!std::is_same_v<std::decay_t<F>, FunctionRef>>>
    FunctionRef(F&& f) noexcept  // NOLINT(google-explicit-constructor): stands in for a callable
        : object_(const_cast<void*>(static_cast<const void*>(std::addressof(f)))),
          call_([](void* object, Args... args) -> R {
              return (*static_cast<std::remove_reference_t<F>*>(object))(std::forward<Args>(args)...);
          }) {}

    R operator()(Args... args) const { return call_(object_, std::forward<Args>(args)...); }

private:
    void* object_;
    R (*call_)(void*, Args...);
};

class ThreadPool {
public:
    // `threads` counts the calling thread too: a pool of 1 starts no worker.
    explicit ThreadPool(int threads);
    ~ThreadPool();
    ThreadPool(const ThreadPool&) = delete;
    ThreadPool& operator=(const ThreadPool&) = delete;

    int size() const { return static_cast<int>(workers_.size()) + 1; }

    // How many of the threads (the caller included) take part in a loop, from 1 to size(); the
    // others sleep. For a process allowed fewer processors than the pool has threads: a thread
    // more than there are processors makes every loop wait for the one the system put aside.
    // May be changed from any thread; a loop under way keeps its count.
    void set_active_threads(int threads);
    int active_threads() const { return active_.load(); }

    // Calls fn(i) once for every i in [0, n), spread over the pool; the caller works too.
    // Returns when all calls have ended and rethrows the first exception one of them threw.
    // A call from inside a task runs its loop on the calling thread alone.
    void parallel_for(int n, FunctionRef<void(int)> fn);

    // Splits [0, total) into at most size() * chunks_per_thread contiguous ranges of at least
    // `grain` items and calls fn(begin, end) for each.
    void parallel_ranges(std::int64_t total, std::int64_t grain, FunctionRef<void(std::int64_t, std::int64_t)> fn,
                         int chunks_per_thread = 1);

private:
    struct Job {
        const FunctionRef<void(int)>* fn = nullptr;
        int count = 0;
        std::atomic<int> next{0};
        std::atomic<int> done{0};
        std::atomic<int> seats{0};  // workers that joined, up to seat_limit
        int seat_limit = 0;
        std::mutex error_mutex;
        std::exception_ptr error;
    };

    void worker_loop();
    static void run_job(Job& job);

    std::vector<std::thread> workers_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::atomic<std::uint64_t> generation_{0};
    std::atomic<bool> stop_{false};
    std::atomic<int> sleeping_{0};
    std::atomic<int> active_{1};
    // The loop on offer. A worker announces itself in busy_workers_ before it looks here, and the
    // caller withdraws the job and waits for busy_workers_ to drop to 0 before the job goes away.
    std::atomic<Job*> job_{nullptr};
    std::atomic<int> busy_workers_{0};
    std::mutex call_mutex_;  // one loop at a time per pool
};

}  // namespace hakowake::asr
