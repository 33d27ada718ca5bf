#include "mul_mat_rules.h"

#include <cstdint>

#include "cpu_linear.h"
#include "ggml-backend.h"

namespace ggml_cpu_linear {
namespace {

bool in_host_memory(const ggml_tensor* t) {
    const ggml_tensor* owner = t->view_src != nullptr ? t->view_src : t;
    return owner->buffer == nullptr || ggml_backend_buft_is_host(ggml_backend_buffer_get_type(owner->buffer));
}

// Each 2-D slice's rows back to back, as cpu_linear reads them; the slices
// themselves may lie anywhere (a permutation of the batch dimensions).
bool rows_back_to_back(const ggml_tensor* t) {
    return t->nb[0] == ggml_type_size(t->type) && (t->ne[1] == 1 || t->nb[1] == ggml_row_size(t->type, t->ne[0]));
}

}  // namespace

bool is_view_op(enum ggml_op op) {
    switch (op) {
        case GGML_OP_NONE:
        case GGML_OP_RESHAPE:
        case GGML_OP_VIEW:
        case GGML_OP_PERMUTE:
        case GGML_OP_TRANSPOSE:
            return true;
        default:
            return false;
    }
}

bool takes_mul_mat(const ggml_tensor* node) {
    if (node->op != GGML_OP_MUL_MAT) return false;
    const ggml_tensor* weights = node->src[0];
    const ggml_tensor* act = node->src[1];
    // The CPU backend computes this hint's products by a transform of its
    // own, not as a product of rows.
    if (node->op_params[1] == GGML_HINT_SRC0_IS_HADAMARD) return false;
    if (act->type != GGML_TYPE_F32 || node->type != GGML_TYPE_F32) return false;
    if (cpu_linear_supported(WEIGHT_KIND_QUANT, int32_t(weights->type)) != 1) return false;
    const int64_t K = weights->ne[0];
    // K = 0 is the CPU backend's: nothing to multiply, zeros to write.
    if (K <= 0 || K > INT32_MAX || K % ggml_blck_size(weights->type) != 0) return false;
    if (act->ne[0] != K || node->ne[0] != weights->ne[1] || node->ne[1] != act->ne[1]) return false;
    if (weights->ne[2] == 0 || weights->ne[3] == 0) return false;
    if (act->ne[2] % weights->ne[2] != 0 || act->ne[3] % weights->ne[3] != 0) return false;
    if (!rows_back_to_back(weights) || !rows_back_to_back(act) || !ggml_is_contiguous(node)) return false;
    return in_host_memory(weights) && in_host_memory(act) && in_host_memory(node);
}

}  // namespace ggml_cpu_linear
