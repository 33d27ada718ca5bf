/* A host with a ggml of its own beside cpu_linear's: weights quantized to
 * Q4_K by the host's ggml, read back by the host's ggml, and multiplied by
 * cpu_linear, in one program.  Both ggml copies are linked in; cpu_linear's is
 * hidden inside its library, so every ggml_* call here reaches the host's. */
#include <cpu_linear.h>
#include <ggml.h>

#include <math.h>
#include <stdio.h>
#include <stdlib.h>

enum { ROWS = 16, K = 512, M = 3 };

int main(void) {
    static float w[ROWS * K], back[ROWS * K], x[M * K], out[M * ROWS];
    for (int i = 0; i < ROWS * K; ++i) w[i] = (float)((i * 37) % 101 - 50) / 400.0f;
    for (int i = 0; i < M * K; ++i) x[i] = (float)((i * 11) % 23 - 11) / 8.0f;
    if (ggml_blck_size(GGML_TYPE_Q4_K) != 256 || ggml_type_size(GGML_TYPE_Q4_K) != 144) {
        fprintf(stderr, "beside_ggml: the host's ggml has another Q4_K block\n");
        return 1;
    }
    const size_t row_bytes = ggml_row_size(GGML_TYPE_Q4_K, K);
    void *q4k = malloc(ROWS * row_bytes);
    if (!q4k || ggml_quantize_chunk(GGML_TYPE_Q4_K, w, q4k, 0, ROWS, K, NULL) != ROWS * row_bytes) return 1;
    ggml_get_type_traits(GGML_TYPE_Q4_K)->to_float(q4k, back, ROWS * K);

    linear_item item = {.weights = q4k, .out = out, .rows = ROWS, .kind = WEIGHT_KIND_QUANT,
                        .format = CPU_LINEAR_Q4_K};
    if (cpu_linear(x, M, K, 1, &item, 2) != 0) {
        fprintf(stderr, "beside_ggml: cpu_linear refused\n");
        return 1;
    }
    /* The library multiplies Q8_K-quantized activations: close to the
     * product of the dequantized weights, not equal to it. */
    double worst = 0;
    for (int m = 0; m < M; ++m)
        for (int r = 0; r < ROWS; ++r) {
            double exact = 0, size = 0;
            for (int k = 0; k < K; ++k) {
                exact += (double)back[r * K + k] * x[m * K + k];
                size += fabs((double)back[r * K + k] * x[m * K + k]);
            }
            const double err = fabs(out[m * ROWS + r] - exact) / (size + 1e-30);
            if (!(err <= worst)) worst = err;
        }
    free(q4k);
    if (!(worst < 0.01)) {
        fprintf(stderr, "beside_ggml: relative error %g against the host's ggml\n", worst);
        return 1;
    }
    printf("beside ggml ok (relative error %.2g)\n", worst);
    return 0;
}
