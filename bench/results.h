// Everything one run measures, and the figures derived from it.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "machine_probe.h"
#include "measure.h"

namespace bench {

// One ggml figure beside a row: a type in one ggml build (and, for the IQ
// types, with or without ggml's IQ panel path), and whether it can be
// trusted (soundness.h).
struct ggml_figure {
    std::string type;   // "q8_0", ..., or "one graph" for the layer
    std::string build;  // "avx2": as the library links it; "native": -march=native
    int iq_panel = -1;  // IQ types: 1 as ggml runs, 0 with GGML_NO_IQ_PANEL set; -1 other types
    timing t;
    bool sound = true;
    std::string unsound_reason;  // why not, when not
};

// One row of the main table: one encoding on one projection shape.
struct projection_result {
    std::string encoding;     // "int8", ..., "t128", or a layer case ("layer", "q4_k_m")
    std::string projections;  // which projections of the layer have this shape: "q,o"
    // The library's kernel path that ran: a row per path where the processor
    // has AVX-512, "avx2" alone elsewhere.
    std::string isa = "avx2";
    std::string kernels;      // which kernels ran, by the registry's names: "q4_k_tile_avx2", ...
    bool default_path = true; // the path the library picks on this processor (the goals' rows)
    int64_t rows = 0, K = 0;  // the shape (for the layer: total rows, K of the first call)
    int64_t M = 0;
    int threads = 1;
    bool warm = false;        // one matrix, reused: its weights are in the cache
    int64_t weight_bytes = 0; // read per call: weight rows and their scales
    double flops = 0;         // 2 x M x rows x K, summed over the matrices
    timing t;
    // ggml's nearest types, same weights or same shape, same activations.
    std::vector<ggml_figure> ggml;
    timing openblas;          // repetitions == 0: not measured

    double weight_gbps() const { return double(weight_bytes) / t.median * 1e-9; }
    double gflops() const { return flops / t.median * 1e-9; }
    // The fastest sound ggml figure (of `type` when given); null when none.
    const ggml_figure* fastest_sound_ggml(const std::string& type = "") const;
    // Against the fastest sound ggml figure; 0 when there is none.
    double vs_ggml() const;
    // Whether the row has a sound ggml figure to be compared with.
    bool ggml_sound() const { return fastest_sound_ggml() != nullptr; }
    double vs_openblas() const { return openblas.repetitions ? openblas.median / t.median : 0; }
};

// The CPU time a library's threads (all threads of the process but the
// caller: the others sleep) burned while the caller was idle, per pause.
struct idle_cpu {
    double per_pause = 0;     // seconds, the whole pause
    double after_spin = 0;    // seconds, from 3 ms after the call to the end of the pause
};

// Calls that each follow an idle pause.
struct idle_timing {
    timing t;
    idle_cpu cpu;
    double threads_woken_median = 0;  // other threads whose CPU clock moved during the call
    bool measured() const { return t.repetitions > 0; }
};

struct tiny_result {
    int threads_requested = 8, threads_used = 0;
    int calls = 0;
    timing cpu_linear;  // seconds per call, back to back, n_threads = 8
    timing cpu_linear_one_thread;  // the same with n_threads = 1
    timing ggml;
    int idle_calls = 0;  // calls that each follow an idle pause
    double idle_seconds = 0;
    idle_timing cpu_linear_idle, ggml_idle;
    bool ggml_sound = true;
};

// A call that needs every one of 8 threads, after the pool has been idle.
struct wake_result {
    bool measured = false;
    std::string workload;
    int64_t rows = 0, K = 0;
    int threads = 0, helpers = 0;  // the call's threads, its caller not counted
    int calls = 0;
    timing cpu_linear, ggml;      // back to back
    idle_timing cpu_linear_idle, ggml_idle;
    bool ggml_sound = true;
};

struct multi_item_result {
    int64_t M = 0;
    int threads = 0;
    int items = 0;
    timing one_call;    // all items in one call
    timing per_matrix;  // one call per item, back to back
};

struct allocation_result {
    std::string call;  // what was called
    int calls = 0;
    double per_call = 0;
};

struct oversubscribed_result {
    bool measured = false;
    std::string note;
    std::vector<int> cpus;
    int pool_threads = 8;
    int64_t M = 0;
    std::string workload;
    timing pool_threads_call;  // n_threads = 8 on the 8-thread pool
    timing two_threads_call;   // n_threads = 2 on the same pool
};

// n_threads = 1 on a pool of all cores against a pool of 1: two child
// processes (the pool size is fixed per process), driven in turns.
struct one_thread_on_pool_result {
    std::string name;  // "tiny", "q4_k_kv"
    std::string workload;
    int pool_threads = 0;
    bool measured = false;
    std::string note;
    timing big_pool, pool_of_one;
    double threads_woken_median = -1;  // in the big pool, per call
    double ratio() const { return big_pool.median / pool_of_one.median; }
};

// The layer on all cores, quiet and with busy processes on the same
// processors, each library against its own quiet time.
struct noisy_result {
    bool measured = false;
    std::string note;
    int busy_processes = 2;
    int threads = 0;
    int64_t M = 1;
    timing cpu_linear_quiet, cpu_linear_noisy, ggml_quiet, ggml_noisy;
    bool ggml_quiet_sound = true;  // ggml's quiet time itself no stall (soundness.h)
    double slowdown() const { return cpu_linear_noisy.median / cpu_linear_quiet.median; }
    double ggml_slowdown() const { return ggml_noisy.median / ggml_quiet.median; }
};

// What the run was asked for beyond its mode.
struct run_filters {
    std::vector<std::string> encodings, shapes, cases;
    std::vector<int64_t> Ms;
    std::vector<int> threads;
    bool any() const { return !encodings.empty() || !shapes.empty() || !cases.empty() || !Ms.empty() || !threads.empty(); }
};

// A loaded ggml build.
struct ggml_build_record {
    std::string build;
    bool iq_panel = true;
    bool loaded = false;
    std::string features, error;
};

struct run_results {
    machine_record machine;
    bool quick = false;
    std::string mode;  // full, quick, square4096, smoke
    run_filters filters;
    bool targets = false;  // the goals' verdicts asked for (--targets)
    std::string date;  // UTC, ISO 8601
    double wall_seconds = 0;
    bool openblas = false;
    std::vector<ggml_build_record> ggml_builds;
    std::vector<std::string> isas;  // the kernel paths this processor can run, "avx2" first
    std::string default_isa;        // the one the library picks
    std::vector<std::string> cases;  // the cases this run measured
    std::vector<projection_result> rows;
    tiny_result tiny;
    wake_result wake;
    std::vector<multi_item_result> multi_item;
    std::vector<allocation_result> allocations;
    oversubscribed_result oversubscribed;
    std::vector<one_thread_on_pool_result> one_thread_on_pool;
    noisy_result noisy;
    // Cold per-shape times of OpenBLAS (projections, M, threads), for the
    // layer's comparison.
    std::map<std::tuple<std::string, int64_t, int>, timing> blas_times_by_shape;

    bool ran(const std::string& c) const {
        for (const std::string& x : cases)
            if (x == c) return true;
        return false;
    }
};

// The readable table and the other records, on stdout.
void print_results(const run_results& r);
// JSON Lines, one object per line, each with its "case".
bool write_json_lines(const run_results& r, const std::string& path);
// Markdown tables of the same figures, machine named.
bool write_markdown(const run_results& r, const std::string& path);

}  // namespace bench
