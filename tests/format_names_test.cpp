// The names cpu_linear.h gives to linear_item.format: each block type name is
// the number that the library's encoding registry, the encoders' table and
// ggml use for that type, with the same block size; every number either table
// takes has a name; the FP8 and FP4 names select what they say.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <iterator>
#include <vector>

#include "cpu_linear.h"
#include "cpu_linear_encoders.h"
#include "formats/encoding_formats.h"
#include "ggml-cpu.h"
#include "ggml.h"
#include "runtime/encoding_registry.h"

namespace {

struct named_type {
    const char* name;
    int32_t value;
    int ggml_type;  // -1: not one of ggml's
    int32_t block_elems;
    int32_t block_bytes;
};

const named_type named_types[] = {
    {"CPU_LINEAR_Q8_0", CPU_LINEAR_Q8_0, GGML_TYPE_Q8_0, 32, 34},
    {"CPU_LINEAR_Q4_K", CPU_LINEAR_Q4_K, GGML_TYPE_Q4_K, 256, 144},
    {"CPU_LINEAR_Q5_K", CPU_LINEAR_Q5_K, GGML_TYPE_Q5_K, 256, 176},
    {"CPU_LINEAR_Q6_K", CPU_LINEAR_Q6_K, GGML_TYPE_Q6_K, 256, 210},
    {"CPU_LINEAR_IQ3_S", CPU_LINEAR_IQ3_S, GGML_TYPE_IQ3_S, 256, 110},
    {"CPU_LINEAR_IQ2_S", CPU_LINEAR_IQ2_S, GGML_TYPE_IQ2_S, 256, 82},
    {"CPU_LINEAR_T128", CPU_LINEAR_T128, -1, 128, 28},
    {"CPU_LINEAR_F16", CPU_LINEAR_F16, GGML_TYPE_F16, 1, 2},
    {"CPU_LINEAR_Q4_0", CPU_LINEAR_Q4_0, GGML_TYPE_Q4_0, 32, 18},
    {"CPU_LINEAR_Q4_1", CPU_LINEAR_Q4_1, GGML_TYPE_Q4_1, 32, 20},
    {"CPU_LINEAR_Q5_0", CPU_LINEAR_Q5_0, GGML_TYPE_Q5_0, 32, 22},
    {"CPU_LINEAR_Q5_1", CPU_LINEAR_Q5_1, GGML_TYPE_Q5_1, 32, 24},
    {"CPU_LINEAR_Q2_K", CPU_LINEAR_Q2_K, GGML_TYPE_Q2_K, 256, 84},
    {"CPU_LINEAR_Q3_K", CPU_LINEAR_Q3_K, GGML_TYPE_Q3_K, 256, 110},
    {"CPU_LINEAR_IQ2_XXS", CPU_LINEAR_IQ2_XXS, GGML_TYPE_IQ2_XXS, 256, 66},
    {"CPU_LINEAR_IQ2_XS", CPU_LINEAR_IQ2_XS, GGML_TYPE_IQ2_XS, 256, 74},
    {"CPU_LINEAR_IQ3_XXS", CPU_LINEAR_IQ3_XXS, GGML_TYPE_IQ3_XXS, 256, 98},
    {"CPU_LINEAR_IQ1_S", CPU_LINEAR_IQ1_S, GGML_TYPE_IQ1_S, 256, 50},
    {"CPU_LINEAR_IQ4_NL", CPU_LINEAR_IQ4_NL, GGML_TYPE_IQ4_NL, 32, 18},
    {"CPU_LINEAR_IQ4_XS", CPU_LINEAR_IQ4_XS, GGML_TYPE_IQ4_XS, 256, 136},
    {"CPU_LINEAR_IQ1_M", CPU_LINEAR_IQ1_M, GGML_TYPE_IQ1_M, 256, 56},
    {"CPU_LINEAR_BF16", CPU_LINEAR_BF16, GGML_TYPE_BF16, 1, 2},
    {"CPU_LINEAR_TQ1_0", CPU_LINEAR_TQ1_0, GGML_TYPE_TQ1_0, 256, 54},
    {"CPU_LINEAR_TQ2_0", CPU_LINEAR_TQ2_0, GGML_TYPE_TQ2_0, 256, 66},
    {"CPU_LINEAR_MXFP4", CPU_LINEAR_MXFP4, GGML_TYPE_MXFP4, 32, 17},
    {"CPU_LINEAR_NVFP4", CPU_LINEAR_NVFP4, GGML_TYPE_NVFP4, 64, 36},
    {"CPU_LINEAR_Q1_0", CPU_LINEAR_Q1_0, GGML_TYPE_Q1_0, 128, 18},
    {"CPU_LINEAR_Q2_0", CPU_LINEAR_Q2_0, GGML_TYPE_Q2_0, 64, 18},
};

// ggml's types with a CPU dot product that kind 0 leaves out, on purpose.
struct left_out_type {
    int ggml_type;
    const char* why;
};
const left_out_type left_out_types[] = {
#define CPU_LINEAR_LEFT_OUT_ROW(id, label, why) {id, why},
    CPU_LINEAR_LEFT_OUT_GGML_TYPES(CPU_LINEAR_LEFT_OUT_ROW)
#undef CPU_LINEAR_LEFT_OUT_ROW
};

bool is_named(int32_t id) {
    for (const named_type& t : named_types)
        if (t.value == id) return true;
    return false;
}

TEST(FormatNames, EachBlockTypeNameIsTheTablesAndGgmlsNumber) {
    for (const named_type& t : named_types) {
        SCOPED_TRACE(t.name);
        if (t.ggml_type >= 0) {
            EXPECT_EQ(t.value, t.ggml_type);
            EXPECT_EQ(ggml_blck_size(ggml_type(t.ggml_type)), t.block_elems);
            EXPECT_EQ(ggml_type_size(ggml_type(t.ggml_type)), size_t(t.block_bytes));
        }
        const cpulinear::encoding_entry* row = cpulinear::find_encoding(WEIGHT_KIND_QUANT, t.value);
        ASSERT_NE(row, nullptr);
        EXPECT_EQ(row->format.block_elems, t.block_elems);
        EXPECT_EQ(row->format.block_bytes, t.block_bytes);
        EXPECT_EQ(row->format.ggml_type, t.ggml_type);
        // Three rows of two blocks, as the encoders count them.
        EXPECT_EQ(cpu_linear_weight_bytes(WEIGHT_KIND_QUANT, t.value, 3, 2 * t.block_elems), 6 * t.block_bytes);
        EXPECT_EQ(cpu_linear_supported(WEIGHT_KIND_QUANT, t.value), 1);
    }
}

TEST(FormatNames, EveryBlockTypeTheTablesTakeIsNamed) {
    int block_types = 0;
    for (const cpulinear::encoding_entry& row : cpulinear::ENCODING_REGISTRY) {
        if (row.format.kind != WEIGHT_KIND_QUANT) continue;
        ++block_types;
        EXPECT_TRUE(is_named(row.format.format)) << "library block type " << row.format.format;
    }
    EXPECT_EQ(block_types, int(std::size(named_types)));
    std::vector<int32_t> ids = {INT32_MIN, -1, INT32_MAX};
    for (int32_t id = 0; id < 1024; ++id) ids.push_back(id);
    for (int32_t id : ids) {
        SCOPED_TRACE(id);
        const bool named = is_named(id);
        EXPECT_EQ(cpulinear::find_encoding(WEIGHT_KIND_QUANT, id) != nullptr, named);
        EXPECT_EQ(cpu_linear_supported(WEIGHT_KIND_QUANT, id), named ? 1 : 0);
        // 256 * 128 weights is whole blocks of every type.
        EXPECT_EQ(cpu_linear_weight_bytes(WEIGHT_KIND_QUANT, id, 1, 256 * 128) >= 0, named);
    }
}

// Every type ggml's CPU backend computes with a dot product is taken, with
// the activation form ggml dots it with, or is listed as left out with a
// reason; nothing else is taken.  A ggml that adds a type fails here until
// the type is one or the other.
TEST(FormatNames, EveryGgmlTypeWithADotProductIsTakenOrLeftOutOnPurpose) {
    for (int t = 0; t < GGML_TYPE_COUNT; ++t) {
        const ggml_type_traits_cpu* traits = ggml_get_type_traits_cpu(ggml_type(t));
        const cpulinear::encoding_entry* row = cpulinear::find_encoding(WEIGHT_KIND_QUANT, t);
        bool left_out = false;
        for (const left_out_type& l : left_out_types) left_out |= l.ggml_type == t;
        SCOPED_TRACE(ggml_type_name(ggml_type(t)));
        if (!traits->vec_dot) {
            EXPECT_EQ(row, nullptr) << "taken without a CPU dot product";
            EXPECT_FALSE(left_out);
            continue;
        }
        EXPECT_NE(row != nullptr, left_out) << "neither taken nor left out (or both)";
        if (!row) continue;
        EXPECT_EQ(row->format.ggml_type, t);
        EXPECT_EQ(cpulinear::formats::activation_format(row->format.activations).ggml_type, int(traits->vec_dot_type));
        // Whole activation blocks in a row of whole weight blocks.
        EXPECT_EQ(row->format.block_elems % ggml_blck_size(traits->vec_dot_type), 0);
    }
    for (const left_out_type& l : left_out_types) EXPECT_GT(std::strlen(l.why), 0u);
}

TEST(FormatNames, Fp8AndFp4NamesSelectWhatTheySay) {
    EXPECT_EQ(CPU_LINEAR_FP8_E4M3, 0);
    EXPECT_EQ(CPU_LINEAR_FP8_E5M2, 1);
    EXPECT_EQ(CPU_LINEAR_FP4_LOW_FIRST, 0);
    EXPECT_EQ(CPU_LINEAR_FP4_HIGH_FIRST, 1);
    for (int32_t f : {CPU_LINEAR_FP8_E4M3, CPU_LINEAR_FP8_E5M2})
        EXPECT_EQ(cpu_linear_supported(WEIGHT_KIND_FP8, f), 1);
    for (int32_t f : {CPU_LINEAR_FP4_LOW_FIRST, CPU_LINEAR_FP4_HIGH_FIRST})
        EXPECT_EQ(cpu_linear_supported(WEIGHT_KIND_FP4, f), 1);
    EXPECT_EQ(cpu_linear_supported(WEIGHT_KIND_FP8, 2), 0);
    EXPECT_EQ(cpu_linear_supported(WEIGHT_KIND_FP4, 2), 0);

    // 1.5 is 0x3C in E4M3 (exponent 7, mantissa 4) and 0x3E in E5M2.
    const float one_and_half = 1.5f;
    uint8_t code = 0;
    ASSERT_EQ(cpu_linear_fp8_from_float(&one_and_half, 1, CPU_LINEAR_FP8_E4M3, &code), 0);
    EXPECT_EQ(code, 0x3C);
    ASSERT_EQ(cpu_linear_fp8_from_float(&one_and_half, 1, CPU_LINEAR_FP8_E5M2, &code), 0);
    EXPECT_EQ(code, 0x3E);

    // A row whose weight 0 is its largest (E2M1 code 7, 6) and weight 1 is
    // zero: the code 7 lands in the nibble the name says.
    std::vector<float> w(64, 0.0f);
    w[0] = 1.0f;
    std::vector<uint8_t> codes(32), scales(size_t(cpu_linear_fp4_scale_bytes(1, 64)));
    float global_scale = 0;
    ASSERT_EQ(cpu_linear_encode_fp4(w.data(), 1, 64, CPU_LINEAR_FP4_LOW_FIRST, codes.data(), scales.data(),
                                    &global_scale), 0);
    EXPECT_EQ(codes[0], 0x07);
    ASSERT_EQ(cpu_linear_encode_fp4(w.data(), 1, 64, CPU_LINEAR_FP4_HIGH_FIRST, codes.data(), scales.data(),
                                    &global_scale), 0);
    EXPECT_EQ(codes[0], 0x70);
}

}  // namespace
