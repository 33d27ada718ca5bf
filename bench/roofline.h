// The roofline picture of a run, as a standalone SVG file.
#pragma once

#include <string>

#include "results.h"

namespace bench {

// Achieved GFLOP/s of the cold rows of one shape (4096 x 4096 when measured)
// and of the layer against their arithmetic intensity (flops per weight
// byte), under the two measured ceilings -- read bandwidth times intensity,
// and the FMA peak -- in two panels, 1 thread and all cores.  Each encoding
// family has a marker shape and a hue of its own (its members shades of it),
// each point is labelled with its M, and the points of one encoding are
// joined in order of M, so that the picture reads without colour too.
bool write_roofline_svg(const run_results& r, const std::string& path);

}  // namespace bench
