// Processor capability check and the FP8 E4M3 decode table.
//
// This file and cpu_check.cpp are compiled for baseline x86-64: they run
// before anything knows whether AVX2 exists.
#pragma once

#include <cstdint>

namespace cpulinear {

// The CPUID and XCR0 words the check looks at.
struct cpuid_words {
    uint32_t max_leaf = 0;    // EAX of leaf 0
    uint32_t leaf1_ecx = 0;   // ECX of leaf 1
    uint32_t leaf7_ebx = 0;   // EBX of leaf 7, sub-leaf 0 (0 when max_leaf < 7)
    uint64_t xcr0 = 0;        // XGETBV(0) (0 when OSXSAVE is clear)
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

// Reads the words from this processor (baseline instructions only).
cpuid_words read_cpuid_words();

// True when the kernels can run here.  The first call decides, fills
// fp8_e4m3_table on success, and every later call costs one acquire load.
bool cpu_check();

// E4M3 with bias 7, subnormals, no NaN: 0x7F and 0xFF are +-480.  Meaningful
// once cpu_check() has returned true; never written after that.
extern float fp8_e4m3_table[256];

// Fills a table with the E4M3 values (exposed so the tests can check it).
void fill_fp8_e4m3_table(float* table);

}  // namespace cpulinear
