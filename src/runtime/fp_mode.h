// The floating-point mode the library computes in, whatever the host's.
//
// Hosts set flush-to-zero, denormals-are-zero or a directed rounding mode on
// their threads, or unmask exceptions; any of these would change the bits of
// every kernel and of the activation quantization, or trap.  So each thread
// that takes part in a call -- the caller and every pool thread -- computes in
// MXCSR's default mode, and the caller gets its own mode back on return.
//
// MXCSR is SSE state, baseline on x86-64: this header may be used before the
// processor check.
#pragma once

#include <xmmintrin.h>

#include <cstdint>

namespace cpulinear {

// Bits 0-5 are the exception flags; the rest control the mode.
inline constexpr uint32_t MXCSR_FLAGS = 0x003F;
inline constexpr uint32_t MXCSR_CONTROL = 0xFFC0;
// Round to nearest even, no flush-to-zero, no denormals-are-zero, every
// exception masked.
inline constexpr uint32_t MXCSR_DEFAULT = 0x1F80;

// Sets the default mode for its scope and then puts the control bits back as
// they were (the flags keep what the computation raised).  Writes MXCSR only
// when the mode differs, so a thread already in it pays one read.
class default_fp_mode {
public:
    default_fp_mode() : saved_(_mm_getcsr()) {
        if ((saved_ & MXCSR_CONTROL) != MXCSR_DEFAULT) _mm_setcsr(MXCSR_DEFAULT | (saved_ & MXCSR_FLAGS));
    }
    ~default_fp_mode() {
        if ((saved_ & MXCSR_CONTROL) != MXCSR_DEFAULT) _mm_setcsr((_mm_getcsr() & MXCSR_FLAGS) | (saved_ & MXCSR_CONTROL));
    }
    default_fp_mode(const default_fp_mode&) = delete;
    default_fp_mode& operator=(const default_fp_mode&) = delete;

private:
    uint32_t saved_;
};

}  // namespace cpulinear
