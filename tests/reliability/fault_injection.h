// Faults injected from outside the library, with no seam in it: the program
// that links fault_injection.cpp replaces the C++ allocator (every form of
// operator new and delete) and pthread_create, and the shared library's calls
// reach these definitions through ordinary symbol interposition.
#pragma once

#include <cstdint>

namespace fault_injection {

// Which allocations count towards the failure.
enum class alloc_scope {
    any_thread,
    arming_thread,  // only the thread that armed it (the caller of cpu_linear)
    other_threads,  // only the other threads (the pool's)
};

// The allocation that finds `skip` earlier counted allocations fails with
// std::bad_alloc (or a null pointer from the nothrow forms).  With
// `persistent`, every counted allocation after it fails too, until disarmed.
void arm_allocation_failure(int64_t skip, alloc_scope scope, bool persistent);
// The call of pthread_create that finds `skip` earlier calls fails with EAGAIN.
void arm_thread_start_failure(int32_t skip);
void disarm();

// Faults injected since the process started.
int64_t injected();

}  // namespace fault_injection
