/*
 * Numbers the steps of a run and predicts the time left from estimates queued beforehand. plan()
 * appends one estimate per step and step() consumes them by position, so steps must finish in the
 * order they were planned, with start() called in between.
 */
#include "progress.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>

namespace bench {

void run_progress::plan(int count, double seconds) {
    for (int i = 0; i < count; ++i) estimates_.push_back(seconds);
    planned_ += count;
    estimated_total_ += count * seconds;
}

void run_progress::start() { started_ = now_seconds(); }

// Adding 0.5 before truncating rounds to the nearest second: 59.6 gives "1m00s", and 3725 gives
// "1h02m".
std::string duration_text(double seconds) {
    const long s = long(seconds + 0.5);
    char buf[32];
    if (s >= 3600) std::snprintf(buf, sizeof buf, "%ldh%02ldm", s / 3600, s / 60 % 60);
    else if (s >= 60) std::snprintf(buf, sizeof buf, "%ldm%02lds", s / 60, s % 60);
    else std::snprintf(buf, sizeof buf, "%lds", s);
    return buf;
}

std::string run_progress::eta() const {
    if (done_ >= planned_) return "";
    const double elapsed = now_seconds() - started_;
    const double left = estimated_total_ - estimated_done_;
    // Until a little has been measured, the estimates alone.
    const double scale = estimated_done_ > 0.05 * estimated_total_ || elapsed > 10 ? elapsed / estimated_done_ : 1.0;
    // With 20 of 100 estimated seconds done in 30, the scale is 1.5 and the 80 left become
    // "2m00s".
    return "  ETA " + duration_text(left * std::max(0.2, scale));
}

void run_progress::step(const char* format, ...) {
    // Steps beyond the plan have no estimate but still count.
    if (done_ < int(estimates_.size())) estimated_done_ += estimates_[size_t(done_)];
    ++done_;
    char line[512];
    va_list args;
    va_start(args, format);
    std::vsnprintf(line, sizeof line, format, args);
    va_end(args);
    const int width = int(std::to_string(std::max(planned_, done_)).size());
    std::fprintf(stderr, "[%*d/%d] %s%s\n", width, done_, std::max(planned_, done_), line, eta().c_str());
}

double estimated_case_seconds(double call, const repeat_policy& p) {
    call = std::max(call, 1e-6);
    // The untimed first call, then samples until the budget and the minimum
    // count are both reached, the maximum count is, or the case cap.
    double samples = std::max(double(p.min_samples), std::min(double(p.max_samples), p.budget / call));
    double t = samples * call;
    // Under the default policy, a 0.5 s call wants 1.5 s of samples, is cut to 0.5, and returns
    // 1.0.
    if (t > p.case_cap) t = std::max(call, p.case_cap);
    return call + t;
}

}  // namespace bench
