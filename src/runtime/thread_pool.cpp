#include "runtime/thread_pool.h"

#include <linux/futex.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <new>

#include "runtime/spin_wait.h"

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
// How long a caller that found some threads asleep looks for a spinning one
// to join before it wakes a sleeper itself: about 3 us (a pause is about
// 28 ns on the development machine; a spinning thread joins within 1 us).
constexpr int CALLER_JOIN_WAIT_PAUSES = 100;
// Sleepers the caller wakes itself; each woken thread wakes two more.  On a
// guest a sleeping thread runs some 100 us after its wake, whoever sends it,
// so fewer hops beat a cheaper caller: int8 2048 x 4096 on 15 threads after
// 20 ms idle took 266-392 us with one wake from the caller and a tree of 2,
// 236-251 us with 8 from the caller, 219-282 us with all 14 (medians of 100
// calls, in turns); 8 bounds what the caller pays on a large pool.
constexpr int CALLER_WAKES_MAX = 8;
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

// Takes a place in the open call if it has room: one fetch-and-add on the
// join word, never a compare-and-swap loop, so that many threads arriving at
// once cost one exchange of the line each.  The place is in whichever call
// the word holds at that moment, which may be newer than the generation this
// thread saw: it is then that call's place, fully published (the word is
// written after the call's fields, with release).  A thread that finds no
// room has still counted itself in; the caller discounts those (see
// pool_run).  Each thread adds at most twice per call, so the count never
// carries into the limit bits.
//
// A thread that was woken passes the wake on to two more sleepers (a wake
// tree); one that was spinning to one.
bool try_join(thread_pool* pool, bool woken, uint32_t* seen) {
    const uint64_t j = pool->joins.fetch_add(1, std::memory_order_acq_rel);
    const uint64_t limit = (j & LIMIT_MASK) >> LIMIT_SHIFT, joined = j & JOINED_MASK;
    // No room: a newer call than the one seen is tried again on the next turn.
    if (joined >= limit) return false;
    *seen = uint32_t(j >> 32);  // never a second place in the same call
    if (pool->sleepers.load(std::memory_order_relaxed) != 0) {
        // This thread needed no wake (it was running) or has had its own; the
        // wakes still wanted are passed on from here, two from a woken thread
        // and one from a spinning one, so that they spread as a tree.
        if (!woken) pool->wake_budget.fetch_sub(1, std::memory_order_relaxed);
        wake_sleepers(pool, woken ? 2 : 1);
    }
    pool->task_fn(pool->task_arg, int32_t(joined) + 1);
    pool->task_runs.fetch_add(1, std::memory_order_relaxed);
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
        // A woken thread stays awake for the next window even when it came
        // too late for this call: calls that want helpers are coming.
        if (try_join(pool, woken, &seen) || woken) start = monotonic_ns();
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

namespace {

// Starts pool threads until the pool has `want` threads in all (the caller
// counted); false when one could not be started.  Only threads that run are
// counted, so no call waits for a thread that does not exist.
bool start_pool_threads(thread_pool* pool, int32_t want) {
    if (pool->n_threads >= want) return true;
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    pthread_attr_setstacksize(&attr, POOL_THREAD_STACK_BYTES);
    sigset_t previous;
    block_async_signals(&previous);
    bool all_started = true;
    while (pool->n_threads < want) {
        pthread_t tid;
        if (pthread_create(&tid, &attr, pool_thread_entry, pool) != 0) {
            all_started = false;
            break;
        }
        ++pool->n_threads;
    }
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    pthread_attr_destroy(&attr);
    return all_started;
}

}  // namespace

thread_pool* get_thread_pool(int32_t n, bool* start_failed) {
    *start_failed = false;
    if (thread_pool* pool = the_pool) {
        // A start that failed before (memory, a thread limit) is tried again
        // by the next calls, a few times, up to the size first asked for.
        if (pool->n_threads < pool->asked && pool->growth_tries_left > 0) {
            --pool->growth_tries_left;
            start_pool_threads(pool, pool->asked);
        }
        return pool;
    }
    thread_pool* pool = new thread_pool;
    const int32_t bound = pool_size_bound();
    pool->asked = n < 1 ? 1 : n > bound ? bound : n;
    *start_failed = !start_pool_threads(pool, pool->asked);
    // Published only now: the pool threads started so far spin on a pool
    // that no call can reach yet.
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
    // A wake is a system call of several microseconds on a guest.  Threads
    // that are still spinning join within about a microsecond and wake the
    // sleepers the call wants; the caller wakes sleepers itself only when
    // every pool thread sleeps, or when no one has joined after a short look
    // (a thread that is not asleep may still be off its processor).
    if (pool->sleepers.load(std::memory_order_seq_cst) != 0) {
        bool joined = false;
        if (pool->sleepers.load(std::memory_order_relaxed) < others)
            for (int i = 0; i < CALLER_JOIN_WAIT_PAUSES && !joined; ++i) {
                _mm_pause();
                joined = (pool->joins.load(std::memory_order_relaxed) & JOINED_MASK) != 0;
            }
        if (!joined) wake_sleepers(pool, CALLER_WAKES_MAX);
    }
    fn(arg, 0);
    // Close the call: no thread joins from now on; wait for those that did.
    const uint64_t j = pool->joins.fetch_and(~LIMIT_MASK, std::memory_order_acq_rel);
    // Threads that found the call full counted themselves in too.
    const int32_t joined = int32_t(std::min<uint64_t>(j & JOINED_MASK, uint64_t(helpers)));
    spin_until([&] { return pool->finished.load(std::memory_order_acquire) == joined; });
}

void forget_thread_pool() { the_pool = nullptr; }

const thread_pool* current_thread_pool() { return the_pool; }

}  // namespace cpulinear
