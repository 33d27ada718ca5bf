// The dense encodings, stated once: the request rules, the kernel table and
// the encoders' description of the formats (which the Python package reads)
// take them from here.  Plain constants, no SIMD.
#pragma once

#include <cstdint>

#include "cpu_linear.h"
#include "formats/fp4_layout.h"

namespace cpulinear::formats {

// An item's format value that a kind does not read (int8 has one format).
inline constexpr int32_t ANY_FORMAT = -1;

struct dense_format {
    int32_t kind;
    int32_t format;            // the item's format value, or ANY_FORMAT
    const char* key;           // "e4m3": the name hosts and the Python package use
    const char* label;         // "E4M3"
    int32_t weights_per_byte;  // row bytes = K / weights_per_byte
    int32_t k_multiple;        // K must be a multiple of this
    bool block_scales;         // `scales` holds FP4's tiled block scales, not one float per row
    bool own_encoding;         // a name of its own for hosts (FP4's nibble orders are one encoding)
};

inline constexpr dense_format DENSE_FORMATS[] = {
    {WEIGHT_KIND_INT8, ANY_FORMAT, "int8", "int8", 1, 1, false, true},
    {WEIGHT_KIND_FP8, CPU_LINEAR_FP8_E4M3, "e4m3", "E4M3", 1, 1, false, true},
    {WEIGHT_KIND_FP8, CPU_LINEAR_FP8_E5M2, "e5m2", "E5M2", 1, 1, false, true},
    {WEIGHT_KIND_FP4, CPU_LINEAR_FP4_LOW_FIRST, "fp4", "FP4", int32_t(FP4_WEIGHTS_PER_BYTE), int32_t(FP4_K_MULTIPLE),
     true, true},
    {WEIGHT_KIND_FP4, CPU_LINEAR_FP4_HIGH_FIRST, "fp4_hi", "FP4, high nibble first", int32_t(FP4_WEIGHTS_PER_BYTE),
     int32_t(FP4_K_MULTIPLE), true, false},
};
inline constexpr int DENSE_FORMAT_COUNT = int(sizeof DENSE_FORMATS / sizeof DENSE_FORMATS[0]);

// The row of (kind, format), or null.
constexpr const dense_format* find_dense_format(int32_t kind, int32_t format) {
    for (const dense_format& f : DENSE_FORMATS)
        if (f.kind == kind && (f.format == ANY_FORMAT || f.format == format)) return &f;
    return nullptr;
}

}  // namespace cpulinear::formats
