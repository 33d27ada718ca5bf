// The speed goals of the library, each a ratio measured in the run, and how
// this run stands against them.
#pragma once

#include <string>
#include <vector>

#include "results.h"

namespace bench {

struct target_result {
    std::string goal;       // "M = 1, all cores: int8 >= 90% of the read bandwidth"
    double threshold = 0;   // the ratio asked for
    double worst = 0;       // the smallest measured over the shapes (0: none measured)
    std::string where;      // the shape (or case) of the worst figure
    std::string figures;    // every measured figure, "q,o 0.93  k,v 0.88"
    bool report_only = false;  // a figure reported beside the goals, not judged
    int unsound_left_out = 0;  // rows without a sound ggml figure, not counted
    bool measured() const { return !where.empty(); }
    bool met() const { return measured() && !report_only && worst >= threshold; }
};

// The encodings the goals judge (the quick run measures these at every M).
const std::vector<std::string>& goal_encodings();

// Cold weights; each goal over every projection shape the run measured.
// Comparisons with ggml use the fastest sound figure of the type (either
// build, either IQ mode); rows without one are left out.
std::vector<target_result> evaluate_targets(const run_results& r);

}  // namespace bench
