// The block formats of kind-0 weights, stated once: the library's validation
// and kernels, the encoders and the Python package all take them from here.
// Plain constants, no SIMD: compiled into baseline code too.
//
// Every size is written as an expression of its fields, as ggml-common.h
// declares the blocks (ggml's own static asserts check the same sums there).
#pragma once

#include <cstdint>

namespace cpulinear::formats {

inline constexpr int32_t HALF_BYTES = 2;  // an IEEE half-precision (or bfloat16) value
inline constexpr int32_t SUPER_BLOCK_ELEMS = 256;  // weights of a K-quant super-block
inline constexpr int32_t SMALL_BLOCK_ELEMS = 32;
inline constexpr int32_t Q1_0_BLOCK_ELEMS = 128;
inline constexpr int32_t Q2_0_BLOCK_ELEMS = 64;
inline constexpr int32_t NVFP4_BLOCK_ELEMS = 64;

// Q8_0: d, then 32 signed bytes.  8.5 bits per weight.
inline constexpr int32_t Q8_0_BLOCK_BYTES = HALF_BYTES + SMALL_BLOCK_ELEMS;
// Q4_0: d, 16 bytes of nibbles; Q4_1 adds the minimum m.
inline constexpr int32_t Q4_0_BLOCK_BYTES = HALF_BYTES + SMALL_BLOCK_ELEMS / 2;
inline constexpr int32_t Q4_1_BLOCK_BYTES = 2 * HALF_BYTES + SMALL_BLOCK_ELEMS / 2;
// Q5_0: d, 4 bytes of fifth bits, 16 of nibbles; Q5_1 adds m.
inline constexpr int32_t Q5_0_BLOCK_BYTES = HALF_BYTES + 4 + SMALL_BLOCK_ELEMS / 2;
inline constexpr int32_t Q5_1_BLOCK_BYTES = 2 * HALF_BYTES + 4 + SMALL_BLOCK_ELEMS / 2;
// Q1_0: d, one sign bit per weight; Q2_0: d, two bits per weight.
inline constexpr int32_t Q1_0_BLOCK_BYTES = HALF_BYTES + Q1_0_BLOCK_ELEMS / 8;
inline constexpr int32_t Q2_0_BLOCK_BYTES = HALF_BYTES + Q2_0_BLOCK_ELEMS / 4;
// MXFP4: one E8M0 exponent, 16 bytes of E2M1 codes.
inline constexpr int32_t MXFP4_BLOCK_BYTES = 1 + SMALL_BLOCK_ELEMS / 2;
// NVFP4: four E4M3 scales (one per 16 weights), 32 bytes of E2M1 codes.
inline constexpr int32_t NVFP4_BLOCK_BYTES = NVFP4_BLOCK_ELEMS / 16 + NVFP4_BLOCK_ELEMS / 2;
// IQ4_NL: d, 16 bytes of indices into a 16-value table.
inline constexpr int32_t IQ4_NL_BLOCK_BYTES = HALF_BYTES + SMALL_BLOCK_ELEMS / 2;
// Q2_K: 16 bytes of 4-bit scales and mins, 64 of 2-bit codes, d, dmin.
inline constexpr int32_t Q2_K_BLOCK_BYTES = 2 * HALF_BYTES + SUPER_BLOCK_ELEMS / 16 + SUPER_BLOCK_ELEMS / 4;
// Q3_K: 32 bytes of high bits, 64 of low bit pairs, 12 of 6-bit scales, d.
inline constexpr int32_t Q3_K_BLOCK_BYTES = HALF_BYTES + SUPER_BLOCK_ELEMS / 4 + SUPER_BLOCK_ELEMS / 8 + 12;
// Q4_K: d, dmin, 12 bytes of 6-bit scales and mins, 128 bytes of nibbles.
inline constexpr int32_t Q4_K_BLOCK_BYTES = 2 * HALF_BYTES + 12 + SUPER_BLOCK_ELEMS / 2;
// Q5_K: as Q4_K plus 32 bytes of fifth bits.
inline constexpr int32_t Q5_K_BLOCK_BYTES = 2 * HALF_BYTES + 12 + SUPER_BLOCK_ELEMS / 8 + SUPER_BLOCK_ELEMS / 2;
// Q6_K: 128 bytes of low nibbles, 64 of high bit pairs, 16 signed scales, d.
inline constexpr int32_t Q6_K_BLOCK_BYTES = SUPER_BLOCK_ELEMS / 2 + SUPER_BLOCK_ELEMS / 4 + SUPER_BLOCK_ELEMS / 16 + HALF_BYTES;
// IQ2_XXS: d, 32 16-bit words of grid indices, signs and scales.
inline constexpr int32_t IQ2_XXS_BLOCK_BYTES = HALF_BYTES + SUPER_BLOCK_ELEMS / 8 * 2;
// IQ2_XS: d, 32 16-bit words of indices and signs, 8 bytes of scales.
inline constexpr int32_t IQ2_XS_BLOCK_BYTES = HALF_BYTES + SUPER_BLOCK_ELEMS / 8 * 2 + SUPER_BLOCK_ELEMS / 32;
// IQ3_XXS: d, 64 grid indices, then 32 bytes of signs and scales.
inline constexpr int32_t IQ3_XXS_BLOCK_BYTES = HALF_BYTES + 3 * (SUPER_BLOCK_ELEMS / 8);
// IQ3_S: d, 64 grid indices, 8 bytes of their ninth bits, 32 of signs, 4 of
// 4-bit scales.
inline constexpr int32_t IQ3_S_BLOCK_BYTES = HALF_BYTES + SUPER_BLOCK_ELEMS / 4 + SUPER_BLOCK_ELEMS / 32 + SUPER_BLOCK_ELEMS / 8 + SUPER_BLOCK_ELEMS / 64;
// IQ2_S: d, 64 grid indices and signs, 8 bytes of high index bits, 8 of scales.
inline constexpr int32_t IQ2_S_BLOCK_BYTES = HALF_BYTES + SUPER_BLOCK_ELEMS / 4 + SUPER_BLOCK_ELEMS / 32 + SUPER_BLOCK_ELEMS / 32;
// IQ1_S: d, 32 bytes of grid indices, 8 16-bit words of high bits and scales.
inline constexpr int32_t IQ1_S_BLOCK_BYTES = HALF_BYTES + SUPER_BLOCK_ELEMS / 8 + SUPER_BLOCK_ELEMS / 16;
// IQ1_M: 32 bytes of indices, 16 of high bits and shifts, 8 of scales (the
// block scale is spread over them).
inline constexpr int32_t IQ1_M_BLOCK_BYTES = SUPER_BLOCK_ELEMS / 8 + SUPER_BLOCK_ELEMS / 16 + SUPER_BLOCK_ELEMS / 32;
// IQ4_XS: d, 2 bytes of high scale bits, 4 of low ones, 128 of indices.
inline constexpr int32_t IQ4_XS_BLOCK_BYTES = HALF_BYTES + 2 + SUPER_BLOCK_ELEMS / 64 + SUPER_BLOCK_ELEMS / 2;
// TQ1_0: 48 bytes of five ternary digits each, 4 of four, d.
inline constexpr int32_t TQ1_0_BLOCK_BYTES = HALF_BYTES + SUPER_BLOCK_ELEMS / 64 + (SUPER_BLOCK_ELEMS - 4 * SUPER_BLOCK_ELEMS / 64) / 5;
// TQ2_0: 64 bytes of 2-bit ternary codes, d.
inline constexpr int32_t TQ2_0_BLOCK_BYTES = HALF_BYTES + SUPER_BLOCK_ELEMS / 4;
// t128: 24 bytes of five ternary digits each, 2 of four, d (t128_block.h).
inline constexpr int32_t T128_BLOCK_ELEMS = 128;
inline constexpr int32_t T128_BLOCK_BYTES = (16 + 8) + 2 + HALF_BYTES;

// Which activation rows a type's rows are dotted with: ggml's vec_dot_type
// of the type (Q8_K, Q8_0 or Q8_1 blocks, or the values as F16 or BF16).
enum class activation_form : uint8_t { q8_k, q8_0, q8_1, f16, bf16 };
inline constexpr int ACTIVATION_FORM_COUNT = 5;

// The one list.  X(name, id, key, label, block_elems, block_bytes, activations,
// k_multiple): `key` is the lower-case name hosts and the Python package use;
// k_multiple is what K must be a multiple of (a row covers whole activation
// blocks: t128 rows meet whole Q8_K blocks of 256).  The ids of the ggml
// types are ggml's type numbers; F16 and BF16 are rows of one weight.
#define CPU_LINEAR_BLOCK_FORMATS(X)                                                              \
    X(Q8_0, 8, "q8_0", "Q8_0", SMALL_BLOCK_ELEMS, Q8_0_BLOCK_BYTES, q8_0, SMALL_BLOCK_ELEMS)                             \
    X(Q4_K, 12, "q4_k", "Q4_K", SUPER_BLOCK_ELEMS, Q4_K_BLOCK_BYTES, q8_k, SUPER_BLOCK_ELEMS)                              \
    X(Q5_K, 13, "q5_k", "Q5_K", SUPER_BLOCK_ELEMS, Q5_K_BLOCK_BYTES, q8_k, SUPER_BLOCK_ELEMS)                              \
    X(Q6_K, 14, "q6_k", "Q6_K", SUPER_BLOCK_ELEMS, Q6_K_BLOCK_BYTES, q8_k, SUPER_BLOCK_ELEMS)                              \
    X(IQ3_S, 21, "iq3_s", "IQ3_S", SUPER_BLOCK_ELEMS, IQ3_S_BLOCK_BYTES, q8_k, SUPER_BLOCK_ELEMS)                          \
    X(IQ2_S, 22, "iq2_s", "IQ2_S", SUPER_BLOCK_ELEMS, IQ2_S_BLOCK_BYTES, q8_k, SUPER_BLOCK_ELEMS)                          \
    X(T128, 143, "t128", "t128", T128_BLOCK_ELEMS, T128_BLOCK_BYTES, q8_k, SUPER_BLOCK_ELEMS)                 \
    X(F16, 1, "f16", "F16", 1, HALF_BYTES, f16, 1)                                               \
    X(Q4_0, 2, "q4_0", "Q4_0", SMALL_BLOCK_ELEMS, Q4_0_BLOCK_BYTES, q8_0, SMALL_BLOCK_ELEMS)                             \
    X(Q4_1, 3, "q4_1", "Q4_1", SMALL_BLOCK_ELEMS, Q4_1_BLOCK_BYTES, q8_1, SMALL_BLOCK_ELEMS)                             \
    X(Q5_0, 6, "q5_0", "Q5_0", SMALL_BLOCK_ELEMS, Q5_0_BLOCK_BYTES, q8_0, SMALL_BLOCK_ELEMS)                             \
    X(Q5_1, 7, "q5_1", "Q5_1", SMALL_BLOCK_ELEMS, Q5_1_BLOCK_BYTES, q8_1, SMALL_BLOCK_ELEMS)                             \
    X(Q2_K, 10, "q2_k", "Q2_K", SUPER_BLOCK_ELEMS, Q2_K_BLOCK_BYTES, q8_k, SUPER_BLOCK_ELEMS)                              \
    X(Q3_K, 11, "q3_k", "Q3_K", SUPER_BLOCK_ELEMS, Q3_K_BLOCK_BYTES, q8_k, SUPER_BLOCK_ELEMS)                              \
    X(IQ2_XXS, 16, "iq2_xxs", "IQ2_XXS", SUPER_BLOCK_ELEMS, IQ2_XXS_BLOCK_BYTES, q8_k, SUPER_BLOCK_ELEMS)                  \
    X(IQ2_XS, 17, "iq2_xs", "IQ2_XS", SUPER_BLOCK_ELEMS, IQ2_XS_BLOCK_BYTES, q8_k, SUPER_BLOCK_ELEMS)                      \
    X(IQ3_XXS, 18, "iq3_xxs", "IQ3_XXS", SUPER_BLOCK_ELEMS, IQ3_XXS_BLOCK_BYTES, q8_k, SUPER_BLOCK_ELEMS)                  \
    X(IQ1_S, 19, "iq1_s", "IQ1_S", SUPER_BLOCK_ELEMS, IQ1_S_BLOCK_BYTES, q8_k, SUPER_BLOCK_ELEMS)                          \
    X(IQ4_NL, 20, "iq4_nl", "IQ4_NL", SMALL_BLOCK_ELEMS, IQ4_NL_BLOCK_BYTES, q8_0, SMALL_BLOCK_ELEMS)                    \
    X(IQ4_XS, 23, "iq4_xs", "IQ4_XS", SUPER_BLOCK_ELEMS, IQ4_XS_BLOCK_BYTES, q8_k, SUPER_BLOCK_ELEMS)                      \
    X(IQ1_M, 29, "iq1_m", "IQ1_M", SUPER_BLOCK_ELEMS, IQ1_M_BLOCK_BYTES, q8_k, SUPER_BLOCK_ELEMS)                          \
    X(BF16, 30, "bf16", "BF16", 1, HALF_BYTES, bf16, 1)                                          \
    X(TQ1_0, 34, "tq1_0", "TQ1_0", SUPER_BLOCK_ELEMS, TQ1_0_BLOCK_BYTES, q8_k, SUPER_BLOCK_ELEMS)                          \
    X(TQ2_0, 35, "tq2_0", "TQ2_0", SUPER_BLOCK_ELEMS, TQ2_0_BLOCK_BYTES, q8_k, SUPER_BLOCK_ELEMS)                          \
    X(MXFP4, 39, "mxfp4", "MXFP4", SMALL_BLOCK_ELEMS, MXFP4_BLOCK_BYTES, q8_0, SMALL_BLOCK_ELEMS)                        \
    X(NVFP4, 40, "nvfp4", "NVFP4", NVFP4_BLOCK_ELEMS, NVFP4_BLOCK_BYTES, q8_0, NVFP4_BLOCK_ELEMS)                  \
    X(Q1_0, 41, "q1_0", "Q1_0", Q1_0_BLOCK_ELEMS, Q1_0_BLOCK_BYTES, q8_0, Q1_0_BLOCK_ELEMS)                            \
    X(Q2_0, 42, "q2_0", "Q2_0", Q2_0_BLOCK_ELEMS, Q2_0_BLOCK_BYTES, q8_0, Q2_0_BLOCK_ELEMS)

// ggml's types with a CPU dot routine that kind 0 does not take, and why:
// X(ggml type number, label, reason).
#define CPU_LINEAR_LEFT_OUT_GGML_TYPES(X) \
    X(0, "F32", "float32 weights are not a compact encoding: a host multiplies them with its BLAS")

struct block_format {
    int32_t id;           // the item's format value
    const char* key;      // "q4_k"
    const char* label;    // "Q4_K"
    int32_t block_elems;  // weights per block
    int32_t block_bytes;  // bytes per block
    activation_form activations;
    int32_t k_multiple;   // K must be a multiple of this
};

inline constexpr block_format BLOCK_FORMATS[] = {
#define CPU_LINEAR_BLOCK_FORMAT_ROW(name, id, key, label, elems, bytes, act, kmul) \
    {id, key, label, elems, bytes, activation_form::act, kmul},
    CPU_LINEAR_BLOCK_FORMATS(CPU_LINEAR_BLOCK_FORMAT_ROW)
#undef CPU_LINEAR_BLOCK_FORMAT_ROW
};
inline constexpr int BLOCK_FORMAT_COUNT = int(sizeof BLOCK_FORMATS / sizeof BLOCK_FORMATS[0]);

enum block_format_id : int32_t {
#define CPU_LINEAR_BLOCK_FORMAT_ID(name, id, ...) BLOCK_##name = id,
    CPU_LINEAR_BLOCK_FORMATS(CPU_LINEAR_BLOCK_FORMAT_ID)
#undef CPU_LINEAR_BLOCK_FORMAT_ID
};

// The row of the list whose id is `id`, or null.
constexpr const block_format* find_block_format(int32_t id) {
    for (const block_format& f : BLOCK_FORMATS)
        if (f.id == id) return &f;
    return nullptr;
}

// Bits per weight, for documents and messages.
constexpr double bits_per_weight(const block_format& f) { return 8.0 * f.block_bytes / f.block_elems; }

}  // namespace cpulinear::formats
