// Tiles of ggml's Q3_K and IQ4_XS weights against Q8_K activation rows, with
// the block_tile_fn contract of block_tiles.h: every output has the bits of
// ggml's AVX2 vec_dot for its (weight row, activation row) pair.
//
// Each weight super-block is decoded once (its weights as signed bytes, 32
// at a time, and its sub-block scales) and applied to a group of up to 8
// activation rows; M is split into groups of nearly equal size.  Any nrows
// >= 0 and M >= 0; K a multiple of 256 (K = 0 writes +0.0, as vec_dot
// does).  Reads the nrows weight rows and the M activation rows, writes only
// the outputs.  Block scales are converted by ggml's half-to-float table, so
// ggml_cpu_init must have run (quant_setup does it before any kernel).
#pragma once

#include <cstdint>

#include "kernels/block_tiles.h"

namespace cpulinear {

CPU_LINEAR_BLOCK_TILE(q3_k_tile);
CPU_LINEAR_BLOCK_TILE(iq4_xs_tile);

}  // namespace cpulinear
