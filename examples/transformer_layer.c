/*
 * One transformer layer's projections on a batch of M tokens, from a plain C
 * host, with a different weight encoding per matrix:
 *
 *   step 1  Q (Q4_K), K (Q8_0), V (FP8 E4M3)   from the normalised input,  one call
 *   step 2  O (int8)                           from the attention output,  one call
 *   step 3  gate (FP4), up (t128)              from the normalised input,  one call
 *   step 4  down (Q6_K)                        from silu(gate) * up,       one call
 *
 * Hidden size 512, 8 query heads and 2 key/value heads of 64, MLP width 1536.
 * The weights are random float32 matrices, encoded with cpu_linear_encoders.
 * Every output is checked against the float product of the float weights, to
 * within what each encoding is allowed to cost (see docs/encodings.md); the
 * program prints the largest error of each projection and exits with 1 when
 * one is beyond its bound or is not a number.
 *
 *   transformer_layer [M] [threads]
 */
#include <cpu_linear.h>
#include <cpu_linear_encoders.h>

#include <errno.h>
#include <math.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

enum { HIDDEN = 512, HEADS = 8, KV_HEADS = 2, HEAD_DIM = 64, MLP = 1536 };

/* A weight matrix as the host keeps it: its float weights (for the check),
 * its encoded bytes and the linear_item that points at them. */
typedef struct {
    const char *name;
    const char *encoding;
    int64_t rows, K;
    float *w;
    void *bytes;
    void *scales;
    double bound; /* allowed |error| / (|x| |w|), see check() */
    linear_item item;
} projection;

static void *checked_malloc(size_t n) {
    void *p = malloc(n ? n : 1);
    if (!p) {
        fprintf(stderr, "out of memory\n");
        exit(2);
    }
    return p;
}

/* A reproducible normal deviate (Box-Muller over a 64-bit LCG). */
static uint64_t rng_state = 0x243F6A8885A308D3u;
static double uniform01(void) {
    rng_state = rng_state * 6364136223846793005u + 1442695040888963407u;
    return ((rng_state >> 11) + 0.5) * 0x1p-53;
}
static float normal(float sigma) {
    return (float)(sigma * sqrt(-2.0 * log(uniform01())) * cos(6.283185307179586 * uniform01()));
}

/* Encodes p->w into the encoding named by p->encoding and fills p->item. */
static int encode(projection *p) {
    linear_item *it = &p->item;
    memset(it, 0, sizeof *it);
    it->rows = p->rows;
    int32_t status = 1;
    if (!strcmp(p->encoding, "int8")) {
        it->kind = WEIGHT_KIND_INT8;
        p->bytes = checked_malloc((size_t)(p->rows * p->K));
        p->scales = checked_malloc((size_t)p->rows * sizeof(float));
        status = cpu_linear_encode_int8(p->w, p->rows, p->K, p->bytes, p->scales);
    } else if (!strcmp(p->encoding, "E4M3")) {
        it->kind = WEIGHT_KIND_FP8;
        it->format = CPU_LINEAR_FP8_E4M3;
        p->bytes = checked_malloc((size_t)(p->rows * p->K));
        p->scales = checked_malloc((size_t)p->rows * sizeof(float));
        status = cpu_linear_encode_fp8(p->w, p->rows, p->K, CPU_LINEAR_FP8_E4M3, p->bytes, p->scales);
    } else if (!strcmp(p->encoding, "FP4")) {
        it->kind = WEIGHT_KIND_FP4;
        it->format = CPU_LINEAR_FP4_LOW_FIRST;
        p->bytes = checked_malloc((size_t)(p->rows * p->K / 2));
        p->scales = checked_malloc((size_t)cpu_linear_fp4_scale_bytes(p->rows, p->K));
        status = cpu_linear_encode_fp4(p->w, p->rows, p->K, CPU_LINEAR_FP4_LOW_FIRST, p->bytes, p->scales,
                                       &it->global_scale);
    } else {
        /* Block types: kind 0, format = the type id. */
        static const struct { const char *name; int32_t type; } types[] = {
            {"Q8_0", CPU_LINEAR_Q8_0},   {"Q4_K", CPU_LINEAR_Q4_K},   {"Q5_K", CPU_LINEAR_Q5_K},
            {"Q6_K", CPU_LINEAR_Q6_K},   {"IQ3_S", CPU_LINEAR_IQ3_S}, {"IQ2_S", CPU_LINEAR_IQ2_S},
            {"t128", CPU_LINEAR_T128}};
        for (size_t i = 0; i < sizeof types / sizeof types[0]; ++i)
            if (!strcmp(p->encoding, types[i].name)) {
                it->kind = WEIGHT_KIND_QUANT;
                it->format = types[i].type;
            }
        const int64_t n = cpu_linear_weight_bytes(it->kind, it->format, p->rows, p->K);
        if (it->kind != WEIGHT_KIND_QUANT || n < 0) return 1;
        p->bytes = checked_malloc((size_t)n);
        status = cpu_linear_encode_quant(it->format, p->w, p->rows, p->K, p->bytes);
    }
    it->weights = p->bytes;
    it->scales = p->scales; /* null for the block types */
    return status;
}

static projection make_projection(const char *name, const char *encoding, int64_t rows, int64_t K, double bound) {
    projection p = {name, encoding, rows, K, NULL, NULL, NULL, bound, {0}};
    p.w = checked_malloc((size_t)(rows * K) * sizeof(float));
    for (int64_t i = 0; i < rows * K; ++i) p.w[i] = normal(0.02f);
    if (encode(&p) != 0) {
        fprintf(stderr, "%s: the %s encoder refused\n", name, encoding);
        exit(2);
    }
    return p;
}

/* One call for the items of a step; out_i is M x rows_i. */
static void run_step(const float *x, int64_t M, int64_t K, projection **ps, int n, float **outs, int32_t threads) {
    linear_item items[4];
    for (int i = 0; i < n; ++i) {
        items[i] = ps[i]->item;
        items[i].out = outs[i];
    }
    if (cpu_linear(x, M, K, n, items, threads) != 0) {
        fprintf(stderr, "cpu_linear refused the step of %s\n", ps[0]->name);
        exit(2);
    }
}

/* The largest |out - x w^T| / (|x_m| |w_r|) of a projection; 1 when it is
 * beyond the projection's bound or an output is NaN (which compares false
 * with everything, so it is counted apart). */
static int check(const projection *p, const float *x, int64_t M, const float *out) {
    double worst = 0;
    int64_t nans = 0;
    for (int64_t m = 0; m < M; ++m)
        for (int64_t r = 0; r < p->rows; ++r) {
            const float *xm = x + m * p->K, *wr = p->w + r * p->K;
            double exact = 0, xx = 0, ww = 0;
            for (int64_t k = 0; k < p->K; ++k) {
                exact += (double)xm[k] * wr[k];
                xx += (double)xm[k] * xm[k];
                ww += (double)wr[k] * wr[k];
            }
            const double e = fabs(out[m * p->rows + r] - exact) / (sqrt(xx * ww) + 1e-30);
            if (isnan(e))
                ++nans;
            else if (e > worst)
                worst = e;
        }
    const int bad = nans > 0 || !(worst <= p->bound);
    printf("  %-5s %-5s %4lld x %4lld   largest error %.5f of |x| |w| (allowed %.3f)", p->name, p->encoding,
           (long long)p->rows, (long long)p->K, worst, p->bound);
    if (nans > 0)
        printf("  %lld NaN OUTPUTS\n", (long long)nans);
    else
        printf("%s\n", bad ? "  TOO LARGE" : "");
    return bad;
}

static void rms_norm(const float *x, int64_t M, int64_t n, float *y) {
    for (int64_t m = 0; m < M; ++m) {
        double s = 0;
        for (int64_t k = 0; k < n; ++k) s += (double)x[m * n + k] * x[m * n + k];
        const float inv = (float)(1.0 / sqrt(s / (double)n + 1e-6));
        for (int64_t k = 0; k < n; ++k) y[m * n + k] = x[m * n + k] * inv;
    }
}

/* Causal attention of M tokens, grouped-query heads: q M x (HEADS*HEAD_DIM),
 * k and v M x (KV_HEADS*HEAD_DIM), out like q. */
static void attention(const float *q, const float *k, const float *v, int64_t M, float *out) {
    float *score = checked_malloc((size_t)M * sizeof(float));
    for (int h = 0; h < HEADS; ++h) {
        const int g = h / (HEADS / KV_HEADS);
        for (int64_t i = 0; i < M; ++i) {
            const float *qi = q + i * HEADS * HEAD_DIM + h * HEAD_DIM;
            float top = -INFINITY;
            for (int64_t j = 0; j <= i; ++j) {
                const float *kj = k + j * KV_HEADS * HEAD_DIM + g * HEAD_DIM;
                float s = 0;
                for (int d = 0; d < HEAD_DIM; ++d) s += qi[d] * kj[d];
                score[j] = s / sqrtf((float)HEAD_DIM);
                if (score[j] > top) top = score[j];
            }
            float sum = 0;
            for (int64_t j = 0; j <= i; ++j) sum += score[j] = expf(score[j] - top);
            float *oi = out + i * HEADS * HEAD_DIM + h * HEAD_DIM;
            for (int d = 0; d < HEAD_DIM; ++d) {
                float acc = 0;
                for (int64_t j = 0; j <= i; ++j) acc += score[j] / sum * v[j * KV_HEADS * HEAD_DIM + g * HEAD_DIM + d];
                oi[d] = acc;
            }
        }
    }
    free(score);
}

/* A whole decimal integer from lo to hi, or 0: atoll would take "abc" for 0
 * and "4x" for 4. */
static int parse_count(const char *text, long long lo, long long hi, long long *value) {
    char *end = NULL;
    errno = 0;
    *value = strtoll(text, &end, 10);
    return end != text && *end == '\0' && errno == 0 && *value >= lo && *value <= hi;
}

int main(int argc, char **argv) {
    long long m_arg = 8, threads_arg = 4;
    if (argc > 3 || (argc > 1 && !parse_count(argv[1], 1, 65536, &m_arg)) ||
        (argc > 2 && !parse_count(argv[2], 1, 4096, &threads_arg))) {
        fprintf(stderr, "usage: transformer_layer [M: 1 to 65536, default 8] [threads: 1 to 4096, default 4]\n");
        return 2;
    }
    const int64_t M = m_arg;
    const int32_t threads = (int32_t)threads_arg;
    /* Ask first: a processor without AVX2, FMA and F16C supports nothing. */
    if (!cpu_linear_supported(WEIGHT_KIND_QUANT, CPU_LINEAR_Q4_K) ||
        !cpu_linear_supported(WEIGHT_KIND_FP4, CPU_LINEAR_FP4_LOW_FIRST)) {
        fprintf(stderr, "this processor cannot run cpu_linear (it needs AVX2, FMA and F16C)\n");
        return 2;
    }

    /* The bounds: the largest error over |x| |w| measured on normal weights
     * at K = 512, times about 3 (docs/encodings.md). */
    projection q = make_projection("q", "Q4_K", HEADS * HEAD_DIM, HIDDEN, 0.036);
    projection k = make_projection("k", "Q8_0", KV_HEADS * HEAD_DIM, HIDDEN, 0.004);
    projection v = make_projection("v", "E4M3", KV_HEADS * HEAD_DIM, HIDDEN, 0.015);
    projection o = make_projection("o", "int8", HIDDEN, HEADS * HEAD_DIM, 0.004);
    projection gate = make_projection("gate", "FP4", MLP, HIDDEN, 0.054);
    projection up = make_projection("up", "t128", MLP, HIDDEN, 0.27);
    projection down = make_projection("down", "Q6_K", HIDDEN, MLP, 0.009);

    float *x = checked_malloc((size_t)(M * HIDDEN) * sizeof(float));
    float *xn1 = checked_malloc((size_t)(M * HIDDEN) * sizeof(float)); /* input of step 1 */
    float *xn3 = checked_malloc((size_t)(M * HIDDEN) * sizeof(float)); /* input of step 3 */
    float *qo = checked_malloc((size_t)(M * q.rows) * sizeof(float));
    float *ko = checked_malloc((size_t)(M * k.rows) * sizeof(float));
    float *vo = checked_malloc((size_t)(M * v.rows) * sizeof(float));
    float *att = checked_malloc((size_t)(M * q.rows) * sizeof(float));
    float *oo = checked_malloc((size_t)(M * o.rows) * sizeof(float));
    float *go = checked_malloc((size_t)(M * MLP) * sizeof(float));
    float *uo = checked_malloc((size_t)(M * MLP) * sizeof(float));
    float *hidden = checked_malloc((size_t)(M * MLP) * sizeof(float));
    float *dn = checked_malloc((size_t)(M * HIDDEN) * sizeof(float));
    for (int64_t i = 0; i < M * HIDDEN; ++i) x[i] = normal(1.0f);

    rms_norm(x, M, HIDDEN, xn1);
    run_step(xn1, M, HIDDEN, (projection *[]){&q, &k, &v}, 3, (float *[]){qo, ko, vo}, threads);
    attention(qo, ko, vo, M, att);
    run_step(att, M, q.rows, (projection *[]){&o}, 1, (float *[]){oo}, threads);
    for (int64_t i = 0; i < M * HIDDEN; ++i) x[i] += oo[i]; /* residual */
    rms_norm(x, M, HIDDEN, xn3);
    run_step(xn3, M, HIDDEN, (projection *[]){&gate, &up}, 2, (float *[]){go, uo}, threads);
    for (int64_t i = 0; i < M * MLP; ++i) hidden[i] = go[i] / (1.0f + expf(-go[i])) * uo[i];
    run_step(hidden, M, MLP, (projection *[]){&down}, 1, (float *[]){dn}, threads);

    /* Each step checked on the inputs it was given. */
    printf("one transformer layer, M = %lld tokens, %d threads, 4 calls:\n", (long long)M, threads);
    int bad = 0;
    bad |= check(&q, xn1, M, qo);
    bad |= check(&k, xn1, M, ko);
    bad |= check(&v, xn1, M, vo);
    bad |= check(&o, att, M, oo);
    bad |= check(&gate, xn3, M, go);
    bad |= check(&up, xn3, M, uo);
    bad |= check(&down, hidden, M, dn);
    printf(bad ? "FAILED: an output is NaN or beyond its encoding's error\n"
               : "all outputs within their encoding's error\n");

    projection *all[] = {&q, &k, &v, &o, &gate, &up, &down};
    for (size_t i = 0; i < sizeof all / sizeof all[0]; ++i) {
        free(all[i]->w);
        free(all[i]->bytes);
        free(all[i]->scales);
    }
    free(x), free(xn1), free(xn3), free(qo), free(ko), free(vo), free(att), free(oo), free(go), free(uo), free(hidden), free(dn);
    return bad;
}
