// Int8 weights: one signed byte per weight, K bytes per row.
#include "byte_conversions.h"
#include "dense_kernels.h"
#include "dense_tiles.h"

namespace cpulinear {

// int8_dot_rows_1 .. int8_dot_rows_8.
constinit const dense_family int8_family =
    make_dense_family<int8_conv>(std::make_integer_sequence<int, ACT_GROUP_ROWS>{});

// With one byte per weight, row j starts at byte j * K (K = 100, j = 3: byte 300); neither the
// item's format nor its scales are read here.
void int8_row_dot(const linear_item* item, int64_t j, const float* x, int64_t K, int64_t M, float* out) {
    dense_rows_by_group(int8_family, static_cast<const uint8_t*>(item->weights) + j * K, x, K, M, out);
}

// Results are indexed from the chunk's start, not by j0; nrows must not exceed 16, the rows the
// accumulator array holds.
void int8_chunk_dots(const linear_item* item, int64_t j0, int64_t nrows, int64_t pf_rows, const float* x,
                     int64_t K, int64_t M, float* dots) {
    dense_chunk_dots<int8_conv>(static_cast<const uint8_t*>(item->weights) + j0 * K, nrows, pf_rows, x, K, M, dots);
}

}  // namespace cpulinear
