// Block-quantized rows (kind 0): ggml's quantizers and dequantizers for its
// types, the t128 codec for type 143; and the byte counts of every encoding.
#include <algorithm>
#include <cstddef>
#include <cstring>
#include <memory>
#include <new>

#include "cpu_linear_encoders.h"
#include "encoder_checks.h"
#include "ggml.h"
#include "ggml_quantizers.h"
#include "formats/encoding_formats.h"
#include "t128_codec.h"

using namespace cpulinear_encoders;

namespace {

// The encodings cpu_linear reads, from its one list of formats.
using quant_type = cpulinear::formats::encoding_format;

const quant_type* find_quant_type(int32_t id) { return cpulinear::formats::find_encoding_format(WEIGHT_KIND_QUANT, id); }

// Bytes of one row, or -1 when K is not a whole number of blocks.
int64_t quant_row_bytes(const quant_type& t, int64_t K) {
    return K % t.block_elems == 0 ? cpulinear::formats::row_bytes(t, K) : -1;
}

bool fits_product(int64_t a, int64_t b, int64_t* p) { return !__builtin_mul_overflow(a, b, p); }

// Whether a block scale of ggml's types can be represented (half precision:
// at most 65504; NVFP4's E4M3 scales stand for at most 448 x 6 = 2688)
// depends on the largest |w| of its block.  Up to this magnitude every
// type's scales are finite ...
constexpr float SURELY_REPRESENTABLE = 256.0f;
// ... and beyond this one none is: the largest scale a block can have
// stands for at most some 3e8 (Q6_K; Q8_0 8.3e6).  It also keeps the inputs
// of the IQ searches, whose squared distances overflow float from about
// 8e12, far from the values that trip ggml's assertions.
constexpr float NEVER_REPRESENTABLE = 1e10f;

// A row whose every weight, as its blocks stand for it, is finite.
bool decodes_finite(const quant_type& t, const uint8_t* row, int64_t K, float* scratch) {
    ggml_get_type_traits(ggml_type(t.ggml_type))->to_float(row, scratch, K);
    return all_finite(scratch, K);
}

// ggml's blocks for rows whose largest |w| lies between the two bounds:
// made apart, kept only when every scale came out finite.
int32_t encode_checking_scales(const quant_type& t, const float* w, int64_t rows, int64_t K, uint8_t* dst) {
    const int64_t row_bytes = quant_row_bytes(t, K);
    const std::unique_ptr<uint8_t[]> blocks(new (std::nothrow) uint8_t[size_t(rows * row_bytes)]);
    const std::unique_ptr<float[]> decoded(new (std::nothrow) float[size_t(K)]);
    if (!blocks || !decoded) return REFUSED;
    if (!ggml_quantize_rows(t.ggml_type, w, rows, K, blocks.get())) return REFUSED;
    for (int64_t r = 0; r < rows; ++r)
        if (!decodes_finite(t, blocks.get() + r * row_bytes, K, decoded.get())) return REFUSED;
    std::memcpy(dst, blocks.get(), size_t(rows * row_bytes));
    return ENCODED;
}

}  // namespace

CPU_LINEAR_ENCODERS_EXPORT int64_t cpu_linear_weight_bytes(int32_t kind, int32_t format, int64_t rows, int64_t K) {
    if (!valid_shape(rows, K)) return -1;
    // Kind 0 counts whole blocks (t128's rule on K is the request's, not
    // the memory's); the dense kinds need K to be a multiple of theirs.
    const quant_type* t = cpulinear::formats::find_encoding_format(kind, format);
    int64_t row_bytes = -1;
    if (t && (kind == WEIGHT_KIND_QUANT ? K % t->block_elems == 0 : K % t->k_multiple == 0))
        row_bytes = cpulinear::formats::row_bytes(*t, K);
    int64_t bytes;
    if (row_bytes < 0 || !fits_product(rows, row_bytes, &bytes)) return -1;
    return bytes;
}

CPU_LINEAR_ENCODERS_EXPORT int32_t cpu_linear_encode_quant(int32_t type, const float* w, int64_t rows, int64_t K,
                                                           void* blocks) {
    const quant_type* t = find_quant_type(type);
    if (!t || !valid_shape(rows, K) || quant_row_bytes(*t, K) < 0) return REFUSED;
    if (rows * K == 0) return ENCODED;
    if (!w || !blocks || !all_finite(w, rows * K)) return REFUSED;
    auto* dst = static_cast<uint8_t*>(blocks);
    if (t->format == T128_TYPE) {
        for (int64_t r = 0; r < rows; ++r) t128_encode_row(w + r * K, K, dst + r * quant_row_bytes(*t, K));
        return ENCODED;
    }
    // Weights whose block scales the format cannot hold are refused before
    // ggml sees them (its IQ searches would abort on the largest).
    const float largest = max_magnitude(w, rows * K);
    if (largest > NEVER_REPRESENTABLE) return REFUSED;
    if (!ggml_tables_ready(t->ggml_type)) return REFUSED;
    if (largest > SURELY_REPRESENTABLE) return encode_checking_scales(*t, w, rows, K, dst);
    return ggml_quantize_rows(t->ggml_type, w, rows, K, dst) ? ENCODED : REFUSED;
}

CPU_LINEAR_ENCODERS_EXPORT int32_t cpu_linear_decode_quant(int32_t type, const void* blocks, int64_t rows, int64_t K,
                                                           float* w) {
    const quant_type* t = find_quant_type(type);
    if (!t || !valid_shape(rows, K) || quant_row_bytes(*t, K) < 0) return REFUSED;
    if (rows * K == 0) return ENCODED;
    if (!w || !blocks) return REFUSED;
    const auto* src = static_cast<const uint8_t*>(blocks);
    const int64_t row_bytes = quant_row_bytes(*t, K);
    for (int64_t r = 0; r < rows; ++r) {
        if (t->format == T128_TYPE) t128_decode_row(src + r * row_bytes, K, w + r * K);
        else ggml_get_type_traits(ggml_type(t->ggml_type))->to_float(src + r * row_bytes, w + r * K, K);
    }
    return ENCODED;
}
