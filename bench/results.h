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

// One row of the main table: one encoding on one projection shape.
struct projection_result {
    std::string encoding;     // "int8", ..., "t128", or "layer"
    std::string projections;  // which projections of the layer have this shape: "q,o"
    int64_t rows = 0, K = 0;  // the shape (for the layer: total rows, K of the first call)
    int64_t M = 0;
    int threads = 1;
    bool warm = false;        // one matrix, reused: its weights are in the cache
    int64_t weight_bytes = 0; // read per call: weight rows and their scales
    double flops = 0;         // 2 x M x rows x K, summed over the matrices
    timing t;
    // ggml's nearest types, same weights or same shape, same activations.
    std::vector<std::pair<std::string, timing>> ggml;
    timing openblas;          // repetitions == 0: not measured

    double weight_gbps() const { return double(weight_bytes) / t.median * 1e-9; }
    double gflops() const { return flops / t.median * 1e-9; }
    // Against the fastest of the ggml types; 0 when none was measured.
    double vs_ggml() const;
    double vs_openblas() const { return openblas.repetitions ? openblas.median / t.median : 0; }
};

struct tiny_result {
    int threads_requested = 8, threads_used = 0;
    int calls = 0;
    timing cpu_linear;  // seconds per call, back to back
    timing ggml;
    int idle_calls = 0;  // calls that each follow an idle pause
    double idle_seconds = 0;
    timing cpu_linear_idle, ggml_idle;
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

struct run_results {
    machine_record machine;
    bool quick = false;
    std::string mode;  // full, quick, square4096, smoke
    double wall_seconds = 0;
    bool openblas = false;
    std::vector<projection_result> rows;
    tiny_result tiny;
    std::vector<multi_item_result> multi_item;
    std::vector<allocation_result> allocations;
    oversubscribed_result oversubscribed;
    // Cold per-shape times of ggml (type, projections, M, threads) and
    // OpenBLAS (projections, M, threads), for the layer's comparisons.
    std::map<std::tuple<std::string, std::string, int64_t, int>, timing> ggml_times_by_shape;
    std::map<std::tuple<std::string, int64_t, int>, timing> blas_times_by_shape;
};

// The readable table and the other records, on stdout.
void print_results(const run_results& r);
// JSON Lines, one object per line, each with its "case".
bool write_json_lines(const run_results& r, const std::string& path);
// Markdown tables of the same figures, machine named.
bool write_markdown(const run_results& r, const std::string& path);

}  // namespace bench
