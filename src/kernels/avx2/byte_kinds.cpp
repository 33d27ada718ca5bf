// One-byte weights on AVX2: int8 (a signed byte per weight) and FP8 E4M3 /
// E5M2, one kernel template instantiated for each conversion.  E4M3 yields
// the weight divided by 256 (its scale takes the factor), so both FP8
// conversions are one F16C conversion of a half.
#include "kernels/avx2/byte_conversions.h"
#include "kernels/avx2/dense_tiles.h"
#include "kernels/dense_kernels.h"

namespace cpulinear {

namespace {

template <class Conv>
void byte_chunk(const chunk_operands& op, int64_t r0, int64_t r1, int64_t pf_rows, void* scratch) {
    const chunk_output o(op, r0, r1);
    dense_chunk_dots<Conv>(op.weights + r0 * op.row_bytes, r1 - r0, pf_rows, op.x, op.K, op.M, o, scratch);
}

}  // namespace

void int8_chunk(const chunk_operands& op, int64_t r0, int64_t r1, int64_t pf_rows, void* scratch) {
    byte_chunk<int8_conv>(op, r0, r1, pf_rows, scratch);
}
void e4m3_chunk(const chunk_operands& op, int64_t r0, int64_t r1, int64_t pf_rows, void* scratch) {
    byte_chunk<e4m3_conv>(op, r0, r1, pf_rows, scratch);
}
void e5m2_chunk(const chunk_operands& op, int64_t r0, int64_t r1, int64_t pf_rows, void* scratch) {
    byte_chunk<e5m2_conv>(op, r0, r1, pf_rows, scratch);
}

}  // namespace cpulinear
