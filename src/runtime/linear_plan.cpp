// Compiled for baseline x86-64; runs after the processor check, under
// linear_lock, once per item and call.
#include "runtime/linear_plan.h"

#include "runtime/encoding_registry.h"
#include "runtime/request_check.h"

namespace cpulinear {

// The plan copies pointers, not data: weights, scales, activations and outputs stay where the
// caller put them and must outlive the workers' use of the plan.
item_plan make_item_plan(const linear_item& item, const float* x, int64_t M, int64_t K, const activation_runs& act,
                         kernel_isa isa) {
    // Dereferenced without a null test: only a kind and format that check_request accepted may get
    // here.
    const encoding_entry& e = *find_encoding(item.kind, item.format);
    const formats::encoding_format& f = e.format;
    item_plan plan;
    chunk_operands& op = plan.op;
    op.weights = static_cast<const uint8_t*>(item.weights);
    op.row_bytes = formats::row_bytes(f, K);
    op.K = K;
    op.M = M;
    op.out = item.out;
    op.ldo = item.rows;
    plan.rows = item.rows;
    const kernel_choice k = choose_kernel(e, isa, M);
    plan.kernel = k.kernel;
    // Set only when the chosen kernel works through ggml's vec_dot; a tile kernel leaves this
    // operand alone.
    if (k.ggml_dot) op.dot = bound_ggml().dot[f.ggml_type];
    // The scale rule decides which activations the kernel reads: in_blocks takes the quantized
    // rows in the encoding's own form, the other two read the floats of x.
    switch (f.scales) {
        case formats::scale_rule::in_blocks:
            op.act = act.rows(f.activations);
            op.act_row_bytes = act.row_bytes(f.activations);
            break;
        case formats::scale_rule::per_row:
            op.x = x;
            op.scale.per_row = static_cast<const float*>(item.scales);
            break;
        case formats::scale_rule::fp4_block_tiles:
            op.x = x;
            op.block_scales = static_cast<const uint8_t*>(item.scales);
            break;
    }
    op.scale.global = item.global_scale;
    op.scale.factor = e.scale_factor;
    return plan;
}

}  // namespace cpulinear
