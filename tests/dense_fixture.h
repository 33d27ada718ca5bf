// A dense weight matrix with its buffers, for building requests in tests.
#pragma once

#include <algorithm>
#include <memory>
#include <random>
#include <vector>

#include "cpu_linear.h"
#include "reference.h"
#include "test_util.h"

namespace testing_util {

struct dense_matrix {
    int32_t kind = WEIGHT_KIND_INT8;
    int32_t format = 0;
    int64_t rows = 0;
    int64_t K = 0;
    std::vector<uint8_t> weights;
    std::vector<float> row_scales;    // kinds 1, 2; empty means null
    std::vector<uint8_t> block_scales;  // kind 3
    float global_scale = 1.0f;
    std::unique_ptr<guarded_output> out;

    int64_t row_bytes() const { return kind == WEIGHT_KIND_FP4 ? K / 2 : K; }

    linear_item item(int64_t M) {
        out = std::make_unique<guarded_output>(size_t(M * rows));
        linear_item it{};
        it.weights = weights.data();
        it.scales = kind == WEIGHT_KIND_FP4 ? static_cast<const void*>(block_scales.data())
                                            : (row_scales.empty() ? nullptr : row_scales.data());
        it.out = out->data();
        it.rows = rows;
        it.kind = kind;
        it.format = format;
        it.global_scale = global_scale;
        return it;
    }
};

// Random weights of any code (specials included for FP8), random scales.
inline dense_matrix random_dense(std::mt19937& rng, int32_t kind, int32_t format, int64_t rows, int64_t K,
                                 bool per_row_scales) {
    dense_matrix d;
    d.kind = kind;
    d.format = format;
    d.rows = rows;
    d.K = K;
    d.weights = random_bytes(rng, size_t(rows * d.row_bytes()));
    if (kind == WEIGHT_KIND_FP8 && format == 1)
        for (uint8_t& b : d.weights)  // keep E5M2 finite so sums are comparable numbers
            if ((b & 0x7C) == 0x7C) b &= 0xFB;
    if (kind == WEIGHT_KIND_FP4) {
        // At least one byte, so that K = 0 still passes a non-null pointer.
        d.block_scales = random_bytes(rng, std::max<size_t>(1, size_t(ref::fp4_scale_bytes(rows, K))));
        for (uint8_t& b : d.block_scales) b = uint8_t(0x20 + b % 0x30) | (b & 0x80);  // moderate scales
    } else if (per_row_scales) {
        d.row_scales = random_floats(rng, size_t(rows), -2.0f, 2.0f);
    }
    d.global_scale = std::uniform_real_distribution<float>(0.25f, 2.0f)(rng);
    return d;
}

}  // namespace testing_util
