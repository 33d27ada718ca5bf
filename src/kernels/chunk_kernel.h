// The one contract every chunk kernel keeps, whatever its encoding and
// processor path: the int8 and FP8 kernels, FP4, the block types' tiles and
// ggml's dot routine per pair.  A kernel sees raw pointers and sizes only, never the
// request's records or the pool.  No SIMD here: the runtime, compiled for
// baseline x86-64, makes these records and calls through the pointers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace cpulinear {

// ggml's vec_dot signature: (n, s, bs, vx, bx, vy, by, nrc), always nrc = 1.
using quant_dot_fn = void (*)(int n, float* s, size_t bs, const void* vx, size_t bx, const void* vy,
                              size_t by, int nrc);

// A chunk is up to this many consecutive weight rows of one item: the unit of
// work the threads take.  Kernels size their fixed arrays by it.
inline constexpr int64_t ROWS_PER_CHUNK = 16;

// A float the host passed, read from memory of any alignment: row scales
// and activations need not be 4-byte aligned.  Compiles to the same single
// load as a plain read.
[[gnu::always_inline]] inline float load_float(const float* p) {
    float v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

// Where a dense weight row's scale comes from: row r is scaled by
// (per_row ? per_row[r] : global), multiplied by `factor` when that is not 1
// (a kernel whose conversion leaves out a power of two: E4M3 decodes weight
// / 256, so its factor is 256).  Block types keep their scales in their
// blocks and have none.
struct row_scale_source {
    const float* per_row = nullptr;
    float global = 1.0f;
    float factor = 1.0f;

    // Always inlined, like every function the kernels' headers share: an
    // out-of-line copy made in an AVX-512 file could stand in for all.
    [[gnu::always_inline]] float of(int64_t r) const {
        const float s = per_row ? load_float(per_row + r) : global;
        return factor != 1.0f ? s * factor : s;
    }
};

// What a kernel reads and writes for one item, fixed for the whole call.
struct chunk_operands {
    const uint8_t* weights = nullptr;       // row r at weights + r * row_bytes
    int64_t row_bytes = 0;
    int64_t K = 0;                          // weights per row
    int64_t M = 0;                          // activation rows
    const float* x = nullptr;               // M float rows of K (dense kinds)
    const uint8_t* act = nullptr;           // block types: the quantized activation rows
    int64_t act_row_bytes = 0;
    const uint8_t* block_scales = nullptr;  // FP4: the tiled E4M3 block scales
    quant_dot_fn dot = nullptr;             // block types: ggml's dot routine of the type, if it has one
    row_scale_source scale;                 // dense kinds
    float* out = nullptr;                   // out[m * ldo + r]
    int64_t ldo = 0;
};

// Bytes of the per-thread scratch every kernel call gets (64-byte aligned):
// the float panels and accumulator tiles live there, not on the stack.
inline constexpr size_t KERNEL_SCRATCH_BYTES = 64 * 1024;

// Rows [r0, r1) of an item, 0 < r1 - r0 <= ROWS_PER_CHUNK: writes
// out[m * ldo + r] for every m < M and r in [r0, r1), and nothing else; for a
// dense kind, the row's scale times the dot of weight row r with activation
// row m.  It may start fetching weight rows up to r0 + pf_rows - 1 (pf_rows
// >= r1 - r0: the rows of the chunks this thread takes next), which changes
// no result.  Every result depends on its two rows only, never on M, the
// chunk, the thread or the processor path.  Allocates nothing.
using chunk_kernel_fn = void (*)(const chunk_operands& op, int64_t r0, int64_t r1, int64_t pf_rows,
                                 void* scratch);

}  // namespace cpulinear
