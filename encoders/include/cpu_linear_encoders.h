/*
 * cpu_linear_encoders: writes the weight formats that cpu_linear reads.
 *
 * cpu_linear only reads its formats; this separate library turns float32
 * weight matrices (rows x K, row-major) into them.  Its bytes go straight
 * into a linear_item.  It is libcpu_linear_encoders.so, apart from
 * libcpu_linear.so, and needs nothing of it.
 *
 * Every encoder returns 0 when it has written all its outputs and 1 when it
 * refuses, and then it has written nothing.  Refused: rows or K negative, a
 * null pointer while rows * K > 0, K not a multiple of what the format needs,
 * an unknown format or type, a weight that is NaN or infinite.
 *
 * Rows are encoded independently, except by cpu_linear_encode_fp4 (one global
 * scale for the whole matrix): to encode on several threads, give each
 * thread its own range of rows.  The functions keep no state and may run on
 * any number of threads at once.
 *
 * Rounding is to nearest, ties to even, everywhere.
 *
 * The format and type numbers are those of linear_item.format, named in
 * cpu_linear.h: CPU_LINEAR_FP8_E4M3, CPU_LINEAR_FP4_LOW_FIRST,
 * CPU_LINEAR_Q4_K and the others.
 */
#ifndef CPU_LINEAR_ENCODERS_H
#define CPU_LINEAR_ENCODERS_H

#include <stdint.h>

#include "cpu_linear.h"
#include "cpu_linear_version.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The encoders are versioned with the library. */
#define CPU_LINEAR_ENCODERS_VERSION_MAJOR CPU_LINEAR_VERSION_MAJOR
#define CPU_LINEAR_ENCODERS_VERSION_MINOR CPU_LINEAR_VERSION_MINOR
#define CPU_LINEAR_ENCODERS_VERSION_PATCH CPU_LINEAR_VERSION_PATCH

/* Bytes of the weights of a matrix of `rows` rows of K weights in the
 * encoding (kind, format) of linear_item, or -1 when the encoding is unknown
 * or K does not fit it (kind 0: a multiple of the block size; kind 3: a
 * multiple of 64).  Kind 3's block scales are counted apart, below. */
int64_t cpu_linear_weight_bytes(int32_t kind, int32_t format, int64_t rows, int64_t K);

/* Bytes of the FP4 block scales: ceil(rows / 128) * (K / 64) * 512 (tiles of
 * 128 rows x 4 scales), or -1 when K is not a multiple of 64. */
int64_t cpu_linear_fp4_scale_bytes(int64_t rows, int64_t K);

/* The byte order of an FP4 matrix's block scales: offsets[j * (K / 16) + i]
 * = the offset in the block scales of the scale of block i (weights 16 i ...
 * 16 i + 15) of row j, for rows x K / 16 int64 values:
 *   ((j / 128) * (K / 64) + i / 4) * 512 + (j % 32) * 16 + ((j % 128) / 32) * 4 + i % 4.
 * Refused: rows or K negative, K not a multiple of 64, offsets null while
 * rows * K > 0. */
int32_t cpu_linear_fp4_scale_offsets(int64_t rows, int64_t K, int64_t *offsets);

/* Values of cpu_linear_encoding_info.activations: what cpu_linear multiplies
 * an encoding's rows with. */
enum cpu_linear_activation_form {
    CPU_LINEAR_ACTIVATIONS_FLOAT = 0, /* the float32 activations as given */
    CPU_LINEAR_ACTIVATIONS_Q8_K = 1,  /* quantized to ggml's Q8_K blocks of 256 */
    CPU_LINEAR_ACTIVATIONS_Q8_0 = 2,  /* quantized to ggml's Q8_0 blocks of 32 */
    CPU_LINEAR_ACTIVATIONS_Q8_1 = 3,  /* quantized to ggml's Q8_1 blocks of 32 (with their sums) */
    CPU_LINEAR_ACTIVATIONS_F16 = 4,   /* converted to IEEE halves, rounded to nearest even */
    CPU_LINEAR_ACTIVATIONS_BF16 = 5   /* converted to bfloat16 as ggml rounds them */
};

/* One weight encoding that cpu_linear reads, from the library's own tables
 * of its formats.  A row of K weights is K / block_elems * block_bytes bytes. */
typedef struct cpu_linear_encoding_info {
    const char *name;          /* "q4_k": lower case, as hosts name it */
    const char *label;         /* "Q4_K": as messages write it */
    int32_t kind;              /* linear_item.kind */
    int32_t format;            /* linear_item.format (FP4: low nibble first; format | 1 the other order) */
    int32_t block_elems;       /* weights per block (1 for int8 and FP8, 2 per byte for FP4) */
    int32_t block_bytes;       /* bytes per block */
    int32_t k_multiple;        /* what cpu_linear needs K to be a multiple of */
    int32_t activations;       /* a cpu_linear_activation_form */
    int32_t scale_block_elems; /* FP4: weights per block scale byte (16); 0 for the others */
    int32_t scale_tile_rows;   /* FP4: rows of a tile of block scales (128); 0 for the others */
    int32_t scale_tile_blocks; /* FP4: block scales per row of a tile (4); 0 for the others */
    int32_t reserved;          /* 0 */
} cpu_linear_encoding_info;
CPU_LINEAR_STATIC_ASSERT(sizeof(cpu_linear_encoding_info) == 56, "cpu_linear_encoding_info is 56 bytes");

/* How many encodings cpu_linear reads: the dense ones (int8, E4M3, E5M2,
 * FP4), then the block types of kind 0. */
int32_t cpu_linear_encoding_count(void);

/* Fills *info with encoding `index` (0 ... cpu_linear_encoding_count() - 1);
 * refused when index is out of range or info null.  The strings are the
 * library's own, valid while it is loaded. */
int32_t cpu_linear_describe_encoding(int32_t index, cpu_linear_encoding_info *info);

/* Converts n floats to FP8 codes without scaling: format 0 E4M3 (bias 7),
 * 1 E5M2 (bias 15).  Magnitudes beyond the largest finite value saturate to
 * it: 448 for E4M3 (code 0x7E; 0x7F, which cpu_linear reads as 480, is
 * never written, so the codes stay valid OCP E4M3), 57344 for E5M2 (0x7B).
 * Subnormals are kept; the sign of zero is kept. */
int32_t cpu_linear_fp8_from_float(const float *src, int64_t n, int32_t format, uint8_t *dst);

/* int8 with one scale per row: row_scales[r] = max |w| / 127 (1 for a row of
 * zeros), codes = w / row_scales[r] rounded, in -127 ... 127.  Use as kind 1
 * with scales = row_scales.  Per weight |w - scale * code| <= scale / 2. */
int32_t cpu_linear_encode_int8(const float *w, int64_t rows, int64_t K, int8_t *codes, float *row_scales);

/* FP8 with one scale per row: row_scales[r] = max |w| / largest finite value
 * (1 for a row of zeros), codes = cpu_linear_fp8_from_float(w / scale).  Use
 * as kind 2, format `format`, scales = row_scales.  With row_scales null the
 * weights are converted unscaled (use global_scale = 1). */
int32_t cpu_linear_encode_fp8(const float *w, int64_t rows, int64_t K, int32_t format, uint8_t *codes,
                              float *row_scales);

/* NVFP4, two-level scaling: global_scale g = max |w| / (6 * 448) over the
 * whole matrix (1 for a matrix of zeros); for each block of 16 weights of a
 * row an E4M3 block scale s = (block max |w|) / (6 g), rounded; each weight an
 * E2M1 code of w / (s g), rounded, saturating at 6.  codes: rows * K / 2
 * bytes, format 0 low nibble first, 1 high nibble first.  block_scales:
 * cpu_linear_fp4_scale_bytes(rows, K) bytes in the 128 x 4 tiled order, the
 * padding of rows beyond `rows` zero.  K must be a multiple of 64.  Use as
 * kind 3 with scales = block_scales and global_scale = *global_scale. */
int32_t cpu_linear_encode_fp4(const float *w, int64_t rows, int64_t K, int32_t format, uint8_t *codes,
                              uint8_t *block_scales, float *global_scale);

/* Block-quantized rows for kind 0, format = type: every ggml type cpu_linear
 * takes (CPU_LINEAR_Q4_0 ... in cpu_linear.h) with ggml's own quantizers,
 * without an importance matrix (IQ2_XXS, IQ2_XS and IQ1_S, whose quantizers
 * require one, with every weight counting the same), F16 and BF16 by
 * ggml's conversion (rounded to nearest even), and 143 t128.  K must be a
 * multiple of the type's block size (32 for Q8_0, Q4_0 ... IQ4_NL and MXFP4,
 * 64 for NVFP4 and Q2_0, 128 for Q1_0 and t128, 256 for the K and IQ types
 * but IQ4_NL, 1 for F16 and BF16; cpu_linear itself needs a multiple of 256
 * for t128).  blocks: cpu_linear_weight_bytes(0, type, rows, K) bytes.
 *
 * t128: per block of 128 the scale d = mean |w|, rounded to half precision
 * (saturating at 65504); each weight the nearest of -d, 0, +d.
 *
 * Refused besides, writing nothing: weights whose block scales the type
 * cannot represent (most of ggml's types keep them in half precision: a
 * block whose largest |w| needs a scale beyond 65504, from about 8.3e6 for
 * Q8_0 on; any weight beyond 1e10), exactly when ggml's own blocks would
 * decode to a weight that is not finite.  t128 saturates its scale instead.
 *
 * The first use of an IQ2, IQ3 or IQ1 type in a process builds ggml's search
 * tables (IQ2_S: seconds), from memory reserved in one checked allocation:
 * when it cannot be had the encode returns 1, and a later one builds them.
 * ggml's aborts never end the process: should one come (no accepted input
 * makes one), the encode returns 1, its rows possibly partly written.  The
 * library is never unloaded (dlclose leaves it loaded), so the tables are
 * built once per process. */
int32_t cpu_linear_encode_quant(int32_t type, const float *w, int64_t rows, int64_t K, void *blocks);

/* The weights that block-quantized rows stand for, as floats (rows x K):
 * ggml's dequantizers for its types, the t128 definition for type 143.  What
 * cpu_linear multiplies with its quantized activations. */
int32_t cpu_linear_decode_quant(int32_t type, const void *blocks, int64_t rows, int64_t K, float *w);

/* Why cpu_linear would refuse a request, or NULL when the request meets its
 * rules.  The checks are cpu_linear's own (the same code, linked into both
 * libraries), in the same order, so the text names the rule that refuses:
 * "item 2 (kind 3, format 0): FP4 needs K to be a multiple of 64 ...".  It
 * does not check the processor: NULL here and 1 from cpu_linear means the
 * processor lacks AVX2, FMA or F16C, or the platform failed (memory, a
 * thread).  The text is in storage of the calling thread, valid until its
 * next call of this function.  Pointers are not read beyond the items. */
const char *cpu_linear_explain(int64_t M, int64_t K, int32_t n_items, const linear_item *items);

#ifdef __cplusplus
}
#endif

#endif /* CPU_LINEAR_ENCODERS_H */
