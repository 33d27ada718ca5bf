// What every part of the run shares: the machine, the sizes to measure, the
// repetition policy, ggml's runners, the hand-over between libraries and the
// progress of the run.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "cpu_linear.h"
#include "ggml_matmul.h"
#include "layer_shapes.h"
#include "machine_probe.h"
#include "measure.h"
#include "progress.h"
#include "results.h"

namespace bench {

// Which library ran last.  Each keeps its threads busy for a while after a
// call (cpu_linear spins 2 ms, ggml polls, OpenBLAS spins up to ~0.1 s);
// the next library must not share the cores with them.
class library_handover {
public:
    enum user { none, cpu_linear, ggml, openblas };
    // `g`: which ggml copy runs next (user ggml).
    void to(user next, ggml_matmul* g = nullptr);

private:
    user last_ = none;
    ggml_matmul* last_ggml_ = nullptr;
};

struct bench_setup {
    machine_record machine;
    bool quick = false;
    bool smoke = false;
    std::vector<projection_shape> shapes;  // of the main table
    std::string warm_shape;                // also measured cache-warm ("" none)
    std::vector<std::string> encodings;    // of the main table, in table order
    std::vector<int64_t> Ms;               // of the main table
    std::vector<int64_t> layer_Ms;         // of the layer cases
    std::vector<std::string> layer_cases;  // which of layer_case_names() run
    std::vector<int> thread_counts;        // 1 and all cores, or as asked
    int all_threads = 1;                   // the largest: the pool's size
    // The library's kernel paths to measure, a row each for every encoding:
    // "avx2", and "avx512" where the processor has it.  A path is chosen
    // (select_isa) before its rows are measured; every other case runs the
    // default one.
    std::vector<std::string> isas = {"avx2"};
    std::string default_isa = "avx2";
    repeat_policy policy;
    int tiny_calls = 10'000;  // back to back, for the tiny call's median
    int tiny_idle_calls = 100;  // each after an idle pause
    // The ggml copies that loaded: as ggml runs, per build ("avx2" first),
    // and without the IQ panel path, per build.
    std::vector<ggml_matmul*> ggml_as_run;
    std::vector<ggml_matmul*> ggml_no_iq_panel;
    library_handover* handover = nullptr;
    run_progress* progress = nullptr;
    std::string self;  // the executable, for the child processes
    // The ggml the library links, as it runs: the overheads' comparison.
    ggml_matmul* ggml_avx2() const { return ggml_as_run.front(); }
};

// The kernel paths this processor can run ("avx2", then "avx512" where it
// has it) and the one the library picks.
std::vector<std::string> available_isas();
std::string default_isa();
// Makes the library's kernels run on `isa` from the next call on (the
// internal library's switch); aborts when the processor cannot run it.
void select_isa(const std::string& isa);
// The paths a row of an encoding is measured on: every path of `s`.
std::vector<std::string> row_isas(const bench_setup& s, const char* encoding);
// Which kernels the library's plan chooses for the encoding at M on `isa`.
std::string kernels_text(const char* encoding, int64_t M, const std::string& isa);

// A row of the main table as a run plans it (--list).
struct planned_row {
    std::string encoding, projections;
    int64_t M;
    int threads;
    bool warm;
    std::string isa;
};
// The rows the projection case and the layer cases will measure, in order.
void list_projections(const bench_setup& s, std::vector<planned_row>& rows);
void list_layers(const bench_setup& s, std::vector<planned_row>& rows);

// cpu_linear, or abort with a message: a refusal here is a bug.
void call_cpu_linear(const float* x, int64_t M, int64_t K, int32_t n_items, const linear_item* items,
                     int32_t threads);

// Each case first plans its steps (for the progress and its time left),
// then measures them.
// The main table: every encoding on every projection shape of the layer.
void plan_projections(const bench_setup& s, run_progress& p);
void measure_projections(const bench_setup& s, run_results& r);
// The layer cases in one call each, and one multi-item call against one per
// matrix.
void plan_layer(const bench_setup& s, run_progress& p);
void measure_layer(const bench_setup& s, run_results& r);
// The tiny call against ggml's tiny graph, back to back and after idle.
void plan_tiny(const bench_setup& s, run_progress& p);
void measure_tiny(const bench_setup& s, run_results& r);
// A call that needs 7 sleeping helpers, after idle.
void plan_wake(const bench_setup& s, run_progress& p);
void measure_wake(const bench_setup& s, run_results& r);
// Heap allocations per call in the steady state.
void plan_allocations(const bench_setup& s, run_progress& p);
void measure_allocations(const bench_setup& s, run_results& r);
// A pool of 8 on 2 cores, in a second process (the pool size is per process).
void plan_oversubscribed(const bench_setup& s, run_progress& p);
void measure_oversubscribed(const bench_setup& s, run_results& r);
// n_threads = 1 on a pool of all cores against a pool of 1, in two children.
void plan_one_thread_on_pool(const bench_setup& s, run_progress& p);
void measure_one_thread_on_pool(const bench_setup& s, run_results& r);
// The layer with busy processes on the same processors.
void plan_noisy(const bench_setup& s, run_progress& p);
void measure_noisy(const bench_setup& s, run_results& r);

// The child processes' sides; each prints its figures on stdout.
int oversubscribed_child(bool quick);
int pool_child(int pool_threads);
int busy_child();

}  // namespace bench
