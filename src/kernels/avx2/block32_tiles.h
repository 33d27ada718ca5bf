// Tile routines of ggml's 32-weight block types, with the block_tile_fn
// contract of block_tiles.h: every output has the bits of ggml's AVX2
// vec_dot for its (weight row, activation row) pair.
//
//   against Q8_0 activations: Q4_0, Q5_0 (legacy_tiles.cpp), IQ4_NL, MXFP4
//                             (table4_tiles.cpp);
//   against Q8_1 activations: Q4_1, Q5_1 (legacy_tiles.cpp).
//
// Each weight block is loaded and decoded once and applied to a group of up
// to 8 activation rows; M is split into groups of nearly equal size.  Any
// nrows >= 0 and M >= 0 are accepted; K is a multiple of 32 (K = 0 writes
// +0.0, as vec_dot does).  Reads the nrows weight rows and the M activation
// rows, writes only the outputs.  Uses up to 21 KiB of stack.
//
// Block scales are converted by ggml's tables, so ggml_cpu_init must have
// run (quant_setup does it before any kernel).
#pragma once

#include <cstdint>

#include "kernels/block_tiles.h"

namespace cpulinear {

CPU_LINEAR_BLOCK_TILE(q4_0_tile);
CPU_LINEAR_BLOCK_TILE(q5_0_tile);
CPU_LINEAR_BLOCK_TILE(q4_1_tile);
CPU_LINEAR_BLOCK_TILE(q5_1_tile);
CPU_LINEAR_BLOCK_TILE(iq4_nl_tile);
CPU_LINEAR_BLOCK_TILE(mxfp4_tile);

}  // namespace cpulinear
