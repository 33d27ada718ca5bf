// The library's binding to ggml's x86 block kernels and quantizers: the dot
// column of block_type_table, the activation buffers and their quantization,
// and the block types' chunk kernel.  Everything here runs only after the
// processor check.
#include <algorithm>
#include <csetjmp>
#include <new>
#include <vector>

#include "ggml-cpu.h"
#include "ggml.h"
#include "formats/block_formats.h"
#include "formats/activation_blocks.h"
#include "kernels/block_types.h"
#include "kernels/avx2/q8_k_quantize.h"
#include "kernels/ggml_binding.h"

namespace cpulinear {

namespace {

// The format values of the ggml types are ggml's own type numbers; t128 has
// none (its tile is the library's own).
static_assert(int(GGML_TYPE_Q8_0) == formats::BLOCK_Q8_0 && int(GGML_TYPE_Q4_K) == formats::BLOCK_Q4_K &&
              int(GGML_TYPE_Q5_K) == formats::BLOCK_Q5_K && int(GGML_TYPE_Q6_K) == formats::BLOCK_Q6_K &&
              int(GGML_TYPE_IQ3_S) == formats::BLOCK_IQ3_S && int(GGML_TYPE_IQ2_S) == formats::BLOCK_IQ2_S);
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

activation_runs prepare_activation_buffers(const float* x, int64_t M, int64_t K, bool q8_k, bool q8_0) {
    // resize() keeps the storage when shortening and value-initialises
    // (zero-fills) what it adds.
    if (q8_k) act_q8_k->resize(size_t(M * (K / 256)));
    if (q8_0) act_q8_0->resize(size_t(M * (K / 32)));
    activation_runs a;
    a.x = x;
    a.M = M;
    a.K = K;
    a.q8_k = q8_k ? act_q8_k->data() : nullptr;
    a.q8_0 = q8_0 ? act_q8_0->data() : nullptr;
    a.q8_k_runs = q8_k ? M * (K / 256) : 0;
    const int64_t q8_0_blocks = q8_0 ? M * (K / 32) : 0;
    a.runs = a.q8_k_runs + (q8_0_blocks + Q8_0_BLOCKS_PER_RUN - 1) / Q8_0_BLOCKS_PER_RUN;
    return a;
}

void quantize_activation_run(const activation_runs& a, int64_t r) {
    if (r < a.q8_k_runs) {
        quantize_q8_k_blocks(a.x + 256 * r, a.q8_k + r, 1);
        return;
    }
    const int64_t blocks = a.M * (a.K / 32);
    const int64_t b = (r - a.q8_k_runs) * Q8_0_BLOCKS_PER_RUN;
    const int64_t e = std::min(blocks, b + Q8_0_BLOCKS_PER_RUN);
    quantize_row_q8_0(a.x + 32 * b, a.q8_0 + b, (e - b) * 32);
}

void block_type_chunk(const chunk_operands& op, int64_t r0, int64_t r1, int64_t, void*) {
    const block_type_info& type = *op.type;
    const int64_t M = op.M, K = op.K, row_bytes = op.row_bytes, ldo = op.ldo;
    if (type.tile && M >= type.tile_min_m) {
        type.tile(K, op.weights + r0 * row_bytes, row_bytes, r1 - r0, op.act, op.act_row_bytes, M, op.out + r0, ldo);
        return;
    }
    // One activation row against the chunk's weight rows.
    for (int64_t m = 0; m < M; ++m) {
        const uint8_t* act = op.act + m * op.act_row_bytes;
        for (int64_t r = r0; r < r1; ++r)
            type.dot(int(K), op.out + m * ldo + r, 0, op.weights + r * row_bytes, 0, act, 0, 1);
    }
}

activation_buffer_view activation_buffers() {
    if (!act_q8_k) return {nullptr, 0, nullptr, 0};
    return {act_q8_k->data(), int64_t(act_q8_k->size()), act_q8_0->data(), int64_t(act_q8_0->size())};
}

}  // namespace cpulinear
