// The CPU time of the process's other threads: what a library's pool burns
// while the caller is idle, and which of its threads a call woke.
#pragma once

#include <utility>
#include <vector>

namespace bench {

// The CPU seconds of every thread of this process but the calling one, by
// thread id, from the kernel's per-thread clocks (nanosecond resolution).
struct thread_times {
    std::vector<std::pair<int, double>> seconds;  // (tid, CPU seconds), by tid
};
thread_times other_threads_times();

// CPU seconds the other threads used between two readings (threads that
// appeared in between count whole).
double cpu_seconds_between(const thread_times& before, const thread_times& after);
// Threads whose CPU clock moved between two readings.
int threads_that_ran(const thread_times& before, const thread_times& after);

}  // namespace bench
