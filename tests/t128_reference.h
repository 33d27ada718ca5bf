// Independent scalar reference of the t128 format, written from its
// definition: digits by the plain integer formula, weight positions from the
// table, half precision decoded from its bits, and the three roundings per
// block in ascending block order.  Compiled with -ffp-contract=off, so the
// multiply and the add of each block stay two roundings.
#pragma once

#include <bit>
#include <cmath>
#include <cstdint>
#include <vector>

namespace ref {

inline constexpr int64_t T128_ELEMS = 128;
inline constexpr int64_t T128_BYTES = 28;

// Digit n of byte c: floor(3 q / 256) with q = (c * 3^n) mod 256.
inline int t128_digit(uint8_t c, int n) {
    unsigned q = c;
    for (int i = 0; i < n; ++i) q = (q * 3) % 256;
    return static_cast<int>((3 * q) / 256);
}

struct digit_position {
    int byte;
    int digit;
};

// Weight e of a block: in each group the digit number is the outer order.
inline digit_position t128_position(int e) {
    if (e < 80) return {e % 16, e / 16};
    if (e < 120) return {16 + (e - 80) % 8, (e - 80) / 8};
    return {24 + (e - 120) % 2, (e - 120) / 2};
}

// IEEE half to float from the bits; a NaN keeps its payload and comes out
// quiet, as every IEEE format conversion does.
inline float half_to_float(uint16_t h) {
    const bool negative = (h >> 15) != 0;
    const int exponent = (h >> 10) & 31;
    const int mantissa = h & 1023;
    if (exponent == 31) {
        if (mantissa == 0) return negative ? -INFINITY : INFINITY;
        return std::bit_cast<float>((negative ? 0x80000000u : 0u) | 0x7FC00000u |
                                    (static_cast<uint32_t>(mantissa) << 13));
    }
    const float magnitude = exponent == 0 ? std::ldexp(static_cast<float>(mantissa), -24)
                                          : std::ldexp(static_cast<float>(1024 + mantissa), exponent - 25);
    return negative ? -magnitude : magnitude;
}

inline uint16_t t128_d_bits(const uint8_t* block) {
    return static_cast<uint16_t>(block[26] | (block[27] << 8));
}

// The digit (0, 1 or 2) of weight k of a row.
inline int t128_code(const uint8_t* row, int64_t k) {
    const uint8_t* block = row + T128_BYTES * (k / T128_ELEMS);
    const digit_position p = t128_position(static_cast<int>(k % T128_ELEMS));
    return t128_digit(block[p.byte], p.digit);
}

inline float t128_scale(const uint8_t* row, int64_t i) {
    return half_to_float(t128_d_bits(row + T128_BYTES * i));
}

// Straight from the row bytes, not from any decoded form.  Block i meets half
// i % 2 of activation block i / 2 (any record with d, qs[256], bsums[16]).
template <class Q8KBlock>
float t128_dot(const uint8_t* row, int64_t K, const Q8KBlock* act) {
    float acc = 0.0f;
    for (int64_t i = 0; i < K / T128_ELEMS; ++i) {
        const Q8KBlock& a = act[i / 2];
        const int64_t h = i % 2;
        int32_t isum = 0;
        for (int64_t e = 0; e < T128_ELEMS; ++e) isum += t128_code(row, T128_ELEMS * i + e) * a.qs[T128_ELEMS * h + e];
        for (int g = 0; g < 8; ++g) isum -= a.bsums[8 * h + g];
        const float s = t128_scale(row, i) * a.d;
        const float term = static_cast<float>(isum) * s;
        acc = acc + term;
    }
    return acc;
}

// The same dot with the row's digits and scales looked up once, for rows met
// by many activation rows: codes[k] = t128_code(row, k), scales[i] =
// t128_scale(row, i).
struct t128_row_digits {
    std::vector<int> codes;
    std::vector<float> scales;
};

inline t128_row_digits t128_digits_of_row(const uint8_t* row, int64_t K) {
    t128_row_digits d;
    for (int64_t k = 0; k < K / T128_ELEMS * T128_ELEMS; ++k) d.codes.push_back(t128_code(row, k));
    for (int64_t i = 0; i < K / T128_ELEMS; ++i) d.scales.push_back(t128_scale(row, i));
    return d;
}

template <class Q8KBlock>
float t128_dot(const t128_row_digits& row, int64_t K, const Q8KBlock* act) {
    float acc = 0.0f;
    for (int64_t i = 0; i < K / T128_ELEMS; ++i) {
        const Q8KBlock& a = act[i / 2];
        const int64_t h = i % 2;
        int32_t isum = 0;
        for (int64_t e = 0; e < T128_ELEMS; ++e) isum += row.codes[size_t(T128_ELEMS * i + e)] * a.qs[T128_ELEMS * h + e];
        for (int g = 0; g < 8; ++g) isum -= a.bsums[8 * h + g];
        const float s = row.scales[size_t(i)] * a.d;
        const float term = static_cast<float>(isum) * s;
        acc = acc + term;
    }
    return acc;
}

// digits: K values 0, 1, 2 (weight = (digit - 1) d); one half scale per block.
// Each byte is the smallest one with its digits, ceil(256 N / 243), where N
// reads the digits as a base-3 number (for the four digits of a qh byte, three
// times that number).
inline std::vector<uint8_t> t128_encode_row(const uint8_t* digits, int64_t K, const uint16_t* d_bits) {
    std::vector<uint8_t> row(size_t(K / T128_ELEMS * T128_BYTES));
    for (int64_t i = 0; i < K / T128_ELEMS; ++i) {
        int byte_digits[26][5] = {};
        for (int e = 0; e < T128_ELEMS; ++e) {
            const digit_position p = t128_position(e);
            byte_digits[p.byte][p.digit] = digits[T128_ELEMS * i + e];
        }
        uint8_t* block = row.data() + T128_BYTES * i;
        for (int b = 0; b < 26; ++b) {
            const int n_digits = b < 24 ? 5 : 4;
            int N = 0;
            for (int n = 0; n < n_digits; ++n) N = 3 * N + byte_digits[b][n];
            if (n_digits == 4) N *= 3;
            block[b] = uint8_t((256 * N + 242) / 243);
        }
        block[26] = uint8_t(d_bits[i] & 0xFF);
        block[27] = uint8_t(d_bits[i] >> 8);
    }
    return row;
}

}  // namespace ref
