// Progress of a run on stderr: each measurement a numbered step of a plan
// made before the run starts, "[12/84] cpu_linear e4m3 gate,up M=16 t=15
// cold: 1.234 ms ... ETA 1m20s".  The estimate of each step comes from the
// machine's ceilings and the repetition policy; the time left is the
// estimate of the steps to come, scaled by how the estimates have fared so
// far.
#pragma once

#include <string>
#include <vector>

#include "measure.h"

namespace bench {

class run_progress {
public:
    // Plans `count` more steps of `seconds` each (estimated).
    void plan(int count, double seconds);
    // Starts the clock: call when the planned steps begin.
    void start();
    // One planned step is done: prints its line.
    __attribute__((format(printf, 2, 3))) void step(const char* format, ...);
    int planned() const { return planned_; }
    int done() const { return done_; }

private:
    std::string eta() const;
    int planned_ = 0, done_ = 0;
    std::vector<double> estimates_;
    double estimated_done_ = 0, estimated_total_ = 0, started_ = 0;
};

// The estimated time of a measurement whose calls take `call` seconds each.
double estimated_case_seconds(double call, const repeat_policy& p);

// "1m20s", "35s".
std::string duration_text(double seconds);

}  // namespace bench
