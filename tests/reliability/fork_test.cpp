// fork: a child has none of the parent's pool threads, and another thread of
// the parent may have been inside a call (holding the request lock, binding
// ggml, making the pool or growing the buffers) when it forked.  The child
// must still get exact results, with a pool of its own, and never hang.
#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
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

double seconds_since(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// fork takes its turn behind the calls queued before it, however often the
// other threads come back for the lock: two threads call back to back on two
// processors, and while each of 10 forks waits and runs, the two callers
// finish few calls (two at most are ahead of it; the bound leaves room for
// the forking thread to be preempted around fork), and the two callers take
// turns.  Calls are counted, not timed, so neither a slow nor a loaded
// machine changes the verdict; a lock that lets callers overtake holds fork
// back for hundreds of calls.
int forks_under_two_callers(const request& heavy, const request& small) {
    constexpr int FORKS = 10;
    cpu_set_t allowed, two;
    CPU_ZERO(&two);
    if (sched_getaffinity(0, sizeof allowed, &allowed) != 0) return 2;
    for (int c = 0, n = 0; c < CPU_SETSIZE && n < 2; ++c)
        if (CPU_ISSET(c, &allowed)) CPU_SET(c, &two), ++n;
    // Threads started from here on, the pool's included, inherit it.
    if (sched_setaffinity(0, sizeof two, &two) != 0) return 2;
    const int32_t n = THREADS_IN_FORKED_CHILDREN ? 2 : 1;
    if (!make_pool(n, &cpu_linear)) return 3;
    prepared_call timed(heavy);
    std::vector<double> call_s;
    for (int i = 0; i < 9; ++i) {
        const auto t0 = std::chrono::steady_clock::now();
        timed.call(n, &cpu_linear);
        call_s.push_back(seconds_since(t0));
        if (!timed.exact()) return 4;
    }
    std::sort(call_s.begin(), call_s.end());
    constexpr int64_t CALLS_BOUND = 8;

    // Back to back: a caller asks for the lock again a moment after it let it
    // go.  The last call's bits are checked after the forks.
    std::atomic<bool> stop{false};
    std::atomic<int64_t> calls[2] = {0, 0};
    std::atomic<int> inexact{0};
    prepared_call busy_calls[2] = {prepared_call(heavy), prepared_call(heavy)};
    std::vector<std::thread> busy;
    for (int b = 0; b < 2; ++b)
        busy.emplace_back([&, b] {
            while (!stop.load()) {
                busy_calls[b].call_again(n, &cpu_linear);
                calls[b].fetch_add(1);
            }
            busy_calls[b].call(n, &cpu_linear);
            if (!busy_calls[b].exact()) inexact.fetch_add(1);
        });
    while (calls[0].load() == 0 || calls[1].load() == 0) std::this_thread::yield();
    const int64_t calls_before[2] = {calls[0].load(), calls[1].load()};

    int late = 0, failed_children = 0;
    double slowest_s = 0;
    int64_t most_meanwhile = 0;
    std::mt19937 delays(55);
    for (int f = 0; f < FORKS; ++f) {
        std::this_thread::sleep_for(std::chrono::microseconds(delays() % 3000));
        fflush(nullptr);
        const auto t0 = std::chrono::steady_clock::now();
        const int64_t done_before = calls[0].load() + calls[1].load();
        const pid_t pid = fork();
        if (pid == 0) {
            alarm(60);
            _exit(run_and_compare(small, n, &cpu_linear).empty() ? 0 : 1);
        }
        const int64_t done_meanwhile = calls[0].load() + calls[1].load() - done_before;
        const double fork_s = seconds_since(t0);
        slowest_s = std::max(slowest_s, fork_s);
        most_meanwhile = std::max(most_meanwhile, done_meanwhile);
        late += done_meanwhile > CALLS_BOUND;
        int status = 0;
        waitpid(pid, &status, 0);
        failed_children += !(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    // The two callers take turns too (loosely: the children and the forking
    // thread share the two processors, and a caller that is preempted
    // between two calls misses its turn).
    const int64_t turns[2] = {calls[0].load() - calls_before[0], calls[1].load() - calls_before[1]};
    stop = true;
    for (std::thread& t : busy) t.join();
    printf("fork under two callers on 2 processors: call %.2f ms, slowest of %d forks %.2f ms, at most %lld calls "
           "finished during one (bound %lld), %lld + %lld calls meanwhile\n",
           call_s[call_s.size() / 2] * 1e3, FORKS, slowest_s * 1e3, (long long)most_meanwhile,
           (long long)CALLS_BOUND, (long long)turns[0], (long long)turns[1]);
    const bool unequal = std::max(turns[0], turns[1]) > 4 * std::min(turns[0], turns[1]) + 8;
    if (late) fprintf(stderr, "%d of %d forks waited for more than %lld calls\n", late, FORKS, (long long)CALLS_BOUND);
    if (unequal) fprintf(stderr, "one caller overtook the other\n");
    if (failed_children) fprintf(stderr, "%d children were not exact\n", failed_children);
    if (inexact.load()) fprintf(stderr, "%d calls of the busy threads were not exact\n", inexact.load());
    return late || unequal || failed_children || inexact.load() ? 1 : 0;
}

TEST(Fork, WaitsOnlyForTheCallsQueuedBeforeIt) {
    std::mt19937 rng(54);
    // Calls of a few milliseconds, as a model's layers make them.
    request heavy = make_request(rng, {every_encoding[0], every_encoding[6]}, 16, 4096, 384);
    request small = make_request(rng, every_encoding, 2, 256, 9);
    fill_expected(heavy);
    fill_expected(small);
    const int status = run_in_child([&] { return forks_under_two_callers(heavy, small); }, CHILD_TIME_BOUND_S);
    EXPECT_EQ(status, 0);
}

// A signal handler that forks, as crash reporters do, on a thread that is
// inside a call: the fork may not wait for the call to end (it never would),
// and the child, which only exits, neither.
std::atomic<int> handler_forks{0};
constexpr int MAX_HANDLER_FORKS = 64;
pid_t handler_children[MAX_HANDLER_FORKS];

void fork_in_handler(int) {
    const int saved_errno = errno;
    const pid_t pid = fork();
    if (pid == 0) _exit(0);
    const int i = handler_forks.load();
    if (i < MAX_HANDLER_FORKS) handler_children[i] = pid;
    handler_forks.store(i + 1);
    errno = saved_errno;
}

int forks_from_a_signal_handler(const request& heavy) {
    constexpr int SIGNALS = 24;
    if (!make_pool(4, &cpu_linear)) return 2;
    struct sigaction sa {};
    sa.sa_handler = &fork_in_handler;
    sa.sa_flags = SA_RESTART;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGUSR1, &sa, nullptr);
    std::atomic<bool> stop{false};
    std::atomic<int> inside{0}, inexact{0};
    std::atomic<int64_t> calls{0};
    prepared_call busy_call(heavy);
    std::thread busy([&] {
        while (!stop.load()) {
            inside.store(1);
            busy_call.call(4, &cpu_linear);
            inside.store(0);
            if (!busy_call.exact()) inexact.fetch_add(1);
            calls.fetch_add(1);
        }
    });
    while (calls.load() == 0) std::this_thread::yield();
    int signalled_inside = 0, failed_children = 0;
    std::mt19937 delays(57);
    for (int i = 0; i < SIGNALS; ++i) {
        std::this_thread::sleep_for(std::chrono::microseconds(delays() % 2000));
        signalled_inside += inside.load();
        pthread_kill(busy.native_handle(), SIGUSR1);
        while (handler_forks.load() <= i) std::this_thread::yield();
        int status = 0;
        waitpid(handler_children[i], &status, 0);
        failed_children += !(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    stop = true;
    busy.join();
    printf("fork from a signal handler: %d signals, %d while the thread was inside a call, %lld calls\n", SIGNALS,
           signalled_inside, (long long)calls.load());
    if (failed_children || inexact.load() || signalled_inside == 0) {
        fprintf(stderr, "%d children failed, %d calls not exact, %d signals inside a call\n", failed_children,
                inexact.load(), signalled_inside);
        return 1;
    }
    return 0;
}

TEST(Fork, FromASignalHandlerOnAThreadInsideACall) {
#if defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "ThreadSanitizer defers signals to its own points and forks under its own locks";
#endif
    std::mt19937 rng(56);
    request heavy = make_request(rng, every_encoding, 16, 1024, 48);
    fill_expected(heavy);
    const int status = run_in_child([&] { return forks_from_a_signal_handler(heavy); }, 60);
    EXPECT_EQ(status, 0) << "(" << 128 + SIGALRM << ": the fork or the thread never returned)";
}

}  // namespace
