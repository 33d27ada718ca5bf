// The expected outputs of a block-quantized item, from the oracles alone:
// the activations brought by ggml's own quantizers into the form ggml's CPU
// backend dots the type with (Q8_K by the reference quantizer into
// zero-filled blocks, the others row by row by the CPU ones), then ggml's
// dot routine of the type for every pair, or the scalar t128 reference.
// Never calls the library.
#pragma once

#include <cstdint>
#include <vector>

#include "ggml-cpu.h"
#include "ggml-quants.h"
#include "ggml.h"
#include "activation_rows.h"
#include "t128_reference.h"

namespace oracle {

// out[m * rows + r] for an item of block type `format`, K a whole number of
// its blocks (and of 256 for the Q8_K types).
inline std::vector<float> block_output(int32_t format, const uint8_t* weights, int64_t rows, const float* x,
                                       int64_t M, int64_t K) {
    static const bool ggml_ready = (ggml_cpu_init(), true);
    (void)ggml_ready;
    std::vector<float> out(size_t(M * rows));
    if (M == 0 || rows == 0) return out;
    if (format == 143) {
        std::vector<block_q8_K> act(size_t(M * (K / 256)));  // zero-filled
        for (int64_t b = 0; b < M * (K / 256); ++b) quantize_row_q8_K_ref(x + 256 * b, &act[size_t(b)], 256);
        const int64_t row_bytes = K / 128 * ref::T128_BYTES;
        for (int64_t m = 0; m < M; ++m)
            for (int64_t r = 0; r < rows; ++r)
                out[size_t(m * rows + r)] = ref::t128_dot(weights + r * row_bytes, K, act.data() + m * (K / 256));
        return out;
    }
    // The form ggml's CPU backend dots the type with.
    const ggml_type type = ggml_type(format);
    const ggml_type_traits_cpu* traits = ggml_get_type_traits_cpu(type);
    const std::vector<uint8_t> act = testing_util::library_activation_rows(traits->vec_dot_type, x, M, K);
    const int64_t act_row_bytes = int64_t(ggml_row_size(traits->vec_dot_type, K));
    const int64_t row_bytes = int64_t(ggml_row_size(type, K));
    for (int64_t m = 0; m < M; ++m)
        for (int64_t r = 0; r < rows; ++r)
            traits->vec_dot(int(K), &out[size_t(m * rows + r)], 0, weights + r * row_bytes, 0,
                            act.data() + m * act_row_bytes, 0, 1);
    return out;
}

}  // namespace oracle
