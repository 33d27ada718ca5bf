// A call made on a thread that is already inside cpu_linear -- from a signal
// handler that interrupted a call -- is refused at once and writes nothing,
// and the call it interrupted goes on to its exact result.  (Made the usual
// way, it would wait for the lock its own thread holds.)  Each case runs in
// a child with a watchdog of seconds: a hang fails fast.
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <time.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "cpu_linear.h"
#include "test_util.h"

using testing_util::guarded_output;
using testing_util::run_in_child;

namespace {

constexpr int WATCHDOG_S = 20;

// An int8 request whose every output is K (weights and activations 1).
struct int8_request {
    std::vector<int8_t> w;
    std::vector<float> x;
    guarded_output out;
    linear_item item{};
    int64_t M, K;
    int8_request(int64_t rows, int64_t M_, int64_t K_)
        : w(size_t(rows * K_), 1), x(size_t(M_ * K_), 1.0f), out(size_t(M_ * rows)), M(M_), K(K_) {
        item.weights = w.data();
        item.out = out.data();
        item.rows = rows;
        item.kind = WEIGHT_KIND_INT8;
        item.global_scale = 1.0f;
    }
    int32_t call(int32_t n_threads) { return cpu_linear(x.data(), M, K, 1, &item, n_threads); }
    bool exact() const {
        for (size_t i = 0; i < out.size(); ++i)
            if (out.data()[i] != float(K)) return false;
        return out.guards_intact();
    }
};

int8_request* handler_request = nullptr;
volatile sig_atomic_t handler_status = -1, handler_runs = 0;
std::atomic<bool> outer_inside{false};

void call_from_handler(int) {
    // Only while the interrupted thread is surely inside its call.
    if (!outer_inside.load()) return;
    handler_status = handler_request->call(1);
    handler_runs = handler_runs + 1;
}

double seconds_since(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// A signal lands on the calling thread in the middle of a long call on one
// thread (and then on four: the caller computes its share too).
TEST(Reentry, SignalHandlerCallInsideACallIsRefusedAndWritesNothing) {
    const int status = run_in_child(
        [] {
            int8_request outer(4096, 32, 4096), inner(16, 1, 256);
            handler_request = &inner;
            struct sigaction sa {};
            sa.sa_handler = &call_from_handler;
            sigemptyset(&sa.sa_mask);
            sigaction(SIGUSR1, &sa, nullptr);
            const pthread_t caller = pthread_self();
            for (const int32_t n_threads : {1, 4}) {
                if (outer.call(n_threads) != 0 || !outer.exact()) return 2;  // the pool, and the call's duration
                const auto t0 = std::chrono::steady_clock::now();
                outer.call(n_threads);
                const double call_s = seconds_since(t0);
                outer.out.fill_sentinel();
                handler_status = -1;
                handler_runs = 0;
                std::thread signaller([&] {
                    while (!outer_inside.load()) std::this_thread::yield();
                    std::this_thread::sleep_for(std::chrono::duration<double>(call_s / 4));
                    pthread_kill(caller, SIGUSR1);
                });
                // Set just before the call and cleared just after: the
                // signal comes a quarter of a call's time after the set.
                outer_inside = true;
                const auto t1 = std::chrono::steady_clock::now();
                const int32_t outer_status = outer.call(n_threads);
                const double took_s = seconds_since(t1);
                outer_inside = false;
                signaller.join();
                if (handler_runs != 1) {
                    fprintf(stderr, "n_threads %d: the handler ran %d times (call %.1f ms, this one %.1f ms)\n",
                            n_threads, int(handler_runs), call_s * 1e3, took_s * 1e3);
                    // A call that ended before the signal came proves nothing.
                    if (took_s < call_s / 2) return 0;
                    return 3;
                }
                if (handler_status != 1) return 4;
                if (!inner.out.untouched()) return 5;
                if (outer_status != 0 || !outer.exact()) return 6;
            }
            // And the thread calls normally again.
            if (inner.call(1) != 0 || !inner.exact()) return 7;
            return 0;
        },
        WATCHDOG_S);
    EXPECT_EQ(status, 0) << "2: the call failed, 3: the signal came at no call, 4: the re-entrant call was not "
                            "refused, 5: it wrote, 6: the interrupted call went wrong, 7: a later call failed, "
                         << 128 + SIGALRM << ": hung";
}

}  // namespace
