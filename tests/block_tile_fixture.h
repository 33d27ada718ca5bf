// What the tile tests of the block types share: ggml's traits of a type,
// floats of every magnitude for the activation quantizers, raw blocks with
// finite half-precision fields, bytes that end at an inaccessible page, and
// the expected table of ggml's vec_dot for every pair, and the empty shapes.
#pragma once

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <random>
#include <vector>

#include "ggml-cpu.h"
#include "ggml.h"
#include "kernels/block_tiles.h"
#include "test_util.h"

namespace testing_util {

inline const ggml_type_traits_cpu& traits_of(ggml_type t) { return *ggml_get_type_traits_cpu(t); }
inline ggml_type act_type_of(ggml_type t) { return traits_of(t).vec_dot_type; }
inline int64_t row_size(ggml_type t, int64_t K) { return int64_t(ggml_row_size(t, K)); }

// Floats of every magnitude the quantizers meet: a zero row (scale 0), rows
// of tiny and huge values, mixed magnitudes, one large value among small
// ones, and rows with an infinity.
inline std::vector<float> extreme_floats(std::mt19937& rng, int64_t rows, int64_t K) {
    std::vector<float> x(size_t(rows * K));
    std::uniform_real_distribution<float> u(-1.0f, 1.0f);
    for (int64_t m = 0; m < rows; ++m) {
        float* row = x.data() + m * K;
        switch (m % 7) {
            case 0: break;  // zeros
            case 1:
                for (int64_t k = 0; k < K; ++k) row[k] = u(rng) * 1e-38f;
                break;
            case 2:
                for (int64_t k = 0; k < K; ++k) row[k] = u(rng) * 3e38f;
                break;
            case 3:
                for (int64_t k = 0; k < K; ++k) row[k] = u(rng) * std::ldexp(1.0f, int(rng() % 200) - 100);
                break;
            case 4:
                for (int64_t k = 0; k < K; ++k) row[k] = u(rng) * 1e-3f;
                row[rng() % K] = -1e6f;
                break;
            case 5:
                for (int64_t k = 0; k < K; ++k) row[k] = u(rng);
                row[rng() % K] = std::numeric_limits<float>::infinity();
                break;
            default:
                for (int64_t k = 0; k < K; ++k) row[k] = u(rng);
        }
    }
    return x;
}

// The half-precision fields at `offsets` of every block of `block` bytes
// made finite, of every exponent: one NaN or infinite scale makes a whole
// row's results NaN, which would hide the other fields of long rows.
inline void make_halves_finite(std::mt19937& rng, std::vector<uint8_t>& bytes, int64_t block,
                               const std::vector<int>& offsets) {
    for (int64_t b = 0; b < int64_t(bytes.size()) / block; ++b)
        for (int off : offsets) {
            const uint16_t h = uint16_t((rng() & 0x83ffu) | (rng() % 31) << 10);
            std::memcpy(bytes.data() + b * block + off, &h, 2);
        }
}

// The bytes sit in a buffer whose end is an inaccessible page.
inline std::unique_ptr<page_end_buffer> at_page_end(const std::vector<uint8_t>& bytes) {
    auto b = std::make_unique<page_end_buffer>(bytes.size());
    std::memcpy(b->data(), bytes.data(), bytes.size());
    return b;
}

// expected[m * rows + r] = vec_dot(weight row r, activation row m).
inline std::vector<float> ggml_dots(ggml_type type, int64_t K, const uint8_t* w, int64_t rows, const uint8_t* act,
                                    int64_t M) {
    const int64_t wb = row_size(type, K), ab = row_size(act_type_of(type), K);
    std::vector<float> out(size_t(M * rows));
    for (int64_t m = 0; m < M; ++m)
        for (int64_t r = 0; r < rows; ++r)
            traits_of(type).vec_dot(int(K), &out[size_t(m * rows + r)], 0, w + r * wb, 0, act + m * ab, 0, 1);
    return out;
}

// K = 0 gives +0.0 for every pair, as vec_dot does; M = 0 or no rows write
// nothing.  K is a whole number of the type's blocks.
inline void expect_empty_shapes(cpulinear::block_tile_fn tile, ggml_type type, int64_t K) {
    const uint8_t none = 0;
    guarded_output zeros(size_t(3 * 5));
    tile(0, &none, 0, 5, &none, 0, 3, zeros.data(), 5, kernel_scratch());
    for (size_t i = 0; i < zeros.size(); ++i) EXPECT_EQ(std::bit_cast<uint32_t>(zeros.data()[i]), 0u) << i;
    EXPECT_TRUE(zeros.guards_intact());
    guarded_output untouched(16);
    tile(K, &none, row_size(type, K), 4, &none, 0, 0, untouched.data(), 4, kernel_scratch());
    tile(K, &none, 0, 0, &none, 0, 4, untouched.data(), 4, kernel_scratch());
    EXPECT_TRUE(untouched.untouched());
}

}  // namespace testing_util
