// What every part of the run shares: the machine, the sizes to measure, the
// repetition policy, ggml's runner, and the hand-over between libraries.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "cpu_linear.h"
#include "ggml_matmul.h"
#include "layer_shapes.h"
#include "machine_probe.h"
#include "measure.h"
#include "results.h"

namespace bench {

// Which library ran last.  Each keeps its threads busy for a while after a
// call (cpu_linear spins 2 ms, ggml polls, OpenBLAS spins up to ~0.1 s);
// the next library must not share the cores with them.
class library_handover {
public:
    enum user { none, cpu_linear, ggml, openblas };
    explicit library_handover(ggml_matmul& g) : ggml_(g) {}
    void to(user next);

private:
    ggml_matmul& ggml_;
    user last_ = none;
};

struct bench_setup {
    machine_record machine;
    bool quick = false;
    std::vector<projection_shape> shapes;  // of the main table
    std::string warm_shape;                // also measured cache-warm ("" none)
    std::vector<int64_t> Ms;
    std::vector<int> thread_counts;  // 1 and all cores
    repeat_policy policy;
    int tiny_calls = 10'000;  // back to back, for the tiny call's median
    int tiny_idle_calls = 100;  // each after an idle pause
    ggml_matmul* ggml = nullptr;
    library_handover* handover = nullptr;
};

// cpu_linear, or abort with a message: a refusal here is a bug.
void call_cpu_linear(const float* x, int64_t M, int64_t K, int32_t n_items, const linear_item* items,
                     int32_t threads);

// The main table: every encoding on every projection shape of the layer.
void measure_projections(const bench_setup& s, run_results& r);
// The mixed layer in one call, and one multi-item call against one per matrix.
void measure_layer(const bench_setup& s, run_results& r);
// The tiny call against ggml's tiny graph.
void measure_tiny(const bench_setup& s, run_results& r);
// Heap allocations per call in the steady state.
void measure_allocations(const bench_setup& s, run_results& r);
// A pool of 8 on 2 cores, in a second process (the pool size is per process).
void measure_oversubscribed(const bench_setup& s, run_results& r, const char* self);
// The second process's side; prints its figures on stdout.
int oversubscribed_child(bool quick);

}  // namespace bench
