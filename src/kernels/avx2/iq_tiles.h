// Tiles of ggml's IQ3_S and IQ2_S weights against Q8_K activation rows, with
// the bits of ggml's AVX2 dot routines (see block_tiles.h for the contract).
//
// Each weight block is decoded once for up to 128 activation rows: its grid
// bytes, the +1/-1 bytes of its signs and its group scales go to a small
// record, which every one of these activation rows then reads (up to 7 rows
// use them straight from registers).  For each (weight row, activation row)
// pair the integer lanes are ggml's: lane l holds weights 32 g + 4 l ...
// 32 g + 4 l + 3 of every group g, times the group's scale, each activation
// byte first given the weight's sign by a byte negation that, like ggml's,
// leaves -128 at -128.  The float steps are ggml's too: per super-block
// d = d_w * d_a (one rounding, d_w first), accumulator = fma(d, lanes,
// accumulator) on 8 lanes, then the same horizontal sum (and, for IQ2_S, the
// same x 0.125).  Uses about 40 KiB of stack.
#pragma once

#include <cstdint>

#include "kernels/block_tiles.h"

namespace cpulinear {

CPU_LINEAR_BLOCK_TILE(iq3_s_tile);
CPU_LINEAR_BLOCK_TILE(iq2_s_tile);

}  // namespace cpulinear
