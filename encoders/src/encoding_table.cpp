// The encodings cpu_linear reads, described for hosts and the Python package,
// which builds its table from this one: the block types are the library's one
// list of block formats and its list of dense formats, FP4's scale tiles its
// tile layout.
#include "cpu_linear_encoders.h"
#include "encoder_checks.h"
#include "formats/block_formats.h"
#include "formats/dense_formats.h"
#include "formats/fp4_layout.h"

using namespace cpulinear_encoders;
namespace formats = cpulinear::formats;

namespace {

// A dense encoding of the format list; FP4 with its block scales' layout.
constexpr cpu_linear_encoding_info dense(const formats::dense_format& f) {
    const bool fp4 = f.block_scales;
    return {f.key,
            f.label,
            f.kind,
            f.format == formats::ANY_FORMAT ? 0 : f.format,
            f.weights_per_byte,
            1,
            f.k_multiple,
            CPU_LINEAR_ACTIVATIONS_FLOAT,
            fp4 ? int32_t(formats::FP4_BLOCK_ELEMS) : 0,
            fp4 ? int32_t(formats::FP4_TILE_ROWS) : 0,
            fp4 ? int32_t(formats::FP4_TILE_BLOCKS) : 0,
            0};
}

// The rows hosts name: FP4's two nibble orders are one encoding.
constexpr int32_t count_own_encodings() {
    int32_t n = 0;
    for (const formats::dense_format& f : formats::DENSE_FORMATS) n += f.own_encoding;
    return n;
}
constexpr int32_t DENSE_COUNT = count_own_encodings();

const formats::dense_format& own_encoding(int32_t index) {
    for (const formats::dense_format& f : formats::DENSE_FORMATS)
        if (f.own_encoding && index-- == 0) return f;
    return formats::DENSE_FORMATS[0];  // not reached: index < DENSE_COUNT
}

// The public numbers of the activation forms, in the order of
// formats::activation_form.
constexpr int32_t ACTIVATIONS_OF[formats::ACTIVATION_FORM_COUNT] = {
    CPU_LINEAR_ACTIVATIONS_Q8_K, CPU_LINEAR_ACTIVATIONS_Q8_0, CPU_LINEAR_ACTIVATIONS_Q8_1,
    CPU_LINEAR_ACTIVATIONS_F16,  CPU_LINEAR_ACTIVATIONS_BF16,
};

constexpr cpu_linear_encoding_info block(const formats::block_format& f) {
    return {f.key,
            f.label,
            WEIGHT_KIND_QUANT,
            f.id,
            f.block_elems,
            f.block_bytes,
            f.k_multiple,
            ACTIVATIONS_OF[int(f.activations)],
            0,
            0,
            0,
            0};
}

}  // namespace

CPU_LINEAR_ENCODERS_EXPORT int32_t cpu_linear_encoding_count(void) { return DENSE_COUNT + formats::BLOCK_FORMAT_COUNT; }

CPU_LINEAR_ENCODERS_EXPORT int32_t cpu_linear_describe_encoding(int32_t index, cpu_linear_encoding_info* info) {
    if (!info || index < 0 || index >= cpu_linear_encoding_count()) return REFUSED;
    *info = index < DENSE_COUNT ? dense(own_encoding(index)) : block(formats::BLOCK_FORMATS[index - DENSE_COUNT]);
    return 0;
}
