/* C, not C++: the definitions must match the C library's declarations. */
#include "malloc_count.h"

#include <errno.h>
#include <stdatomic.h>
#include <stdlib.h>

/* Counts allocation calls by standing in front of the C library's functions: each allocating
   wrapper bumps one shared atomic counter, then forwards to the matching __libc_ entry point,
   which keeps a wrapper from calling itself. The counter only grows, so the calls made by a
   stretch of code are the difference of two readings. */
void* __libc_malloc(size_t size);
void* __libc_calloc(size_t count, size_t size);
void* __libc_realloc(void* p, size_t size);
void* __libc_memalign(size_t alignment, size_t size);
void __libc_free(void* p);

static atomic_uint_fast64_t allocation_calls;

/* Relaxed order is enough: the total stays exact across threads, and no other memory depends on
   it. */
static void count(void) { atomic_fetch_add_explicit(&allocation_calls, 1, memory_order_relaxed); }

uint64_t bench_heap_allocations(void) { return atomic_load_explicit(&allocation_calls, memory_order_relaxed); }

void* malloc(size_t size) {
    count();
    return __libc_malloc(size);
}

void* calloc(size_t n, size_t size) {
    count();
    return __libc_calloc(n, size);
}

void* realloc(void* p, size_t size) {
    count();
    return __libc_realloc(p, size);
}

void free(void* p) { __libc_free(p); }

void* memalign(size_t alignment, size_t size) {
    count();
    return __libc_memalign(alignment, size);
}

void* aligned_alloc(size_t alignment, size_t size) {
    count();
    return __libc_memalign(alignment, size);
}

int posix_memalign(void** out, size_t alignment, size_t size) {
    /* 24 fails, since 24 & 23 is 16; a rejected call is not counted. */
    if (alignment < sizeof(void*) || (alignment & (alignment - 1)) != 0) return EINVAL;
    count();
    void* p = __libc_memalign(alignment, size);
    if (!p) return ENOMEM;
    *out = p;
    return 0;
}
