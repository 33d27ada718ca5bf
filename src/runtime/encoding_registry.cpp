// The registry's rows.  Compiled for baseline code: cpu_linear_supported and
// the plans read it before anything AVX2 may run.  Constant-initialised, so
// loading runs no code.
#include "runtime/encoding_registry.h"

#include "binding/ggml_binding.h"
#include "kernels/avx2/block32_tiles.h"
#include "kernels/avx2/half_tiles.h"
#include "kernels/avx2/iq_tiles.h"
#include "kernels/avx2/k_tiles.h"
#include "kernels/avx2/q3_k_iq4_xs_tiles.h"
#include "kernels/avx2/q8_k_quantize.h"
#include "kernels/avx2/t128.h"
#include "kernels/dense_kernels.h"

namespace cpulinear {

namespace {

using formats::activation_form;

// A block tile as a chunk kernel: the chunk's rows against every activation
// row.
template <block_tile_fn Tile>
void tile_chunk(const chunk_operands& op, int64_t r0, int64_t r1, int64_t, void* scratch) {
    Tile(op.K, op.weights + r0 * op.row_bytes, op.row_bytes, r1 - r0, op.act, op.act_row_bytes, op.M, op.out + r0,
         op.ldo, scratch);
}

constexpr path_kernel none{};
constexpr path_kernel dense(chunk_kernel_fn k, const char* name) { return {k, 0, name}; }
template <block_tile_fn Tile>
constexpr path_kernel tile(int32_t from_m, const char* name) {
    return {&tile_chunk<Tile>, from_m, name, Tile};
}

constexpr encoding_entry entry(int32_t kind, int32_t format, float scale_factor, path_kernel avx2, path_kernel avx512) {
    return {*formats::find_encoding_format(kind, format), scale_factor, {avx2, avx512}};
}

}  // namespace

// The tiles of Q8_0 and the K types from M = 2: at M = 1 a tile and vec_dot
// take the same time (4096 x 4096, one thread: 0.97x to 1.09x), from M = 2 on
// the tile is faster (1.6x to 2.5x on one thread).  IQ3_S's tile beats
// vec_dot from M = 1 (1.58 against 1.75 ms), IQ2_S's from M = 2.  The tiles
// of the 32-weight types (Q4_0, Q5_0, Q4_1, Q5_1, IQ4_NL, MXFP4), of Q3_K,
// IQ4_XS, F16 and BF16 from M = 2 as well: at M = 1 they take 0.73x (Q3_K) to
// 1.03x the time of vec_dot, at M = 2 1.2x to 1.5x less.  t128 has only its
// tile.  The other types (an empty column) run ggml's vec_dot per pair.  The block types have no AVX-512 kernels yet: that path runs their
// AVX2 column.
constexpr encoding_entry ENCODING_REGISTRY[formats::ENCODING_COUNT] = {
    entry(WEIGHT_KIND_INT8, 0, 1.0f, dense(&int8_chunk, "int8_avx2"), dense(&int8_chunk_avx512, "int8_avx512")),
    entry(WEIGHT_KIND_FP8, CPU_LINEAR_FP8_E4M3, E4M3_DOT_FACTOR, dense(&e4m3_chunk, "e4m3_avx2"),
          dense(&e4m3_chunk_avx512, "e4m3_avx512")),
    entry(WEIGHT_KIND_FP8, CPU_LINEAR_FP8_E5M2, 1.0f, dense(&e5m2_chunk, "e5m2_avx2"),
          dense(&e5m2_chunk_avx512, "e5m2_avx512")),
    entry(WEIGHT_KIND_FP4, CPU_LINEAR_FP4_LOW_FIRST, 1.0f, dense(&fp4_low_first_chunk, "fp4_low_first_avx2"),
          dense(&fp4_low_first_chunk_avx512, "fp4_low_first_avx512")),
    entry(WEIGHT_KIND_FP4, CPU_LINEAR_FP4_HIGH_FIRST, 1.0f, dense(&fp4_high_first_chunk, "fp4_high_first_avx2"),
          dense(&fp4_high_first_chunk_avx512, "fp4_high_first_avx512")),
    entry(WEIGHT_KIND_QUANT, CPU_LINEAR_F16, 1.0f, tile<&f16_tile>(2, "f16_tile_avx2"), none),
    entry(WEIGHT_KIND_QUANT, CPU_LINEAR_Q4_0, 1.0f, tile<&q4_0_tile>(2, "q4_0_tile_avx2"), none),
    entry(WEIGHT_KIND_QUANT, CPU_LINEAR_Q4_1, 1.0f, tile<&q4_1_tile>(2, "q4_1_tile_avx2"), none),
    entry(WEIGHT_KIND_QUANT, CPU_LINEAR_Q5_0, 1.0f, tile<&q5_0_tile>(2, "q5_0_tile_avx2"), none),
    entry(WEIGHT_KIND_QUANT, CPU_LINEAR_Q5_1, 1.0f, tile<&q5_1_tile>(2, "q5_1_tile_avx2"), none),
    entry(WEIGHT_KIND_QUANT, CPU_LINEAR_Q8_0, 1.0f, tile<&q8_0_tile>(2, "q8_0_tile_avx2"), none),
    entry(WEIGHT_KIND_QUANT, CPU_LINEAR_Q2_K, 1.0f, none, none),
    entry(WEIGHT_KIND_QUANT, CPU_LINEAR_Q3_K, 1.0f, tile<&q3_k_tile>(2, "q3_k_tile_avx2"), none),
    entry(WEIGHT_KIND_QUANT, CPU_LINEAR_Q4_K, 1.0f, tile<&q4_k_tile>(2, "q4_k_tile_avx2"), none),
    entry(WEIGHT_KIND_QUANT, CPU_LINEAR_Q5_K, 1.0f, tile<&q5_k_tile>(2, "q5_k_tile_avx2"), none),
    entry(WEIGHT_KIND_QUANT, CPU_LINEAR_Q6_K, 1.0f, tile<&q6_k_tile>(2, "q6_k_tile_avx2"), none),
    entry(WEIGHT_KIND_QUANT, CPU_LINEAR_IQ2_XXS, 1.0f, none, none),
    entry(WEIGHT_KIND_QUANT, CPU_LINEAR_IQ2_XS, 1.0f, none, none),
    entry(WEIGHT_KIND_QUANT, CPU_LINEAR_IQ3_XXS, 1.0f, none, none),
    entry(WEIGHT_KIND_QUANT, CPU_LINEAR_IQ1_S, 1.0f, none, none),
    entry(WEIGHT_KIND_QUANT, CPU_LINEAR_IQ4_NL, 1.0f, tile<&iq4_nl_tile>(2, "iq4_nl_tile_avx2"), none),
    entry(WEIGHT_KIND_QUANT, CPU_LINEAR_IQ3_S, 1.0f, tile<&iq3_s_tile>(1, "iq3_s_tile_avx2"), none),
    entry(WEIGHT_KIND_QUANT, CPU_LINEAR_IQ2_S, 1.0f, tile<&iq2_s_tile>(2, "iq2_s_tile_avx2"), none),
    entry(WEIGHT_KIND_QUANT, CPU_LINEAR_IQ4_XS, 1.0f, tile<&iq4_xs_tile>(2, "iq4_xs_tile_avx2"), none),
    entry(WEIGHT_KIND_QUANT, CPU_LINEAR_IQ1_M, 1.0f, none, none),
    entry(WEIGHT_KIND_QUANT, CPU_LINEAR_BF16, 1.0f, tile<&bf16_tile>(2, "bf16_tile_avx2"), none),
    entry(WEIGHT_KIND_QUANT, CPU_LINEAR_TQ1_0, 1.0f, none, none),
    entry(WEIGHT_KIND_QUANT, CPU_LINEAR_TQ2_0, 1.0f, none, none),
    entry(WEIGHT_KIND_QUANT, CPU_LINEAR_MXFP4, 1.0f, tile<&mxfp4_tile>(2, "mxfp4_tile_avx2"), none),
    entry(WEIGHT_KIND_QUANT, CPU_LINEAR_NVFP4, 1.0f, none, none),
    entry(WEIGHT_KIND_QUANT, CPU_LINEAR_Q1_0, 1.0f, none, none),
    entry(WEIGHT_KIND_QUANT, CPU_LINEAR_Q2_0, 1.0f, none, none),
    entry(WEIGHT_KIND_QUANT, CPU_LINEAR_T128, 1.0f, tile<&t128_tile>(0, "t128_tile_avx2"), none),
};

// Q8_K with the library's quantizer (the bytes of ggml's reference one); Q8_0,
// Q8_1, F16 and BF16 with ggml's CPU from_float of the form.
constexpr activation_entry ACTIVATION_REGISTRY[formats::ACTIVATION_FORM_COUNT] = {
    {activation_form::f32, {nullptr, nullptr}},
    {activation_form::q8_k, {&q8_k_from_float, nullptr}},
    {activation_form::q8_0, {nullptr, nullptr}},
    {activation_form::q8_1, {nullptr, nullptr}},
    {activation_form::f16, {nullptr, nullptr}},
    {activation_form::bf16, {nullptr, nullptr}},
};

namespace {

// Every row of the format list has its entry, in the same order, and every
// entry a kernel on the first path or, for a block type, ggml's dot routine
// (told by the names: a sanitizer's build cannot compare function addresses
// in a constant expression).
constexpr bool registry_is_whole() {
    for (int i = 0; i < formats::ENCODING_COUNT; ++i) {
        const encoding_entry& e = ENCODING_REGISTRY[i];
        if (e.format.kind != formats::ENCODING_FORMATS[i].kind ||
            e.format.format != formats::ENCODING_FORMATS[i].format)
            return false;
        const bool own = e.format.ggml_type == formats::NO_GGML_TYPE;
        if (own && (!e.paths[0].name || e.paths[0].from_m > 0)) return false;
    }
    for (int f = 0; f < formats::ACTIVATION_FORM_COUNT; ++f)
        if (int(ACTIVATION_REGISTRY[f].form) != f) return false;
    return true;
}
static_assert(registry_is_whole());

}  // namespace

const encoding_entry* find_encoding(int32_t kind, int32_t format) {
    const formats::encoding_format* f = formats::find_encoding_format(kind, format);
    return f ? &ENCODING_REGISTRY[f - formats::ENCODING_FORMATS] : nullptr;
}

kernel_choice choose_kernel(const encoding_entry& e, kernel_isa isa, int64_t M) {
    int p = int(isa);
    while (p > 0 && !e.paths[p].kernel) --p;
    const path_kernel& k = e.paths[p];
    if (k.kernel && M >= k.from_m) return {k.kernel, k.name, false};
    return {&ggml_dot_chunk, "ggml vec_dot", true};
}

const char* chosen_kernel_name(int32_t kind, int32_t format, int64_t M, kernel_isa isa) {
    const encoding_entry* e = find_encoding(kind, format);
    return e ? choose_kernel(*e, isa, M).name : nullptr;
}

}  // namespace cpulinear
