// The library's binding to ggml: its one-time set-up, the process-wide
// activation buffers and their quantization, and the chunk kernel of every
// block type (ggml's types and t128), which runs the type's tile or its
// ggml dot routine.  The functions run only after the processor check.
#pragma once

#include <cstdint>

#include "kernels/chunk_kernel.h"

namespace cpulinear {

struct q8_k_block;
struct q8_0_block;

// After the processor check, under linear_lock: ggml_cpu_init, the dot
// column of block_type_table, and checks of the activation block records
// against ggml, once.  False when ggml does not match what the library was
// built for (the call is then refused), or when its set-up ran out of memory
// (the call fails, and the next one tries again).  May throw std::bad_alloc.
bool quant_setup();

// The quantized activations of a call: M x K/256 Q8_K blocks and M x K/32
// Q8_0 blocks, in runs (see plan_activation_runs): a Q8_K run is one block,
// a Q8_0 run Q8_0_BLOCKS_PER_RUN blocks, numbered after the Q8_K runs.
inline constexpr int64_t Q8_0_BLOCKS_PER_RUN = 8;
struct activation_runs {
    const float* x = nullptr;
    int64_t M = 0, K = 0;
    q8_k_block* q8_k = nullptr;  // null when no item takes Q8_K blocks
    q8_0_block* q8_0 = nullptr;  // the same for Q8_0
    int64_t q8_k_runs = 0;
    int64_t runs = 0;            // both kinds together
};

// Sizes the process-wide buffers for the forms asked for (growth
// zero-filled, shortening keeps the storage) and returns the call's runs.
// Throws std::bad_alloc.
activation_runs prepare_activation_buffers(const float* x, int64_t M, int64_t K, bool q8_k, bool q8_0);

// Quantizes run r: a run is independent of every other, so its bytes are the
// same whoever makes it.
void quantize_activation_run(const activation_runs& a, int64_t r);

// The chunk kernel of every block type (op.type): with the type's tile
// routine when it has one for M, else its dot routine per pair; op.act holds
// the activation rows in the type's form.
void block_type_chunk(const chunk_operands& op, int64_t r0, int64_t r1, int64_t pf_rows, void* scratch);

// The two activation buffers as they stand (null and 0 before first use), so
// that tests can see which call touched which.  Read only between calls.
struct activation_buffer_view {
    const q8_k_block* q8_k;
    int64_t q8_k_count;
    const q8_0_block* q8_0;
    int64_t q8_0_count;
};
activation_buffer_view activation_buffers();

}  // namespace cpulinear
