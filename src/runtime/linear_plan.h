// Item plans: each accepted item becomes an item_plan once per call.
#pragma once

#include <cstdint>

#include "cpu_linear.h"
#include "runtime/cpu_check.h"
#include "runtime/linear_task.h"

namespace cpulinear {

// The plan of an item that check_request accepted, for activations x (M x K)
// and the call's quantized activations, on the given processor path.
item_plan make_item_plan(const linear_item& item, const float* x, int64_t M, int64_t K, const activation_runs& act,
                         kernel_isa isa);

}  // namespace cpulinear
