// The library's own records of ggml's activation blocks, byte for byte the
// layout of ggml's block_q8_K, block_q8_0 and block_q8_1, so that the kernels here can read
// blocks written by ggml's quantizers without including ggml's headers.  The
// names differ from ggml's so both headers can meet in one translation unit.
#ifndef CPU_LINEAR_FORMATS_ACTIVATION_BLOCKS_H
#define CPU_LINEAR_FORMATS_ACTIVATION_BLOCKS_H

#include <cstddef>
#include <cstdint>

#include "formats/block_formats.h"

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

// Q8_1: 32 activations with their sum, 9 bits per value.  s is d times the
// sum of qs, read by the types whose weights carry an offset (Q4_1, Q5_1).
struct q8_1_block {
    uint16_t d;          // block scale, IEEE half precision bits
    uint16_t s;          // d * (qs[0] + ... + qs[31]), half precision
    int8_t qs[32];       // quantized values
};
static_assert(sizeof(q8_1_block) == 2 * sizeof(uint16_t) + 32, "q8_1_block must match ggml's block_q8_1");
static_assert(offsetof(q8_1_block, s) == 2, "q8_1_block.s");
static_assert(offsetof(q8_1_block, qs) == 4, "q8_1_block.qs");

// Each activation form: ggml's type of it, and the values and bytes of one of
// its blocks (F16 and BF16 are values of 2 bytes, blocks of one).  Indexed by
// formats::activation_form.
struct activation_form_info {
    const char* label;    // "Q8_K"
    int32_t ggml_type;    // ggml's type number
    int32_t block_elems;
    int32_t block_bytes;
};
inline constexpr activation_form_info ACTIVATION_FORMS[formats::ACTIVATION_FORM_COUNT] = {
    {"Q8_K", 15, int32_t(Q8_K_BLOCK_ELEMS), int32_t(sizeof(q8_k_block))},
    {"Q8_0", 8, int32_t(Q8_0_BLOCK_ELEMS), int32_t(sizeof(q8_0_block))},
    {"Q8_1", 9, 32, int32_t(sizeof(q8_1_block))},
    {"F16", 1, 1, 2},
    {"BF16", 30, 1, 2},
};
static_assert(int(formats::activation_form::q8_k) == 0 && int(formats::activation_form::q8_0) == 1 &&
              int(formats::activation_form::q8_1) == 2 && int(formats::activation_form::f16) == 3 &&
              int(formats::activation_form::bf16) == 4, "ACTIVATION_FORMS is indexed by the form");

constexpr const activation_form_info& form_info(formats::activation_form f) { return ACTIVATION_FORMS[int(f)]; }

// Bytes of one activation row of K values in form f (K a multiple of its block).
constexpr int64_t activation_row_bytes(formats::activation_form f, int64_t K) {
    return K / form_info(f).block_elems * form_info(f).block_bytes;
}

}  // namespace cpulinear

#endif  // CPU_LINEAR_FORMATS_ACTIVATION_BLOCKS_H
