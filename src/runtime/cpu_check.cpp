#include "runtime/cpu_check.h"

#include <atomic>
#include <cpuid.h>

namespace cpulinear {

std::atomic<int32_t> active_isa{int32_t(kernel_isa::avx2)};

namespace {
// -1 not yet tested, 0 unsupported, 1 supported; never changes once set.
std::atomic<int32_t> cpu_state{-1};
// Set with cpu_state (before it is published), never changed after.
bool avx512_found = false;

uint64_t read_xcr0() {
    uint32_t lo = 0, hi = 0;
    // xgetbv is baseline whenever OSXSAVE is set; emitted directly so this file
    // needs no -mxsave.
    __asm__ volatile("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0));
    return (uint64_t(hi) << 32) | lo;
}

int32_t run_check() {
    const cpuid_words w = read_cpuid_words();
    if (!cpu_features_sufficient(w)) return 0;
    avx512_found = cpu_avx512_sufficient(w);
    active_isa.store(int32_t(avx512_found ? kernel_isa::avx512 : kernel_isa::avx2), std::memory_order_relaxed);
    return 1;
}
}  // namespace

cpuid_words read_cpuid_words() {
    cpuid_words w;
    uint32_t a, b, c, d;
    if (!__get_cpuid(0, &a, &b, &c, &d)) return w;
    w.max_leaf = a;
    if (w.max_leaf < 1) return w;
    __cpuid_count(1, 0, a, b, c, d);
    w.leaf1_ecx = c;
    if (w.max_leaf >= 7) {
        __cpuid_count(7, 0, a, b, c, d);
        w.leaf7_ebx = b;
        w.leaf7_ecx = c;
    }
    if (w.leaf1_ecx & (1u << 27)) w.xcr0 = read_xcr0();
    return w;
}

bool cpu_check() {
    int32_t s = cpu_state.load(std::memory_order_acquire);
    if (s < 0) {
        // Concurrent first callers wait here for the one that decides.
        static const int32_t decided = run_check();
        cpu_state.store(decided, std::memory_order_release);
        s = decided;
    }
    return s != 0;
}

bool cpu_has_avx512() { return cpu_check() && avx512_found; }

bool force_isa(kernel_isa isa) {
    if (!cpu_check() || (isa == kernel_isa::avx512 && !avx512_found)) return false;
    active_isa.store(int32_t(isa), std::memory_order_relaxed);
    return true;
}

}  // namespace cpulinear
