/* The public header from C11: both names of the record, the kinds, the
 * format names, the two functions. */
#include "cpu_linear.h"

int32_t header_c11_check(const float *x, float *out) {
    struct linear_item a = {0};
    linear_item b = a;
    b.out = out;
    b.rows = 1;
    b.kind = WEIGHT_KIND_INT8;
    return cpu_linear(x, 1, 1, 1, &b, 1) + cpu_linear_supported(WEIGHT_KIND_FP4, CPU_LINEAR_FP4_HIGH_FIRST) +
           cpu_linear_supported(WEIGHT_KIND_QUANT, CPU_LINEAR_T128) +
           cpu_linear_supported(WEIGHT_KIND_FP8, CPU_LINEAR_FP8_E5M2);
}
