// A first-come, first-served lock: each thread draws a ticket and waits until
// the ticket is served.  A caller that asks again right after its call cannot
// overtake the threads already waiting, fork's prepare handler among them, so
// a wait lasts only as long as the calls queued before it.  (std::mutex lets
// the thread that just released it take it again, and the others can wait
// for seconds.)
//
// Waiters spin briefly, then sleep on a futex.  Trivially destructible and
// constant-initialised: nothing to make at load, nothing destroyed at exit.
// Baseline x86-64 code.
#pragma once

#include <immintrin.h>
#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <cstdint>

namespace cpulinear {

class fifo_lock {
public:
    constexpr fifo_lock() = default;

    void lock() noexcept {
        const uint32_t ticket = next_.fetch_add(1, std::memory_order_relaxed);
        uint32_t serving = serving_.load(std::memory_order_acquire);
        for (int i = 0; serving != ticket && i < SPINS_BEFORE_SLEEP; ++i) {
            _mm_pause();
            serving = serving_.load(std::memory_order_acquire);
        }
        if (serving == ticket) return;
        // Announced before the last look at the counter, which unlock()
        // increments before it looks for sleepers: one of the two sees the
        // other (both sequentially consistent).
        sleepers_.fetch_add(1, std::memory_order_seq_cst);
        while ((serving = serving_.load(std::memory_order_seq_cst)) != ticket)
            // Returns at once if the counter has moved on since it was read.
            syscall(SYS_futex, counter_word(), FUTEX_WAIT_PRIVATE, serving, nullptr, nullptr, 0);
        sleepers_.fetch_sub(1, std::memory_order_relaxed);
    }

    void unlock() noexcept {
        serving_.fetch_add(1, std::memory_order_seq_cst);
        // Every sleeper looks: only the next ticket's holder goes on.
        if (sleepers_.load(std::memory_order_seq_cst) != 0)
            syscall(SYS_futex, counter_word(), FUTEX_WAKE_PRIVATE, INT_MAX, nullptr, nullptr, 0);
    }

    // In a forked child, whose one thread holds the lock: free, with an empty
    // queue (the parent's waiting threads have no copy in the child).
    void reset_in_child() noexcept {
        next_.store(0, std::memory_order_relaxed);
        serving_.store(0, std::memory_order_relaxed);
        sleepers_.store(0, std::memory_order_relaxed);
    }

private:
    // A few microseconds: a waiter whose turn comes that soon is spared a
    // sleep and a wake-up.
    static constexpr int SPINS_BEFORE_SLEEP = 256;

    uint32_t* counter_word() noexcept { return reinterpret_cast<uint32_t*>(&serving_); }

    std::atomic<uint32_t> next_{0};     // the next ticket to draw
    std::atomic<uint32_t> serving_{0};  // the ticket that holds the lock
    std::atomic<uint32_t> sleepers_{0};
    static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t), "the futex word is the counter itself");
};

}  // namespace cpulinear
