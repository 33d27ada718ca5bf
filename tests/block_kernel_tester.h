// The block types' side of the kernel tester: every row of the block type
// table through its chunk kernel, as the worker runs it (the plan, the item's
// chunks in order), against the oracle of the type -- ggml's own vec_dot for
// ggml's types, the format's scalar reference for t128 -- bit for bit.  The
// activations are quantized as the library quantizes them.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "ggml-cpu.h"
#include "ggml-quants.h"
#include "ggml.h"
#include "activation_rows.h"
#include "kernel_tester.h"
#include "runtime/encoding_registry.h"
#include "t128_reference.h"

namespace testing_util {

class block_kernel_tester {
public:
    block_kernel_tester& K(int64_t v) { K_ = v; return *this; }
    block_kernel_tester& M(int64_t v) { M_ = v; return *this; }
    block_kernel_tester& rows(int64_t v) { rows_ = v; return *this; }
    block_kernel_tester& seed(uint32_t v) { seed_ = v; return *this; }
    // Weight rows to take the first `rows` from (made once for many shapes:
    // ggml's IQ quantizers are slow); by default made here.
    block_kernel_tester& weights(const std::vector<uint8_t>* v) { weights_ = v; return *this; }

    // rows x K weights of the type: ggml's quantizer for the types whose
    // quantizer is quick and needs no importance matrix, F16 and BF16 by
    // ggml's conversion; for the grid types (the IQ2/IQ3/IQ1 families, whose
    // quantizers' set-up takes seconds) any bytes with a finite block scale;
    // any digits with finite scales for t128.
    static std::vector<uint8_t> make_weights(const cpulinear::formats::encoding_format& type, int64_t rows, int64_t K,
                                             std::mt19937& rng) {
        const int64_t row_bytes = cpulinear::formats::row_bytes(type, K);
        std::vector<uint8_t> w(size_t(rows * row_bytes));
        const int64_t blocks = rows * K / type.block_elems;
        const auto finite_half = [&](int lo_exp, int exps) {
            return uint16_t((rng() & 1) << 15 | (lo_exp + rng() % exps) << 10 | (rng() & 1023));
        };
        if (type.format == CPU_LINEAR_T128) {
            w = random_bytes(rng, w.size());
            for (int64_t b = 0; b < rows * K / ref::T128_ELEMS; ++b) put_half(w, b * ref::T128_BYTES + 26, finite_half(10, 8));
        } else if (type.format == GGML_TYPE_IQ1_M) {
            // The block scale's 16 bits are the top nibbles of its four
            // 16-bit scale words (the block's last 8 bytes).
            w = random_bytes(rng, w.size());
            for (int64_t b = 0; b < blocks; ++b) {
                const uint16_t h = finite_half(9, 10);
                for (int i = 0; i < 4; ++i) {
                    uint8_t& top = w[size_t(b * type.block_bytes + type.block_bytes - 8 + 2 * i + 1)];
                    top = uint8_t((top & 0x0F) | ((h >> (4 * i)) & 0xF) << 4);
                }
            }
        } else if (grid_type(type.format)) {
            w = random_bytes(rng, w.size());
            for (int64_t b = 0; b < blocks; ++b) put_half(w, b * type.block_bytes, finite_half(9, 10));
        } else {
            const std::vector<float> src = random_floats(rng, size_t(rows * K));
            ggml_quantize_chunk(ggml_type(type.format), src.data(), w.data(), 0, rows, K, nullptr);
        }
        return w;
    }

    // Overwrites blocks of w (rows x K of the type) with special ones, in
    // turn: block scales of +-0, +-infinity, NaN, the largest and the
    // smallest magnitude of their encoding, and codes all zero bits or all
    // one bits.  F16 and BF16 get the same values as weights.
    static void make_special(const cpulinear::formats::encoding_format& type, std::vector<uint8_t>& w, int64_t rows,
                             int64_t K) {
        const int64_t blocks = rows * K / type.block_elems;
        const scale_field f = scale_field_of(type.format);
        for (int64_t b = 0; b < blocks; b += 3) {
            uint8_t* block = w.data() + b * type.block_bytes;
            const int turn = int(b / 3 % 9);
            if (turn >= 7) {
                // Every code bit zero or one, the scale kept.
                std::vector<uint8_t> keep(block + f.offset, block + f.offset + f.bytes);
                std::memset(block, turn == 7 ? 0x00 : 0xFF, size_t(type.block_bytes));
                std::copy(keep.begin(), keep.end(), block + f.offset);
                continue;
            }
            if (f.bytes == 0) continue;
            if (f.kind == scale_kind::half || f.kind == scale_kind::bf16) {
                const uint16_t value = f.kind == scale_kind::half ? HALF_SPECIALS[turn] : BF16_SPECIALS[turn];
                block[f.offset] = uint8_t(value & 0xFF);
                block[f.offset + 1] = uint8_t(value >> 8);
            } else {
                block[f.offset] = BYTE_SPECIALS[f.kind == scale_kind::e8m0][turn];
            }
        }
    }

    block_kernel_tester& special(bool v) { special_ = v; return *this; }

    void test(const cpulinear::encoding_entry& entry, cpulinear::kernel_isa isa) const {
        const cpulinear::formats::encoding_format& type = entry.format;
        const bool t128 = type.format == CPU_LINEAR_T128;
        SCOPED_TRACE(std::string(type.key) + (isa == cpulinear::kernel_isa::avx512 ? " avx512" : " avx2") + " K " +
                     std::to_string(K_) + " M " + std::to_string(M_) + " rows " + std::to_string(rows_));
        std::mt19937 rng(seed_);
        const int64_t row_bytes = cpulinear::formats::row_bytes(type, K_);
        std::vector<uint8_t> made = weights_ ? std::vector<uint8_t>() : make_weights(type, rows_, K_, rng);
        if (special_) {
            if (weights_) made.assign(weights_->begin(), weights_->begin() + rows_ * row_bytes);
            make_special(type, made, rows_, K_);
        }
        const std::vector<uint8_t>& w = weights_ && !special_ ? *weights_ : made;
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
    enum class scale_kind { half, bf16, e8m0, e4m3 };
    // Where a block keeps the scale the special blocks overwrite (bytes 0:
    // no single field holds it).
    struct scale_field {
        int32_t offset, bytes;
        scale_kind kind;
    };
    static constexpr uint16_t HALF_SPECIALS[7] = {0x0000, 0x8000, 0x7C00, 0xFC00, 0x7E00, 0x7BFF, 0x0001};
    static constexpr uint16_t BF16_SPECIALS[7] = {0x0000, 0x8000, 0x7F80, 0xFF80, 0x7FC0, 0x7F7F, 0x0001};
    // NVFP4's unsigned E4M3 (0x7F its NaN) and MXFP4's E8M0 (0xFF its NaN).
    static constexpr uint8_t BYTE_SPECIALS[2][7] = {{0x00, 0x80, 0x7F, 0xFF, 0x7F, 0x7E, 0x01},
                                                     {0x00, 0x01, 0xFF, 0xFE, 0xFF, 0xFE, 0x7F}};

    static bool grid_type(int32_t id) {
        return id == GGML_TYPE_IQ3_S || id == GGML_TYPE_IQ2_S || id == GGML_TYPE_IQ2_XXS || id == GGML_TYPE_IQ2_XS ||
               id == GGML_TYPE_IQ3_XXS || id == GGML_TYPE_IQ1_S;
    }

    static scale_field scale_field_of(int32_t id) {
        switch (id) {
            case GGML_TYPE_F16: return {0, 2, scale_kind::half};
            case GGML_TYPE_BF16: return {0, 2, scale_kind::bf16};
            case GGML_TYPE_MXFP4: return {0, 1, scale_kind::e8m0};
            case GGML_TYPE_NVFP4: return {0, 1, scale_kind::e4m3};
            case GGML_TYPE_Q2_K: return {80, 2, scale_kind::half};
            case GGML_TYPE_Q3_K: return {108, 2, scale_kind::half};
            case GGML_TYPE_Q6_K: return {208, 2, scale_kind::half};
            case GGML_TYPE_TQ1_0: return {52, 2, scale_kind::half};
            case GGML_TYPE_TQ2_0: return {64, 2, scale_kind::half};
            case GGML_TYPE_IQ1_M: return {0, 0, scale_kind::half};
            case CPU_LINEAR_T128: return {26, 2, scale_kind::half};
            default: return {0, 2, scale_kind::half};  // d leads the block
        }
    }

    static void put_half(std::vector<uint8_t>& w, int64_t at, uint16_t h) {
        w[size_t(at)] = uint8_t(h & 0xFF);
        w[size_t(at + 1)] = uint8_t(h >> 8);
    }

    bool special_ = false;
    int64_t K_ = 256, M_ = 1, rows_ = 16;
    uint32_t seed_ = 1;
    const std::vector<uint8_t>* weights_ = nullptr;
};

}  // namespace testing_util
