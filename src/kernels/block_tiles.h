// Tiles of block-quantized weights against several activation rows at once.
//
// A tile routine decodes each weight block once and reuses it for a group of
// activation rows, keeping for every (weight row, activation row) pair the
// integer lanes and float steps of the type's own dot routine, so that
//
//     out[m * ldo + r] == vec_dot(K, w + r * row_bytes, act + m * act_row_bytes)
//
// bit for bit, for 0 <= r < nrows and 0 <= m < M.  Nothing else is written.
// Compiled for AVX2, FMA and F16C; called only after the processor check.
#pragma once

#include <cstdint>

namespace cpulinear {

// Declares, or with a body defines, a tile routine of that signature.
// `scratch` is the thread's kernel scratch (KERNEL_SCRATCH_BYTES, 64-byte
// aligned), for arrays a tile would rather not keep on the caller's stack.
#define CPU_LINEAR_BLOCK_TILE(name)                                                                      \
    void name(int64_t K, const uint8_t* w, int64_t row_bytes, int64_t nrows, const uint8_t* act, \
              int64_t act_row_bytes, int64_t M, float* out, int64_t ldo, [[maybe_unused]] void* scratch)

using block_tile_fn = void (*)(int64_t K, const uint8_t* w, int64_t row_bytes, int64_t nrows,
                               const uint8_t* act, int64_t act_row_bytes, int64_t M, float* out,
                               int64_t ldo, void* scratch);

}  // namespace cpulinear
