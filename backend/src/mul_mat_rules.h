// Which graph nodes the device takes.
#ifndef GGML_CPU_LINEAR_MUL_MAT_RULES_H
#define GGML_CPU_LINEAR_MUL_MAT_RULES_H

#include "ggml.h"

namespace ggml_cpu_linear {

// Ops that move no data (views, reshapes, graph inputs): taken, so that they
// stay in the matrix products' split and need no copy.
bool is_view_op(enum ggml_op op);

// A GGML_OP_MUL_MAT this device computes with cpu_linear: float32
// activations and results, weights of a ggml type the library accepts on
// this processor (asked of it, not listed here), each 2-D slice's rows
// back to back (the slices anywhere, the results contiguous),
// weights in host memory in ggml's own layout (a repacking buffer type is
// not), batches broadcast as ggml defines them.
bool takes_mul_mat(const ggml_tensor* node);

}  // namespace ggml_cpu_linear

#endif
