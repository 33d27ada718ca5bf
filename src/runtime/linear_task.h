// The per-call task, the item plans, the worker routine and the per-thread
// scratch.
#pragma once

#include <atomic>
#include <cstdint>
#include <vector>

#include "cpu_linear.h"
#include "kernels/chunk_kernel.h"
#include "binding/ggml_binding.h"

namespace cpulinear {

// An accepted item made ready to run: the chunk kernel chosen for it (its
// encoding, the processor path) and everything that kernel reads.  Made once
// per call, before the workers start; the worker only calls it.
struct item_plan {
    chunk_kernel_fn kernel = nullptr;
    chunk_operands op;
    int64_t rows = 0;
};

// Activation runs and chunks are split into at most SEGMENTS_MAX segments;
// participant t starts on segment t (mod the count) and then takes what is
// left of the others, so a thread that is not running holds back at most the
// one run or chunk it took.
inline constexpr int32_t SEGMENTS_MAX = 64;
inline constexpr int64_t QUANT_RUNS_PER_SEGMENT = 16;

// A contiguous range of work items (runs or chunks) taken one by one.
struct alignas(64) work_segment {
    std::atomic<int64_t> next{0};  // next item of the segment to take
    int64_t end = 0;               // one past its last item
};

struct alignas(64) linear_task {
    // Read-only while the workers run.
    int32_t n_items = 0;
    const item_plan* plans = nullptr;
    const int64_t* chunk_start = nullptr;  // n_items + 1 prefix sums of chunk counts
    int32_t n_threads = 1;                 // P: the most threads that take part
    activation_runs act;                   // the runs to quantize first (act.runs may be 0)
    int32_t quant_segment_count = 0;
    work_segment* quant_segments = nullptr;  // process-wide, under linear_lock
    int32_t chunk_segment_count = 0;
    work_segment* chunk_segments = nullptr;  // the same, for the chunks
    // The counters each begin a cache line of their own, away from each other
    // and from the fields above, which every worker reads.
    alignas(64) std::atomic<int64_t> quantized_runs{0};  // runs finished
    // Set by a worker that hit a platform failure (memory); the call then
    // returns 1.  Shares the line of `quantized_runs`, touched only on failure.
    std::atomic<int32_t> failed{0};
};

// Sets up the segments of the task's activation runs, and of its chunks, for
// its n_threads participants.
void plan_activation_runs(linear_task* task);
void plan_chunk_segments(linear_task* task);

// Per-thread storage, kept across calls and freed when its thread ends.
struct alignas(64) thread_scratch {
    unsigned char kernel[KERNEL_SCRATCH_BYTES];  // every kernel call's scratch
};

// Makes the thread-specific key of the scratch, once; false when the system
// has no key left (the call then fails).  Under linear_lock.
bool thread_scratch_key_ready();

// The calling thread's scratch, made at its first use.  Held through the key,
// not in a thread_local object: it is freed when its thread ends, and never
// at process exit, which destroys the main thread's thread_local objects
// before the atexit handlers that may still call.  Throws std::bad_alloc.
thread_scratch& this_thread_scratch();

// The pool's task function: runs thread t's share of the task at arg.
void linear_worker(void* arg, int32_t t);

}  // namespace cpulinear
