// The encodings cpu_linear reads, described for hosts and the Python package,
// which builds its table from this one: the block types are the library's one
// list of block formats and its list of dense formats, FP4's scale tiles its
// tile layout.
#include "cpu_linear_encoders.h"
#include "encoder_checks.h"
#include "formats/encoding_formats.h"
#include "formats/fp4_layout.h"

using namespace cpulinear_encoders;
namespace formats = cpulinear::formats;

namespace {

constexpr int32_t activations_of(formats::activation_form f) {
    switch (f) {
        case formats::activation_form::q8_0: return CPU_LINEAR_ACTIVATIONS_Q8_0;
        case formats::activation_form::q8_k: return CPU_LINEAR_ACTIVATIONS_Q8_K;
        case formats::activation_form::q8_1: return CPU_LINEAR_ACTIVATIONS_Q8_1;
        case formats::activation_form::f16: return CPU_LINEAR_ACTIVATIONS_F16;
        case formats::activation_form::bf16: return CPU_LINEAR_ACTIVATIONS_BF16;
        default: return CPU_LINEAR_ACTIVATIONS_FLOAT;
    }
}

// A row of the format list; FP4 with its block scales' layout.
constexpr cpu_linear_encoding_info describe(const formats::encoding_format& f) {
    const bool fp4 = f.scales == formats::scale_rule::fp4_block_tiles;
    return {f.key,
            f.label,
            f.kind,
            f.format == formats::ANY_FORMAT ? 0 : f.format,
            f.block_elems,
            f.block_bytes,
            f.k_multiple,
            activations_of(f.activations),
            fp4 ? int32_t(formats::FP4_BLOCK_ELEMS) : 0,
            fp4 ? int32_t(formats::FP4_TILE_ROWS) : 0,
            fp4 ? int32_t(formats::FP4_TILE_BLOCKS) : 0,
            0};
}

// The rows hosts name: FP4's two nibble orders are one encoding.
constexpr int32_t count_own_encodings() {
    int32_t n = 0;
    for (const formats::encoding_format& f : formats::ENCODING_FORMATS) n += f.own_encoding;
    return n;
}

const formats::encoding_format& own_encoding(int32_t index) {
    for (const formats::encoding_format& f : formats::ENCODING_FORMATS)
        if (f.own_encoding && index-- == 0) return f;
    return formats::ENCODING_FORMATS[0];  // not reached: index < the count
}

}  // namespace

CPU_LINEAR_ENCODERS_EXPORT int32_t cpu_linear_encoding_count(void) { return count_own_encodings(); }

CPU_LINEAR_ENCODERS_EXPORT int32_t cpu_linear_describe_encoding(int32_t index, cpu_linear_encoding_info* info) {
    if (!info || index < 0 || index >= cpu_linear_encoding_count()) return REFUSED;
    *info = describe(own_encoding(index));
    return 0;
}
