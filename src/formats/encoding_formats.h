// Every encoding the library reads, stated once: one row per (kind, format)
// with the facts of its weight memory.  The registry of the core library
// (runtime/encoding_registry.h) adds a kernel per processor path to each row;
// the request rules and their messages, the encoders' byte counts and checks,
// the encoders' description of the formats (which the Python package reads),
// the fuzzer and the benchmark take the facts from here.  Plain constants, no
// SIMD: the baseline code and the encoders library include it.
#ifndef CPU_LINEAR_FORMATS_ENCODING_FORMATS_H
#define CPU_LINEAR_FORMATS_ENCODING_FORMATS_H

#include <cstdint>

#include "cpu_linear.h"
#include "formats/activation_forms.h"
#include "formats/block_formats.h"
#include "formats/fp4_layout.h"

namespace cpulinear::formats {

// An item's format value that a kind does not read (int8 has one format).
inline constexpr int32_t ANY_FORMAT = -1;
// The encoding is the library's own: no ggml type gives its bits.
inline constexpr int32_t NO_GGML_TYPE = -1;

// What the item's `scales` and `global_scale` mean.
enum class scale_rule : uint8_t {
    in_blocks,        // kind 0: the blocks carry their scales; neither field is read
    per_row,          // int8, FP8: one float per row, or null for global_scale
    fp4_block_tiles,  // FP4: `scales` holds the tiled E4M3 block scales, global_scale scales every row
};

struct encoding_format {
    int32_t kind;
    int32_t format;            // the item's format value, or ANY_FORMAT
    const char* key;           // "q4_k": the name hosts and the Python package use
    const char* label;         // "Q4_K"
    int32_t block_elems;       // weights per block; a row is K / block_elems blocks
    int32_t block_bytes;       // bytes per block (int8: a block of 1 in 1 byte)
    int32_t k_multiple;        // K must be a multiple of this
    scale_rule scales;
    activation_form activations;
    int32_t ggml_type;         // ggml's type whose dot routine gives the bits, or NO_GGML_TYPE
    bool own_encoding;         // a name of its own for hosts (FP4's nibble orders are one encoding)
};

// The rows in this order: dense kinds, then the block types by type id.
inline constexpr encoding_format ENCODING_FORMATS[] = {
    {WEIGHT_KIND_INT8, ANY_FORMAT, "int8", "int8", 1, 1, 1, scale_rule::per_row, activation_form::f32, NO_GGML_TYPE,
     true},
    {WEIGHT_KIND_FP8, CPU_LINEAR_FP8_E4M3, "e4m3", "E4M3", 1, 1, 1, scale_rule::per_row, activation_form::f32,
     NO_GGML_TYPE, true},
    {WEIGHT_KIND_FP8, CPU_LINEAR_FP8_E5M2, "e5m2", "E5M2", 1, 1, 1, scale_rule::per_row, activation_form::f32,
     NO_GGML_TYPE, true},
    {WEIGHT_KIND_FP4, CPU_LINEAR_FP4_LOW_FIRST, "fp4", "FP4", int32_t(FP4_WEIGHTS_PER_BYTE), 1, int32_t(FP4_K_MULTIPLE),
     scale_rule::fp4_block_tiles, activation_form::f32, NO_GGML_TYPE, true},
    {WEIGHT_KIND_FP4, CPU_LINEAR_FP4_HIGH_FIRST, "fp4_hi", "FP4, high nibble first", int32_t(FP4_WEIGHTS_PER_BYTE), 1,
     int32_t(FP4_K_MULTIPLE), scale_rule::fp4_block_tiles, activation_form::f32, NO_GGML_TYPE, false},
    // The ids of ggml's types are ggml's type numbers and their blocks ggml's:
    // every type ggml's CPU backend has a dot routine for (but F32, below),
    // F16 and BF16 (rows of single values) among them.
    {WEIGHT_KIND_QUANT, CPU_LINEAR_F16, "f16", "F16", 1, HALF_BYTES, 1, scale_rule::in_blocks,
     activation_form::f16, CPU_LINEAR_F16, true},
    {WEIGHT_KIND_QUANT, CPU_LINEAR_Q4_0, "q4_0", "Q4_0", Q8_0_ELEMS, Q4_0_BLOCK_BYTES, Q8_0_ELEMS, scale_rule::in_blocks,
     activation_form::q8_0, CPU_LINEAR_Q4_0, true},
    {WEIGHT_KIND_QUANT, CPU_LINEAR_Q4_1, "q4_1", "Q4_1", Q8_0_ELEMS, Q4_1_BLOCK_BYTES, Q8_0_ELEMS, scale_rule::in_blocks,
     activation_form::q8_1, CPU_LINEAR_Q4_1, true},
    {WEIGHT_KIND_QUANT, CPU_LINEAR_Q5_0, "q5_0", "Q5_0", Q8_0_ELEMS, Q5_0_BLOCK_BYTES, Q8_0_ELEMS, scale_rule::in_blocks,
     activation_form::q8_0, CPU_LINEAR_Q5_0, true},
    {WEIGHT_KIND_QUANT, CPU_LINEAR_Q5_1, "q5_1", "Q5_1", Q8_0_ELEMS, Q5_1_BLOCK_BYTES, Q8_0_ELEMS, scale_rule::in_blocks,
     activation_form::q8_1, CPU_LINEAR_Q5_1, true},
    {WEIGHT_KIND_QUANT, CPU_LINEAR_Q8_0, "q8_0", "Q8_0", Q8_0_ELEMS, Q8_0_BLOCK_BYTES, Q8_0_ELEMS, scale_rule::in_blocks,
     activation_form::q8_0, CPU_LINEAR_Q8_0, true},
    {WEIGHT_KIND_QUANT, CPU_LINEAR_Q2_K, "q2_k", "Q2_K", SUPER_BLOCK_ELEMS, Q2_K_BLOCK_BYTES, SUPER_BLOCK_ELEMS, scale_rule::in_blocks,
     activation_form::q8_k, CPU_LINEAR_Q2_K, true},
    {WEIGHT_KIND_QUANT, CPU_LINEAR_Q3_K, "q3_k", "Q3_K", SUPER_BLOCK_ELEMS, Q3_K_BLOCK_BYTES, SUPER_BLOCK_ELEMS, scale_rule::in_blocks,
     activation_form::q8_k, CPU_LINEAR_Q3_K, true},
    {WEIGHT_KIND_QUANT, CPU_LINEAR_Q4_K, "q4_k", "Q4_K", SUPER_BLOCK_ELEMS, Q4_K_BLOCK_BYTES, SUPER_BLOCK_ELEMS, scale_rule::in_blocks,
     activation_form::q8_k, CPU_LINEAR_Q4_K, true},
    {WEIGHT_KIND_QUANT, CPU_LINEAR_Q5_K, "q5_k", "Q5_K", SUPER_BLOCK_ELEMS, Q5_K_BLOCK_BYTES, SUPER_BLOCK_ELEMS, scale_rule::in_blocks,
     activation_form::q8_k, CPU_LINEAR_Q5_K, true},
    {WEIGHT_KIND_QUANT, CPU_LINEAR_Q6_K, "q6_k", "Q6_K", SUPER_BLOCK_ELEMS, Q6_K_BLOCK_BYTES, SUPER_BLOCK_ELEMS, scale_rule::in_blocks,
     activation_form::q8_k, CPU_LINEAR_Q6_K, true},
    {WEIGHT_KIND_QUANT, CPU_LINEAR_IQ2_XXS, "iq2_xxs", "IQ2_XXS", SUPER_BLOCK_ELEMS, IQ2_XXS_BLOCK_BYTES, SUPER_BLOCK_ELEMS, scale_rule::in_blocks,
     activation_form::q8_k, CPU_LINEAR_IQ2_XXS, true},
    {WEIGHT_KIND_QUANT, CPU_LINEAR_IQ2_XS, "iq2_xs", "IQ2_XS", SUPER_BLOCK_ELEMS, IQ2_XS_BLOCK_BYTES, SUPER_BLOCK_ELEMS, scale_rule::in_blocks,
     activation_form::q8_k, CPU_LINEAR_IQ2_XS, true},
    {WEIGHT_KIND_QUANT, CPU_LINEAR_IQ3_XXS, "iq3_xxs", "IQ3_XXS", SUPER_BLOCK_ELEMS, IQ3_XXS_BLOCK_BYTES, SUPER_BLOCK_ELEMS, scale_rule::in_blocks,
     activation_form::q8_k, CPU_LINEAR_IQ3_XXS, true},
    {WEIGHT_KIND_QUANT, CPU_LINEAR_IQ1_S, "iq1_s", "IQ1_S", SUPER_BLOCK_ELEMS, IQ1_S_BLOCK_BYTES, SUPER_BLOCK_ELEMS, scale_rule::in_blocks,
     activation_form::q8_k, CPU_LINEAR_IQ1_S, true},
    {WEIGHT_KIND_QUANT, CPU_LINEAR_IQ4_NL, "iq4_nl", "IQ4_NL", Q8_0_ELEMS, IQ4_NL_BLOCK_BYTES, Q8_0_ELEMS, scale_rule::in_blocks,
     activation_form::q8_0, CPU_LINEAR_IQ4_NL, true},
    {WEIGHT_KIND_QUANT, CPU_LINEAR_IQ3_S, "iq3_s", "IQ3_S", SUPER_BLOCK_ELEMS, IQ3_S_BLOCK_BYTES, SUPER_BLOCK_ELEMS, scale_rule::in_blocks,
     activation_form::q8_k, CPU_LINEAR_IQ3_S, true},
    {WEIGHT_KIND_QUANT, CPU_LINEAR_IQ2_S, "iq2_s", "IQ2_S", SUPER_BLOCK_ELEMS, IQ2_S_BLOCK_BYTES, SUPER_BLOCK_ELEMS, scale_rule::in_blocks,
     activation_form::q8_k, CPU_LINEAR_IQ2_S, true},
    {WEIGHT_KIND_QUANT, CPU_LINEAR_IQ4_XS, "iq4_xs", "IQ4_XS", SUPER_BLOCK_ELEMS, IQ4_XS_BLOCK_BYTES, SUPER_BLOCK_ELEMS, scale_rule::in_blocks,
     activation_form::q8_k, CPU_LINEAR_IQ4_XS, true},
    {WEIGHT_KIND_QUANT, CPU_LINEAR_IQ1_M, "iq1_m", "IQ1_M", SUPER_BLOCK_ELEMS, IQ1_M_BLOCK_BYTES, SUPER_BLOCK_ELEMS, scale_rule::in_blocks,
     activation_form::q8_k, CPU_LINEAR_IQ1_M, true},
    {WEIGHT_KIND_QUANT, CPU_LINEAR_BF16, "bf16", "BF16", 1, HALF_BYTES, 1, scale_rule::in_blocks,
     activation_form::bf16, CPU_LINEAR_BF16, true},
    {WEIGHT_KIND_QUANT, CPU_LINEAR_TQ1_0, "tq1_0", "TQ1_0", SUPER_BLOCK_ELEMS, TQ1_0_BLOCK_BYTES, SUPER_BLOCK_ELEMS, scale_rule::in_blocks,
     activation_form::q8_k, CPU_LINEAR_TQ1_0, true},
    {WEIGHT_KIND_QUANT, CPU_LINEAR_TQ2_0, "tq2_0", "TQ2_0", SUPER_BLOCK_ELEMS, TQ2_0_BLOCK_BYTES, SUPER_BLOCK_ELEMS, scale_rule::in_blocks,
     activation_form::q8_k, CPU_LINEAR_TQ2_0, true},
    {WEIGHT_KIND_QUANT, CPU_LINEAR_MXFP4, "mxfp4", "MXFP4", Q8_0_ELEMS, MXFP4_BLOCK_BYTES, Q8_0_ELEMS, scale_rule::in_blocks,
     activation_form::q8_0, CPU_LINEAR_MXFP4, true},
    {WEIGHT_KIND_QUANT, CPU_LINEAR_NVFP4, "nvfp4", "NVFP4", NVFP4_BLOCK_ELEMS, NVFP4_BLOCK_BYTES, NVFP4_BLOCK_ELEMS, scale_rule::in_blocks,
     activation_form::q8_0, CPU_LINEAR_NVFP4, true},
    {WEIGHT_KIND_QUANT, CPU_LINEAR_Q1_0, "q1_0", "Q1_0", Q1_0_BLOCK_ELEMS, Q1_0_BLOCK_BYTES, Q1_0_BLOCK_ELEMS, scale_rule::in_blocks,
     activation_form::q8_0, CPU_LINEAR_Q1_0, true},
    {WEIGHT_KIND_QUANT, CPU_LINEAR_Q2_0, "q2_0", "Q2_0", Q2_0_BLOCK_ELEMS, Q2_0_BLOCK_BYTES, Q2_0_BLOCK_ELEMS, scale_rule::in_blocks,
     activation_form::q8_0, CPU_LINEAR_Q2_0, true},
    // t128 rows meet whole Q8_K blocks of 256 activations.
    {WEIGHT_KIND_QUANT, CPU_LINEAR_T128, "t128", "t128", T128_BLOCK_ELEMS, T128_BLOCK_BYTES, SUPER_BLOCK_ELEMS,
     scale_rule::in_blocks, activation_form::q8_k, NO_GGML_TYPE, true},
};
inline constexpr int ENCODING_COUNT = int(sizeof ENCODING_FORMATS / sizeof ENCODING_FORMATS[0]);

// ggml's types with a CPU dot routine that kind 0 leaves out, and why:
// X(ggml type number, label, reason).
#define CPU_LINEAR_LEFT_OUT_GGML_TYPES(X) \
    X(0, "F32", "float32 weights are not a compact encoding: a host multiplies them with its BLAS")

constexpr bool is_block_type(const encoding_format& f) { return f.kind == WEIGHT_KIND_QUANT; }

// The row of (kind, format), or null.
constexpr const encoding_format* find_encoding_format(int32_t kind, int32_t format) {
    for (const encoding_format& f : ENCODING_FORMATS)
        if (f.kind == kind && (f.format == ANY_FORMAT || f.format == format)) return &f;
    return nullptr;
}

// Bytes of a row of K weights (K a multiple of k_multiple).
constexpr int64_t row_bytes(const encoding_format& f, int64_t K) { return K / f.block_elems * f.block_bytes; }

// Bits per weight, for documents and messages.
constexpr double bits_per_weight(const encoding_format& f) { return 8.0 * f.block_bytes / f.block_elems; }

// No two rows answer the same (kind, format).
constexpr bool keys_are_unique() {
    for (int i = 0; i < ENCODING_COUNT; ++i)
        if (find_encoding_format(ENCODING_FORMATS[i].kind, ENCODING_FORMATS[i].format) != &ENCODING_FORMATS[i])
            return false;
    return true;
}
static_assert(keys_are_unique());

}  // namespace cpulinear::formats

#endif  // CPU_LINEAR_FORMATS_ENCODING_FORMATS_H
