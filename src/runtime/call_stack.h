// The stack a call's own share of the work runs on.
//
// The calling thread computes a share of every call, and its kernels keep
// arrays on the stack (an IQ tile some 45 KiB, ggml's routines a few).  A
// host thread with less free stack than that -- a small pthread stack, a
// coroutine's -- would crash; so a caller with less than CALL_STACK_NEED
// free runs the call on a stack of the library's instead, made once and kept
// (1 MiB, under a guard page).  Calls run one at a time (linear_lock), so one
// such stack serves every thread.  On a normal stack this costs a comparison,
// and the move to the library's stack a few instructions (no system call).
//
// Baseline x86-64 code.
#pragma once

#include <cstddef>

namespace cpulinear {

// Free stack the work of a call may use on the calling thread: every kernel
// and ggml routine it calls, with room to spare (kernels keep their larger
// arrays in the per-thread scratch; see docs/extending.md).
inline constexpr size_t CALL_STACK_NEED = size_t(96) << 10;
// The library's stack for callers that have less.
inline constexpr size_t LIBRARY_STACK_BYTES = size_t(1) << 20;

// Whether the calling thread has CALL_STACK_NEED free below this frame, on
// the stack the thread library gave it.  False when that cannot be told (the
// thread runs on a stack of its own making, or the thread library could not
// say): the call then takes the library's stack.
bool caller_has_call_stack();

// Runs fn(arg) on the library's stack and returns true, or returns false
// without running it when that stack cannot be made.  fn must not throw.
// Under linear_lock.
bool run_on_library_stack(void (*fn)(void*), void* arg);

}  // namespace cpulinear
