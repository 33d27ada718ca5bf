// The encodings cpu_linear reads, described for hosts and the Python package,
// which builds its table from this one: the block types are the library's one
// list of block formats, FP4's K multiple and scale tiles its tile layout; the
// dense rows name the kinds and formats of cpu_linear.h.
#include "cpu_linear_encoders.h"
#include "encoder_checks.h"
#include "formats/block_formats.h"
#include "formats/fp4_layout.h"

using namespace cpulinear_encoders;
namespace formats = cpulinear::formats;

namespace {

constexpr cpu_linear_encoding_info dense(const char* name, const char* label, int32_t kind, int32_t format) {
    return {name, label, kind, format, 1, 1, 1, CPU_LINEAR_ACTIVATIONS_FLOAT, 0, 0, 0, 0};
}

// Two E2M1 codes per byte; K must span whole tiles of block scales.
constexpr cpu_linear_encoding_info FP4 = {
    "fp4", "FP4", WEIGHT_KIND_FP4, CPU_LINEAR_FP4_LOW_FIRST, int32_t(formats::FP4_WEIGHTS_PER_BYTE), 1,
    int32_t(formats::FP4_K_MULTIPLE),
    CPU_LINEAR_ACTIVATIONS_FLOAT, int32_t(formats::FP4_BLOCK_ELEMS), int32_t(formats::FP4_TILE_ROWS),
    int32_t(formats::FP4_TILE_BLOCKS), 0};

constexpr cpu_linear_encoding_info DENSE[] = {
    dense("int8", "int8", WEIGHT_KIND_INT8, 0),
    dense("e4m3", "E4M3", WEIGHT_KIND_FP8, CPU_LINEAR_FP8_E4M3),
    dense("e5m2", "E5M2", WEIGHT_KIND_FP8, CPU_LINEAR_FP8_E5M2),
    FP4,
};
constexpr int32_t DENSE_COUNT = int32_t(sizeof DENSE / sizeof DENSE[0]);

constexpr cpu_linear_encoding_info block(const formats::block_format& f) {
    return {f.key,
            f.label,
            WEIGHT_KIND_QUANT,
            f.id,
            f.block_elems,
            f.block_bytes,
            f.k_multiple,
            f.activations == formats::activation_form::q8_0 ? CPU_LINEAR_ACTIVATIONS_Q8_0 : CPU_LINEAR_ACTIVATIONS_Q8_K,
            0,
            0,
            0,
            0};
}

}  // namespace

CPU_LINEAR_ENCODERS_EXPORT int32_t cpu_linear_encoding_count(void) { return DENSE_COUNT + formats::BLOCK_FORMAT_COUNT; }

CPU_LINEAR_ENCODERS_EXPORT int32_t cpu_linear_describe_encoding(int32_t index, cpu_linear_encoding_info* info) {
    if (!info || index < 0 || index >= cpu_linear_encoding_count()) return REFUSED;
    *info = index < DENSE_COUNT ? DENSE[index] : block(formats::BLOCK_FORMATS[index - DENSE_COUNT]);
    return 0;
}
