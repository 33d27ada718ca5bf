// Small floating-point formats (FP8 E4M3 and E5M2, FP4 E2M1) as tables of
// their non-negative finite values in code order, and rounding of a
// magnitude to the nearest code.
//
// Positive codes of these formats increase with their value, so the nearest
// code is found by a binary search and one comparison with the midpoint of
// two neighbours.  The midpoint of two such values has at most one bit more
// than they do, so it is exact in double, and a tie goes to the even code:
// the code whose mantissa ends in 0, which is round-to-nearest-even.
#ifndef CPU_LINEAR_ENCODERS_MINIFLOAT_H
#define CPU_LINEAR_ENCODERS_MINIFLOAT_H

#include <cmath>
#include <cstdint>
#include <vector>

namespace cpulinear_encoders {

struct minifloat_format {
    int exponent_bits;
    int mantissa_bits;
    int bias;
    int max_code;       // the code of the largest finite magnitude
    uint8_t sign_bit;   // the code bit that carries the sign
};

inline constexpr minifloat_format E4M3 = {4, 3, 7, 0x7E, 0x80};   // largest 448 (OCP E4M3)
inline constexpr minifloat_format E5M2 = {5, 2, 15, 0x7B, 0x80};  // largest 57344
inline constexpr minifloat_format E2M1 = {2, 1, 1, 0x7, 0x8};     // largest 6

// The value of a non-negative code: subnormals when the exponent field is 0.
inline double minifloat_value(const minifloat_format& f, int code) {
    const int m = code & ((1 << f.mantissa_bits) - 1);
    const int e = code >> f.mantissa_bits;
    const double fraction = double(m) / double(1 << f.mantissa_bits);
    return e ? std::ldexp(1.0 + fraction, e - f.bias) : std::ldexp(fraction, 1 - f.bias);
}

class minifloat_rounder {
public:
    explicit minifloat_rounder(const minifloat_format& f) : format_(f), values_(size_t(f.max_code) + 1) {
        for (int c = 0; c <= f.max_code; ++c) values_[size_t(c)] = minifloat_value(f, c);
    }

    // The code nearest to t >= 0, ties to even, saturating at max_code.
    int round_magnitude(double t) const {
        if (t >= values_.back()) return format_.max_code;
        int lo = 0, hi = format_.max_code;  // values_[lo] <= t < values_[hi]
        while (hi - lo > 1) {
            const int mid = (lo + hi) / 2;
            if (values_[size_t(mid)] <= t) lo = mid;
            else hi = mid;
        }
        const double midpoint = (values_[size_t(lo)] + values_[size_t(hi)]) / 2;
        if (t < midpoint) return lo;
        if (t > midpoint) return hi;
        return (lo % 2 == 0) ? lo : hi;
    }

    // The signed code of v: the sign of v (also of a zero) in the sign bit.
    uint8_t round(double v) const {
        const int code = round_magnitude(std::fabs(v));
        return uint8_t(std::signbit(v) ? (code | format_.sign_bit) : code);
    }

    double value(int code) const { return values_[size_t(code)]; }
    double largest() const { return values_.back(); }

private:
    minifloat_format format_;
    std::vector<double> values_;
};

// One shared rounder per format, built on first use.
inline const minifloat_rounder& e4m3_rounder() {
    static const minifloat_rounder r(E4M3);
    return r;
}
inline const minifloat_rounder& e5m2_rounder() {
    static const minifloat_rounder r(E5M2);
    return r;
}
inline const minifloat_rounder& e2m1_rounder() {
    static const minifloat_rounder r(E2M1);
    return r;
}

}  // namespace cpulinear_encoders

#endif  // CPU_LINEAR_ENCODERS_MINIFLOAT_H
