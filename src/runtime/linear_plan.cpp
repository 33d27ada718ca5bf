// Compiled for baseline x86-64; runs after the processor check, under
// linear_lock, once per item and call.
#include "runtime/linear_plan.h"

#include "formats/activation_blocks.h"
#include "runtime/kernel_table.h"
#include "runtime/request_check.h"

namespace cpulinear {

item_plan make_item_plan(const linear_item& item, const float* x, int64_t M, int64_t K, const activation_runs& act,
                         kernel_isa isa) {
    item_plan plan;
    chunk_operands& op = plan.op;
    op.weights = static_cast<const uint8_t*>(item.weights);
    op.row_bytes = item_row_bytes(item, K);
    op.K = K;
    op.M = M;
    op.out = item.out;
    op.ldo = item.rows;
    plan.rows = item.rows;
    if (item.kind == WEIGHT_KIND_QUANT) {
        const block_type_info* type = find_block_type(item.format);
        op.type = type;
        op.act = act.rows[type->activations];
        op.act_row_bytes = activation_row_bytes(formats::activation_form(type->activations), K);
        plan.kernel = &block_type_chunk;
        return plan;
    }
    const dense_kernel_entry& entry = *find_dense_kernel(item.kind, item.format);
    op.x = x;
    const auto* scales = static_cast<const uint8_t*>(item.scales);
    if (entry.row_scales)
        op.scale.per_row = reinterpret_cast<const float*>(scales);
    else
        op.block_scales = scales;
    op.scale.global = item.global_scale;
    op.scale.factor = entry.scale_factor;
    plan.kernel = entry.kernel(isa);
    return plan;
}

}  // namespace cpulinear
