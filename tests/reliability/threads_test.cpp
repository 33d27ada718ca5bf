// Thread counts: the pool size is fixed by the first accepted call, and every
// pool size and n_threads gives the same bits.  The pool is created once per
// process, so each size is tried in a forked child of its own.
#include <gtest/gtest.h>

#include <dirent.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <random>
#include <set>
#include <sstream>
#include <thread>

#include "request_mix.h"
#include "test_util.h"

using namespace reliability;
using testing_util::run_in_child;

namespace {

int child_verdict() { return ::testing::Test::HasFailure() ? 1 : 0; }

TEST(PoolSize, FixedByTheFirstAcceptedCall) {
    struct pool_case {
        int32_t first, later;
        int expected_threads;
    } cases[] = {{1, 16, 1}, {0, 16, 1}, {-3, 16, 1}, {8, 16, 8}, {8, 2, 8}, {3, 1, 3}};
    for (const pool_case& c : cases) {
        SCOPED_TRACE("first n_threads " + std::to_string(c.first));
        EXPECT_EQ(run_in_child([&] {
                      const int base = baseline_thread_count();
                      EXPECT_TRUE(make_pool(c.first, &cpu_linear));
                      EXPECT_EQ(count_threads() - base, c.expected_threads - 1);
                      EXPECT_TRUE(make_pool(c.later, &cpu_linear));
                      EXPECT_EQ(count_threads() - base, c.expected_threads - 1) << "a later call changed the pool";
                      return child_verdict();
                  }),
                  0);
    }
}

TEST(PoolSize, RefusedCallsCreateNoPool) {
    EXPECT_EQ(run_in_child([] {
                  linear_item bad{};
                  bad.kind = 4;
                  const float x = 0;
                  const int base = baseline_thread_count();
                  EXPECT_EQ(cpu_linear(&x, 1, 1, 1, &bad, 8), 1);
                  EXPECT_EQ(count_threads(), base) << "a refused call started threads";
                  EXPECT_TRUE(make_pool(3, &cpu_linear));
                  EXPECT_EQ(count_threads() - base, 2);
                  return child_verdict();
              }),
              0);
}

// Hosts whose first calls come at once, from several threads: the processor
// check and the FP8 table it fills (the FP4 items read it), and the pool, are
// made by one of them while the others wait, and every result is exact.  The
// first calls ask for pools of 2, 4, 8 and 16: one pool of one of these sizes
// has S threads in all, while two or more pools would add up to an odd count
// or to one that is no such size.
TEST(PoolSize, ConcurrentFirstCallsMakeOnePool) {
    constexpr int HOSTS = 8;
    constexpr int CHILDREN = 12;
    constexpr int32_t first_sizes[HOSTS] = {2, 4, 8, 16, 16, 8, 4, 2};
    std::mt19937 rng(21);
    std::vector<request> reqs;
    for (int h = 0; h < HOSTS; ++h) {
        reqs.push_back(h % 2 ? make_request(rng) : make_request(rng, every_encoding, 3, 512, 17));
        // Not from the library: each child's first calls must be its very first.
        fill_expected(reqs.back());
    }
    for (int child = 0; child < CHILDREN; ++child) {
        SCOPED_TRACE("child " + std::to_string(child));
        EXPECT_EQ(run_in_child([&] {
                      testing_util::watchdog dog(20, "concurrent first calls");
                      const int base = baseline_thread_count();
                      std::atomic<int> ready{0};
                      std::atomic<int> failures{0};
                      std::vector<std::thread> hosts;
                      for (int h = 0; h < HOSTS; ++h)
                          hosts.emplace_back([&, h] {
                              ready.fetch_add(1);
                              while (ready.load() < HOSTS) std::this_thread::yield();
                              // Half of them ask first, so both functions make the first check.
                              if (h % 2 && cpu_linear_supported(WEIGHT_KIND_FP4, 1) != 1) failures.fetch_add(1);
                              const std::string err = run_and_compare(reqs[size_t(h)], first_sizes[h], &cpu_linear);
                              if (!err.empty()) {
                                  fprintf(stderr, "host %d: %s\n", h, err.c_str());
                                  failures.fetch_add(1);
                              }
                          });
                      for (std::thread& t : hosts) t.join();
                      // The pool's size: its threads and this one.
                      auto one_pool = [](int s) { return s == 2 || s == 4 || s == 8 || s == 16; };
                      const int threads = settled_thread_count([&](int n) { return one_pool(n - base + 1); });
                      EXPECT_TRUE(one_pool(threads - base + 1))
                          << threads - base << " threads started: not one pool of a size asked for";
                      EXPECT_EQ(failures.load(), 0);
                      // Later calls keep that pool and stay exact.
                      for (const request& r : reqs) EXPECT_EQ(run_and_compare(r, 16, &cpu_linear), "");
                      EXPECT_EQ(count_threads(), threads);
                      return child_verdict();
                  }),
                  0);
    }
}

// Shapes that stress the split of the work: fewer activation blocks than
// threads, Q8_0 runs that begin in the middle of a row, rows across chunk
// boundaries, items without rows, M = 0 and K = 0.
std::vector<request> thread_count_requests() {
    std::mt19937 rng(20);
    std::vector<request> reqs;
    const std::vector<encoding>& all = every_encoding;
    reqs.push_back(make_request(rng, all, 1, 256, 17));   // 1 Q8_K block for up to 8 threads
    reqs.push_back(make_request(rng, all, 3, 512, 33));
    reqs.push_back(make_request(rng, all, 9, 768, 5));
    reqs.push_back(make_request(rng, all, 0, 256, 16));
    reqs.push_back(make_request(rng, all, 4, 0, 3));
    reqs.push_back(make_request(rng, {all[5], all[0]}, 3, 96, 40));  // q8_0: 9 blocks over up to 8 threads
    for (int i = 0; i < 10; ++i) reqs.push_back(make_request(rng));
    return reqs;
}

TEST(ThreadCounts, SameBitsForEveryPoolSizeAndThreadCount) {
    std::vector<request> reqs = thread_count_requests();
    // The oracle is computed here, single-threaded, before any child exists.
    for (request& r : reqs) ASSERT_EQ(compute_expected(r, &cpu_linear), "") << r.describe();
    for (int32_t pool : {1, 2, 3, 4, 7, 8}) {
        SCOPED_TRACE("pool of " + std::to_string(pool));
        EXPECT_EQ(run_in_child([&] {
                      const int base = baseline_thread_count();
                      EXPECT_TRUE(make_pool(pool, &cpu_linear));
                      EXPECT_EQ(count_threads() - base, pool - 1);
                      for (int32_t n : {pool, 1, 0, -3, 2, pool - 1, pool + 5})
                          for (const request& r : reqs)
                              EXPECT_EQ(run_and_compare(r, n, &cpu_linear), "") << "n_threads " << n;
                      return child_verdict();
                  }),
                  0);
    }
}

// ---------------------------------------------------------------------------
// Pool threads inside a host: their stack, their signals, their number.

std::set<pid_t> thread_ids() {
    std::set<pid_t> ids;
    if (DIR* d = opendir("/proc/self/task")) {
        while (dirent* e = readdir(d))
            if (e->d_name[0] != '.') ids.insert(pid_t(std::atoi(e->d_name)));
        closedir(d);
    }
    return ids;
}

// The blocked-signal mask of a thread, from /proc.
uint64_t blocked_signals(pid_t tid) {
    std::ifstream status("/proc/self/task/" + std::to_string(tid) + "/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("SigBlk:", 0) == 0) return std::stoull(line.substr(7), nullptr, 16);
    return 0;
}

// Dense FP8 and FP4 chunks at many activation rows use the most stack.
request stack_hungry_request() {
    std::mt19937 rng(31);
    return make_request(rng, every_encoding, 64, 1024, 48);
}

// A host that lowers the default thread stack (as small servers do) still
// gets pool threads that can run every kernel: they have a stack of their own.
TEST(PoolThreads, OwnStackWhateverTheDefault) {
    if (!THREADS_IN_FORKED_CHILDREN) GTEST_SKIP() << "ThreadSanitizer cannot follow threads started in a forked child";
    request r = stack_hungry_request();
    ASSERT_EQ(compute_expected(r, &cpu_linear), "") << r.describe();
    EXPECT_EQ(run_in_child([&] {
                  pthread_attr_t attr;
                  pthread_attr_init(&attr);
                  pthread_attr_setstacksize(&attr, 48 * 1024);
                  if (pthread_setattr_default_np(&attr) != 0) return 2;
                  for (int i = 0; i < 3; ++i)
                      if (!run_and_compare(r, 4, &cpu_linear).empty()) return 3;
                  return 0;
              }),
              0)
        << "2: no default stack set, 3: wrong results";
}

// Process-directed signals go to the host's threads: every pool thread
// blocks them, and none of the handler's runs happens on a pool thread.
std::atomic<pid_t> handled_on[4096];
std::atomic<int> handled{0};
void note_thread(int) {
    const int i = handled.fetch_add(1);
    if (i < 4096) handled_on[i] = pid_t(syscall(SYS_gettid));
}

TEST(PoolThreads, AsynchronousSignalsStayWithTheHost) {
    if (!THREADS_IN_FORKED_CHILDREN) GTEST_SKIP() << "ThreadSanitizer cannot follow threads started in a forked child";
    request r = stack_hungry_request();
    ASSERT_EQ(compute_expected(r, &cpu_linear), "");
    EXPECT_EQ(run_in_child([&] {
                  baseline_thread_count();  // a sanitizer's own thread, if any, starts now
                  const std::set<pid_t> host = thread_ids();
                  struct sigaction sa {};
                  sa.sa_handler = note_thread;
                  sa.sa_flags = SA_RESTART;
                  sigaction(SIGUSR1, &sa, nullptr);
                  if (!make_pool(8, &cpu_linear)) return 2;
                  std::set<pid_t> pool;
                  for (pid_t t : thread_ids())
                      if (!host.count(t)) pool.insert(t);
                  if (pool.size() != 7) return 3;
                  const uint64_t must_block = (1ull << (SIGUSR1 - 1)) | (1ull << (SIGALRM - 1)) |
                                              (1ull << (SIGINT - 1)) | (1ull << (SIGTERM - 1)) |
                                              (1ull << (SIGCHLD - 1));
                  const uint64_t must_pass = (1ull << (SIGSEGV - 1)) | (1ull << (SIGBUS - 1)) | (1ull << (SIGFPE - 1));
                  // A thread that has not run yet shows the creation mask
                  // (everything blocked) for a moment.
                  auto masks_right = [&] {
                      for (pid_t t : pool) {
                          const uint64_t mask = blocked_signals(t);
                          if ((mask & must_block) != must_block || (mask & must_pass) != 0) return false;
                      }
                      return true;
                  };
                  bool right = false;
                  for (int i = 0; i < 100 && !(right = masks_right()); ++i)
                      std::this_thread::sleep_for(std::chrono::milliseconds(10));
                  if (!right) return 4;
                  std::atomic<bool> done{false};
                  std::thread sender([&] {
                      while (!done) {
                          kill(getpid(), SIGUSR1);
                          std::this_thread::sleep_for(std::chrono::microseconds(200));
                      }
                  });
                  for (int i = 0; i < 20; ++i)
                      if (!run_and_compare(r, 8, &cpu_linear).empty()) return 5;
                  done = true;
                  sender.join();
                  const int n = std::min(handled.load(), 4096);
                  for (int i = 0; i < n; ++i)
                      if (pool.count(handled_on[i])) return 6;
                  return n > 0 ? 0 : 7;
              }),
              0)
        << "2: no pool, 3: not 7 pool threads, 4: a pool thread takes asynchronous signals or blocks synchronous "
           "ones, 5: wrong results, 6: a handler ran on a pool thread, 7: no signal handled";
}

// The first call's n_threads is bounded: 1000 or INT32_MAX make at most
// max(64, 4 x the processors) threads, and later calls work.
TEST(PoolThreads, SizeIsBounded) {
    if (!THREADS_IN_FORKED_CHILDREN) GTEST_SKIP() << "ThreadSanitizer cannot follow threads started in a forked child";
    cpu_set_t set;
    ASSERT_EQ(sched_getaffinity(0, sizeof set, &set), 0);
    const int bound = std::max(64, 4 * CPU_COUNT(&set));
    for (int32_t first : {1000, INT32_MAX}) {
        SCOPED_TRACE("first n_threads " + std::to_string(first));
        EXPECT_EQ(run_in_child([&] {
                      const int base = baseline_thread_count();
                      if (!make_pool(first, &cpu_linear)) return 2;
                      const int made = count_threads() - base + 1;
                      if (made != std::min<int64_t>(first, bound)) return 3;
                      std::mt19937 rng(5);
                      request r = make_request(rng, every_encoding, 2, 256, 20);
                      if (!compute_expected(r, &cpu_linear).empty()) return 4;
                      return run_and_compare(r, 1, &cpu_linear).empty() && run_and_compare(r, first, &cpu_linear).empty() ? 0 : 4;
                  }),
                  0)
            << "2: refused, 3: pool size not the bound, 4: wrong results";
    }
}

}  // namespace
