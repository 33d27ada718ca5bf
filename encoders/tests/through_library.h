// Encoded weights read back the way a host uses them: through cpu_linear.
//
// decoded_weights() multiplies the item with the identity as activations
// (M = K rows, row m all zero but a 1 at m), so out[m * rows + r] is weight
// (r, m) as the library sees it.  For the dense kinds that is exact up to the
// one rounding of the scale product; for kind 0 the 1 passes through the
// activation quantizer, which keeps it to within 2^-23 (Q8_K) or 2^-12
// (Q8_0, whose block scale is half precision).
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "cpu_linear.h"
#include "cpu_linear_encoders.h"

namespace encoder_testing {

inline constexpr int32_t THREADS = 4;
inline constexpr double U = 0x1p-24;  // float32 unit roundoff

inline linear_item make_item(const void* weights, const void* scales, int64_t rows, int32_t kind, int32_t format,
                             float global_scale) {
    linear_item it;
    std::memset(&it, 0, sizeof it);
    it.weights = weights;
    it.scales = scales;
    it.rows = rows;
    it.kind = kind;
    it.format = format;
    it.global_scale = global_scale;
    return it;
}

// out (M x rows) of one item.
inline std::vector<float> run(linear_item it, const std::vector<float>& x, int64_t M, int64_t K) {
    std::vector<float> out(size_t(M * it.rows), NAN);
    it.out = out.data();
    EXPECT_EQ(cpu_linear(x.data(), M, K, 1, &it, THREADS), 0) << "cpu_linear refused the item";
    return out;
}

// rows x K, row-major: the weights that the library multiplies.
inline std::vector<float> decoded_weights(const linear_item& it, int64_t K) {
    std::vector<float> eye(size_t(K * K), 0.0f);
    for (int64_t m = 0; m < K; ++m) eye[size_t(m * K + m)] = 1.0f;
    const std::vector<float> out = run(it, eye, K, K);
    std::vector<float> w(size_t(it.rows * K));
    for (int64_t r = 0; r < it.rows; ++r)
        for (int64_t k = 0; k < K; ++k) w[size_t(r * K + k)] = out[size_t(k * it.rows + r)];
    return w;
}

// Weight sets the encoders are tried on, rows x K each.
enum class weight_set { normal, outliers, zero_row, tiny, wide };

inline const char* name_of(weight_set s) {
    switch (s) {
        case weight_set::normal: return "normal";
        case weight_set::outliers: return "outliers";
        case weight_set::zero_row: return "zero_row";
        case weight_set::tiny: return "tiny";
        case weight_set::wide: return "wide";
    }
    return "?";
}

// normal: N(0, 0.02), a typical trained layer.  outliers: the same with every
// 37th weight 30 times larger.  zero_row: row 3 all zero, row 5 a single
// nonzero weight.  tiny: N(0, 0.002), mostly in the subnormal range of
// unscaled E4M3 (below 2^-6).  wide: magnitudes log-uniform over 1e-4 ... 1e4,
// random signs.
inline std::vector<float> make_weights(weight_set s, int64_t rows, int64_t K, uint32_t seed) {
    std::mt19937 rng(seed);
    std::normal_distribution<float> normal(0.0f, 0.02f);
    std::vector<float> w(size_t(rows * K));
    for (size_t i = 0; i < w.size(); ++i) {
        switch (s) {
            case weight_set::normal: w[i] = normal(rng); break;
            case weight_set::outliers: w[i] = normal(rng) * (i % 37 == 0 ? 30.0f : 1.0f); break;
            case weight_set::zero_row: w[i] = normal(rng); break;
            case weight_set::tiny: w[i] = normal(rng) * 0.1f; break;
            case weight_set::wide: {
                const float e = std::uniform_real_distribution<float>(-4.0f, 4.0f)(rng);
                w[i] = std::pow(10.0f, e) * (rng() & 1 ? 1.0f : -1.0f);
                break;
            }
        }
    }
    if (s == weight_set::zero_row && rows > 5) {
        std::fill(w.begin() + 3 * K, w.begin() + 4 * K, 0.0f);
        std::fill(w.begin() + 5 * K, w.begin() + 6 * K, 0.0f);
        w[size_t(5 * K + K / 3)] = -0.75f;
    }
    return w;
}

inline std::vector<float> make_activations(int64_t M, int64_t K, uint32_t seed) {
    std::mt19937 rng(seed);
    std::normal_distribution<float> normal(0.0f, 1.0f);
    std::vector<float> x(size_t(M * K));
    for (float& v : x) v = normal(rng);
    return x;
}

// The exact product of float weights and activations, in double.
inline double exact_dot(const float* w, const float* x, int64_t K) {
    double s = 0;
    for (int64_t k = 0; k < K; ++k) s += double(w[k]) * double(x[k]);
    return s;
}

// What float32 summation can add to an exact sum of K products (with the
// scale products around it): (K + 2) u times the sum of their magnitudes.
inline double summation_slack(const float* w, const float* x, int64_t K) {
    double s = 0;
    for (int64_t k = 0; k < K; ++k) s += std::fabs(double(w[k]) * double(x[k]));
    return 1.01 * double(K + 2) * U * s;
}

}  // namespace encoder_testing
