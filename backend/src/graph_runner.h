// A graph split of this device, turned into cpu_linear calls.
#ifndef GGML_CPU_LINEAR_GRAPH_RUNNER_H
#define GGML_CPU_LINEAR_GRAPH_RUNNER_H

#include <cstdint>
#include <vector>

#include "cpu_linear.h"
#include "ggml.h"

namespace ggml_cpu_linear {

class graph_runner {
public:
    // Every node that must be computed; the split holds only nodes that
    // takes_mul_mat or is_view_op accepted.  False when a call failed (the
    // library refused, or memory or a thread could not be had).
    bool run(ggml_cgraph* graph, int32_t n_threads);

private:
    bool flush(int32_t n_threads);
    bool run_batched(const ggml_tensor* node, int32_t n_threads);

    // Products waiting for their call: consecutive 2-D products that read
    // the same activations (Q, K and V; gate and up), one item each.
    std::vector<const ggml_tensor*> pending_;
    std::vector<linear_item> items_;  // kept from call to call
};

}  // namespace ggml_cpu_linear

#endif
