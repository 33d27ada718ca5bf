// Processor capability check and the FP8 E4M3 decode table.
//
// This file and cpu_check.cpp are compiled for baseline x86-64: they run
// before anything knows whether AVX2 exists.
#pragma once

#include <atomic>
#include <cstdint>

namespace cpulinear {

// The CPUID and XCR0 words the check looks at.
struct cpuid_words {
    uint32_t max_leaf = 0;    // EAX of leaf 0
    uint32_t leaf1_ecx = 0;   // ECX of leaf 1
    uint32_t leaf7_ebx = 0;   // EBX of leaf 7, sub-leaf 0 (0 when max_leaf < 7)
    uint64_t xcr0 = 0;        // XGETBV(0) (0 when OSXSAVE is clear)
    uint32_t leaf7_ecx = 0;   // ECX of leaf 7, sub-leaf 0 (0 when max_leaf < 7)
};

// Leaf 1 ECX: FMA (12), OSXSAVE (27), AVX (28), F16C (29).
inline constexpr uint32_t LEAF1_ECX_REQUIRED = (1u << 12) | (1u << 27) | (1u << 28) | (1u << 29);
// Leaf 7 EBX: AVX2 (5).
inline constexpr uint32_t LEAF7_EBX_AVX2 = 1u << 5;
// XCR0: SSE (1) and AVX (2) state enabled by the operating system.
inline constexpr uint64_t XCR0_SSE_AVX = 0x6;

// Pure decision from the words: every bit the kernels need, and an operating
// system that saves the 256-bit registers (OSXSAVE alone does not promise it).
constexpr bool cpu_features_sufficient(const cpuid_words& w) {
    return w.max_leaf >= 7 && (w.leaf1_ecx & LEAF1_ECX_REQUIRED) == LEAF1_ECX_REQUIRED &&
           (w.leaf7_ebx & LEAF7_EBX_AVX2) != 0 && (w.xcr0 & XCR0_SSE_AVX) == XCR0_SSE_AVX;
}

// Leaf 7 EBX: AVX512F (16), AVX512DQ (17), AVX512BW (30), AVX512VL (31);
// ECX: AVX512_VBMI (1), for the byte permutes that decode FP8 and FP4 codes.
inline constexpr uint32_t LEAF7_EBX_AVX512 = (1u << 16) | (1u << 17) | (1u << 30) | (1u << 31);
inline constexpr uint32_t LEAF7_ECX_AVX512_VBMI = 1u << 1;
// XCR0: opmask (5), upper halves of ZMM0-15 (6) and ZMM16-31 (7) state.
inline constexpr uint64_t XCR0_AVX512 = 0xE0;

// The AVX-512 kernels can run: everything the AVX2 kernels need, the AVX-512
// subsets they use, and an operating system that saves the opmask and the
// 512-bit registers.
constexpr bool cpu_avx512_sufficient(const cpuid_words& w) {
    return cpu_features_sufficient(w) && (w.leaf7_ebx & LEAF7_EBX_AVX512) == LEAF7_EBX_AVX512 &&
           (w.leaf7_ecx & LEAF7_ECX_AVX512_VBMI) != 0 &&
           (w.xcr0 & (XCR0_SSE_AVX | XCR0_AVX512)) == (XCR0_SSE_AVX | XCR0_AVX512);
}

// Reads the words from this processor (baseline instructions only).
cpuid_words read_cpuid_words();

// True when the kernels can run here.  The first call decides, and every
// later call costs one acquire load.
bool cpu_check();

// The processor path whose kernels the plans choose (the registry's columns).
// Every path gives the same bits; AVX-512 is chosen where cpu_check() found it.
enum class kernel_isa : int32_t { avx2 = 0, avx512 = 1 };

// True when cpu_check() has returned true and found the AVX-512 subsets.
bool cpu_has_avx512();

extern std::atomic<int32_t> active_isa;  // a kernel_isa; set by cpu_check() and force_isa()

// Read once per call; meaningful once cpu_check() has returned true.
inline kernel_isa active_kernel_isa() { return kernel_isa(active_isa.load(std::memory_order_relaxed)); }

// The internal switch by which tests and benchmarks run either path.  The
// library's interface cannot reach it: the shared library exports only its
// two functions.  Runs cpu_check(); returns false and changes nothing when the
// kernels cannot run here or AVX-512 is asked for on a processor without it.
bool force_isa(kernel_isa isa);

}  // namespace cpulinear
