// The library's own records of ggml's two activation blocks, byte for byte the
// layout of ggml's block_q8_K and block_q8_0, so that the kernels here can read
// blocks written by ggml's quantizers without including ggml's headers.  The
// names differ from ggml's so both headers can meet in one translation unit.
#ifndef CPU_LINEAR_FORMATS_ACTIVATION_BLOCKS_H
#define CPU_LINEAR_FORMATS_ACTIVATION_BLOCKS_H

#include <cstddef>
#include <cstdint>

namespace cpulinear {

inline constexpr int64_t Q8_K_BLOCK_ELEMS = 256;
inline constexpr int64_t Q8_0_BLOCK_ELEMS = 32;

// Q8_K: 256 activations, 9.125 bits per value.  Value j is about d * qs[j].
// Read by the ternary dot product, which uses bsums to undo the +1 offset of
// its codes without touching the values again.
struct q8_k_block {
    float d;             // block scale; 0 when all 256 source values are 0
    int8_t qs[256];      // quantized values, -127 ... 127
    int16_t bsums[16];   // bsums[g] = qs[16 g] + ... + qs[16 g + 15], exact
};
static_assert(sizeof(q8_k_block) == sizeof(float) + 256 + 16 * sizeof(int16_t), "q8_k_block must match ggml's block_q8_K");
static_assert(alignof(q8_k_block) == 4, "q8_k_block must match ggml's block_q8_K");
static_assert(offsetof(q8_k_block, d) == 0, "q8_k_block.d");
static_assert(offsetof(q8_k_block, qs) == 4, "q8_k_block.qs");
static_assert(offsetof(q8_k_block, bsums) == 260, "q8_k_block.bsums");

// Q8_0: 32 activations, 8.5 bits per value.  Value j is about d * qs[j].
// Not packed: the natural 2-byte alignment already gives ggml's 34 bytes.
struct q8_0_block {
    uint16_t d;          // block scale, IEEE half precision bits
    int8_t qs[32];       // quantized values
};
static_assert(sizeof(q8_0_block) == sizeof(uint16_t) + 32, "q8_0_block must match ggml's block_q8_0");
static_assert(alignof(q8_0_block) == 2, "q8_0_block must match ggml's block_q8_0");
static_assert(offsetof(q8_0_block, d) == 0, "q8_0_block.d");
static_assert(offsetof(q8_0_block, qs) == 2, "q8_0_block.qs");

}  // namespace cpulinear

#endif  // CPU_LINEAR_FORMATS_ACTIVATION_BLOCKS_H
