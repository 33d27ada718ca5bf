// Repeated timing of one call: median, min and max over the repetitions.
#pragma once

#include <time.h>

#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <vector>

namespace bench {

inline double now_seconds() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return double(ts.tv_sec) + 1e-9 * double(ts.tv_nsec);
}

// A progress line on stderr, stamped with the seconds since the first one.
__attribute__((format(printf, 1, 2))) inline void progress(const char* format, ...) {
    static const double start = now_seconds();
    std::fprintf(stderr, "[%6.1f s] ", now_seconds() - start);
    va_list args;
    va_start(args, format);
    std::vfprintf(stderr, format, args);
    va_end(args);
}

struct timing {
    double median = 0, min = 0, max = 0;
    int repetitions = 0;
    // Samples that lie on a whole number (>= 1) of scheduler slices: the
    // mark of a spinning thread that waited for a descheduled one.
    int whole_slice_samples = 0;
};

// The time a runnable thread waits when another holds its processor: the
// scheduler's slice, measured at the start of the run (machine_probe.h).
inline double& scheduler_slice_seconds() {
    static double slice = 0.004;
    return slice;
}

// Whether t is a whole number of slices, to within 1% of a slice and at most
// 30 us: far tighter than the spread of a call's own time.
inline bool at_whole_slices(double t) {
    const double slice = scheduler_slice_seconds();
    if (slice <= 0 || t < 0.5 * slice) return false;
    const double k = std::max(1.0, std::round(t / slice));
    return std::abs(t - k * slice) <= std::min(30e-6, 0.01 * slice);
}

inline timing summarize(std::vector<double> samples) {
    timing t;
    if (samples.empty()) return t;
    std::sort(samples.begin(), samples.end());
    const size_t n = samples.size();
    t.median = n % 2 ? samples[n / 2] : 0.5 * (samples[n / 2 - 1] + samples[n / 2]);
    t.min = samples.front();
    t.max = samples.back();
    t.repetitions = int(n);
    for (double s : samples) t.whole_slice_samples += at_whole_slices(s);
    return t;
}

// How long to keep repeating a call.  One untimed call first (it also moves
// the weight ring on, so every timed call still finds its weights out of the
// cache); a first call longer than `long_call` seconds is kept as a sample,
// since whatever it warms up is negligible against its own length.  Then
// calls until at least `min_samples` are taken and `budget` seconds have
// passed, or `max_samples` are taken -- or, once there is a sample, the case
// has taken `case_cap` seconds: a single-threaded call at M = 256 on the
// largest matrices takes seconds, and those dominate the run.
struct repeat_policy {
    int min_samples = 3;
    int max_samples = 25;
    double budget = 0.06;
    double long_call = 0.1;
    double case_cap = 0.45;
};

template <class Call>
timing measure(Call&& call, const repeat_policy& policy) {
    std::vector<double> samples;
    samples.reserve(size_t(policy.max_samples) + 1);
    const double case_start = now_seconds();
    double t0 = case_start;
    call();
    double first = now_seconds() - t0;
    if (first >= policy.long_call) samples.push_back(first);
    const double start = now_seconds();
    while (int(samples.size()) < policy.max_samples &&
           (int(samples.size()) < policy.min_samples || now_seconds() - start < policy.budget) &&
           (samples.empty() || now_seconds() - case_start < policy.case_cap)) {
        t0 = now_seconds();
        call();
        samples.push_back(now_seconds() - t0);
    }
    return summarize(std::move(samples));
}

}  // namespace bench
