#include "graph_runner.h"

#include <algorithm>

#include "mul_mat_rules.h"

namespace ggml_cpu_linear {
namespace {

bool is_2d(const ggml_tensor* node) {
    const ggml_tensor* w = node->src[0];
    const ggml_tensor* x = node->src[1];
    return w->ne[2] == 1 && w->ne[3] == 1 && x->ne[2] == 1 && x->ne[3] == 1;
}

bool same_activations(const ggml_tensor* a, const ggml_tensor* b) {
    const ggml_tensor* xa = a->src[1];
    const ggml_tensor* xb = b->src[1];
    return xa->data == xb->data && xa->ne[0] == xb->ne[0] && xa->ne[1] == xb->ne[1];
}

bool overlaps(const ggml_tensor* a, const ggml_tensor* b) {
    const char* a0 = static_cast<const char*>(a->data);
    const char* b0 = static_cast<const char*>(b->data);
    return a0 < b0 + ggml_nbytes(b) && b0 < a0 + ggml_nbytes(a);
}

linear_item item_of(const void* weights, float* out, int64_t rows, ggml_type type) {
    linear_item item{};
    item.weights = weights;
    item.out = out;
    item.rows = rows;
    item.kind = WEIGHT_KIND_QUANT;
    item.format = int32_t(type);
    return item;
}

// The library counts M * K in int: longer activations go in runs of rows.
int64_t rows_per_call(int64_t K) { return std::max<int64_t>(1, INT32_MAX / K); }

// One call per run of at most rows_per_call(K) activation rows; the items'
// out pointers are those of row 0 and move with the run.
bool call_in_runs(const float* x, int64_t M, int64_t K, std::vector<linear_item>& items, int32_t n_threads) {
    const int64_t step = rows_per_call(K);
    for (int64_t m0 = 0; m0 < M; m0 += step) {
        const int64_t m = std::min(step, M - m0);
        if (cpu_linear(x + m0 * K, m, K, int32_t(items.size()), items.data(), n_threads) != 0) return false;
        for (linear_item& item : items) item.out += m * item.rows;
    }
    return true;
}

}  // namespace

bool graph_runner::flush(int32_t n_threads) {
    if (pending_.empty()) return true;
    const ggml_tensor* x = pending_.front()->src[1];
    items_.clear();
    for (const ggml_tensor* node : pending_) {
        const ggml_tensor* w = node->src[0];
        items_.push_back(item_of(w->data, static_cast<float*>(node->data), w->ne[1], w->type));
    }
    pending_.clear();
    return call_in_runs(static_cast<const float*>(x->data), x->ne[1], x->ne[0], items_, n_threads);
}

// dst[i3][i2] = src0[i3 / r3][i2 / r2] x src1[i3][i2].  When the
// activations are contiguous, the r2 matrices that share weights (i2 from
// i02 * r2) are consecutive rows, and a weight matrix takes them in one call;
// else each slice is a call of its own.
bool graph_runner::run_batched(const ggml_tensor* node, int32_t n_threads) {
    const ggml_tensor* w = node->src[0];
    const ggml_tensor* x = node->src[1];
    const int64_t r2 = x->ne[2] / w->ne[2];
    const int64_t r3 = x->ne[3] / w->ne[3];
    const int64_t per_call = ggml_is_contiguous(x) ? r2 : 1;
    for (int64_t i3 = 0; i3 < x->ne[3]; ++i3) {
        for (int64_t i2 = 0; i2 < x->ne[2]; i2 += per_call) {
            const char* weights = static_cast<const char*>(w->data) + (i2 / r2) * w->nb[2] + (i3 / r3) * w->nb[3];
            const char* act = static_cast<const char*>(x->data) + i2 * x->nb[2] + i3 * x->nb[3];
            char* out = static_cast<char*>(node->data) + i2 * node->nb[2] + i3 * node->nb[3];
            items_.assign(1, item_of(weights, reinterpret_cast<float*>(out), w->ne[1], w->type));
            if (!call_in_runs(reinterpret_cast<const float*>(act), x->ne[1] * per_call, x->ne[0], items_, n_threads)) {
                return false;
            }
        }
    }
    return true;
}

bool graph_runner::run(ggml_cgraph* graph, int32_t n_threads) {
    pending_.clear();
    for (int i = 0; i < ggml_graph_n_nodes(graph); ++i) {
        const ggml_tensor* node = ggml_graph_node(graph, i);
        if ((node->flags & GGML_TENSOR_FLAG_COMPUTE) == 0 || is_view_op(node->op)) continue;
        if (!takes_mul_mat(node)) return false;  // not of this device's split
        if (!is_2d(node)) {
            if (!flush(n_threads) || !run_batched(node, n_threads)) return false;
            continue;
        }
        // A product joins the waiting ones when it reads their activations
        // and its weights are none of their results.
        bool joins = !pending_.empty() && same_activations(pending_.front(), node);
        for (size_t j = 0; joins && j < pending_.size(); ++j) joins = !overlaps(pending_[j], node->src[0]);
        if (!joins && !flush(n_threads)) return false;
        pending_.push_back(node);
    }
    return flush(n_threads);
}

}  // namespace ggml_cpu_linear
