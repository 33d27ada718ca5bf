/* Counts the heap allocations of the whole process (the library's included)
 * by defining malloc and its relatives in the benchmark executable, where the
 * dynamic linker finds them before the C library's. */
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Allocation calls (malloc, calloc, realloc, the aligned forms) so far. */
uint64_t bench_heap_allocations(void);

#ifdef __cplusplus
}
#endif
