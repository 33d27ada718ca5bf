// fork: a child has none of the parent's pool threads, and another thread of
// the parent may have been inside a call (holding the request lock, binding
// ggml, making the pool or growing the buffers) when it forked.  The child
// must still get exact results, with a pool of its own, and never hang.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <random>
#include <thread>

#include "request_mix.h"
#include "test_util.h"

using namespace reliability;
using testing_util::run_in_child;

namespace {

constexpr int CHILD_TIME_BOUND_S = 120;

std::vector<request> fork_requests() {
    std::mt19937 rng(50);
    std::vector<request> reqs;
    reqs.push_back(make_request(rng, every_encoding, 5, 512, 33));
    for (int i = 0; i < 4; ++i) reqs.push_back(make_request(rng));
    for (request& r : reqs) EXPECT_EQ(compute_expected(r, &cpu_linear), "") << r.describe();
    return reqs;
}

// In the child: every request exact with several thread counts, and a pool
// of the child's own (sized by its first call, which here passes `n`).
int child_runs_exactly(const std::vector<request>& reqs, int32_t n) {
    if (!THREADS_IN_FORKED_CHILDREN) n = 1;
    const int base = count_threads();  // the forking thread, and a sanitizer's
    for (int32_t threads : {n, 1, 2})
        for (const request& r : reqs) {
            const std::string err = run_and_compare(r, threads, &cpu_linear);
            if (!err.empty()) {
                fprintf(stderr, "child, n_threads %d: %s\n", threads, err.c_str());
                return 1;
            }
        }
    if (count_threads() - base != n - 1) {
        fprintf(stderr, "child started %d threads, expected a pool of %d\n", count_threads() - base, n);
        return 1;
    }
    return 0;
}

// A fork while another thread makes the process's first call, which binds
// ggml (under ggml's own lock), makes the pool and the activation buffers:
// the child must find all of it either done or not begun, never half made by
// a thread it does not have.  Each round is a fresh process (a child of this
// one, which must not have called the library: this test comes first), that
// forks at a later moment of that first call each time.
TEST(Fork, WhileAnotherThreadMakesTheFirstCall) {
    constexpr int ROUNDS = 24;
    constexpr int GRANDCHILD_TIME_BOUND_S = 20;
    std::mt19937 rng(53);
    std::vector<request> reqs;
    reqs.push_back(make_request(rng, every_encoding, 5, 512, 33));
    reqs.push_back(make_request(rng, every_encoding, 2, 256, 17));
    for (request& r : reqs) fill_expected(r);  // not from the library, see above
    int failed = 0;
    for (int round = 0; round < ROUNDS; ++round) {
        const int status = run_in_child(
            [&] {
                prepared_call first_call(reqs[0]);
                std::atomic<bool> started{false}, forked{false}, first_exact{false};
                std::thread first([&] {
                    // Its start and its exit allocate (in the sanitizers' runtimes
                    // too): neither may overlap the fork.
                    started = true;
                    first_call.call(4, &cpu_linear);
                    first_exact = first_call.exact();
                    while (!forked.load()) std::this_thread::yield();
                });
                while (!started.load()) std::this_thread::yield();
                std::this_thread::sleep_for(std::chrono::microseconds(round * 150));
                const int grandchild =
                    run_in_child([&] { return child_runs_exactly(reqs, 3); }, GRANDCHILD_TIME_BOUND_S);
                forked = true;
                first.join();
                if (!first_exact) fprintf(stderr, "the first call was not exact\n");
                return grandchild != 0 ? grandchild : first_exact ? 0 : 1;
            },
            CHILD_TIME_BOUND_S);
        if (status != 0) {
            fprintf(stderr, "round %d (fork after %d us) ended with %d\n", round, round * 150, status);
            ++failed;
        }
    }
    EXPECT_EQ(failed, 0) << "children forked during a first call failed or hung (" << 128 + SIGALRM << ")";
}

TEST(Fork, ChildOfAProcessWithAPool) {
    ASSERT_TRUE(make_pool(4, &cpu_linear));
    const std::vector<request> reqs = fork_requests();
    const int parent_threads = count_threads();
    for (const request& r : reqs) ASSERT_EQ(run_and_compare(r, 4, &cpu_linear), "");
    // A child's first call sizes its pool afresh: 6 here, whatever the parent has.
    EXPECT_EQ(run_in_child([&] { return child_runs_exactly(reqs, 6); }, CHILD_TIME_BOUND_S), 0);
    EXPECT_EQ(run_in_child([&] { return child_runs_exactly(reqs, 1); }, CHILD_TIME_BOUND_S), 0);
    // A child with a pool of its own forks in turn.
    EXPECT_EQ(run_in_child(
                  [&] {
                      if (child_runs_exactly(reqs, 5) != 0) return 1;
                      return run_in_child([&] { return child_runs_exactly(reqs, 2); }, CHILD_TIME_BOUND_S);
                  },
                  CHILD_TIME_BOUND_S),
              0);
    // The parent is unaffected.
    EXPECT_EQ(count_threads(), parent_threads);
    for (const request& r : reqs) EXPECT_EQ(run_and_compare(r, 4, &cpu_linear), "");
}

TEST(Fork, WhileAnotherThreadIsInsideACall) {
    ASSERT_TRUE(make_pool(4, &cpu_linear));
    const std::vector<request> reqs = fork_requests();
    // A long request keeps the other thread inside cpu_linear (holding the
    // lock, the pool busy) most of the time.
    std::mt19937 rng(51);
    request heavy = make_request(rng, every_encoding, 16, 1024, 48);
    ASSERT_EQ(compute_expected(heavy, &cpu_linear), "");

    std::atomic<bool> stop{false};
    std::atomic<int> inside{0};
    std::atomic<int64_t> busy_calls{0}, busy_failures{0};
    prepared_call busy_call(heavy);  // the busy thread allocates nothing
    std::thread busy([&] {
        while (!stop.load()) {
            inside.store(1);
            busy_call.call(4, &cpu_linear);
            inside.store(0);
            if (!busy_call.exact()) busy_failures.fetch_add(1);
            busy_calls.fetch_add(1);
        }
    });
    while (busy_calls.load() == 0) std::this_thread::yield();

    constexpr int FORKS = 40 / SANITIZER_SLOWDOWN + 4;
    int failed_children = 0, forked_inside = 0;
    std::mt19937 delays(52);
    for (int i = 0; i < FORKS; ++i) {
        std::this_thread::sleep_for(std::chrono::microseconds(delays() % 3000));
        forked_inside += inside.load();
        const int status = run_in_child([&] { return child_runs_exactly(reqs, 3); }, CHILD_TIME_BOUND_S);
        if (status != 0) {
            ++failed_children;
            fprintf(stderr, "child %d ended with %d\n", i, status);
        }
    }
    stop = true;
    busy.join();
    printf("fork: %d children, %d forked while the other thread was inside cpu_linear, %lld calls of that thread\n",
           FORKS, forked_inside, (long long)busy_calls.load());
    EXPECT_EQ(failed_children, 0);
    EXPECT_EQ(busy_failures.load(), 0);
    EXPECT_GT(forked_inside, 0) << "no fork happened during a call";
}

}  // namespace
