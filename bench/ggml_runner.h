/* The interface of the benchmark's ggml runner: a loadable module that holds
 * a whole ggml of its own (one per build: the AVX2 build the library links,
 * and one compiled for this machine) and runs ggml_mul_mat graphs on ggml's
 * thread pool.  Nothing but cpu_linear_bench_ggml_runner() is exported, and
 * the benchmark loads each module RTLD_LOCAL, so no two ggml copies in the
 * process ever resolve a symbol against each other.
 *
 * A loaded copy holds one ggml state.  ggml reads GGML_NO_IQ_PANEL once per
 * process image, so the two IQ modes of one build are two copies of the same
 * module file under different names, each initialized with its own mode. */
#ifndef CPU_LINEAR_BENCH_GGML_RUNNER_H
#define CPU_LINEAR_BENCH_GGML_RUNNER_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define BENCH_GGML_RUNNER_ABI 1

/* One ggml_mul_mat of a graph: out (M x N, row-major) = x (M x K floats)
 * times the N x K weights of ggml type `type`. */
struct bench_ggml_product {
    int type;
    int64_t N, K;
    const float* x;
    float* out;
};

struct bench_ggml_runner {
    int abi; /* BENCH_GGML_RUNNER_ABI */
    /* Sets ggml up, once, before anything else: iq_panel = 0 runs it as
     * with GGML_NO_IQ_PANEL set, 1 as without (the caller's environment is
     * restored afterwards).  0 on success. */
    int (*init)(int iq_panel);
    /* The instruction sets this ggml was compiled for, "AVX2 FMA F16C ...". */
    const char* (*features)(void);
    /* The work buffer ggml plans for an IQ3_S product of 8 rows at M = 8:
     * larger when its IQ panel path is on. */
    size_t (*iq_probe_work_size)(void);
    /* A graph of the products at M activation rows, for `threads` threads on
     * a pool of that many (started paused, made once per thread count).
     * 0 on success. */
    int (*prepare)(const struct bench_ggml_product* products, int n_products, int64_t M, int threads);
    /* Computes the prepared graph on the given weights, one pointer per
     * product in order.  0 on success. */
    int (*run)(const void* const* weights);
    /* Puts every pool of this copy to sleep now (ggml's threads otherwise
     * poll for about 0.2 s after a graph); the next run wakes its pool. */
    void (*pause)(void);
};

const struct bench_ggml_runner* cpu_linear_bench_ggml_runner(void);

#ifdef __cplusplus
}
#endif

#endif
