#include "thread_clock.h"

#include <dirent.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>

namespace bench {

namespace {

// The kernel's clock id of another thread's CPU clock: the thread id shifted
// past the clock type bits, "per thread" and "scheduler time".
clockid_t thread_cpu_clock(int tid) { return clockid_t((~unsigned(tid) << 3) | 6u); }

double seconds_of(const thread_times& t, int tid, bool& found) {
    auto it = std::lower_bound(t.seconds.begin(), t.seconds.end(), std::make_pair(tid, 0.0));
    found = it != t.seconds.end() && it->first == tid;
    return found ? it->second : 0.0;
}

}  // namespace

thread_times other_threads_times() {
    thread_times t;
    const int self = int(syscall(SYS_gettid));
    DIR* d = opendir("/proc/self/task");
    if (!d) return t;
    while (const dirent* e = readdir(d)) {
        const int tid = std::atoi(e->d_name);
        if (tid <= 0 || tid == self) continue;
        timespec ts;
        // A thread that has just ended has no clock any more.
        if (clock_gettime(thread_cpu_clock(tid), &ts) != 0) continue;
        t.seconds.emplace_back(tid, double(ts.tv_sec) + 1e-9 * double(ts.tv_nsec));
    }
    closedir(d);
    std::sort(t.seconds.begin(), t.seconds.end());
    return t;
}

double cpu_seconds_between(const thread_times& before, const thread_times& after) {
    double sum = 0;
    for (const auto& [tid, s] : after.seconds) {
        bool found;
        const double s0 = seconds_of(before, tid, found);
        sum += s - s0;
    }
    return sum;
}

int threads_that_ran(const thread_times& before, const thread_times& after) {
    int n = 0;
    for (const auto& [tid, s] : after.seconds) {
        bool found;
        const double s0 = seconds_of(before, tid, found);
        if (!found || s > s0) ++n;
    }
    return n;
}

}  // namespace bench
