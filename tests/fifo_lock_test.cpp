// The request lock: one holder at a time, and every waiter woken in its
// turn, whether it was spinning or asleep on the futex.  A lost wake-up shows
// as a hang, so each case runs under a watchdog of seconds that names the
// round it stopped in.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "runtime/fifo_lock.h"
#include "test_util.h"

namespace {

constexpr int WATCHDOG_S = 10;

struct lock_case {
    const char* name;
    int threads;
    int rounds;
    int hold_us;  // held this long: from about 10 us on, the waiters sleep
};

// Each thread takes the lock `rounds` times; inside, it checks that it is
// alone and counts.  Every acquisition feeds the watchdog.
TEST(FifoLock, OneHolderAtATimeAndNoWaiterLeftAsleep) {
    const lock_case cases[] = {
        {"8 threads spinning", 8, 20000, 0},
        {"8 threads, waiters asleep", 8, 200, 200},
        {"2 threads, each in turn asleep", 2, 1000, 30},
        {"16 threads, mixed", 16, 500, 5},
    };
    for (const lock_case& c : cases) {
        SCOPED_TRACE(c.name);
        testing_util::watchdog dog(WATCHDOG_S, "the request lock");
        dog.at(c.name);
        static cpulinear::fifo_lock lock;
        std::atomic<int> inside{0}, overlaps{0};
        int64_t count = 0;  // under the lock
        std::vector<std::thread> threads;
        for (int t = 0; t < c.threads; ++t)
            threads.emplace_back([&] {
                for (int i = 0; i < c.rounds; ++i) {
                    lock.lock();
                    if (inside.fetch_add(1) != 0) overlaps.fetch_add(1);
                    ++count;
                    if (c.hold_us) std::this_thread::sleep_for(std::chrono::microseconds(c.hold_us));
                    inside.fetch_sub(1);
                    lock.unlock();
                    dog.feed();
                }
            });
        for (std::thread& t : threads) t.join();
        EXPECT_EQ(overlaps.load(), 0);
        EXPECT_EQ(count, int64_t(c.threads) * c.rounds);
    }
}

}  // namespace
