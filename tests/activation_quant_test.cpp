// The library's Q8_K quantizer against ggml's reference quantizer, byte for
// byte: the oracle is ggml's own quantize_row_q8_K_ref.  Blocks are built to
// reach every branch of the reference: all zero, a largest magnitude that
// occurs twice with both signs (the first one gives the sign), NaN and
// infinity, subnormals, values whose scaled magnitude lands exactly on a
// rounding tie, and the extremes of the float range.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "ggml-quants.h"
#include "ggml.h"
#include "formats/activation_blocks.h"
#include "kernels/avx2/q8_k_quantize.h"

namespace {

using block = std::vector<float>;

block fill(float v) { return block(256, v); }

std::vector<std::pair<std::string, block>> edge_blocks() {
    std::vector<std::pair<std::string, block>> b;
    const float inf = std::numeric_limits<float>::infinity(), nan = std::numeric_limits<float>::quiet_NaN();
    b.push_back({"zeros", fill(0.0f)});
    b.push_back({"negative zeros", fill(-0.0f)});
    b.push_back({"nans", fill(nan)});
    {
        block x = fill(0.0f);
        x[7] = 3.0f, x[200] = -3.0f;  // |max| twice: the first is positive
        b.push_back({"tie for max, positive first", x});
        x[7] = -3.0f, x[200] = 3.0f;
        b.push_back({"tie for max, negative first", x});
    }
    // +a and -a as the extremes close together, within one group of eight
    // values that a vector compare looks at at once: still the first wins.
    for (const auto& [first, second] : {std::pair{8, 13}, {0, 7}, {248, 255}, {100, 101}})
        for (const float sign : {1.0f, -1.0f}) {
            block x = fill(0.5f);
            x[size_t(first)] = 3.0f * sign;
            x[size_t(second)] = -3.0f * sign;
            b.push_back({"tie for max at " + std::to_string(first) + " and " + std::to_string(second) +
                             (sign > 0 ? ", positive first" : ", negative first"),
                         x});
        }
    {
        block x(256);
        for (int j = 0; j < 256; ++j) x[j] = float(j - 127);  // iscale * x lands on integers and ties
        b.push_back({"integers", x});
        for (int j = 0; j < 256; ++j) x[j] = 0.5f * float(j - 128) + 0.25f;
        b.push_back({"halves", x});
    }
    {
        block x = fill(1.0f);
        x[3] = nan;
        x[100] = -2.0f;
        b.push_back({"a nan among values", x});
        x[9] = inf;
        b.push_back({"an infinity", x});
        x[9] = -inf;
        b.push_back({"a negative infinity", x});
    }
    {
        block x(256);
        for (int j = 0; j < 256; ++j) x[j] = std::ldexp(float(j % 17) - 8.0f, -140);  // subnormal
        b.push_back({"subnormals", x});
        for (int j = 0; j < 256; ++j) x[j] = (j % 2 ? -1.0f : 1.0f) * std::numeric_limits<float>::max() / float(1 + j);
        b.push_back({"huge", x});
        for (int j = 0; j < 256; ++j) x[j] = j == 255 ? std::numeric_limits<float>::denorm_min() : 0.0f;
        b.push_back({"one denormal, last", x});
    }
    std::mt19937 rng(7);
    std::normal_distribution<float> normal(0.0f, 1.0f);
    for (int r = 0; r < 200; ++r) {
        block x(256);
        const float scale = std::ldexp(1.0f, int(rng() % 60) - 30);
        for (float& v : x) v = normal(rng) * scale;
        if (r % 5 == 0) x[rng() % 256] *= 1000.0f;  // one outlier
        b.push_back({"random " + std::to_string(r), x});
    }
    return b;
}

TEST(Q8KQuantizer, EveryByteAsGgmlsReference) {
    for (const auto& [name, x] : edge_blocks()) {
        SCOPED_TRACE(name);
        // Zero-filled: the reference leaves the sums of an all-zero block as
        // they were, the library writes zeros there.
        block_q8_K expected;
        std::memset(&expected, 0, sizeof expected);
        quantize_row_q8_K_ref(x.data(), &expected, 256);
        cpulinear::q8_k_block got;
        std::memset(&got, 0xA5, sizeof got);
        cpulinear::quantize_q8_k_blocks(x.data(), &got, 1);
        static_assert(sizeof got == sizeof expected);
        EXPECT_EQ(std::memcmp(&got.d, &expected.d, 4), 0) << "d " << got.d << " against " << expected.d;
        EXPECT_EQ(std::memcmp(got.qs, expected.qs, 256), 0) << "codes differ";
        EXPECT_EQ(std::memcmp(got.bsums, expected.bsums, 32), 0) << "sums differ";
    }
}

// Several blocks in one call: each block is quantized on its own.
TEST(Q8KQuantizer, BlocksAreIndependent) {
    const auto edges = edge_blocks();
    std::vector<float> x;
    for (size_t i = 0; i < 40; ++i) x.insert(x.end(), edges[i].second.begin(), edges[i].second.end());
    std::vector<block_q8_K> expected(40);  // zero-filled
    quantize_row_q8_K_ref(x.data(), expected.data(), int64_t(x.size()));
    std::vector<cpulinear::q8_k_block> got(40);
    cpulinear::quantize_q8_k_blocks(x.data(), got.data(), 40);
    EXPECT_EQ(std::memcmp(got.data(), expected.data(), 40 * sizeof(block_q8_K)), 0);
}

}  // namespace
