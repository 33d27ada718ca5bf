// A generic persistent pool: runs one function with one argument on the
// calling thread and on the pool threads that join it, passing each a
// number, and lets the caller wait for the threads that joined.  It knows
// nothing of linear tasks.
//
// A call is open from its publication until the caller's own run of the
// function returns.  While it is open, a pool thread that is running
// (spinning, or just woken) may join it, up to the call's helper limit, runs
// the function and leaves.  A thread that is not on a processor when the call
// comes never delays it: the caller waits only for the threads that joined.
// Sleeping threads are woken only as far as the limit wants them, by the
// threads that join or (when all sleep) by the caller, and passed on from
// thread to thread.
#pragma once

#include <atomic>
#include <cstdint>

namespace cpulinear {

using pool_task_fn = void (*)(void* arg, int32_t thread_number);

// Idle threads spin this long after a task before they sleep: a request that
// follows within 2 ms is picked up without a system call on either side.
inline constexpr int64_t SPIN_WINDOW_NS = 2'000'000;
// Generation reads between two clock readings of the idle spin.
inline constexpr int SPIN_BURST = 64;
// Stack of each pool thread.  The kernels need a few KB; ggml's dot routines
// and quantizers less.  Explicit, so that a host that lowers the default
// thread stack does not shrink the pool's.
inline constexpr size_t POOL_THREAD_STACK_BYTES = size_t(1) << 20;
// The pool never has more threads than max(POOL_MIN_BOUND, 4 x the processors
// the process may use); the first call's n_threads is cut to that.
inline constexpr int32_t POOL_MIN_BOUND = 64;

// Later calls that try again to start the threads a failed start left out
// (memory or a thread limit may have been short for a moment only).  Bounded:
// under a hard limit each try costs a failed thread start.
inline constexpr int32_t POOL_GROWTH_TRIES = 4;

struct thread_pool {
    // The futex word: bumped once per published call.  Sleepers wait on it.
    alignas(64) std::atomic<uint32_t> generation{0};
    // Pool threads waiting on `generation` (or about to).
    alignas(64) std::atomic<int32_t> sleepers{0};
    // The open call's join word: generation (bits 32-63), helper limit
    // (16-31, 0 once the call is closed), threads that asked to join so far
    // (0-15; those beyond the limit found no room).
    alignas(64) std::atomic<uint64_t> joins{0};
    // Helpers of the current call that have finished their run.
    alignas(64) std::atomic<int32_t> finished{0};
    // Wakes the current call may still pay for: its helper limit, less one
    // for every wake made and for every helper that joined unwoken.
    alignas(64) std::atomic<int32_t> wake_budget{0};
    // Written before a publication, read by joiners after it.
    alignas(64) pool_task_fn task_fn = nullptr;
    void* task_arg = nullptr;
    // Pool size S: number 0 is the caller, 1 .. S-1 the pool's threads.
    // Only threads that actually started are counted.  Grows (between
    // calls, under linear_lock) towards `asked` when a start failed.
    int32_t n_threads = 1;
    // The size the first accepted call asked for (within pool_size_bound()),
    // and how many later calls may still try to start the threads missing.
    int32_t asked = 1;
    int32_t growth_tries_left = POOL_GROWTH_TRIES;
    // Runs of task_fn by pool threads, ever: lets tests see that a call woke
    // nobody.  A line of its own: joiners must not write the line they read.
    alignas(64) std::atomic<int64_t> task_runs{0};
};

// The largest pool this process may have (see POOL_MIN_BOUND).
int32_t pool_size_bound();

// The process-wide pool, created by the first call with
// min(max(1, n), pool_size_bound()) threads in all.  If a thread cannot be
// started, the pool keeps the ones that did and *start_failed is set; the
// next POOL_GROWTH_TRIES calls start the missing ones (never more than the
// first call asked for; a failure then is not reported).  Must be called
// under linear_lock.  Throws std::bad_alloc when the record cannot be made.
thread_pool* get_thread_pool(int32_t n, bool* start_failed);

// Runs fn(arg, 0) on the calling thread and fn(arg, t), t = 1, 2, ..., on at
// most `helpers` pool threads that join while the call is open; returns when
// the caller's run and every joined run have finished.  With helpers = 0 no
// pool thread is woken or joins.  One call at a time (under linear_lock).
void pool_run(thread_pool* pool, pool_task_fn fn, void* arg, int32_t helpers);

// Forgets the pool without touching it: used in a forked child, where the
// parent's pool threads do not exist.  The next get_thread_pool makes a new one.
void forget_thread_pool();

// The current pool, or null before the first call (for tests, between calls).
const thread_pool* current_thread_pool();

}  // namespace cpulinear
