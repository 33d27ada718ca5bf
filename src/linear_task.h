// The per-call task, the worker routine and the per-thread scratch.
#pragma once

#include <atomic>
#include <cstdint>
#include <vector>

#include "cpu_linear.h"

namespace cpulinear {

struct q8_k_block;
struct q8_0_block;

// A chunk is up to this many consecutive weight rows of one item.
inline constexpr int64_t ROWS_PER_CHUNK = 16;

struct alignas(64) linear_task {
    // Read-only while the workers run.
    const float* x = nullptr;
    int64_t M = 0;
    int64_t K = 0;
    const linear_item* items = nullptr;
    std::vector<int64_t> chunk_start;  // n_items + 1 prefix sums of chunk counts
    int32_t n_threads = 1;             // P
    uint8_t need_q8_k = 0;
    uint8_t need_q8_0 = 0;
    q8_k_block* q8_k_blocks = nullptr;
    q8_0_block* q8_0_blocks = nullptr;
    // The counters each begin a cache line of their own, away from each other
    // and from the fields above, which every worker reads.
    alignas(64) std::atomic<int64_t> next_chunk{0};
    alignas(64) std::atomic<int32_t> arrived{0};
    // Set by a worker that hit a platform failure (memory); the call then
    // returns 1.  Shares the line of `arrived`, touched only on failure.
    std::atomic<int32_t> failed{0};
};

// Per-thread storage, kept across calls and destroyed with its thread.
// Each member only grows in storage; new elements start zero-filled.
struct thread_scratch {
    std::vector<float> row_dots;  // the unscaled dots of a chunk's rows
};

// The pool's task function: runs thread t's share of the task at arg.
void linear_worker(void* arg, int32_t t);

}  // namespace cpulinear
