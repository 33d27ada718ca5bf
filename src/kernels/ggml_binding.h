// The library's binding to ggml: its one-time set-up, the process-wide
// activation buffers and their quantization, and the chunk kernel of every
// block type (ggml's types and t128), which runs the type's tile or its
// ggml dot routine.  The functions run only after the processor check.
#pragma once

#include <cstdint>

#include "kernels/chunk_kernel.h"

namespace cpulinear {

// After the processor check, under linear_lock: ggml_cpu_init, the dot
// column of block_type_table, the quantizers of the activation forms, and
// checks of the activation block records against ggml, once.  False when
// ggml does not match what the library was built for (the call is then
// refused), or when its set-up ran out of memory (the call fails, and the
// next one tries again).  May throw std::bad_alloc.
bool quant_setup();

// The activations of a call in every form its items take (Q8_K, Q8_0, Q8_1
// blocks, F16 or BF16 values: formats::activation_form), each M rows of K
// values one after the other, made in runs of ACTIVATION_RUN_VALUES values
// of that M x K sequence (the last run of a form may be shorter): a run is a
// whole number of the form's blocks, since K is.  The runs of form f are
// numbered [first_run[f], first_run[f + 1]).
inline constexpr int64_t ACTIVATION_RUN_VALUES = 256;
inline constexpr int ACTIVATION_FORMS_MAX = 5;
struct activation_runs {
    const float* x = nullptr;
    int64_t M = 0, K = 0;
    uint8_t* rows[ACTIVATION_FORMS_MAX] = {};  // null for a form no item takes
    int64_t first_run[ACTIVATION_FORMS_MAX + 1] = {};
    int64_t runs = 0;                          // all forms together
};

// A bit set of activation forms: bit f for formats::activation_form f.
using activation_form_set = uint8_t;

// Sizes the process-wide buffers of the forms asked for (growth
// zero-filled, shortening keeps the storage) and returns the call's runs.
// Throws std::bad_alloc.
activation_runs prepare_activation_buffers(const float* x, int64_t M, int64_t K, activation_form_set forms);

// Quantizes run r: a run is independent of every other, so its bytes are the
// same whoever makes it.
void quantize_activation_run(const activation_runs& a, int64_t r);

// The chunk kernel of every block type (op.type): with the type's tile
// routine when it has one for M, else its dot routine per pair; op.act holds
// the activation rows in the type's form.
void block_type_chunk(const chunk_operands& op, int64_t r0, int64_t r1, int64_t pf_rows, void* scratch);

// The activation buffers as they stand (null and 0 before first use), so
// that tests can see which call touched which.  Read only between calls.
struct activation_buffer_view {
    const uint8_t* bytes[ACTIVATION_FORMS_MAX];
    int64_t size[ACTIVATION_FORMS_MAX];  // in bytes
};
activation_buffer_view activation_buffers();

}  // namespace cpulinear
