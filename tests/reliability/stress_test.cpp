// Load: eight host threads make thousands of mixed requests of every encoding
// at once, with random shapes and thread counts, while two more threads ask
// cpu_linear_supported in a loop.  Every result must be exact (against the
// independent oracle) and nothing may deadlock: each run is a child with its
// own time bound, so a hang fails.
#include <gtest/gtest.h>
#include <sched.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <random>
#include <thread>

#include "request_mix.h"
#include "test_util.h"

using namespace reliability;
using testing_util::run_in_child;

namespace {

constexpr int POOL = 8;
constexpr int HOST_THREADS = 8;
constexpr int SUPPORT_THREADS = 2;
constexpr int REQUESTS_PER_HOST_THREAD = 2500 / SANITIZER_SLOWDOWN;
constexpr int TEMPLATES = 48;
constexpr int TIME_BOUND_S = 600;
constexpr int SUPPORT_ROUNDS_PER_PAUSE = 16;

// What cpu_linear_supported must answer, including pairs it refuses.
struct support_case {
    int32_t kind, format, expected;
};
std::vector<support_case> support_cases() {
    std::vector<support_case> cases;
    for (const encoding& e : every_encoding) cases.push_back({e.kind, e.format, 1});
    for (int32_t f : {0, 9, 15, 142, 144, -1}) cases.push_back({WEIGHT_KIND_QUANT, f, 0});
    for (int32_t f : {2, -1}) {
        cases.push_back({WEIGHT_KIND_FP8, f, 0});
        cases.push_back({WEIGHT_KIND_FP4, f, 0});
    }
    cases.push_back({WEIGHT_KIND_INT8, -5, 1});
    cases.push_back({4, 0, 0});
    cases.push_back({-1, 0, 0});
    return cases;
}

// Keeps the process on its first two allowed processors; the threads started
// afterwards inherit the mask.
bool confine_to_two_processors() {
    cpu_set_t allowed, two;
    if (sched_getaffinity(0, sizeof allowed, &allowed) != 0) return false;
    CPU_ZERO(&two);
    int taken = 0;
    for (int c = 0; c < CPU_SETSIZE && taken < 2; ++c)
        if (CPU_ISSET(c, &allowed)) {
            CPU_SET(c, &two);
            ++taken;
        }
    return taken == 2 && sched_setaffinity(0, sizeof two, &two) == 0;
}

int stress(bool two_processors) {
    // Fed by every call: a hang (a lost wake-up in the lock or the pool)
    // fails in seconds, not at the time limit.
    testing_util::watchdog dog(30, two_processors ? "stress on two processors" : "stress");
    if (two_processors && !confine_to_two_processors()) {
        fprintf(stderr, "could not confine the process to two processors\n");
        return 1;
    }
    if (!make_pool(POOL, &cpu_linear)) return 1;
    std::mt19937 rng(40);
    std::vector<request> templates;
    for (int i = 0; i < TEMPLATES; ++i) {
        templates.push_back(make_request(rng));
        const std::string err = compute_expected(templates.back(), &cpu_linear);
        if (!err.empty()) {
            fprintf(stderr, "oracle: %s\n", err.c_str());
            return 1;
        }
    }
    // Every encoding appears in some template.
    for (const encoding& e : every_encoding) {
        bool seen = false;
        for (const request& r : templates)
            for (const weight_matrix& m : r.matrices) seen |= m.enc.kind == e.kind && m.enc.format == e.format;
        if (!seen) templates.push_back(make_request(rng, {e}, 5, 512, 33));
    }
    for (size_t i = TEMPLATES; i < templates.size(); ++i)
        if (!compute_expected(templates[i], &cpu_linear).empty()) return 1;

    std::atomic<int64_t> calls{0}, support_calls{0}, failures{0};
    std::atomic<bool> stop{false};
    std::mutex first_failure_mutex;
    std::string first_failure;
    auto fail = [&](const std::string& what) {
        if (failures.fetch_add(1) == 0) {
            std::lock_guard<std::mutex> lock(first_failure_mutex);
            first_failure = what;
        }
    };

    const auto started = std::chrono::steady_clock::now();
    std::vector<std::thread> support;
    const std::vector<support_case> cases = support_cases();
    for (int t = 0; t < SUPPORT_THREADS; ++t)
        support.emplace_back([&] {
            while (!stop.load(std::memory_order_relaxed)) {
                for (int round = 0; round < SUPPORT_ROUNDS_PER_PAUSE; ++round)
                    for (const support_case& c : cases) {
                        if (cpu_linear_supported(c.kind, c.format) != c.expected)
                            fail("cpu_linear_supported(" + std::to_string(c.kind) + ", " + std::to_string(c.format) + ")");
                        support_calls.fetch_add(1, std::memory_order_relaxed);
                    }
                // A host asks now and then, not with every processor it has:
                // on two processors, two threads that never pause would take
                // most of the time from the callers and the pool.
                std::this_thread::sleep_for(std::chrono::microseconds(50));
            }
        });
    std::vector<std::thread> hosts;
    for (int t = 0; t < HOST_THREADS; ++t)
        hosts.emplace_back([&, t] {
            std::mt19937 local(1000 + t);
            for (int i = 0; i < REQUESTS_PER_HOST_THREAD; ++i) {
                const request& r = templates[local() % templates.size()];
                // 1 to the pool's size mostly; now and then 0, -1 or more than it has.
                const int32_t n_threads = int32_t(local() % (POOL + 3)) - 1;
                const std::string err = run_and_compare(r, n_threads, &cpu_linear);
                if (!err.empty()) fail("n_threads " + std::to_string(n_threads) + ": " + err);
                calls.fetch_add(1, std::memory_order_relaxed);
                dog.feed();
            }
        });
    dog.at("the host threads' calls");
    for (std::thread& h : hosts) h.join();
    stop = true;
    for (std::thread& s : support) s.join();
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();

    printf("stress%s: %lld calls of cpu_linear from %d threads, %lld of cpu_linear_supported, %.2f s, %lld failures\n",
           two_processors ? " on two processors" : "", (long long)calls.load(), HOST_THREADS,
           (long long)support_calls.load(), seconds, (long long)failures.load());
    if (failures.load()) fprintf(stderr, "first failure: %s\n", first_failure.c_str());
    return failures.load() == 0 && calls.load() == int64_t(HOST_THREADS) * REQUESTS_PER_HOST_THREAD ? 0 : 1;
}

TEST(Stress, EightCallersWhileSupportIsAsked) { EXPECT_EQ(run_in_child([] { return stress(false); }, TIME_BOUND_S), 0); }

// A pool of 8 and 8 callers on 2 processors: spinning threads must not starve
// the ones they wait for.
TEST(Stress, OversubscribedOnTwoProcessors) { EXPECT_EQ(run_in_child([] { return stress(true); }, TIME_BOUND_S), 0); }

}  // namespace
