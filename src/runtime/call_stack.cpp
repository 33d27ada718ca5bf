#include "runtime/call_stack.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/common_interface_defs.h>
#endif

namespace cpulinear {

namespace {

// Made at the first call, under linear_lock; never freed.
unsigned char* library_stack = nullptr;  // its lowest usable byte

}  // namespace

// Calls fn(arg) with the stack pointer at `top` (16-byte aligned), and
// returns on the caller's stack.  No signal mask or floating-point state is
// touched, unlike swapcontext (whose system calls cost microseconds on a
// guest): fn keeps the callee-saved registers as any function does.
extern "C" void cpu_linear_call_on_stack(void (*fn)(void*), void* arg, void* top);
asm(R"(
    .pushsection .text
    .p2align 4
    .type cpu_linear_call_on_stack, @function
cpu_linear_call_on_stack:
    .cfi_startproc
    endbr64
    pushq %rbp
    .cfi_def_cfa_offset 16
    .cfi_offset %rbp, -16
    movq %rsp, %rbp
    .cfi_def_cfa_register %rbp
    movq %rdx, %rsp
    movq %rdi, %rax
    movq %rsi, %rdi
    call *%rax
    movq %rbp, %rsp
    popq %rbp
    .cfi_def_cfa %rsp, 8
    ret
    .cfi_endproc
    .size cpu_linear_call_on_stack, .-cpu_linear_call_on_stack
    .popsection
)");

namespace {

struct stack_call {
    void (*fn)(void*);
    void* arg;
#if defined(__SANITIZE_ADDRESS__)
    const void* caller_stack_bottom = nullptr;
    size_t caller_stack_size = 0;
#endif
};

// Runs on the library's stack.
void run_stack_call(void* p) {
    auto* c = static_cast<stack_call*>(p);
#if defined(__SANITIZE_ADDRESS__)
    __sanitizer_finish_switch_fiber(nullptr, &c->caller_stack_bottom, &c->caller_stack_size);
#endif
    c->fn(c->arg);
#if defined(__SANITIZE_ADDRESS__)
    // Left for good: the next call starts this stack afresh.
    __sanitizer_start_switch_fiber(nullptr, c->caller_stack_bottom, c->caller_stack_size);
#endif
}

}  // namespace

bool run_on_library_stack(void (*fn)(void*), void* arg) {
    if (!library_stack) {
        const size_t guard = size_t(sysconf(_SC_PAGESIZE));
        void* p = mmap(nullptr, LIBRARY_STACK_BYTES + guard, PROT_READ | PROT_WRITE,
                       MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
        if (p == MAP_FAILED) return false;
        if (mprotect(p, guard, PROT_NONE) != 0) {
            munmap(p, LIBRARY_STACK_BYTES + guard);
            return false;
        }
        library_stack = static_cast<unsigned char*>(p) + guard;
    }
    stack_call c{fn, arg};
#if defined(__SANITIZE_ADDRESS__)
    void* fake_stack = nullptr;
    __sanitizer_start_switch_fiber(&fake_stack, library_stack, LIBRARY_STACK_BYTES);
#endif
    cpu_linear_call_on_stack(&run_stack_call, &c, library_stack + LIBRARY_STACK_BYTES);
#if defined(__SANITIZE_ADDRESS__)
    __sanitizer_finish_switch_fiber(fake_stack, nullptr, nullptr);
#endif
    return true;
}

}  // namespace cpulinear
