// --compare: two runs' JSON Lines side by side, for before/after work.
#pragma once

#include <cstdio>
#include <string>

namespace bench {

// Prints the projection rows both runs measured with their times and the
// speed-up (before / after), the rows only one of them has, the other cases'
// figures, and the goals met in each.  0, or 2 when a file cannot be read.
int compare_runs(const std::string& before, const std::string& after, FILE* out);

}  // namespace bench
