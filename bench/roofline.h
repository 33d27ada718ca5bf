// The roofline picture of a run, as a standalone SVG file.
#pragma once

#include <string>

#include "results.h"

namespace bench {

// Achieved GFLOP/s of the cold rows of one shape (4096 x 4096 when measured)
// and of the layer against their arithmetic intensity (flops per weight
// byte), under the two measured ceilings -- read bandwidth times intensity,
// and the FMA peak -- for 1 thread and for all cores.
bool write_roofline_svg(const run_results& r, const std::string& path);

}  // namespace bench
