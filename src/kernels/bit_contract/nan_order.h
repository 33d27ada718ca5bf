// Float operations whose operand order is part of the result.
//
// When both operands of a product or a sum are NaN, x86 keeps the first
// source's NaN, so the order of the operands decides the bits of a NaN
// result.  The compiler may swap the operands of a commutative intrinsic or
// expression; these fix the order: the first argument is the first source.
// (An fma keeps a NaN factor over a NaN addend whatever its form.)
#pragma once

#include <immintrin.h>

namespace cpulinear {

// name(a, b): the instruction with a as its first source and b as its second.
// Internal linkage: the AVX-512 kernels use them too, and a copy made there
// must not stand in for the AVX2 callers.
#define CPU_LINEAR_PINNED_OP(name, instruction, type)                      \
    static inline type name(type a, type b) {                              \
        type r;                                                            \
        asm(instruction " %2, %1, %0" : "=x"(r) : "x"(a), "x"(b));         \
        return r;                                                          \
    }

CPU_LINEAR_PINNED_OP(mul_ss, "vmulss", float)
CPU_LINEAR_PINNED_OP(mul_ps, "vmulps", __m128)
CPU_LINEAR_PINNED_OP(mul_ps, "vmulps", __m256)
CPU_LINEAR_PINNED_OP(add_ps, "vaddps", __m128)
CPU_LINEAR_PINNED_OP(add_ps, "vaddps", __m256)
CPU_LINEAR_PINNED_OP(add_ss, "vaddss", __m128)
CPU_LINEAR_PINNED_OP(add_ss, "vaddss", float)
CPU_LINEAR_PINNED_OP(add_sd, "vaddsd", double)

#undef CPU_LINEAR_PINNED_OP

}  // namespace cpulinear
