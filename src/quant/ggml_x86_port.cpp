// The library's binding to ggml's x86 block kernels and quantizers: the dot
// column of block_type_table, the activation buffers and their quantization,
// and quant_chunk.  Everything here runs only after the processor check.
#include <mutex>
#include <new>
#include <vector>

#include "ggml-cpu.h"
#include "ggml.h"
#include "linear_task.h"
#include "quant/act_blocks.h"
#include "quant/block_types.h"
#include "quant/quant_chunk.h"

// Exported by ggml-base but declared only in an internal header; the Q8_K
// traits of this ggml have no from_float_ref, so it is called directly.
extern "C" void quantize_row_q8_K_ref(const float* x, void* y, int64_t k);

namespace cpulinear {

namespace {

// ggml's type for each row of block_type_table (t128 has none: its tile is the
// library's own).
constexpr ggml_type ggml_types[BLOCK_TYPE_COUNT] = {GGML_TYPE_Q8_0, GGML_TYPE_Q4_K, GGML_TYPE_Q5_K,
                                                    GGML_TYPE_Q6_K, GGML_TYPE_IQ3_S, GGML_TYPE_IQ2_S,
                                                    GGML_TYPE_COUNT};

// Process-wide, created on first use and never torn down; used only under
// linear_lock.
std::vector<q8_k_block>* act_q8_k = nullptr;
std::vector<q8_0_block>* act_q8_0 = nullptr;
ggml_from_float_t quantize_row_q8_0 = nullptr;

bool bind_ggml() {
    ggml_cpu_init();
    if (ggml_type_size(GGML_TYPE_Q8_K) != sizeof(q8_k_block) || ggml_blck_size(GGML_TYPE_Q8_K) != 256 ||
        ggml_type_size(GGML_TYPE_Q8_0) != sizeof(q8_0_block) || ggml_blck_size(GGML_TYPE_Q8_0) != 32)
        return false;
    for (int i = 0; i < BLOCK_TYPE_COUNT; ++i) {
        block_type_info& row = block_type_table[i];
        if (ggml_types[i] == GGML_TYPE_COUNT) continue;
        const ggml_type_traits_cpu* traits = ggml_get_type_traits_cpu(ggml_types[i]);
        const ggml_type expected_act = row.takes_q8_0 ? GGML_TYPE_Q8_0 : GGML_TYPE_Q8_K;
        if (!traits || !traits->vec_dot || traits->vec_dot_type != expected_act ||
            ggml_blck_size(ggml_types[i]) != row.block_elems ||
            int64_t(ggml_type_size(ggml_types[i])) != row.block_bytes)
            return false;
        row.dot = traits->vec_dot;
    }
    quantize_row_q8_0 = ggml_get_type_traits_cpu(GGML_TYPE_Q8_0)->from_float;
    if (!quantize_row_q8_0) return false;
    act_q8_k = new std::vector<q8_k_block>;
    act_q8_0 = new std::vector<q8_0_block>;
    return true;
}

}  // namespace

bool quant_setup() {
    // Runs under linear_lock, so a plain flag would do; the static keeps the
    // answer for the life of the process.
    static const bool bound = bind_ggml();
    return bound;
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

void quantize_activation_share(const linear_task* task, int32_t t) {
    const int64_t M = task->M, K = task->K, P = task->n_threads;
    if (task->need_q8_k) {
        const int64_t T = M * (K / 256);
        for (int64_t b = t * T / P, e = (t + 1) * T / P; b < e; ++b)
            quantize_row_q8_K_ref(task->x + 256 * b, task->q8_k_blocks + b, 256);
    }
    if (task->need_q8_0) {
        const int64_t T0 = M * (K / 32);
        const int64_t s = t * T0 / P, e = (t + 1) * T0 / P;
        if (e > s) quantize_row_q8_0(task->x + 32 * s, task->q8_0_blocks + s, (e - s) * 32);
    }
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
