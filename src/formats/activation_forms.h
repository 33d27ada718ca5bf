// The forms in which kernels read the activations: the float rows themselves
// (dense kinds) or ggml's quantized blocks of them (block types, each taking
// the form of its type's ggml dot routine).  Plain constants, no SIMD.
#ifndef CPU_LINEAR_FORMATS_ACTIVATION_FORMS_H
#define CPU_LINEAR_FORMATS_ACTIVATION_FORMS_H

#include <cstdint>

namespace cpulinear::formats {

enum class activation_form : uint8_t { f32 = 0, q8_k, q8_0, q8_1, f16, bf16 };
inline constexpr int ACTIVATION_FORM_COUNT = 6;

struct activation_form_format {
    activation_form form;
    const char* label;       // "Q8_K"
    int32_t block_elems;     // activations per block
    int32_t block_bytes;
    int32_t ggml_type;       // ggml's number of the block type (GGML_TYPE_F32 = 0 for the floats)
    // Blocks a thread quantizes at a time: enough for a vector quantizer to
    // run long, few enough that M = 1 still spreads over all threads.
    int32_t blocks_per_run;
};

// Indexed by activation_form.  The floats are never quantized.
inline constexpr activation_form_format ACTIVATION_FORMS[ACTIVATION_FORM_COUNT] = {
    {activation_form::f32, "f32", 1, 4, 0, 0},
    {activation_form::q8_k, "Q8_K", 256, 4 + 256 + 16 * 2, 15, 1},
    {activation_form::q8_0, "Q8_0", 32, 2 + 32, 8, 8},
    // d and s = d * (sum of the 32 codes), both half precision: for the
    // types whose weights carry an offset (Q4_1, Q5_1).
    {activation_form::q8_1, "Q8_1", 32, 2 + 2 + 32, 9, 8},
    // The values converted, one a block; runs of 256, as the other forms'.
    {activation_form::f16, "F16", 1, 2, 1, 256},
    {activation_form::bf16, "BF16", 1, 2, 30, 256},
};

// A set of activation forms: bit f for activation_form f.
using activation_form_set = uint32_t;
constexpr activation_form_set form_bit(activation_form f) { return 1u << int(f); }

constexpr const activation_form_format& activation_format(activation_form f) { return ACTIVATION_FORMS[int(f)]; }

}  // namespace cpulinear::formats

#endif  // CPU_LINEAR_FORMATS_ACTIVATION_FORMS_H
