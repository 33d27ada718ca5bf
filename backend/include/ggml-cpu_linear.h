/*
 * ggml-cpu_linear: a ggml backend whose one device runs the graph's matrix
 * products (GGML_OP_MUL_MAT with float32 activations and weights of a type
 * cpu_linear accepts) through cpu_linear, and declines every other op, which
 * ggml's scheduler then gives to the CPU backend.  Its tensors live in host
 * memory, in ggml's standard layout.
 *
 * As a module (a host built with GGML_BACKEND_DL):
 *     ggml_backend_load("/path/to/libggml-cpu_linear.so");
 * or GGML_BACKEND_PATH=/path/to/libggml-cpu_linear.so for a host that calls
 * ggml_backend_load_all() (llama.cpp's tools do).
 *
 * Linked into a host (libggml-cpu_linear-static.a):
 *     ggml_backend_register(ggml_backend_cpu_linear_reg());
 *
 * The device is named "CPU_LINEAR"; its backends follow
 * ggml_backend_set_n_threads (the "ggml_backend_set_n_threads" procedure of
 * the registry) and print nothing.
 */
#ifndef GGML_CPU_LINEAR_H
#define GGML_CPU_LINEAR_H

#include "ggml-backend.h"

#ifdef __cplusplus
extern "C" {
#endif

#define GGML_CPU_LINEAR_API __attribute__((visibility("default")))

/* The backend's registry entry: one device, "CPU_LINEAR". */
GGML_CPU_LINEAR_API ggml_backend_reg_t ggml_backend_cpu_linear_reg(void);

/* A backend on that device (as ggml_backend_dev_init would give); null when
 * the processor lacks what cpu_linear needs. */
GGML_CPU_LINEAR_API ggml_backend_t ggml_backend_cpu_linear_init(void);

GGML_CPU_LINEAR_API bool ggml_backend_is_cpu_linear(ggml_backend_t backend);

/* Threads per cpu_linear call (at least 1). */
GGML_CPU_LINEAR_API void ggml_backend_cpu_linear_set_n_threads(ggml_backend_t backend, int n_threads);

#ifdef __cplusplus
}
#endif

#endif /* GGML_CPU_LINEAR_H */
