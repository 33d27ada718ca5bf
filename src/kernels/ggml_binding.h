// The worker's side of kind-0 items: one-time set-up of the ggml binding, the
// process-wide activation buffers, the quantization share of one thread, and
// quant_chunk.
#pragma once

#include <cstdint>

#include "cpu_linear.h"

namespace cpulinear {

struct linear_task;
struct q8_k_block;
struct q8_0_block;

// After the processor check, under linear_lock: ggml_cpu_init, the dot
// column of block_type_table, and checks of the activation block records
// against ggml, once.  False when ggml does not match what the library was
// built for (the call is then refused), or when its set-up ran out of memory
// (the call fails, and the next one tries again).  May throw std::bad_alloc.
bool quant_setup();

// Sizes the process-wide buffers for the task's flags (M x K/256 Q8_K blocks,
// M x K/32 Q8_0 blocks; growth zero-filled, shortening keeps the storage) and
// stores their first blocks in the task.  Throws std::bad_alloc.
void prepare_activation_buffers(linear_task* task);

// Quantizes activation run r of the task (see plan_activation_runs): a run is
// independent of every other, so its bytes are the same whoever makes it.
void quantize_activation_run(const linear_task* task, int64_t r);

// Rows [r0, r1) of a kind-0 item: writes out[m * rows + r] for all m < M,
// with the type's tile routine when it has one for M, else its dot routine
// per pair.  Allocates nothing.
void quant_chunk(const linear_task* task, const linear_item* item, int64_t r0, int64_t r1);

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
