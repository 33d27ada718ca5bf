// The kernel table: for every encoding, the chunk kernel that runs it and
// what its plan needs to know.  Plans choose from here once per call; the
// worker only calls what they chose.  Constant data, compiled for baseline
// x86-64 (it holds the kernels' addresses, never runs them).
#pragma once

#include <cstdint>

#include "kernels/block_types.h"
#include "formats/dense_formats.h"
#include "kernels/chunk_kernel.h"
#include "runtime/cpu_check.h"

namespace cpulinear {

// A dense encoding (a row of formats::DENSE_FORMATS, in its order) and its
// kernels.
struct dense_kernel_entry {
    const char* name;       // "e4m3"
    int32_t kind;
    int32_t format;         // the format value it reads (int8: 0, any value is int8)
    bool row_scales;        // `scales` is one float per row (or null: global_scale);
                            // false: `scales` are block scales, global_scale scales every row
    float scale_factor;     // folded into every row's scale (the kernel leaves it out)
    chunk_kernel_fn avx2;
    chunk_kernel_fn avx512;  // the same bits, where the processor has AVX-512

    chunk_kernel_fn kernel(kernel_isa isa) const { return isa == kernel_isa::avx512 ? avx512 : avx2; }
};

inline constexpr int DENSE_KERNEL_COUNT = formats::DENSE_FORMAT_COUNT;
extern const dense_kernel_entry dense_kernel_table[DENSE_KERNEL_COUNT];

// The entry of (kind, format), or null (kind 0 and unknown pairs).
const dense_kernel_entry* find_dense_kernel(int32_t kind, int32_t format);

}  // namespace cpulinear
