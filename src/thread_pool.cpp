#include "thread_pool.h"

#include <linux/futex.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <new>

#include "spin_wait.h"

namespace cpulinear {

namespace {

// Created once and never freed: detached threads use it for ever.
thread_pool* the_pool = nullptr;

int64_t monotonic_ns() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

void futex_wait(std::atomic<uint32_t>* word, uint32_t expected) {
    syscall(SYS_futex, reinterpret_cast<uint32_t*>(word), FUTEX_WAIT_PRIVATE, expected, nullptr, nullptr, 0);
}

void futex_wake_one(std::atomic<uint32_t>* word) {
    syscall(SYS_futex, reinterpret_cast<uint32_t*>(word), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
}

constexpr uint64_t JOINED_MASK = 0xFFFF;
constexpr uint64_t LIMIT_SHIFT = 16;
constexpr uint64_t LIMIT_MASK = 0xFFFFull << LIMIT_SHIFT;

// Wakes at most `count` sleepers, each wake paid for from the call's budget
// (the helper limit less the helpers that joined without a wake).
void wake_sleepers(thread_pool* pool, int count) {
    for (int i = 0; i < count; ++i) {
        if (pool->sleepers.load(std::memory_order_seq_cst) == 0) return;
        if (pool->wake_budget.fetch_sub(1, std::memory_order_relaxed) <= 0) return;
        futex_wake_one(&pool->generation);
    }
}

// Joins the call of generation `gen` if it is still open and has room; runs
// the task and counts itself out.  A thread that was woken passes the wake on
// to two more sleepers (a wake tree), so the caller pays for one wake only.
bool try_join(thread_pool* pool, uint32_t gen, bool woken) {
    uint64_t j = pool->joins.load(std::memory_order_acquire);
    for (;;) {
        if (uint32_t(j >> 32) != gen) return false;
        const uint64_t limit = (j & LIMIT_MASK) >> LIMIT_SHIFT, joined = j & JOINED_MASK;
        if (joined >= limit) return false;
        if (pool->joins.compare_exchange_weak(j, j + 1, std::memory_order_acq_rel, std::memory_order_acquire))
            break;
    }
    const int32_t number = int32_t(j & JOINED_MASK) + 1;
    if (woken)
        wake_sleepers(pool, 2);
    else
        pool->wake_budget.fetch_sub(1, std::memory_order_relaxed);  // one wake fewer needed
    pool->task_runs.fetch_add(1, std::memory_order_relaxed);
    pool->task_fn(pool->task_arg, number);
    // Publishes the run's writes to the caller; the task is not touched after.
    pool->finished.fetch_add(1, std::memory_order_release);
    return true;
}

[[noreturn]] void pool_thread_main(thread_pool* pool) {
    uint32_t seen = 0;
    int64_t start = monotonic_ns();
    for (;;) {
        // Idle spin: SPIN_BURST generation reads between clock readings, for
        // SPIN_WINDOW_NS after the last task this thread ran.
        uint32_t gen = pool->generation.load(std::memory_order_acquire);
        int pauses = 0;
        while (gen == seen) {
            for (int i = 0; i < SPIN_BURST && gen == seen; ++i) {
                _mm_pause();
                gen = pool->generation.load(std::memory_order_acquire);
            }
            if (gen != seen || monotonic_ns() - start > SPIN_WINDOW_NS) break;
            // With more runnable threads than processors, let the thread that
            // will publish the next call (or finish this one) run.
            if ((pauses += SPIN_BURST) >= SPIN_PAUSES_BEFORE_YIELD) {
                pauses = 0;
                sched_yield();
            }
        }
        bool woken = false;
        if (gen == seen) {
            // No lost wake-up: the caller bumps `generation` and then reads
            // `sleepers`; this thread counts itself in and then reads
            // `generation` (all sequentially consistent), and the futex wait
            // returns at once if the word has moved.
            pool->sleepers.fetch_add(1, std::memory_order_seq_cst);
            while ((gen = pool->generation.load(std::memory_order_seq_cst)) == seen) futex_wait(&pool->generation, seen);
            pool->sleepers.fetch_sub(1, std::memory_order_seq_cst);
            woken = true;
        }
        seen = gen;
        if (try_join(pool, gen, woken)) start = monotonic_ns();
    }
}

void* pool_thread_entry(void* p) { pool_thread_main(static_cast<thread_pool*>(p)); }

// Signals a host sends to the process are for its own threads: pool threads
// block every signal but those the processor raises for the faulting thread.
void block_async_signals(sigset_t* previous) {
    sigset_t all;
    sigfillset(&all);
    for (int s : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGSYS}) sigdelset(&all, s);
    pthread_sigmask(SIG_BLOCK, &all, previous);
}

}  // namespace

int32_t pool_size_bound() {
    cpu_set_t set;
    int processors = 1;
    if (sched_getaffinity(0, sizeof set, &set) == 0) processors = CPU_COUNT(&set);
    const int64_t bound = 4 * int64_t(processors);
    return bound > POOL_MIN_BOUND ? int32_t(bound < 0x7FFF ? bound : 0x7FFF) : POOL_MIN_BOUND;
}

thread_pool* get_thread_pool(int32_t n, bool* start_failed) {
    *start_failed = false;
    if (the_pool) return the_pool;
    thread_pool* pool = new thread_pool;
    const int32_t bound = pool_size_bound();
    const int32_t want = n < 1 ? 1 : n > bound ? bound : n;
    int32_t started = 1;
    if (want > 1) {
        pthread_attr_t attr;
        pthread_attr_init(&attr);
        pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
        pthread_attr_setstacksize(&attr, POOL_THREAD_STACK_BYTES);
        sigset_t previous;
        block_async_signals(&previous);
        for (int32_t i = 1; i < want; ++i) {
            pthread_t tid;
            if (pthread_create(&tid, &attr, pool_thread_entry, pool) != 0) {
                *start_failed = true;
                break;
            }
            ++started;
        }
        pthread_sigmask(SIG_SETMASK, &previous, nullptr);
        pthread_attr_destroy(&attr);
    }
    // Only threads that run are counted, so no call waits for a thread that
    // does not exist.
    pool->n_threads = started;
    the_pool = pool;
    return pool;
}

void pool_run(thread_pool* pool, pool_task_fn fn, void* arg, int32_t helpers) {
    const int32_t others = pool->n_threads - 1;
    if (helpers > others) helpers = others;
    if (helpers <= 0) {
        fn(arg, 0);
        return;
    }
    // The previous call's helpers have all counted themselves out, so these
    // plain writes race with no one; the bump of `generation` publishes them.
    const uint32_t gen = pool->generation.load(std::memory_order_relaxed) + 1;
    pool->task_fn = fn;
    pool->task_arg = arg;
    pool->finished.store(0, std::memory_order_relaxed);
    pool->wake_budget.store(helpers, std::memory_order_relaxed);
    pool->joins.store(uint64_t(gen) << 32 | uint64_t(helpers) << LIMIT_SHIFT, std::memory_order_release);
    pool->generation.store(gen, std::memory_order_seq_cst);
    wake_sleepers(pool, 1);
    fn(arg, 0);
    // Close the call: no thread joins from now on; wait for those that did.
    const uint64_t j = pool->joins.fetch_and(~LIMIT_MASK, std::memory_order_acq_rel);
    const int32_t joined = int32_t(j & JOINED_MASK);
    spin_until([&] { return pool->finished.load(std::memory_order_acquire) == joined; });
}

void forget_thread_pool() { the_pool = nullptr; }

const thread_pool* current_thread_pool() { return the_pool; }

}  // namespace cpulinear
