// The dense row routines of the worker (int8, FP8 E4M3 / E5M2, FP4) and the
// chunk routines the worker actually calls.
//
// A row routine (item, j, x, K, M, out) writes out[m] for 0 <= m < M: the dot
// product of weight row j of the item with activation row m (E4M3: divided by
// 256; FP4: block scales applied, global_scale not).  It reads only the K
// weights of row j (K/2 bytes for FP4 plus its block scales) and the M x K
// activations.  A chunk routine writes, for nrows <= 16 consecutive weight
// rows starting at row j0, dots[i * M + m], bit-identical to the row routine;
// it may also start fetching rows up to j0 + pf_rows - 1 (pf_rows >= nrows:
// the rows of the chunks the calling thread takes next), which changes no
// result.
#pragma once

#include <cstdint>

#include "cpu_linear.h"
#include "formats/fp4_layout.h"
#include "kernels/avx2/dense_lanes.h"

namespace cpulinear {

using dense_row_dot_fn = void (*)(const linear_item* item, int64_t j, const float* x, int64_t K,
                                  int64_t M, float* out);
using dense_chunk_fn = void (*)(const linear_item* item, int64_t j0, int64_t nrows, int64_t pf_rows,
                                const float* x, int64_t K, int64_t M, float* dots);

extern const dense_family int8_family;
extern const dense_family e4m3_family;
extern const dense_family e5m2_family;

void int8_row_dot(const linear_item* item, int64_t j, const float* x, int64_t K, int64_t M, float* out);
void e4m3_row_dot(const linear_item* item, int64_t j, const float* x, int64_t K, int64_t M, float* out);
void e5m2_row_dot(const linear_item* item, int64_t j, const float* x, int64_t K, int64_t M, float* out);
void fp4_row_dot(const linear_item* item, int64_t j, const float* x, int64_t K, int64_t M, float* out);

void int8_chunk_dots(const linear_item* item, int64_t j0, int64_t nrows, int64_t pf_rows, const float* x,
                     int64_t K, int64_t M, float* dots);
void e4m3_chunk_dots(const linear_item* item, int64_t j0, int64_t nrows, int64_t pf_rows, const float* x,
                     int64_t K, int64_t M, float* dots);
void e5m2_chunk_dots(const linear_item* item, int64_t j0, int64_t nrows, int64_t pf_rows, const float* x,
                     int64_t K, int64_t M, float* dots);
void fp4_chunk_dots(const linear_item* item, int64_t j0, int64_t nrows, int64_t pf_rows, const float* x,
                    int64_t K, int64_t M, float* dots);

// FP4 sized routine: (row, scales, j, K, high_nibble_first, xg, out).
using fp4_dot_rows_fn = void (*)(const uint8_t* row, const uint8_t* scales, int64_t j, int64_t K,
                                 bool high_nibble_first, const float* xg, float* out);
extern const fp4_dot_rows_fn fp4_dot_rows[ACT_GROUP_ROWS + 1];  // slot 0 empty

// Byte offset of the scale of block i of row j in the 128 x 4 tiled layout.
using formats::fp4_scale_offset;

}  // namespace cpulinear
