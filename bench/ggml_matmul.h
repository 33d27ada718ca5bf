// ggml's own matrix multiply, as a ggml program runs it: a graph of
// ggml_mul_mat nodes computed by the CPU backend on ggml's thread pool.
#pragma once

#include <cstdint>
#include <map>
#include <vector>

#include "ggml-cpu.h"

namespace bench {

// One ggml_mul_mat of a graph: out (M x N, row-major) = x (M x K floats)
// times the N x K weights of ggml type `type`.
struct ggml_product {
    int type;
    int64_t N, K;
    const float* x;
    float* out;
};

class ggml_matmul {
public:
    ggml_matmul();
    ~ggml_matmul();
    ggml_matmul(const ggml_matmul&) = delete;
    ggml_matmul& operator=(const ggml_matmul&) = delete;

    // A graph of the products, all at M activation rows, computed with
    // `threads` threads on a pool of exactly that many, as llama.cpp makes
    // one.  Later run() calls name the weights, one pointer per product in
    // order; x and out must stay valid.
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
    void release_graph();
    ggml_threadpool* pool_for(int threads);

    std::map<int, ggml_threadpool*> pools_;  // by thread count
    ggml_context* ctx_ = nullptr;
    ggml_cgraph* graph_ = nullptr;
    std::vector<ggml_tensor*> weights_;
    std::vector<uint8_t> work_;
    ggml_cplan plan_{};
};

}  // namespace bench
