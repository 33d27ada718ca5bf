// One-byte weights: int8 (a signed byte per weight) and FP8 E4M3 / E5M2.
// E4M3 yields the weight divided by 256 (the scale takes the factor), so both
// FP8 conversions are one F16C conversion of a half.
#include "kernels/avx2/byte_conversions.h"
#include "kernels/dense_kernels.h"
#include "kernels/avx2/dense_tiles.h"

namespace cpulinear {

// int8_dot_rows_1 .. int8_dot_rows_8.
constinit const dense_family int8_family =
    make_dense_family<int8_conv>(std::make_integer_sequence<int, ACT_GROUP_ROWS>{});

void int8_row_dot(const linear_item* item, int64_t j, const float* x, int64_t K, int64_t M, float* out) {
    dense_rows_by_group(int8_family, static_cast<const uint8_t*>(item->weights) + j * K, x, K, M, out);
}

void int8_chunk_dots(const linear_item* item, int64_t j0, int64_t nrows, int64_t pf_rows, const float* x,
                     int64_t K, int64_t M, float* dots) {
    dense_chunk_dots<int8_conv>(static_cast<const uint8_t*>(item->weights) + j0 * K, nrows, pf_rows, x, K, M, dots);
}

constinit const dense_family e4m3_family =
    make_dense_family<e4m3_conv>(std::make_integer_sequence<int, ACT_GROUP_ROWS>{});
constinit const dense_family e5m2_family =
    make_dense_family<e5m2_conv>(std::make_integer_sequence<int, ACT_GROUP_ROWS>{});

void e4m3_row_dot(const linear_item* item, int64_t j, const float* x, int64_t K, int64_t M, float* out) {
    dense_rows_by_group(e4m3_family, static_cast<const uint8_t*>(item->weights) + j * K, x, K, M, out);
}

void e5m2_row_dot(const linear_item* item, int64_t j, const float* x, int64_t K, int64_t M, float* out) {
    dense_rows_by_group(e5m2_family, static_cast<const uint8_t*>(item->weights) + j * K, x, K, M, out);
}

void e4m3_chunk_dots(const linear_item* item, int64_t j0, int64_t nrows, int64_t pf_rows, const float* x,
                     int64_t K, int64_t M, float* dots) {
    dense_chunk_dots<e4m3_conv>(static_cast<const uint8_t*>(item->weights) + j0 * K, nrows, pf_rows, x, K, M, dots);
}

void e5m2_chunk_dots(const linear_item* item, int64_t j0, int64_t nrows, int64_t pf_rows, const float* x,
                     int64_t K, int64_t M, float* dots) {
    dense_chunk_dots<e5m2_conv>(static_cast<const uint8_t*>(item->weights) + j0 * K, nrows, pf_rows, x, K, M, dots);
}

}  // namespace cpulinear
