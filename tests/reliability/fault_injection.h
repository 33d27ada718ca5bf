// Faults injected from outside the library, with no seam in it: the program
// that links fault_injection.cpp replaces the C++ allocator (every form of
// operator new and delete), the C allocator (malloc, calloc, realloc, free,
// posix_memalign, aligned_alloc, memalign: what ggml and the C library use)
// and pthread_create, and the shared library's calls reach these definitions
// through ordinary symbol interposition.  It also watches getenv.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace fault_injection {

// Which allocations count towards the failure.
enum class alloc_scope {
    any_thread,
    arming_thread,  // only the thread that armed it (the caller of cpu_linear)
    other_threads,  // only the other threads (the pool's)
};

// Which allocators count: both, or the C allocator's functions only.  (In
// an AddressSanitizer build, C allocations count on the arming thread only:
// the sanitizer's runtime makes them as it starts each thread, and stops the
// process when one fails.)
enum class alloc_source { any, c_library };

// The allocation that finds `skip` earlier counted allocations fails with
// std::bad_alloc (or a null pointer from the nothrow forms and from the C
// functions, with ENOMEM).  With `persistent`, every counted allocation after
// it fails too, until disarmed.
void arm_allocation_failure(int64_t skip, alloc_scope scope, bool persistent,
                            alloc_source source = alloc_source::any);
// The call of pthread_create that finds `skip` earlier calls fails with EAGAIN.
void arm_thread_start_failure(int32_t skip);
void disarm();

// Faults injected since the process started.
int64_t injected();

// The names given to getenv, by any thread, between the two calls.
void start_watching_getenv();
std::vector<std::string> stop_watching_getenv();

}  // namespace fault_injection
