// The worker: the participants' share of a call.  Compiled for baseline
// x86-64: it walks the activation runs and the chunks and calls the kernels
// the plans chose, nothing of its own is vector code.
#include <algorithm>
#include <new>

#include "runtime/fp_mode.h"
#include "runtime/linear_task.h"
#include "runtime/spin_wait.h"

namespace cpulinear {

namespace {

// Process-wide segment counters of the activation runs and of the chunks;
// one call at a time uses them (under linear_lock).  Trivially destructible:
// nothing to tear down.
work_segment run_segments[SEGMENTS_MAX];
work_segment chunk_segments[SEGMENTS_MAX];

// Cuts items [0, total) into n contiguous segments (1 <= n <= SEGMENTS_MAX).
void split_into_segments(work_segment* segs, int64_t total, int64_t n) {
    for (int64_t s = 0; s < n; ++s) {
        segs[s].next.store(s * total / n, std::memory_order_relaxed);
        segs[s].end = (s + 1) * total / n;
    }
}

// Takes items from `looks` of the n segments, starting with segment
// first % n, until they are empty: take(item) for each, then
// segment_done(items taken) after each segment this thread took from.
template <class Take, class SegmentDone>
void take_from_segments(work_segment* segs, int32_t n, int32_t first, int32_t looks, Take take,
                        SegmentDone segment_done) {
    for (int32_t k = 0, s = first % n; k < looks; ++k, s = s + 1 == n ? 0 : s + 1) {
        work_segment& seg = segs[s];
        // A look before the exchange: a finished segment costs no write.
        if (seg.next.load(std::memory_order_relaxed) >= seg.end) continue;
        int64_t taken = 0;
        for (int64_t c = seg.next.fetch_add(1, std::memory_order_relaxed); c < seg.end;
             c = seg.next.fetch_add(1, std::memory_order_relaxed), ++taken)
            take(c);
        if (taken) segment_done(taken);
    }
}

// Phase 1: quantize runs until none is left, starting on this thread's own
// segment, then wait until every run is done, by whoever took it.
void quantize_runs(linear_task& task, int32_t t) {
    const int32_t n = task.quant_segment_count;
    // A single segment is the caller's alone: sharing it would cost each
    // helper more cache-line trips than the runs it could take.
    take_from_segments(
        task.quant_segments, n, t, n == 1 && t != 0 ? 0 : n, [&](int64_t r) { quantize_activation_run(task.act, r); },
        // Publishes this thread's blocks; the waiting reads acquire everyone's.
        [&](int64_t done) { task.quantized_runs.fetch_add(done, std::memory_order_release); });
    const int64_t all = task.act.runs;
    spin_until([&] { return task.quantized_runs.load(std::memory_order_acquire) == all; });
}

void run_share(linear_task& task, int32_t t) {
    if (task.act.runs > 0) quantize_runs(task, t);
    // After the quantization, which every participant must finish: a thread
    // that cannot have its scratch takes no chunks.
    void* scratch = this_thread_scratch().kernel;
    // A lone thread takes an item's chunks in order, so its kernel may fetch
    // ahead the rows after the chunk; with several, the next chunk is
    // usually another thread's.
    const bool alone = task.n_threads == 1;
    int64_t i = 0;
    const int32_t n = task.chunk_segment_count;
    take_from_segments(
        task.chunk_segments, n, t, n,
        [&](int64_t c) {
            // Chunks of a segment are taken in increasing order, so the owner
            // never lies before the previous one's; scanning on from there
            // finds the smallest i with chunk_start[i + 1] > c.
            if (c < task.chunk_start[i]) i = 0;
            while (task.chunk_start[i + 1] <= c) ++i;
            const item_plan& plan = task.plans[i];
            const int64_t r0 = (c - task.chunk_start[i]) * ROWS_PER_CHUNK;
            const int64_t r1 = plan.rows < r0 + ROWS_PER_CHUNK ? plan.rows : r0 + ROWS_PER_CHUNK;
            plan.kernel(plan.op, r0, r1, alone ? plan.rows - r0 : r1 - r0, scratch);
        },
        [](int64_t) {});
}

}  // namespace

void plan_activation_runs(linear_task* task) {
    const int64_t R = task->act.runs;
    // Segments of at least QUANT_RUNS_PER_SEGMENT runs: a participant looks at
    // every segment before it waits, and each look is a cache line that
    // another processor wrote.
    const int64_t n = std::max<int64_t>(1, std::min<int64_t>({task->n_threads, SEGMENTS_MAX, R / QUANT_RUNS_PER_SEGMENT}));
    task->quant_segment_count = int32_t(n);
    task->quant_segments = run_segments;
    split_into_segments(run_segments, R, n);
}

void plan_chunk_segments(linear_task* task) {
    // One segment per participant: each streams through a contiguous run of
    // rows, as the memory's prefetchers like it, and takes the rest of the
    // others' segments one chunk at a time when its own is done, so that a
    // participant that never comes, or comes late, holds nothing back.
    // Against one shared counter (grabs of 1 to 4 chunks), M = 1 on 15
    // threads, medians of 300 calls taken in turns: int8 14336 x 4096
    // 282-316 -> 190-205 us, q4_k 14336 x 4096 206 -> 149-169 us; 4096 x 4096
    // and 1024 x 4096 (in the cache) the same or a little faster.
    const int64_t C = task->chunk_start[task->n_items];
    const int64_t n = std::max<int64_t>(1, std::min<int64_t>({task->n_threads, SEGMENTS_MAX, C}));
    task->chunk_segment_count = int32_t(n);
    task->chunk_segments = chunk_segments;
    split_into_segments(chunk_segments, C, n);
}

void linear_worker(void* arg, int32_t t) {
    // Every participant computes in the default floating-point mode.
    const default_fp_mode fp_mode;
    auto& task = *static_cast<linear_task*>(arg);
    try {
        run_share(task, t);
    } catch (...) {
        // A platform failure (memory) in this thread: it takes no further
        // chunks; the others drain the counter, and the call returns 1.  The
        // quantization is behind us: nothing in it can fail.
        task.failed.store(1, std::memory_order_relaxed);
    }
}

}  // namespace cpulinear
