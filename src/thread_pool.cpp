#include "thread_pool.h"

#include <pthread.h>
#include <time.h>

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

struct pool_thread_args {
    thread_pool* pool;
    int32_t number;
};

[[noreturn]] void pool_thread_main(thread_pool* pool, int32_t number) {
    int64_t seen = 0;
    for (;;) {
        // Idle spin: 64 generation reads between clock readings, for 2 ms.
        const int64_t start = monotonic_ns();
        int64_t gen = pool->generation.load(std::memory_order_acquire);
        int bursts = 0;
        while (gen == seen) {
            for (int i = 0; i < SPIN_BURST && gen == seen; ++i) {
                _mm_pause();
                gen = pool->generation.load(std::memory_order_acquire);
            }
            if (gen != seen) break;
            if (monotonic_ns() - start > SPIN_WINDOW_NS) break;
            // Give the processor away now and then so that an oversubscribed
            // machine still runs the thread that will publish the next task.
            if (++bursts % (SPIN_PAUSES_BEFORE_YIELD / SPIN_BURST) == 0) sched_yield();
        }
        if (gen == seen) {
            std::unique_lock<std::mutex> lock(pool->mutex);
            pool->sleepers.fetch_add(1, std::memory_order_seq_cst);
            gen = pool->generation.load(std::memory_order_seq_cst);
            while (gen == seen) {
                pool->wake.wait(lock);
                gen = pool->generation.load(std::memory_order_seq_cst);
            }
            pool->sleepers.fetch_sub(1, std::memory_order_seq_cst);
        }
        seen = gen;
        pool->task_fn(pool->task_arg, number);
        pool->pending.fetch_sub(1, std::memory_order_release);
        // With more threads than processors, the publisher still waits for
        // pool threads that have not run yet: let them have this processor.
        sched_yield();
    }
}

void* pool_thread_entry(void* p) {
    const pool_thread_args args = *static_cast<pool_thread_args*>(p);
    delete static_cast<pool_thread_args*>(p);
    pool_thread_main(args.pool, args.number);
}

}  // namespace

thread_pool* get_thread_pool(int32_t n, bool* start_failed) {
    *start_failed = false;
    if (the_pool) return the_pool;
    thread_pool* pool = new thread_pool;
    const int32_t want = n > 1 ? n : 1;
    int32_t started = 1;
    for (int32_t i = 1; i < want; ++i) {
        auto* args = new (std::nothrow) pool_thread_args{pool, i};
        pthread_t tid;
        if (!args || pthread_create(&tid, nullptr, pool_thread_entry, args) != 0) {
            delete args;
            *start_failed = true;
            break;
        }
        pthread_detach(tid);
        ++started;
    }
    // Only threads that run are counted, so no publication waits for a thread
    // that does not exist.  Numbers are dense: thread i was started before i+1.
    pool->n_threads = started;
    the_pool = pool;
    return pool;
}

void pool_run(thread_pool* pool, pool_task_fn fn, void* arg) {
    const int32_t others = pool->n_threads - 1;
    if (others > 0) {
        pool->task_fn = fn;
        pool->task_arg = arg;
        pool->pending.store(others, std::memory_order_relaxed);
        // Publishes the three plain writes above.
        pool->generation.fetch_add(1, std::memory_order_seq_cst);
        if (pool->sleepers.load(std::memory_order_seq_cst) != 0) {
            std::lock_guard<std::mutex> lock(pool->mutex);
            pool->wake.notify_all();
        }
    }
    fn(arg, 0);
    if (others > 0) spin_until([&] { return pool->pending.load(std::memory_order_acquire) == 0; });
}

void forget_thread_pool() { the_pool = nullptr; }

}  // namespace cpulinear
