/*
 * cpu_linear: several linear projections of one float32 activation matrix in
 * one call, each weight matrix in its own compact encoding, on x86-64 with
 * AVX2, FMA and F16C.
 *
 * For every item i, activation row m < M and weight row r < rows_i:
 *
 *     out_i[m * rows_i + r] = scale * sum_k W_i[r][k] * x[m * K + k]
 *
 * Output layout: row-major M x rows, leading dimension rows.  A call that
 * returns 0 writes every output element exactly once and nothing else.
 *
 * Results are reproducible to the bit: the order of every floating-point
 * operation is fixed, so an output element depends only on its weight row and
 * its activation row -- not on M, on the other items, or on the thread count.
 *
 * Nor on the caller's floating-point mode: every thread of a call, the
 * calling thread included, computes in MXCSR's default mode (round to nearest
 * even, no flush-to-zero, no denormals-are-zero, every exception masked), the
 * activation quantization included, whatever mode the caller (or the thread
 * that made the pool) has set.  Both functions give the caller its MXCSR
 * control bits back before they return; the exception flags may gain bits.
 *
 * Result codes of cpu_linear:
 *   0  every output has been written;
 *   1  refused: the processor lacks AVX2, FMA or F16C (or the operating
 *      system has not enabled the AVX register state), or an item failed
 *      validation -- then nothing at all is written; or a failure of the
 *      platform (memory, a thread that could not start) -- then outputs may
 *      be partly written.  No C++ exception ever leaves the library.  Memory
 *      that runs out inside ggml's one-time CPU set-up (made by the first
 *      call with a kind-0 item) is such a failure too: the call returns 1,
 *      and a later call makes the set-up again once memory is there.
 *
 * Refused (result 1, nothing written), items checked in order:
 *   - n_items < 0, M < 0, K < 0, or any item with rows < 0;
 *   - an unknown kind;
 *   - kind 0: a type id that is not one of the block types, or K not a multiple of
 *     the type's block size; type 143 needs K to be a multiple of 256; K or
 *     M * K above 2^31 - 1 (the ggml routines count in int);
 *   - kind 2: format other than 0 or 1;
 *   - kind 3: format other than 0 or 1, K not a multiple of 64, null scales;
 *   - items whose rows, counted in chunks of 16, add up to more than
 *     2^63 - 1 chunks, though each item fits on its own.
 * Pointers and buffer sizes are the caller's responsibility.
 *
 * Threads: calls may come from any thread; they run one at a time, in the
 * order they came (a first-come, first-served process-wide lock).  A call
 * made on a thread that is already inside cpu_linear or
 * cpu_linear_supported (from a signal handler that interrupted a call, or
 * from a fork handler while fork() waits for the library) returns 1 at once
 * and writes nothing.  The library keeps a persistent pool of worker
 * threads, whose size is fixed by the n_threads of the first accepted call
 * (at most max(64, 4 x the processors the process may use); when some threads
 * could not be started, that call returns 1 and the next calls start the
 * missing ones, never more than it asked for); each call uses at most
 * min(max(1, n_threads), pool size) threads, the calling thread included,
 * and never more than its work can use: a call with n_threads = 1 or with
 * one chunk of 16 weight rows wakes no pool thread.  Idle pool threads spin
 * for 2 ms, then sleep.  The calling thread computes a share of the call
 * itself, on a 1 MiB stack of the library's (one for all callers, since
 * calls run one at a time): its own stack needs under 8 KiB free, so any
 * thread stack works, from glibc's smallest (16 KiB) on, and a coroutine's.
 * Pool threads have a 1 MiB stack of their own and block asynchronous
 * signals (only SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP and SIGSYS reach
 * them).  They keep the processor set (CPU affinity) of the thread that made
 * the first accepted call, for the life of the process: make that call from
 * a thread allowed on all the processors the pool should use.
 *
 * Alignment: x, the row scales and the FP4 block scales may be at any byte
 * address; outputs are written as floats at their natural alignment.
 *
 * fork() waits for the calls of other threads that are in progress or queued
 * before it, and no others; a forked child starts a pool of its own, sized by
 * its first call.  A fork() from a signal handler that interrupted a call on
 * its own thread does not wait (the call could not end); that child finds the
 * library in the middle of the call and must not call it.
 *
 * Process exit: the library destroys nothing at exit, so calls may still be
 * made while the process exits -- from an atexit handler, or from threads
 * that go on calling during exit().  Per-thread storage is freed when its
 * thread ends.
 *
 * The library keeps no pointer to caller memory after a call returns.
 */
#ifndef CPU_LINEAR_H
#define CPU_LINEAR_H

#include <stdint.h>
#include <stddef.h>

/* CPU_LINEAR_VERSION_MAJOR, _MINOR, _PATCH, CPU_LINEAR_VERSION and
 * CPU_LINEAR_VERSION_STRING; configured when the library is built. */
#include "cpu_linear_version.h"

#ifdef __cplusplus
extern "C" {
#define CPU_LINEAR_NOEXCEPT noexcept
#else
#define CPU_LINEAR_NOEXCEPT
#endif

/* Values of linear_item.kind. */
enum weight_kind {
    /* Block-quantized rows (and ggml's F16 and BF16 rows); format is the
     * block type id, a cpu_linear_block_type below.  scales and global_scale
     * are not read; results are ggml's dot products of each type with the
     * activations in the type's form (ggml's Q8_K, Q8_0 or Q8_1 blocks, or
     * F16 or BF16 values). */
    WEIGHT_KIND_QUANT = 0,
    /* One signed byte per weight, K bytes per row; format not read. */
    WEIGHT_KIND_INT8 = 1,
    /* One FP8 byte per weight, K bytes per row; format a
     * cpu_linear_fp8_format. */
    WEIGHT_KIND_FP8 = 2,
    /* Two E2M1 codes per byte, K/2 bytes per row; format a
     * cpu_linear_fp4_format; scales: E4M3 byte per 16 weights in 128 x 4
     * tiles, ceil(rows/128) * (K/64) * 512 bytes; global_scale always
     * applied. */
    WEIGHT_KIND_FP4 = 3
};

/* Values of linear_item.format for kind 0 (WEIGHT_KIND_QUANT): the block
 * types.  Every type ggml's CPU backend has a dot product for, under ggml's
 * type numbers and in ggml's block formats (F32 aside), and the library's
 * own ternary blocks.  K is a multiple of the type's block. */
enum cpu_linear_block_type {
    CPU_LINEAR_F16 = 1,      /* one IEEE half per weight */
    CPU_LINEAR_Q4_0 = 2,     /* 32 weights in 18 bytes */
    CPU_LINEAR_Q4_1 = 3,     /* 32 weights in 20 bytes */
    CPU_LINEAR_Q5_0 = 6,     /* 32 weights in 22 bytes */
    CPU_LINEAR_Q5_1 = 7,     /* 32 weights in 24 bytes */
    CPU_LINEAR_Q8_0 = 8,     /* 32 weights in 34 bytes */
    CPU_LINEAR_Q2_K = 10,    /* 256 weights in 84 bytes */
    CPU_LINEAR_Q3_K = 11,    /* 256 weights in 110 bytes */
    CPU_LINEAR_Q4_K = 12,    /* 256 weights in 144 bytes */
    CPU_LINEAR_Q5_K = 13,    /* 256 weights in 176 bytes */
    CPU_LINEAR_Q6_K = 14,    /* 256 weights in 210 bytes */
    CPU_LINEAR_IQ2_XXS = 16, /* 256 weights in 66 bytes */
    CPU_LINEAR_IQ2_XS = 17,  /* 256 weights in 74 bytes */
    CPU_LINEAR_IQ3_XXS = 18, /* 256 weights in 98 bytes */
    CPU_LINEAR_IQ1_S = 19,   /* 256 weights in 50 bytes */
    CPU_LINEAR_IQ4_NL = 20,  /* 32 weights in 18 bytes */
    CPU_LINEAR_IQ3_S = 21,   /* 256 weights in 110 bytes */
    CPU_LINEAR_IQ2_S = 22,   /* 256 weights in 82 bytes */
    CPU_LINEAR_IQ4_XS = 23,  /* 256 weights in 136 bytes */
    CPU_LINEAR_IQ1_M = 29,   /* 256 weights in 56 bytes */
    CPU_LINEAR_BF16 = 30,    /* one bfloat16 per weight */
    CPU_LINEAR_TQ1_0 = 34,   /* 256 weights in 54 bytes */
    CPU_LINEAR_TQ2_0 = 35,   /* 256 weights in 66 bytes */
    CPU_LINEAR_MXFP4 = 39,   /* 32 weights in 17 bytes */
    CPU_LINEAR_NVFP4 = 40,   /* 64 weights in 36 bytes */
    CPU_LINEAR_Q1_0 = 41,    /* 128 weights in 18 bytes */
    CPU_LINEAR_Q2_0 = 42,    /* 64 weights in 18 bytes */
    CPU_LINEAR_T128 = 143    /* 128 weights in 28 bytes; K a multiple of 256 */
};

/* Values of linear_item.format for kind 2 (WEIGHT_KIND_FP8). */
enum cpu_linear_fp8_format {
    CPU_LINEAR_FP8_E4M3 = 0, /* bias 7, no infinities or NaN: 0x7F is 480 */
    CPU_LINEAR_FP8_E5M2 = 1  /* bias 15: the upper byte of an IEEE half */
};

/* Values of linear_item.format for kind 3 (WEIGHT_KIND_FP4): where weight
 * 2b of a row is in its byte b. */
enum cpu_linear_fp4_format {
    CPU_LINEAR_FP4_LOW_FIRST = 0, /* the low nibble (weight 2b + 1 high) */
    CPU_LINEAR_FP4_HIGH_FIRST = 1 /* the high nibble */
};

/* One weight matrix and its output.  48 bytes, little-endian, natural
 * alignment; records lie back to back in an 8-byte aligned array. */
typedef struct linear_item {
    const void *weights;   /* first byte of weight row 0; rows back to back */
    const void *scales;    /* kinds 1, 2: rows floats or null; kind 3: block scales */
    float *out;            /* M * rows floats */
    int64_t rows;          /* N: weight rows = output columns */
    int32_t kind;          /* a weight_kind value */
    int32_t format;        /* meaning per kind */
    float global_scale;    /* kind 3 always; kinds 1, 2 when scales is null */
    uint32_t reserved;     /* never read */
} linear_item;

#ifdef __cplusplus
#define CPU_LINEAR_STATIC_ASSERT static_assert
#else
#define CPU_LINEAR_STATIC_ASSERT _Static_assert
#endif
CPU_LINEAR_STATIC_ASSERT(sizeof(linear_item) == 48, "linear_item is 48 bytes");
CPU_LINEAR_STATIC_ASSERT(offsetof(linear_item, weights) == 0, "weights at 0");
CPU_LINEAR_STATIC_ASSERT(offsetof(linear_item, scales) == 8, "scales at 8");
CPU_LINEAR_STATIC_ASSERT(offsetof(linear_item, out) == 16, "out at 16");
CPU_LINEAR_STATIC_ASSERT(offsetof(linear_item, rows) == 24, "rows at 24");
CPU_LINEAR_STATIC_ASSERT(offsetof(linear_item, kind) == 32, "kind at 32");
CPU_LINEAR_STATIC_ASSERT(offsetof(linear_item, format) == 36, "format at 36");
CPU_LINEAR_STATIC_ASSERT(offsetof(linear_item, global_scale) == 40, "global_scale at 40");
CPU_LINEAR_STATIC_ASSERT(offsetof(linear_item, reserved) == 44, "reserved at 44");

/* Runs every item against the M x K activations x with up to n_threads
 * threads.  Returns 0 (done) or 1 (refused or failed, see above). */
int32_t cpu_linear(const float *x, int64_t M, int64_t K, int32_t n_items,
                   const linear_item *items, int32_t n_threads) CPU_LINEAR_NOEXCEPT;

/* 1 when (kind, format) can be computed on this processor, else 0.  Knows
 * nothing of K: a 1 does not promise that every K is accepted.  Takes no
 * lock; may be called at any time. */
int32_t cpu_linear_supported(int32_t kind, int32_t format) CPU_LINEAR_NOEXCEPT;

#ifdef __cplusplus
}
#endif

#endif /* CPU_LINEAR_H */
