// What the tile tests of the block types share: ggml's set-up and traits of a
// type, floats of every magnitude for the activation quantizers, activations
// and weights as the library quantizes them and as raw bytes (finite or not),
// bytes that end at an inaccessible page, the expected table of ggml's
// vec_dot for every pair, the empty shapes, a sweep of shapes and a check of
// a tile's last rows.
#pragma once

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "ggml-cpu.h"
#include "ggml-quants.h"
#include "ggml.h"
#include "kernels/block_tiles.h"
#include "test_util.h"

namespace testing_util {

// ggml's CPU set-up, its half-to-float table among it, before any test: the
// tiles and ggml's dot routines convert block scales through that table.
class ggml_environment : public ::testing::Environment {
    void SetUp() override { ggml_cpu_init(); }
};
[[maybe_unused]] inline ::testing::Environment* const ggml_env =
    ::testing::AddGlobalTestEnvironment(new ggml_environment);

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

// rows x K floats quantized to `type` by ggml as the library does it:
// activations to Q8_K by the reference quantizer and to the other forms
// (Q8_0, F16, BF16) by the CPU from_float; weights by ggml_quantize_chunk.
inline std::vector<uint8_t> quantized(ggml_type type, const std::vector<float>& x, int64_t rows, int64_t K, bool activations) {
    std::vector<uint8_t> bytes(size_t(rows * row_size(type, K)));
    if (activations && type == GGML_TYPE_Q8_K) {
        for (int64_t b = 0; b < rows * K / 256; ++b) quantize_row_q8_K_ref(x.data() + 256 * b, reinterpret_cast<block_q8_K*>(bytes.data() + 292 * b), 256);
    } else if (activations) {
        for (int64_t m = 0; m < rows; ++m)
            traits_of(type).from_float(x.data() + m * K, bytes.data() + m * row_size(type, K), K);
    } else {
        ggml_quantize_chunk(type, x.data(), bytes.data(), 0, rows, K, nullptr);
    }
    return bytes;
}

inline bool is_half_type(ggml_type t) { return t == GGML_TYPE_F16 || t == GGML_TYPE_BF16; }

// Raw activation rows.  Q8_K and Q8_0: random values (-128 included) and
// random scales of every kind, NaN and infinities among them (a scale and a
// weight scale both NaN show whose NaN a product keeps); Q8_K's bsums stay
// random, the dot routines take them as given.  F16 and BF16: random bytes,
// NaN of many payloads among them (where a weight NaN and an activation NaN
// meet, which one survives shows).
inline std::vector<uint8_t> raw_activations(std::mt19937& rng, ggml_type act, int64_t rows, int64_t K) {
    std::vector<uint8_t> bytes = random_bytes(rng, size_t(rows * row_size(act, K)));
    if (is_half_type(act)) return bytes;
    const int64_t block = act == GGML_TYPE_Q8_K ? 292 : 34, blocks = rows * row_size(act, K) / block;
    // Q8_K: a quarter of the scales with exponent 255 (infinities, NaN), the
    // others of every exponent; Q8_0: random halves, 1 in 32 NaN or infinite.
    for (int64_t b = 0; b < blocks && act == GGML_TYPE_Q8_K; ++b) {
        uint32_t bits = uint32_t(rng());
        if (b % 4 == 0) bits |= 0x7f800000u;
        std::memcpy(bytes.data() + b * block, &bits, 4);
    }
    return bytes;
}

// A finite value of a two-byte type, of a magnitude whose products and sums
// stay finite: halves of every exponent, bfloat16 of 2^-30 ... 2^30.
inline uint16_t finite_value(std::mt19937& rng, ggml_type t) {
    if (t == GGML_TYPE_BF16) return uint16_t((rng() & 0x807fu) | (97 + rng() % 61) << 7);
    return uint16_t((rng() & 0x83ffu) | (rng() % 31) << 10);
}

// Raw weights: every byte random, or (finite) with the half-precision scales
// of every block (at the offsets `halves`), or every F16 / BF16 value, made
// finite.
inline std::vector<uint8_t> raw_weights(std::mt19937& rng, ggml_type type, const std::vector<int>& halves, int64_t rows,
                                        int64_t K, bool finite) {
    std::vector<uint8_t> bytes = random_bytes(rng, size_t(rows * row_size(type, K)));
    if (finite && is_half_type(type))
        for (size_t i = 0; i + 1 < bytes.size(); i += 2) {
            const uint16_t v = finite_value(rng, type);
            std::memcpy(bytes.data() + i, &v, 2);
        }
    else if (finite)
        make_halves_finite(rng, bytes, int64_t(ggml_type_size(type)), halves);
    return bytes;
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

// A tile through a table of shapes.  For every K of `ks`: weights from
// ggml's quantizer, raw, and raw with every scale (or value) finite; against
// activations converted by ggml from extreme values, and raw.  For each, the
// tile for every M of `ms` and every row count of `row_counts`: its weight
// rows the last of max_rows (so the last row read ends at an inaccessible
// page), its activation rows the last M of max_m, its outputs at a stride of
// rows + 3, whose other elements must keep their sentinel.
struct tile_sweep {
    const char* name;
    ggml_type type;
    cpulinear::block_tile_fn tile;
    std::vector<int64_t> ks;
    std::vector<int> halves;  // offsets of a block's half-precision scales
    int64_t max_rows, max_m;
    std::vector<int64_t> ms, row_counts;
};

inline void expect_every_pair_is_ggmls_dot(const tile_sweep& t) {
    using namespace testing_util;
    struct weight_source {
        const char* name;
        bool raw, finite;
    };
    struct act_source {
        const char* name;
        bool raw;
    };
    const weight_source wsources[] = {{"quantized weights", false, true},
                                      {"raw weights", true, false},
                                      {"raw weights, finite scales", true, true}};
    const act_source asources[] = {{"converted activations", false}, {"raw activations", true}};
    const ggml_type at = act_type_of(t.type);
    for (int64_t K : t.ks) {
        const int64_t wb = row_size(t.type, K), ab = row_size(at, K);
        for (const weight_source& ws : wsources) {
            std::mt19937 rng(uint32_t(t.type * 1000 + K + ws.raw + 2 * ws.finite));
            const std::vector<uint8_t> wbytes =
                ws.raw ? raw_weights(rng, t.type, t.halves, t.max_rows, K, ws.finite)
                       : quantized(t.type, random_floats(rng, size_t(t.max_rows * K)), t.max_rows, K, false);
            const auto weights = at_page_end(wbytes);
            for (const act_source& as : asources) {
                const std::vector<uint8_t> abytes = as.raw ? raw_activations(rng, at, t.max_m, K)
                                                           : quantized(at, extreme_floats(rng, t.max_m, K), t.max_m, K, true);
                const auto acts = at_page_end(abytes);
                const std::vector<float> expected = ggml_dots(t.type, K, weights->data(), t.max_rows, acts->data(), t.max_m);
                for (int64_t M : t.ms)
                    for (int64_t rows : t.row_counts) {
                        SCOPED_TRACE(std::string(t.name) + ", " + ws.name + ", " + as.name + ", K " + std::to_string(K) +
                                     ", M " + std::to_string(M) + ", rows " + std::to_string(rows));
                        const int64_t r0 = t.max_rows - rows, m0 = t.max_m - M, ldo = rows + 3;
                        guarded_output out(size_t(M * ldo));
                        t.tile(K, weights->data() + r0 * wb, wb, rows, acts->data() + m0 * ab, ab, M, out.data(), ldo,
                               kernel_scratch());
                        std::vector<float> want(size_t(M * ldo)), got(size_t(M * ldo));
                        std::memcpy(got.data(), out.data(), got.size() * sizeof(float));
                        for (int64_t m = 0; m < M; ++m)
                            for (int64_t c = 0; c < ldo; ++c)
                                want[size_t(m * ldo + c)] = c < rows ? expected[size_t((m0 + m) * t.max_rows + r0 + c)]
                                                                     : std::bit_cast<float>(SENTINEL_BITS);
                        ASSERT_TRUE(bits_equal(want.data(), got.data(), want.size()));
                        ASSERT_TRUE(out.guards_intact());
                    }
            }
        }
    }
}

// The tile on all `rows` weight rows against the last M of max_m activation
// rows, for each M of `ms`, both sets ending at an inaccessible page: every
// pair's output is ggml's dot.
inline void expect_last_rows_are_ggmls_dots(const char* name, cpulinear::block_tile_fn tile, ggml_type type, int64_t K,
                                            const std::vector<uint8_t>& w, int64_t rows, const std::vector<uint8_t>& a,
                                            int64_t max_m, const std::vector<int64_t>& ms) {
    const int64_t wb = row_size(type, K), ab = row_size(act_type_of(type), K);
    const auto weights = at_page_end(w);
    const auto acts = at_page_end(a);
    const std::vector<float> expected = ggml_dots(type, K, weights->data(), rows, acts->data(), max_m);
    for (int64_t M : ms) {
        SCOPED_TRACE(std::string(name) + " M " + std::to_string(M));
        std::vector<float> out(size_t(M * rows));
        tile(K, weights->data(), wb, rows, acts->data() + (max_m - M) * ab, ab, M, out.data(), rows,
             testing_util::kernel_scratch());
        EXPECT_TRUE(testing_util::bits_equal(expected.data() + (max_m - M) * rows, out.data(), out.size()));
    }
}

}  // namespace testing_util
