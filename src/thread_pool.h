// A generic persistent pool: runs one function with one argument on every
// thread, passing each its number, and lets the publisher wait for all.
// It knows nothing of linear tasks.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace cpulinear {

using pool_task_fn = void (*)(void* arg, int32_t thread_number);

// Idle threads spin this long after a task before they sleep: a request that
// follows within 2 ms is picked up without a system call on either side.
inline constexpr int64_t SPIN_WINDOW_NS = 2'000'000;
// Generation reads between two clock readings of the idle spin.
inline constexpr int SPIN_BURST = 64;

struct thread_pool {
    // Each counter on its own cache line: the pool threads poll `generation`
    // while they decrement `pending`.
    alignas(64) std::atomic<int64_t> generation{0};
    alignas(64) std::atomic<int32_t> pending{0};
    alignas(64) std::atomic<int32_t> sleepers{0};
    alignas(64) std::mutex mutex;
    std::condition_variable wake;
    pool_task_fn task_fn = nullptr;
    void* task_arg = nullptr;
    // Pool size S: number 0 is the publisher, 1 .. S-1 the pool's threads.
    // Only threads that actually started are counted.
    int32_t n_threads = 1;
};

// The process-wide pool, created by the first call with max(1, n) threads in
// all.  If a thread cannot be started, the pool keeps the ones that did and
// *start_failed is set; the size never changes afterwards.  Must be called
// under linear_lock.  Throws std::bad_alloc when the record cannot be made.
thread_pool* get_thread_pool(int32_t n, bool* start_failed);

// Runs fn(arg, t) on the calling thread as t = 0 and on every pool thread as
// its number, and returns when all have finished.
void pool_run(thread_pool* pool, pool_task_fn fn, void* arg);

// Forgets the pool without touching it: used in a forked child, where the
// parent's pool threads do not exist.  The next get_thread_pool makes a new one.
void forget_thread_pool();

}  // namespace cpulinear
