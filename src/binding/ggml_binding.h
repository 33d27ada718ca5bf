// The library's binding to ggml: its one-time set-up, the record of ggml's
// routines the plans and the activation quantization call (filled by the
// set-up, so that the registry stays constant), the process-wide activation
// buffers and their quantization, and the chunk kernel that runs ggml's dot
// routine per pair.  Compiled for baseline code like the runtime; nothing
// here is vector code, and all of it runs after the processor check.
#pragma once

#include <cstdint>

#include "formats/activation_forms.h"
#include "kernels/chunk_kernel.h"
#include "runtime/cpu_check.h"

namespace cpulinear {

// After the processor check, under linear_lock: ggml_cpu_init, the routine
// record, and checks of every registry entry and activation form against
// ggml's type traits, once.  False when ggml does not match what the library
// was built for (the call is then refused), or when its set-up ran out of
// memory (the call fails, and the next one tries again).  May throw
// std::bad_alloc.
bool quant_setup();

// ggml's routines by ggml type number, as its CPU type traits give them.
inline constexpr int GGML_TYPE_SLOTS = 64;
using ggml_from_float_fn = void (*)(const float* x, void* blocks, int64_t n);
struct ggml_routines {
    quant_dot_fn dot[GGML_TYPE_SLOTS] = {};             // vec_dot, or null
    ggml_from_float_fn from_float[GGML_TYPE_SLOTS] = {};  // from_float, or null
};
// Meaningful once quant_setup() has returned true.
const ggml_routines& bound_ggml();

// One form's share of a call's quantization: its blocks cut into runs of
// blocks_per_run, numbered from first_run.  A run is independent of every
// other, so its bytes are the same whoever makes it.
struct activation_form_runs {
    uint8_t* blocks = nullptr;  // null when no item takes the form
    int64_t block_count = 0;    // M x K / block_elems
    int64_t first_run = 0;
    int64_t runs = 0;
    int32_t block_elems = 0, block_bytes = 0, blocks_per_run = 0;
    ggml_from_float_fn quantize = nullptr;
};

// The quantized activations of a call, every form it needs, their runs
// numbered one after the other in the order of the forms.
struct activation_runs {
    const float* x = nullptr;
    int64_t M = 0, K = 0;
    activation_form_runs forms[formats::ACTIVATION_FORM_COUNT];
    int64_t runs = 0;  // all forms together

    const uint8_t* rows(formats::activation_form f) const { return forms[int(f)].blocks; }
    int64_t row_bytes(formats::activation_form f) const {
        const activation_form_runs& r = forms[int(f)];
        return r.block_elems ? K / r.block_elems * r.block_bytes : 0;
    }
};

// Sizes the process-wide buffers of the forms asked for (growth zero-filled,
// shortening keeps the storage) and returns the call's runs, quantized on
// the given path.  Throws std::bad_alloc.
activation_runs prepare_activation_buffers(const float* x, int64_t M, int64_t K, formats::activation_form_set forms,
                                           kernel_isa isa);

// Quantizes run r (0 <= r < a.runs).
void quantize_activation_run(const activation_runs& a, int64_t r);

// The chunk kernel of ggml's dot routine (op.dot) per pair: one activation
// row against the chunk's weight rows, row after row.
void ggml_dot_chunk(const chunk_operands& op, int64_t r0, int64_t r1, int64_t pf_rows, void* scratch);

// A form's buffer as it stands (null and 0 before first use), so that tests
// can see which call touched which.  Read only between calls.
struct activation_buffer_view {
    const uint8_t* blocks;
    int64_t count;
};
activation_buffer_view activation_buffer(formats::activation_form f);

}  // namespace cpulinear
