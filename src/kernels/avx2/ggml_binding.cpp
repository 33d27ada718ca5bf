// The library's binding to ggml's x86 block kernels and quantizers: the dot
// column of block_type_table, the activation buffers and their quantization,
// and quant_chunk.  Everything here runs only after the processor check.
#include <algorithm>
#include <csetjmp>
#include <new>
#include <vector>

#include "ggml-cpu.h"
#include "ggml.h"
#include "formats/block_formats.h"
#include "runtime/linear_task.h"
#include "formats/activation_blocks.h"
#include "kernels/block_types.h"
#include "kernels/avx2/q8_k_quantize.h"
#include "kernels/ggml_binding.h"

namespace cpulinear {

namespace {

// The format values of the ggml types are ggml's own type numbers; t128 has
// none (its tile is the library's own).
static_assert(GGML_TYPE_Q8_0 == formats::BLOCK_Q8_0 && GGML_TYPE_Q4_K == formats::BLOCK_Q4_K &&
              GGML_TYPE_Q5_K == formats::BLOCK_Q5_K && GGML_TYPE_Q6_K == formats::BLOCK_Q6_K &&
              GGML_TYPE_IQ3_S == formats::BLOCK_IQ3_S && GGML_TYPE_IQ2_S == formats::BLOCK_IQ2_S);
constexpr ggml_type ggml_type_of(int32_t id) { return id == formats::BLOCK_T128 ? GGML_TYPE_COUNT : ggml_type(id); }

// Process-wide, created on first use and never torn down; used only under
// linear_lock.  (Pointers, not objects: this file is built for AVX2, and a
// static object's constructor would run at load, before the processor check.)
std::vector<q8_k_block>* act_q8_k = nullptr;
std::vector<q8_0_block>* act_q8_0 = nullptr;
ggml_from_float_t quantize_row_q8_0 = nullptr;

// ggml's CPU set-up allocates a context (malloc, then posix_memalign) and
// aborts the process when it cannot -- after printing a backtrace, which it
// does by forking from inside the call.  While the set-up runs, ggml's abort
// path comes here instead and returns to run_ggml_cpu_init.  At both
// allocations ggml holds none of its locks (ggml_init leaves its critical
// section before allocating; ggml_cpu_init enters it after ggml_init), and
// the frames left are C frames of ggml: nothing is left half done but the
// context whose buffer could not be had, a few dozen bytes, lost.
std::jmp_buf setup_abort;
[[noreturn]] void abort_during_setup(const char*) { std::longjmp(setup_abort, 1); }

// Nothing of ggml's is printed into the host's stderr.
void discard_log(ggml_log_level, const char*, void*) {}

// True when ggml_cpu_init ran to its end; false when it ran out of memory.
bool run_ggml_cpu_init() {
    ggml_log_set(&discard_log, nullptr);
    const ggml_abort_callback_t previous = ggml_set_abort_callback(&abort_during_setup);
    if (setjmp(setup_abort) != 0) {
        ggml_set_abort_callback(previous);
        return false;
    }
    ggml_cpu_init();
    ggml_set_abort_callback(previous);
    return true;
}

enum class binding { pending, bound, mismatch };

binding bind_ggml() {
    if (!run_ggml_cpu_init()) return binding::pending;
    if (ggml_type_size(GGML_TYPE_Q8_K) != sizeof(q8_k_block) || ggml_blck_size(GGML_TYPE_Q8_K) != 256 ||
        ggml_type_size(GGML_TYPE_Q8_0) != sizeof(q8_0_block) || ggml_blck_size(GGML_TYPE_Q8_0) != 32)
        return binding::mismatch;
    for (int i = 0; i < BLOCK_TYPE_COUNT; ++i) {
        block_type_info& row = block_type_table[i];
        const ggml_type type = ggml_type_of(row.type_id);
        if (type == GGML_TYPE_COUNT) continue;
        const ggml_type_traits_cpu* traits = ggml_get_type_traits_cpu(type);
        const ggml_type expected_act = row.takes_q8_0 ? GGML_TYPE_Q8_0 : GGML_TYPE_Q8_K;
        if (!traits || !traits->vec_dot || traits->vec_dot_type != expected_act ||
            ggml_blck_size(type) != row.block_elems ||
            int64_t(ggml_type_size(type)) != row.block_bytes)
            return binding::mismatch;
        row.dot = traits->vec_dot;
    }
    quantize_row_q8_0 = ggml_get_type_traits_cpu(GGML_TYPE_Q8_0)->from_float;
    if (!quantize_row_q8_0) return binding::mismatch;
    // Either may throw std::bad_alloc; the next call makes what is missing.
    if (!act_q8_k) act_q8_k = new std::vector<q8_k_block>;
    if (!act_q8_0) act_q8_0 = new std::vector<q8_0_block>;
    return binding::bound;
}

}  // namespace

bool quant_setup() {
    // Under linear_lock.  A ggml that does not match is so for good; a
    // set-up that ran out of memory is made again by the next call.
    static binding state = binding::pending;
    if (state == binding::pending) state = bind_ggml();
    return state == binding::bound;
}

void prepare_activation_buffers(linear_task* task) {
    const int64_t M = task->M, K = task->K;
    // resize() keeps the storage when shortening and value-initialises
    // (zero-fills) what it adds.
    if (task->need_q8_k) act_q8_k->resize(size_t(M * (K / 256)));
    if (task->need_q8_0) act_q8_0->resize(size_t(M * (K / 32)));
    task->q8_k_blocks = act_q8_k->data();
    task->q8_0_blocks = act_q8_0->data();
}

void quantize_activation_run(const linear_task* task, int64_t r) {
    if (r < task->q8_k_runs) {
        quantize_q8_k_blocks(task->x + 256 * r, task->q8_k_blocks + r, 1);
        return;
    }
    const int64_t blocks = task->M * (task->K / 32);
    const int64_t b = (r - task->q8_k_runs) * Q8_0_BLOCKS_PER_RUN;
    const int64_t e = std::min(blocks, b + Q8_0_BLOCKS_PER_RUN);
    quantize_row_q8_0(task->x + 32 * b, task->q8_0_blocks + b, (e - b) * 32);
}

void quant_chunk(const linear_task* task, const linear_item* item, int64_t r0, int64_t r1) {
    const block_type_info& type = *find_block_type(item->format);
    const int64_t M = task->M, K = task->K, n = item->rows;
    const int64_t row_bytes = K / type.block_elems * type.block_bytes;
    const auto* weights = static_cast<const uint8_t*>(item->weights);
    float* out = item->out;
    if (type.tile && M >= type.tile_min_m) {
        const bool q8_0 = type.takes_q8_0;
        const auto* act = q8_0 ? reinterpret_cast<const uint8_t*>(task->q8_0_blocks)
                               : reinterpret_cast<const uint8_t*>(task->q8_k_blocks);
        const int64_t act_row_bytes =
            q8_0 ? int64_t(K / 32 * sizeof(q8_0_block)) : int64_t(K / 256 * sizeof(q8_k_block));
        type.tile(K, weights + r0 * row_bytes, row_bytes, r1 - r0, act, act_row_bytes, M, out + r0, n);
        return;
    }
    // One activation row against the chunk's weight rows.
    for (int64_t m = 0; m < M; ++m) {
        const void* act = type.takes_q8_0 ? static_cast<const void*>(task->q8_0_blocks + m * (K / 32))
                                          : static_cast<const void*>(task->q8_k_blocks + m * (K / 256));
        for (int64_t r = r0; r < r1; ++r)
            type.dot(int(K), out + m * n + r, 0, weights + r * row_bytes, 0, act, 0, 1);
    }
}

activation_buffer_view activation_buffers() {
    if (!act_q8_k) return {nullptr, 0, nullptr, 0};
    return {act_q8_k->data(), int64_t(act_q8_k->size()), act_q8_0->data(), int64_t(act_q8_0->size())};
}

}  // namespace cpulinear
