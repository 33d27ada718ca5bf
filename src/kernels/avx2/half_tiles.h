// Tiles of ggml's F16 and BF16 weights against activation rows of the same
// type (F16 against F16, BF16 against BF16), with the block_tile_fn contract
// of block_tiles.h: every output has the bits of ggml's AVX2
// ggml_vec_dot_f16 / ggml_vec_dot_bf16 for its (weight row, activation row)
// pair.
//
// Any K >= 0 (a row is K two-byte values, row_bytes and act_row_bytes apart),
// nrows >= 0 and M >= 0.  Reads the nrows weight rows and the M activation
// rows, writes only the outputs.  The F16 tail converts through ggml's
// half-to-float table, so ggml_cpu_init must have run (quant_setup does it
// before any kernel).  Keeps its arrays (24 KiB) in the scratch.
#pragma once

#include <cstdint>

#include "kernels/block_tiles.h"

namespace cpulinear {

CPU_LINEAR_BLOCK_TILE(f16_tile);
CPU_LINEAR_BLOCK_TILE(bf16_tile);

}  // namespace cpulinear
