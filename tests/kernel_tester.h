// A tester for the dense chunk kernels, after XNNPACK's microkernel testers:
// set a shape, then test() runs one kernel-table entry on one processor path
// the way the worker does (the item's chunks in order, each fetching ahead
// the rest of the item) and checks every output against the scalar
// reference, bit for bit; outputs outside the rows it ran, and past the
// item's output, must keep their sentinel.  A new dense kernel is tested by
// its kernel-table entry alone.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "dense_fixture.h"
#include "reference.h"
#include "runtime/encoding_registry.h"
#include "runtime/linear_plan.h"
#include "test_util.h"

namespace testing_util {

static_assert(64 * 1024 == cpulinear::KERNEL_SCRATCH_BYTES, "kernel_scratch() has the library's size");

// Runs rows [r0, rows) of an item through a plan, chunk by chunk as one
// thread does.
inline void run_plan_rows(const cpulinear::item_plan& plan, int64_t r0, void* scratch) {
    for (int64_t c0 = r0; c0 < plan.rows; c0 += cpulinear::ROWS_PER_CHUNK) {
        const int64_t c1 = std::min(plan.rows, c0 + cpulinear::ROWS_PER_CHUNK);
        plan.kernel(plan.op, c0, c1, plan.rows - c0, scratch);
    }
}

// NaN results compare by NaN-ness where the reference cannot know the
// payload (it decodes every E5M2 NaN code to one quiet NaN); everything else
// by bits.
inline ::testing::AssertionResult matches_reference(const float* expected, const float* actual, size_t n,
                                                    bool any_nan) {
    for (size_t i = 0; i < n; ++i) {
        if (any_nan && std::isnan(expected[i]) && std::isnan(actual[i])) continue;
        if (std::bit_cast<uint32_t>(expected[i]) != std::bit_cast<uint32_t>(actual[i]))
            return ::testing::AssertionFailure() << "output " << i << ": expected " << expected[i] << " (0x"
                                                 << std::hex << std::bit_cast<uint32_t>(expected[i]) << "), got "
                                                 << actual[i] << " (0x" << std::bit_cast<uint32_t>(actual[i]) << ")";
    }
    return ::testing::AssertionSuccess();
}

// The item's format value of an entry (int8 reads none; 0 stands for it).
inline int32_t format_value(const cpulinear::encoding_entry& e) {
    return e.format.format == cpulinear::formats::ANY_FORMAT ? 0 : e.format.format;
}

// The registry's entries of the dense kinds, and of the block types.
inline std::vector<std::reference_wrapper<const cpulinear::encoding_entry>> registry_entries(bool block_types) {
    std::vector<std::reference_wrapper<const cpulinear::encoding_entry>> v;
    for (const cpulinear::encoding_entry& e : cpulinear::ENCODING_REGISTRY)
        if (cpulinear::formats::is_block_type(e.format) == block_types) v.push_back(std::cref(e));
    return v;
}

class dense_kernel_tester {
public:
    dense_kernel_tester& K(int64_t v) { K_ = v; return *this; }
    dense_kernel_tester& M(int64_t v) { M_ = v; return *this; }
    dense_kernel_tester& rows(int64_t v) { rows_ = v; return *this; }
    // Rows before this one are not run (a chunk inside the item, e.g. in
    // the second row of FP4 scale tiles).
    dense_kernel_tester& first_row(int64_t v) { first_row_ = v; return *this; }
    dense_kernel_tester& per_row_scales(bool v) { per_row_scales_ = v; return *this; }
    dense_kernel_tester& seed(uint32_t v) { seed_ = v; return *this; }

    // The matrix to test with; random by default.
    dense_matrix make_matrix(const cpulinear::encoding_entry& e) const {
        std::mt19937 rng(seed_);
        return random_dense(rng, e.format.kind, format_value(e), rows_, K_, per_row_scales_);
    }

    void test(const cpulinear::encoding_entry& e, cpulinear::kernel_isa isa) const {
        dense_matrix d = make_matrix(e);
        std::mt19937 rng(seed_ + 1);
        test(e, isa, d, random_floats(rng, size_t(M_ * K_), -4.0f, 4.0f));
    }

    // With given weights and activations (M x K).
    void test(const cpulinear::encoding_entry& e, cpulinear::kernel_isa isa, dense_matrix& d,
              const std::vector<float>& x) const {
        SCOPED_TRACE(std::string(e.format.key) + (isa == cpulinear::kernel_isa::avx512 ? " avx512" : " avx2") + " K " +
                     std::to_string(K_) + " M " + std::to_string(M_) + " rows " + std::to_string(rows_) +
                     " from " + std::to_string(first_row_));
        const linear_item it = d.item(M_);
        const cpulinear::item_plan plan = cpulinear::make_item_plan(it, x.data(), M_, K_, {}, isa);
        ASSERT_EQ(plan.kernel, cpulinear::choose_kernel(e, isa, M_).kernel);
        run_plan_rows(plan, first_row_, kernel_scratch());
        EXPECT_TRUE(d.out->guards_intact()) << "wrote past the output";
        const std::vector<float> expected = ref::dense_output(it, x.data(), M_, K_);
        const bool e5m2 = e.format.kind == WEIGHT_KIND_FP8 && e.format.format == CPU_LINEAR_FP8_E5M2;
        for (int64_t m = 0; m < M_; ++m) {
            const float* got = d.out->data() + m * rows_;
            for (int64_t r = 0; r < first_row_; ++r)
                ASSERT_EQ(std::bit_cast<uint32_t>(got[r]), SENTINEL_BITS) << "wrote row " << r << " it did not run";
            EXPECT_TRUE(matches_reference(expected.data() + m * rows_ + first_row_, got + first_row_,
                                          size_t(rows_ - first_row_), e5m2))
                << "activation row " << m;
        }
    }

private:
    int64_t K_ = 64, M_ = 1, rows_ = 16, first_row_ = 0;
    bool per_row_scales_ = true;
    uint32_t seed_ = 1;
};

// The processor paths this machine runs.
inline std::vector<cpulinear::kernel_isa> available_isas() {
    std::vector<cpulinear::kernel_isa> isas = {cpulinear::kernel_isa::avx2};
    if (cpulinear::cpu_has_avx512()) isas.push_back(cpulinear::kernel_isa::avx512);
    return isas;
}

}  // namespace testing_util
