// Activations to Q8_K blocks, with the bits of ggml's reference quantizer.
#pragma once

#include <cstdint>

namespace cpulinear {

struct q8_k_block;

// Quantizes `blocks` consecutive blocks of 256 values from x.  Every byte
// equals what ggml's quantize_row_q8_K_ref writes for the same values into a
// zero-filled block, NaN and infinity included: the same float operations in
// the same order, eight lanes at a time.
void quantize_q8_k_blocks(const float* x, q8_k_block* y, int64_t blocks);

// The same with ggml's from_float signature: n values (a multiple of 256).
void q8_k_from_float(const float* x, void* blocks, int64_t n);

}  // namespace cpulinear
