// Tile routines of ggml's Q8_0 (against Q8_0 activations) and Q4_K, Q5_K, Q6_K
// (against Q8_K activations), with the block_tile_fn contract of
// block_tiles.h: every output has the bits of ggml's AVX2 vec_dot for its
// (weight row, activation row) pair.
//
// Each weight block is loaded and decoded once (Q8_0: its bytes, their signs
// and its scale; the K types: their packed low and high bits, sub-block scales
// and mins) and applied to a group of up to 8 activation rows; M is split into
// groups of nearly equal size.  Any nrows >= 0 and M >= 0 are accepted; K is a
// multiple of the type's block (K = 0 writes +0.0, as vec_dot does).  Reads
// the nrows weight rows and the M activation rows, writes only the outputs.
//
// Block scales are converted by ggml's half-to-float table, so ggml_cpu_init
// must have run (quant_setup does it before any kernel).
#pragma once

#include <cstdint>

#include "kernels/block_tiles.h"

namespace cpulinear {

CPU_LINEAR_BLOCK_TILE(q8_0_tile);
CPU_LINEAR_BLOCK_TILE(q4_k_tile);
CPU_LINEAR_BLOCK_TILE(q5_k_tile);
CPU_LINEAR_BLOCK_TILE(q6_k_tile);

}  // namespace cpulinear
