#include "ggml_matmul.h"

#include <cstdio>
#include <cstdlib>

namespace bench {

ggml_matmul::ggml_matmul() { ggml_cpu_init(); }

ggml_matmul::~ggml_matmul() {
    release_graph();
    for (auto& [threads, pool] : pools_) ggml_threadpool_free(pool);
}

void ggml_matmul::release_graph() {
    if (ctx_) ggml_free(ctx_);
    ctx_ = nullptr;
    graph_ = nullptr;
    weights_.clear();
}

ggml_threadpool* ggml_matmul::pool_for(int threads) {
    auto it = pools_.find(threads);
    if (it != pools_.end()) return it->second;
    // ggml's defaults, as llama.cpp uses them: hybrid polling, no pinning;
    // started paused, so that its threads do not poll before the first graph.
    ggml_threadpool_params params = ggml_threadpool_params_default(threads);
    params.paused = true;
    ggml_threadpool* pool = ggml_threadpool_new(&params);
    if (!pool) {
        std::fprintf(stderr, "ggml_threadpool_new failed\n");
        std::abort();
    }
    pools_[threads] = pool;
    return pool;
}

void ggml_matmul::prepare(const std::vector<ggml_product>& products, int64_t M, int threads) {
    release_graph();
    // The pools of other sizes sleep while this one works.
    pause();
    // Tensor and graph records only; the data are the caller's buffers.
    ggml_init_params params{};
    params.mem_size = (3 * products.size() + 4) * ggml_tensor_overhead() + ggml_graph_overhead();
    params.mem_buffer = nullptr;
    params.no_alloc = true;
    ctx_ = ggml_init(params);
    graph_ = ggml_new_graph(ctx_);
    for (const ggml_product& p : products) {
        ggml_tensor* w = ggml_new_tensor_2d(ctx_, ggml_type(p.type), p.K, p.N);
        ggml_tensor* act = ggml_new_tensor_2d(ctx_, GGML_TYPE_F32, p.K, M);
        ggml_tensor* product = ggml_mul_mat(ctx_, w, act);  // N x M: row m holds the N outputs
        act->data = const_cast<float*>(p.x);
        product->data = p.out;
        ggml_build_forward_expand(graph_, product);
        weights_.push_back(w);
    }
    ggml_threadpool* pool = pool_for(threads);
    plan_ = ggml_graph_plan(graph_, threads, pool);
    if (work_.size() < plan_.work_size) work_.resize(plan_.work_size);
    plan_.work_data = work_.data();
}

void ggml_matmul::run(const void* const* weights) {
    for (size_t i = 0; i < weights_.size(); ++i) weights_[i]->data = const_cast<void*>(weights[i]);
    if (ggml_graph_compute(graph_, &plan_) != GGML_STATUS_SUCCESS) {
        std::fprintf(stderr, "ggml_graph_compute failed\n");
        std::abort();
    }
}

void ggml_matmul::pause() {
    for (auto& [threads, pool] : pools_) ggml_threadpool_pause(pool);
}

}  // namespace bench
