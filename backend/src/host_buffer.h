// The device's buffer type: host memory in ggml's standard layout, so that
// the CPU backend reads and writes these tensors for the ops this backend
// declines.  It is a type of its own (not ggml's CPU buffer type) because a
// host picks a weight's buffer type by the device that will run its op: with
// a type of its own the weights of the matrix products land here, and not in
// the CPU backend's repacking buffer types, whose layouts only the CPU
// backend reads.
#ifndef GGML_CPU_LINEAR_HOST_BUFFER_H
#define GGML_CPU_LINEAR_HOST_BUFFER_H

#include "ggml-backend-impl.h"

namespace ggml_cpu_linear {

ggml_backend_buffer_type_t host_buffer_type(ggml_backend_dev_t device);

// A buffer of this type over memory the host owns (a mapped model file).
ggml_backend_buffer_t host_buffer_from_ptr(ggml_backend_dev_t device, void* ptr, size_t size);

}  // namespace ggml_cpu_linear

#endif
