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
