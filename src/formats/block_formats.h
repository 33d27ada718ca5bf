// The block formats of kind-0 weights, stated once: the library's validation
// and kernels, the encoders and the Python package all take them from here.
// Plain constants, no SIMD: compiled into baseline code too.
//
// Every size is written as an expression of its fields, as ggml-common.h
// declares the blocks (ggml's own static asserts check the same sums there).
#pragma once

#include <cstdint>

namespace cpulinear::formats {

inline constexpr int32_t HALF_BYTES = 2;  // an IEEE half-precision scale
inline constexpr int32_t QK_K = 256;      // weights of a K-quant super-block
inline constexpr int32_t QK8_0 = 32;

// Q8_0: d, then 32 signed bytes.  8.5 bits per weight.
inline constexpr int32_t Q8_0_BLOCK_BYTES = HALF_BYTES + QK8_0;
// Q4_K: d, dmin, 12 bytes of 6-bit scales and mins, 128 bytes of nibbles.
inline constexpr int32_t Q4_K_BLOCK_BYTES = 2 * HALF_BYTES + 12 + QK_K / 2;
// Q5_K: as Q4_K plus 32 bytes of fifth bits.
inline constexpr int32_t Q5_K_BLOCK_BYTES = 2 * HALF_BYTES + 12 + QK_K / 8 + QK_K / 2;
// Q6_K: 128 bytes of low nibbles, 64 of high bit pairs, 16 signed scales, d.
inline constexpr int32_t Q6_K_BLOCK_BYTES = QK_K / 2 + QK_K / 4 + QK_K / 16 + HALF_BYTES;
// IQ3_S: d, 64 grid indices, 8 bytes of their ninth bits, 32 of signs, 4 of
// 4-bit scales.
inline constexpr int32_t IQ3_S_BLOCK_BYTES = HALF_BYTES + QK_K / 4 + QK_K / 32 + QK_K / 8 + QK_K / 64;
// IQ2_S: d, 64 grid indices and signs, 8 bytes of high index bits, 8 of scales.
inline constexpr int32_t IQ2_S_BLOCK_BYTES = HALF_BYTES + QK_K / 4 + QK_K / 32 + QK_K / 32;
// t128: 24 bytes of five ternary digits each, 2 of four, d (t128_block.h).
inline constexpr int32_t T128_BLOCK_ELEMS = 128;
inline constexpr int32_t T128_BLOCK_BYTES = (16 + 8) + 2 + HALF_BYTES;

// Which activation blocks a type's rows are dotted with.
enum class activation_form : uint8_t { q8_k, q8_0 };

// The one list.  X(name, id, key, label, block_elems, block_bytes, activations,
// k_multiple): `key` is the lower-case name hosts and the Python package use;
// k_multiple is what K must be a multiple of (t128 rows meet whole Q8_K
// blocks of 256).  The ids of the ggml types are ggml's type numbers.
#define CPU_LINEAR_BLOCK_FORMATS(X)                                                              \
    X(Q8_0, 8, "q8_0", "Q8_0", QK8_0, Q8_0_BLOCK_BYTES, q8_0, QK8_0)                             \
    X(Q4_K, 12, "q4_k", "Q4_K", QK_K, Q4_K_BLOCK_BYTES, q8_k, QK_K)                              \
    X(Q5_K, 13, "q5_k", "Q5_K", QK_K, Q5_K_BLOCK_BYTES, q8_k, QK_K)                              \
    X(Q6_K, 14, "q6_k", "Q6_K", QK_K, Q6_K_BLOCK_BYTES, q8_k, QK_K)                              \
    X(IQ3_S, 21, "iq3_s", "IQ3_S", QK_K, IQ3_S_BLOCK_BYTES, q8_k, QK_K)                          \
    X(IQ2_S, 22, "iq2_s", "IQ2_S", QK_K, IQ2_S_BLOCK_BYTES, q8_k, QK_K)                          \
    X(T128, 143, "t128", "t128", T128_BLOCK_ELEMS, T128_BLOCK_BYTES, q8_k, QK_K)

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
