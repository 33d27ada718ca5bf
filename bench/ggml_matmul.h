// ggml's own matrix multiply, as a ggml program runs it, through one loaded
// copy of a ggml runner module (ggml_runner.h): a graph of ggml_mul_mat nodes
// computed by ggml's CPU backend on ggml's thread pool.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "ggml_runner.h"

namespace bench {

using ggml_product = bench_ggml_product;

class ggml_matmul {
public:
    // Loads `module` (a path) and sets its ggml up with its IQ panel path on
    // or off; loaded() says whether that worked, error() why not.
    ggml_matmul(std::string build, bool iq_panel, const std::string& module);
    ggml_matmul(const ggml_matmul&) = delete;
    ggml_matmul& operator=(const ggml_matmul&) = delete;

    bool loaded() const { return api_ != nullptr; }
    const std::string& error() const { return error_; }
    const std::string& build() const { return build_; }  // "avx2", "native"
    bool iq_panel() const { return iq_panel_; }
    const std::string& features() const { return features_; }
    size_t iq_probe_work_size() const { return iq_probe_work_; }

    // A graph of the products, all at M activation rows, computed with
    // `threads` threads on a pool of exactly that many, as llama.cpp makes
    // one.  Later run() calls name the weights, one pointer per product in
    // order; x and out must stay valid.  Aborts on a failure of ggml.
    void prepare(const std::vector<ggml_product>& products, int64_t M, int threads);
    void prepare(int type, int64_t N, int64_t K, int64_t M, int threads, const float* x, float* out) {
        prepare({{type, N, K, x, out}}, M, threads);
    }
    void run(const void* const* weights);
    void run(const void* weights) { run(&weights); }
    // Puts ggml's threads to sleep now, so that their polling does not take
    // cores from whatever is measured next; the next run() wakes them.
    void pause();

private:
    std::string build_;
    bool iq_panel_;
    const bench_ggml_runner* api_ = nullptr;
    std::string error_, features_;
    size_t iq_probe_work_ = 0;
};

// The runner modules sit beside the executable:
// libcpu_linear_bench_ggml_<build>[_no_iq_panel].so.
std::string ggml_module_path(const std::string& build, bool iq_panel);

}  // namespace bench
