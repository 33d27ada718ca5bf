// The block types' side of the kernel tester: every row of the block type
// table through its chunk kernel, as the worker runs it (the plan, the item's
// chunks in order), against the oracle of the type -- ggml's own vec_dot for
// ggml's types, the format's scalar reference for t128 -- bit for bit.  The
// activations are quantized as the library quantizes them.
#pragma once

#include <gtest/gtest.h>

#include <bit>
#include <random>
#include <string>
#include <vector>

#include "ggml-cpu.h"
#include "ggml-quants.h"
#include "ggml.h"
#include "kernel_tester.h"
#include "runtime/encoding_registry.h"
#include "t128_reference.h"

namespace testing_util {

// M activation rows of K floats as the library quantizes them for a block
// type: Q8_K block by block with ggml's reference quantizer, Q8_0 row by row
// with ggml's CPU quantizer.  act_row_bytes per row.
inline std::vector<uint8_t> library_activation_rows(ggml_type act, const std::vector<float>& x, int64_t M, int64_t K) {
    const int64_t act_row_bytes = K / ggml_blck_size(act) * int64_t(ggml_type_size(act));
    std::vector<uint8_t> rows(size_t(M * act_row_bytes));
    for (int64_t m = 0; m < M; ++m) {
        uint8_t* row = rows.data() + m * act_row_bytes;
        if (act == GGML_TYPE_Q8_K)
            for (int64_t b = 0; b < K / 256; ++b)
                quantize_row_q8_K_ref(x.data() + m * K + 256 * b, reinterpret_cast<block_q8_K*>(row) + b, 256);
        else
            ggml_get_type_traits_cpu(act)->from_float(x.data() + m * K, row, K);
    }
    return rows;
}

class block_kernel_tester {
public:
    block_kernel_tester& K(int64_t v) { K_ = v; return *this; }
    block_kernel_tester& M(int64_t v) { M_ = v; return *this; }
    block_kernel_tester& rows(int64_t v) { rows_ = v; return *this; }
    block_kernel_tester& seed(uint32_t v) { seed_ = v; return *this; }
    // Weight rows to take the first `rows` from (made once for many shapes:
    // ggml's IQ quantizers are slow); by default made here.
    block_kernel_tester& weights(const std::vector<uint8_t>* v) { weights_ = v; return *this; }

    // rows x K weights of the type: ggml's quantizer for Q8_0 and the K
    // types; any bytes with a finite half scale d for IQ3_S and IQ2_S (their
    // quantizers' set-up takes seconds), any digits with finite scales for
    // t128.
    static std::vector<uint8_t> make_weights(const cpulinear::formats::encoding_format& type, int64_t rows, int64_t K,
                                             std::mt19937& rng) {
        const int64_t row_bytes = cpulinear::formats::row_bytes(type, K);
        std::vector<uint8_t> w(size_t(rows * row_bytes));
        if (type.format == CPU_LINEAR_T128) {
            w = random_bytes(rng, w.size());
            for (int64_t b = 0; b < rows * K / ref::T128_ELEMS; ++b) {
                const uint16_t h = uint16_t((rng() & 1) << 15 | (10 + rng() % 8) << 10 | (rng() & 1023));
                w[size_t(b * ref::T128_BYTES + 26)] = uint8_t(h & 0xFF);
                w[size_t(b * ref::T128_BYTES + 27)] = uint8_t(h >> 8);
            }
        } else if (type.format == GGML_TYPE_IQ3_S || type.format == GGML_TYPE_IQ2_S) {
            w = random_bytes(rng, w.size());
            for (int64_t b = 0; b < rows * K / type.block_elems; ++b) {  // d is the block's first half
                const uint16_t h = uint16_t((rng() & 1) << 15 | (9 + rng() % 10) << 10 | (rng() & 1023));
                w[size_t(b * type.block_bytes)] = uint8_t(h & 0xFF);
                w[size_t(b * type.block_bytes + 1)] = uint8_t(h >> 8);
            }
        } else {
            const std::vector<float> src = random_floats(rng, size_t(rows * K));
            ggml_quantize_chunk(ggml_type(type.format), src.data(), w.data(), 0, rows, K, nullptr);
        }
        return w;
    }

    void test(const cpulinear::encoding_entry& entry, cpulinear::kernel_isa isa) const {
        const cpulinear::formats::encoding_format& type = entry.format;
        const bool t128 = type.format == CPU_LINEAR_T128;
        SCOPED_TRACE(std::string(type.key) + (isa == cpulinear::kernel_isa::avx512 ? " avx512" : " avx2") + " K " +
                     std::to_string(K_) + " M " + std::to_string(M_) + " rows " + std::to_string(rows_));
        std::mt19937 rng(seed_);
        const int64_t row_bytes = cpulinear::formats::row_bytes(type, K_);
        const std::vector<uint8_t> made = weights_ ? std::vector<uint8_t>() : make_weights(type, rows_, K_, rng);
        const std::vector<uint8_t>& w = weights_ ? *weights_ : made;
        ASSERT_GE(int64_t(w.size()), rows_ * row_bytes);
        const std::vector<float> x = random_floats(rng, size_t(M_ * K_), -3.0f, 3.0f);
        const cpulinear::formats::activation_form_format& af = cpulinear::formats::activation_format(type.activations);
        const ggml_type act_type = ggml_type(af.ggml_type);
        const int64_t act_row_bytes = K_ / ggml_blck_size(act_type) * int64_t(ggml_type_size(act_type));
        std::vector<uint8_t> act = library_activation_rows(act_type, x, M_, K_);
        guarded_output out(size_t(M_ * rows_));
        linear_item it{};
        it.weights = w.data();
        it.out = out.data();
        it.rows = rows_;
        it.kind = WEIGHT_KIND_QUANT;
        it.format = type.format;
        cpulinear::activation_runs runs;
        runs.K = K_;
        cpulinear::activation_form_runs& form = runs.forms[int(type.activations)];
        form.blocks = act.data();
        form.block_elems = af.block_elems;
        form.block_bytes = af.block_bytes;
        const cpulinear::item_plan plan = cpulinear::make_item_plan(it, x.data(), M_, K_, runs, isa);
        ASSERT_EQ(plan.kernel, cpulinear::choose_kernel(entry, isa, M_).kernel);
        ASSERT_EQ(plan.op.act, act.data());
        ASSERT_EQ(plan.op.act_row_bytes, act_row_bytes);
        run_plan_rows(plan, 0, kernel_scratch());
        ASSERT_TRUE(out.guards_intact()) << "wrote past the output";
        std::vector<float> expected(size_t(M_ * rows_));
        for (int64_t m = 0; m < M_; ++m)
            for (int64_t r = 0; r < rows_; ++r) {
                const uint8_t* wr = w.data() + r * row_bytes;
                const uint8_t* ar = act.data() + m * act_row_bytes;
                float& e = expected[size_t(m * rows_ + r)];
                if (t128)
                    e = ref::t128_dot(wr, K_, reinterpret_cast<const block_q8_K*>(ar));
                else
                    ggml_get_type_traits_cpu(ggml_type(type.ggml_type))->vec_dot(int(K_), &e, 0, wr, 0, ar, 0, 1);
            }
        EXPECT_TRUE(bits_equal(expected.data(), out.data(), expected.size()));
    }

private:
    int64_t K_ = 256, M_ = 1, rows_ = 16;
    uint32_t seed_ = 1;
    const std::vector<uint8_t>* weights_ = nullptr;
};

}  // namespace testing_util
