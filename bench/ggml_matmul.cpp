#include "ggml_matmul.h"

#include <cstdio>
#include <cstdlib>

namespace bench {

ggml_matmul::ggml_matmul(int max_threads) : max_threads_(max_threads) {
    ggml_cpu_init();
    // ggml's defaults, as llama.cpp uses them: hybrid polling, no pinning.
    ggml_threadpool_params params = ggml_threadpool_params_default(max_threads);
    pool_ = ggml_threadpool_new(&params);
    if (!pool_) {
        std::fprintf(stderr, "ggml_threadpool_new failed\n");
        std::abort();
    }
}

ggml_matmul::~ggml_matmul() {
    release_graph();
    ggml_threadpool_free(pool_);
}

void ggml_matmul::release_graph() {
    if (ctx_) ggml_free(ctx_);
    ctx_ = nullptr;
    graph_ = nullptr;
    weights_ = nullptr;
}

void ggml_matmul::prepare(int type, int64_t N, int64_t K, int64_t M, int threads, const float* x, float* out) {
    release_graph();
    // Tensor and graph records only; the data are the caller's buffers.
    ggml_init_params params{};
    params.mem_size = 8 * ggml_tensor_overhead() + ggml_graph_overhead();
    params.mem_buffer = nullptr;
    params.no_alloc = true;
    ctx_ = ggml_init(params);
    weights_ = ggml_new_tensor_2d(ctx_, ggml_type(type), K, N);
    ggml_tensor* act = ggml_new_tensor_2d(ctx_, GGML_TYPE_F32, K, M);
    ggml_tensor* product = ggml_mul_mat(ctx_, weights_, act);  // N x M: row m holds the N outputs
    act->data = const_cast<float*>(x);
    product->data = out;
    graph_ = ggml_new_graph(ctx_);
    ggml_build_forward_expand(graph_, product);
    plan_ = ggml_graph_plan(graph_, threads < max_threads_ ? threads : max_threads_, pool_);
    if (work_.size() < plan_.work_size) work_.resize(plan_.work_size);
    plan_.work_data = work_.data();
}

void ggml_matmul::run(const void* weights) {
    weights_->data = const_cast<void*>(weights);
    if (ggml_graph_compute(graph_, &plan_) != GGML_STATUS_SUCCESS) {
        std::fprintf(stderr, "ggml_graph_compute failed\n");
        std::abort();
    }
}

void ggml_matmul::pause() { ggml_threadpool_pause(pool_); }

}  // namespace bench
