// The stack a call's own share of the work runs on.
//
// The calling thread computes a share of every call, and its kernels keep
// arrays on the stack (an IQ tile some 45 KiB, ggml's routines a few).  A
// host thread with a small stack, or a coroutine's, would crash, and the
// thread library cannot say how much of a stack is free without allocating
// (which a thread racing a fork must not do in a sanitizer's build).  So
// every call runs its share on a stack of the library's (1 MiB, under a
// guard page), made at the first call and kept: the caller's own stack holds
// only the frames up to the switch, under 8 KiB.  Calls run one at a time
// (linear_lock), so one such stack serves every thread.  The switch is a few
// instructions, no system call.
//
// Baseline x86-64 code.
#pragma once

#include <cstddef>

namespace cpulinear {

// The library's stack: what a call's kernels and ggml's routines may use on
// the calling thread's share, with room to spare (pool threads have as much).
inline constexpr size_t LIBRARY_STACK_BYTES = size_t(1) << 20;

// Runs fn(arg) on the library's stack and returns true, or returns false
// without running it when that stack cannot be made.  fn must not throw.
// Under linear_lock.
bool run_on_library_stack(void (*fn)(void*), void* arg);

}  // namespace cpulinear
