/* Loaded with LD_PRELOAD into an example linked to libcpu_linear.so: stands
 * in for cpu_linear(), runs the library's, then writes a NaN into one output
 * element, so that a test can see the example refuse it.
 *
 *   CPU_LINEAR_NAN_AT=CALL:ITEM:ELEMENT
 *
 * CALL counts the process's calls from 0; ITEM indexes the call's items;
 * ELEMENT the item's M x rows outputs, -1 for the last.  Each written NaN is
 * reported on stderr. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <math.h>
#include <stdio.h>
#include <stdlib.h>

#include "cpu_linear.h"

typedef int32_t (*cpu_linear_fn)(const float *, int64_t, int64_t, int32_t, const linear_item *, int32_t);

int32_t cpu_linear(const float *x, int64_t M, int64_t K, int32_t n_items, const linear_item *items,
                   int32_t n_threads) {
    static int call;
    const cpu_linear_fn library = (cpu_linear_fn)dlsym(RTLD_NEXT, "cpu_linear");
    if (!library) {
        fprintf(stderr, "nan_inject: no cpu_linear after this one: %s\n", dlerror());
        abort();
    }
    const int32_t status = library(x, M, K, n_items, items, n_threads);
    const char *at = getenv("CPU_LINEAR_NAN_AT");
    int nan_call, nan_item;
    long long nan_element;
    if (status == 0 && at && sscanf(at, "%d:%d:%lld", &nan_call, &nan_item, &nan_element) == 3 &&
        nan_call == call && nan_item >= 0 && nan_item < n_items) {
        const linear_item *item = &items[nan_item];
        const long long n = (long long)(M * item->rows);
        const long long e = nan_element < 0 ? n + nan_element : nan_element;
        if (e >= 0 && e < n) {
            item->out[e] = NAN;
            fprintf(stderr, "nan_inject: call %d, item %d, output %lld of %lld is NaN\n", call, nan_item, e, n);
        }
    }
    ++call;
    return status;
}
