/* Encodes a 3 x 64 weight matrix to int8, multiplies it with two activation
 * rows through an installed cpu_linear, and checks the result.  Needs the
 * library at version 0.1 or later, checked when it compiles. */
#include <cpu_linear.h>
#include <cpu_linear_encoders.h>

#include <math.h>
#include <stdio.h>
#include <string.h>

#if !defined(CPU_LINEAR_VERSION) || CPU_LINEAR_VERSION < 100
#error "this program needs cpu_linear 0.1.0 or later"
#endif

enum { ROWS = 3, K = 64, M = 2 };

int main(void) {
    float w[ROWS * K], x[M * K], out[M * ROWS], scales[ROWS];
    int8_t codes[ROWS * K];
    for (int i = 0; i < ROWS * K; ++i) w[i] = (float)((i * 7) % 13 - 6) / 8.0f;
    for (int i = 0; i < M * K; ++i) x[i] = (float)((i * 5) % 11 - 5) / 4.0f;
    if (cpu_linear_encode_int8(w, ROWS, K, codes, scales) != 0) {
        fprintf(stderr, "consumer: the int8 encoder refused\n");
        return 1;
    }
    linear_item item;
    memset(&item, 0, sizeof item);
    item.weights = codes;
    item.scales = scales;
    item.out = out;
    item.rows = ROWS;
    item.kind = WEIGHT_KIND_INT8;
    if (cpu_linear(x, M, K, 1, &item, 2) != 0) {
        fprintf(stderr, "consumer: cpu_linear refused\n");
        return 1;
    }
    /* Weights in multiples of 1/8 up to 6/8: int8 with scale 6/8/127 holds
     * them to within half a step, so each output is within K/2 steps * |x|. */
    for (int m = 0; m < M; ++m)
        for (int r = 0; r < ROWS; ++r) {
            double exact = 0, bound = 0;
            for (int k = 0; k < K; ++k) {
                exact += (double)w[r * K + k] * x[m * K + k];
                bound += scales[r] / 2.0 * fabs(x[m * K + k]);
            }
            if (fabs(out[m * ROWS + r] - exact) > bound + 1e-4) {
                fprintf(stderr, "consumer: output (%d, %d) is %g, expected %g\n", m, r, out[m * ROWS + r], exact);
                return 1;
            }
        }
    printf("cpu_linear %d.%d.%d (encoders %d.%d.%d, %s): consumer ok\n", CPU_LINEAR_VERSION_MAJOR,
           CPU_LINEAR_VERSION_MINOR, CPU_LINEAR_VERSION_PATCH, CPU_LINEAR_ENCODERS_VERSION_MAJOR,
           CPU_LINEAR_ENCODERS_VERSION_MINOR, CPU_LINEAR_ENCODERS_VERSION_PATCH, CPU_LINEAR_VERSION_STRING);
    return 0;
}
