// Idle pool threads sleep: they spin for 2 ms after a task and then wait on a
// condition variable, so a pool whose threads have all gone to sleep uses no
// CPU.
// Read from /proc with generous bounds: this is a behaviour, not a timing.
#include <dirent.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <thread>

#include "request_mix.h"
#include "test_util.h"

using namespace reliability;
using testing_util::run_in_child;

namespace {

struct thread_sample {
    int tid;
    char state;
    int64_t cpu_ns;
};

// CPU time from schedstat (nanoseconds) where the kernel has it, else from
// utime + stime of stat (clock ticks).
int64_t thread_cpu_ns(int tid, const std::string& stat_rest) {
    std::ifstream sched("/proc/self/task/" + std::to_string(tid) + "/schedstat");
    int64_t run_ns = 0;
    if (sched >> run_ns) return run_ns;
    std::istringstream fields(stat_rest);
    std::string f;
    int64_t utime = 0, stime = 0;
    // After the state: ppid pgrp session tty tpgid flags minflt cminflt majflt cmajflt utime stime.
    for (int i = 0; i < 10; ++i) fields >> f;
    fields >> utime >> stime;
    return (utime + stime) * (1'000'000'000 / sysconf(_SC_CLK_TCK));
}

// The threads of this process.
std::vector<int> thread_ids() {
    std::vector<int> ids;
    DIR* d = opendir("/proc/self/task");
    while (const dirent* e = readdir(d))
        if (e->d_name[0] != '.') ids.push_back(std::stoi(e->d_name));
    closedir(d);
    return ids;
}

// Every thread of this process but those in `not_pool` (this one, and a
// sanitizer's, taken before the pool was made): the pool's threads.
std::vector<thread_sample> sample_pool_threads(const std::vector<int>& not_pool) {
    std::vector<thread_sample> out;
    for (const int tid : thread_ids()) {
        if (std::find(not_pool.begin(), not_pool.end(), tid) != not_pool.end()) continue;
        std::ifstream stat("/proc/self/task/" + std::to_string(tid) + "/stat");
        std::string line;
        std::getline(stat, line);
        // The command name is in parentheses and may hold spaces.
        const size_t close = line.rfind(')');
        if (close == std::string::npos) continue;
        std::istringstream rest(line.substr(close + 2));
        char state = '?';
        rest >> state;
        std::string remainder;
        std::getline(rest, remainder);
        out.push_back({tid, state, thread_cpu_ns(tid, remainder)});
    }
    return out;
}

TEST(Idle, PoolThreadsSleepAfterTheSpinWindow) {
    constexpr int POOL = 8;
    EXPECT_EQ(run_in_child([] {
                  baseline_thread_count();
                  const std::vector<int> not_pool = thread_ids();
                  EXPECT_TRUE(make_pool(POOL, &cpu_linear));
                  std::mt19937 rng(30);
                  request req = make_request(rng, every_encoding, 4, 512, 40);
                  EXPECT_EQ(compute_expected(req, &cpu_linear), "");
                  for (int i = 0; i < 20; ++i) EXPECT_EQ(run_and_compare(req, POOL, &cpu_linear), "");

                  // Every pool thread goes to sleep once its spin window is
                  // over: wait until all are seen asleep, however long the
                  // machine takes to run them there (the deadline only stops
                  // a pool that never sleeps from hanging the test).
                  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
                  auto asleep = [&] {
                      const std::vector<thread_sample> now = sample_pool_threads(not_pool);
                      return int(now.size()) == POOL - 1 &&
                             std::all_of(now.begin(), now.end(), [](const thread_sample& t) { return t.state == 'S'; });
                  };
                  while (!asleep() && std::chrono::steady_clock::now() < deadline)
                      std::this_thread::sleep_for(std::chrono::milliseconds(5));
                  const std::vector<thread_sample> before = sample_pool_threads(not_pool);
                  std::this_thread::sleep_for(std::chrono::milliseconds(200));
                  const std::vector<thread_sample> after = sample_pool_threads(not_pool);

                  EXPECT_EQ(int(after.size()), POOL - 1);
                  int64_t total_ns = 0;
                  for (const thread_sample& a : after) {
                      EXPECT_EQ(a.state, 'S') << "pool thread " << a.tid << " is not sleeping";
                      for (const thread_sample& b : before)
                          if (b.tid == a.tid) total_ns += a.cpu_ns - b.cpu_ns;
                  }
                  // Spinning threads would use 7 x 200 ms; sleeping ones nothing.
                  EXPECT_LT(total_ns, 20'000'000) << "idle pool threads used CPU";
                  printf("idle pool: %d threads used %.3f ms of CPU in 200 ms\n", POOL - 1, double(total_ns) / 1e6);

                  // And they wake up again.
                  EXPECT_EQ(run_and_compare(req, POOL, &cpu_linear), "");
                  return ::testing::Test::HasFailure() ? 1 : 0;
              }),
              0);
}

}  // namespace
