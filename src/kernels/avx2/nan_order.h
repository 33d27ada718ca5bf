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

inline float mul_ss(float a, float b) {
    float r;
    asm("vmulss %2, %1, %0" : "=x"(r) : "x"(a), "x"(b));
    return r;
}
inline __m128 mul_ps(__m128 a, __m128 b) {
    __m128 r;
    asm("vmulps %2, %1, %0" : "=x"(r) : "x"(a), "x"(b));
    return r;
}
inline __m256 mul_ps(__m256 a, __m256 b) {
    __m256 r;
    asm("vmulps %2, %1, %0" : "=x"(r) : "x"(a), "x"(b));
    return r;
}
inline __m128 add_ps(__m128 a, __m128 b) {
    __m128 r;
    asm("vaddps %2, %1, %0" : "=x"(r) : "x"(a), "x"(b));
    return r;
}
inline __m256 add_ps(__m256 a, __m256 b) {
    __m256 r;
    asm("vaddps %2, %1, %0" : "=x"(r) : "x"(a), "x"(b));
    return r;
}
inline __m128 add_ss(__m128 a, __m128 b) {
    __m128 r;
    asm("vaddss %2, %1, %0" : "=x"(r) : "x"(a), "x"(b));
    return r;
}
inline float add_ss(float a, float b) {
    float r;
    asm("vaddss %2, %1, %0" : "=x"(r) : "x"(a), "x"(b));
    return r;
}

}  // namespace cpulinear
