// The encoding registry: one constant record per encoding, keyed by (kind,
// format), holding the facts of its weight memory (formats/encoding_formats.h)
// and, for every processor path, the chunk kernel that computes it there and
// from which M on it is used.  Plans choose from here once per item and call;
// the worker only calls what they chose.  Constant-initialised data compiled
// for baseline code: it holds the kernels' addresses, never runs them.
//
// A block type's kernel below its M threshold, or on a path with no kernel of
// its own in any column, is ggml's dot routine per pair (ggml_dot_chunk, with
// the routine from the ggml binding).  A path's column left empty falls back
// to the column before it (AVX-512 to AVX2): every entry has a kernel on the
// first path.
#pragma once

#include <cstdint>

#include "formats/activation_forms.h"
#include "formats/encoding_formats.h"
#include "kernels/block_tiles.h"
#include "kernels/chunk_kernel.h"
#include "runtime/cpu_check.h"

namespace cpulinear {

inline constexpr int KERNEL_PATH_COUNT = 2;  // kernel_isa's values

struct path_kernel {
    chunk_kernel_fn kernel = nullptr;  // null: the previous path's column
    int32_t from_m = 0;                // used for M >= from_m; below, ggml's dot per pair
    const char* name = nullptr;        // "q4_k_tile_avx2", for benchmarks and tests
    block_tile_fn tile = nullptr;      // a block type's tile routine that `kernel` runs
};

struct encoding_entry {
    formats::encoding_format format;
    // Folded into every dense row's scale (a kernel whose conversion leaves
    // out a power of two: E4M3 decodes weight / 256).
    float scale_factor = 1.0f;
    path_kernel paths[KERNEL_PATH_COUNT];
};

extern const encoding_entry ENCODING_REGISTRY[formats::ENCODING_COUNT];

// The entry of (kind, format), or null: every refusal of an unknown encoding
// comes from here.
const encoding_entry* find_encoding(int32_t kind, int32_t format);

// The kernel of an entry for M activation rows on a path.  `ggml_dot` is
// true when the choice is ggml's dot routine per pair, whose address the plan
// takes from the ggml binding.
struct kernel_choice {
    chunk_kernel_fn kernel;
    const char* name;
    bool ggml_dot;
};
kernel_choice choose_kernel(const encoding_entry& e, kernel_isa isa, int64_t M);

// The name of the kernel a request of (kind, format) and M runs on a path
// ("ggml vec_dot" for ggml's), or null for an unknown encoding.
const char* chosen_kernel_name(int32_t kind, int32_t format, int64_t M, kernel_isa isa);

// How each activation form is made on each path: the library's own quantizer
// (same bytes as ggml's), or null for ggml's from_float of the form's type.
// Signature of ggml's from_float: n values in, n / block_elems blocks out.
using activation_quantize_fn = void (*)(const float* x, void* blocks, int64_t n);
struct activation_entry {
    formats::activation_form form;
    activation_quantize_fn paths[KERNEL_PATH_COUNT];  // null: the previous path's, or ggml's on the first
};
extern const activation_entry ACTIVATION_REGISTRY[formats::ACTIVATION_FORM_COUNT];

}  // namespace cpulinear
