// Activation rows in each form as ggml makes them, the oracle of the
// library's activation buffers: Q8_K block by block with ggml's reference
// quantizer (the library's Q8_K quantizer has its bits), every other form
// row by row with ggml's CPU from_float of that form (Q8_0, Q8_1; F16 and
// BF16 by conversion).
#pragma once

#include <cstdint>
#include <vector>

#include "formats/activation_forms.h"
#include "ggml-cpu.h"
#include "ggml-quants.h"
#include "ggml.h"

namespace testing_util {

inline ggml_type form_type(cpulinear::formats::activation_form f) {
    return ggml_type(cpulinear::formats::activation_format(f).ggml_type);
}

// M rows of K values of x in ggml's type `act`, each act_row_bytes long.
inline std::vector<uint8_t> library_activation_rows(ggml_type act, const float* x, int64_t M, int64_t K) {
    const int64_t act_row_bytes = K / ggml_blck_size(act) * int64_t(ggml_type_size(act));
    std::vector<uint8_t> rows(size_t(M * act_row_bytes));
    for (int64_t m = 0; m < M; ++m) {
        uint8_t* row = rows.data() + m * act_row_bytes;
        if (act == GGML_TYPE_Q8_K)
            for (int64_t b = 0; b < K / 256; ++b)
                quantize_row_q8_K_ref(x + m * K + 256 * b, reinterpret_cast<block_q8_K*>(row) + b, 256);
        else
            ggml_get_type_traits_cpu(act)->from_float(x + m * K, row, K);
    }
    return rows;
}

inline std::vector<uint8_t> library_activation_rows(ggml_type act, const std::vector<float>& x, int64_t M, int64_t K) {
    return library_activation_rows(act, x.data(), M, K);
}

}  // namespace testing_util
