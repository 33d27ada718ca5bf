// ggml's own matrix multiply, as a ggml program runs it: a graph with one
// ggml_mul_mat node computed by the CPU backend on ggml's thread pool.
#pragma once

#include <cstdint>
#include <vector>

#include "ggml-cpu.h"

namespace bench {

class ggml_matmul {
public:
    // One thread pool of max_threads threads for every graph; a graph planned
    // for fewer threads uses the first ones.
    explicit ggml_matmul(int max_threads);
    ~ggml_matmul();
    ggml_matmul(const ggml_matmul&) = delete;
    ggml_matmul& operator=(const ggml_matmul&) = delete;

    // out (M x N, row-major) = x (M x K floats) times the N x K weights of
    // ggml type `type`, with `threads` threads.  Later run() calls name the
    // weights; x and out must stay valid.
    void prepare(int type, int64_t N, int64_t K, int64_t M, int threads, const float* x, float* out);
    void run(const void* weights);
    // Puts ggml's threads to sleep now, so that their polling does not take
    // cores from whatever is measured next; the next run() wakes them.
    void pause();

private:
    void release_graph();

    ggml_threadpool* pool_ = nullptr;
    int max_threads_;
    ggml_context* ctx_ = nullptr;
    ggml_cgraph* graph_ = nullptr;
    ggml_tensor* weights_ = nullptr;
    std::vector<uint8_t> work_;
    ggml_cplan plan_{};
};

}  // namespace bench
