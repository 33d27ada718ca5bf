#include <new>

#include "dense/dense_kernels.h"
#include "linear_task.h"
#include "quant/quant_chunk.h"
#include "spin_wait.h"

namespace cpulinear {

namespace {

// Destroyed when its thread ends.
thread_local thread_scratch scratch;

dense_chunk_fn dense_chunk_routine(const linear_item& item) {
    switch (item.kind) {
        case WEIGHT_KIND_INT8: return &int8_chunk_dots;
        case WEIGHT_KIND_FP8: return item.format == 1 ? &e5m2_chunk_dots : &e4m3_chunk_dots;
        default: return &fp4_chunk_dots;
    }
}

// Rows [r0, r1) of a dense item: the chunk routine's dots, then one float32
// product by the row's scale per output element.
void dense_chunk(const linear_task& task, const linear_item& item, int64_t r0, int64_t r1,
                 float* dots) {
    const int64_t M = task.M, n = item.rows;
    dense_chunk_routine(item)(&item, r0, r1 - r0, task.x, task.K, M, dots);
    const auto* row_scales = static_cast<const float*>(item.scales);
    float scale[ROWS_PER_CHUNK];
    for (int64_t r = r0; r < r1; ++r) {
        // Kind 3 keeps block scales in `scales`: it always uses global_scale.
        float s = item.kind != WEIGHT_KIND_FP4 && row_scales ? row_scales[r] : item.global_scale;
        if (item.kind == WEIGHT_KIND_FP8 && item.format != 1) s = s * 256.0f;  // E4M3 dots are / 256
        scale[r - r0] = s;
    }
    // Output row by output row: the chunk's results are consecutive in each.
    for (int64_t m = 0; m < M; ++m) {
        float* o = item.out + m * n;
        for (int64_t r = r0; r < r1; ++r) o[r] = scale[r - r0] * dots[(r - r0) * M + m];
    }
}

void run_share(linear_task& task, int32_t t) {
    const bool quantizing = task.need_q8_k || task.need_q8_0;
    if (quantizing) {
        quantize_activation_share(&task, t);
        // The increment publishes this thread's blocks; the spinning reads
        // acquire everyone's.
        task.arrived.fetch_add(1, std::memory_order_acq_rel);
        const int32_t P = task.n_threads;
        spin_until([&] { return task.arrived.load(std::memory_order_acquire) >= P; });
    }
    // The dots of one chunk: ROWS_PER_CHUNK rows of M values, sized at the
    // first dense chunk (block types do not use them).
    bool dots_sized = false;
    const int64_t total = task.chunk_start.back();
    int64_t i = 0;
    for (int64_t c = task.next_chunk.fetch_add(1, std::memory_order_relaxed); c < total;
         c = task.next_chunk.fetch_add(1, std::memory_order_relaxed)) {
        // Chunks are handed out in increasing order, so the owner never lies
        // before the previous one's; scanning on from there finds the smallest
        // i with chunk_start[i + 1] > c.
        if (c < task.chunk_start[i]) i = 0;
        while (task.chunk_start[i + 1] <= c) ++i;
        const linear_item& item = task.items[i];
        const int64_t r0 = (c - task.chunk_start[i]) * ROWS_PER_CHUNK;
        const int64_t r1 = item.rows < r0 + ROWS_PER_CHUNK ? item.rows : r0 + ROWS_PER_CHUNK;
        if (item.kind == WEIGHT_KIND_QUANT)
            quant_chunk(&task, &item, r0, r1);
        else {
            if (!dots_sized) {
                scratch.row_dots.resize(size_t(ROWS_PER_CHUNK * task.M));
                dots_sized = true;
            }
            dense_chunk(task, item, r0, r1, scratch.row_dots.data());
        }
    }
}

}  // namespace

void linear_worker(void* arg, int32_t t) {
    auto& task = *static_cast<linear_task*>(arg);
    if (t >= task.n_threads) return;
    try {
        run_share(task, t);
    } catch (...) {
        // A platform failure (memory) in this thread: it takes no further
        // chunks; the others drain the counter, and the call returns 1.  The
        // barrier is behind us: nothing before it can fail.
        task.failed.store(1, std::memory_order_relaxed);
    }
}

}  // namespace cpulinear
