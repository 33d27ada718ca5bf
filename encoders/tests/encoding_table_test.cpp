// The encodings the encoders' library describes (for hosts and the Python
// package), against expectations of their own: ggml's type traits for
// ggml's block types, the format descriptions of docs/encodings.md for the
// others, and the FP4 scale offsets against the formula as the docs write it
// and as cpu_linear reads the scales.
#include <gtest/gtest.h>

#include <cctype>
#include <cmath>
#include <cstdint>
#include <numeric>
#include <set>
#include <string>
#include <vector>

#include "ggml-cpu.h"
#include "ggml.h"
#include "through_library.h"

namespace {

using namespace encoder_testing;

std::vector<cpu_linear_encoding_info> described() {
    std::vector<cpu_linear_encoding_info> v(static_cast<size_t>(cpu_linear_encoding_count()));
    for (size_t i = 0; i < v.size(); ++i) EXPECT_EQ(cpu_linear_describe_encoding(int32_t(i), &v[i]), 0) << i;
    return v;
}

const cpu_linear_encoding_info* find(const std::vector<cpu_linear_encoding_info>& v, const std::string& name) {
    for (const cpu_linear_encoding_info& e : v)
        if (name == e.name) return &e;
    return nullptr;
}

// The encodings whose facts are not ggml's, as docs/encodings.md states them.
struct stated {
    const char* name;
    const char* label;
    int32_t kind, format, block_elems, block_bytes, k_multiple, activations;
    int32_t scale_block_elems, scale_tile_rows, scale_tile_blocks;
};
constexpr stated STATED[] = {
    {"int8", "int8", 1, 0, 1, 1, 1, CPU_LINEAR_ACTIVATIONS_FLOAT, 0, 0, 0},
    {"e4m3", "E4M3", 2, 0, 1, 1, 1, CPU_LINEAR_ACTIVATIONS_FLOAT, 0, 0, 0},
    {"e5m2", "E5M2", 2, 1, 1, 1, 1, CPU_LINEAR_ACTIVATIONS_FLOAT, 0, 0, 0},
    // K / 2 bytes per row; one scale byte per 16 weights, tiles of 128 rows x 4.
    {"fp4", "FP4", 3, 0, 2, 1, 64, CPU_LINEAR_ACTIVATIONS_FLOAT, 16, 128, 4},
    // 128 weights in 28 bytes; K a multiple of 256 for the Q8_K activations.
    {"t128", "t128", 0, 143, 128, 28, 256, CPU_LINEAR_ACTIVATIONS_Q8_K, 0, 0, 0},
};

// ggml's types that cpu_linear reads, by ggml's enum; the public header's
// names for them.
struct ggml_row {
    const char* name;
    ggml_type type;
    int32_t header_id;
};
const ggml_row GGML_TYPES[] = {
    {"q8_0", GGML_TYPE_Q8_0, CPU_LINEAR_Q8_0},    {"q4_k", GGML_TYPE_Q4_K, CPU_LINEAR_Q4_K},
    {"q5_k", GGML_TYPE_Q5_K, CPU_LINEAR_Q5_K},    {"q6_k", GGML_TYPE_Q6_K, CPU_LINEAR_Q6_K},
    {"iq3_s", GGML_TYPE_IQ3_S, CPU_LINEAR_IQ3_S}, {"iq2_s", GGML_TYPE_IQ2_S, CPU_LINEAR_IQ2_S},
    {"f16", GGML_TYPE_F16, CPU_LINEAR_F16},       {"q4_0", GGML_TYPE_Q4_0, CPU_LINEAR_Q4_0},
    {"q4_1", GGML_TYPE_Q4_1, CPU_LINEAR_Q4_1},    {"q5_0", GGML_TYPE_Q5_0, CPU_LINEAR_Q5_0},
    {"q5_1", GGML_TYPE_Q5_1, CPU_LINEAR_Q5_1},    {"q2_k", GGML_TYPE_Q2_K, CPU_LINEAR_Q2_K},
    {"q3_k", GGML_TYPE_Q3_K, CPU_LINEAR_Q3_K},    {"iq2_xxs", GGML_TYPE_IQ2_XXS, CPU_LINEAR_IQ2_XXS},
    {"iq2_xs", GGML_TYPE_IQ2_XS, CPU_LINEAR_IQ2_XS}, {"iq3_xxs", GGML_TYPE_IQ3_XXS, CPU_LINEAR_IQ3_XXS},
    {"iq1_s", GGML_TYPE_IQ1_S, CPU_LINEAR_IQ1_S}, {"iq4_nl", GGML_TYPE_IQ4_NL, CPU_LINEAR_IQ4_NL},
    {"iq4_xs", GGML_TYPE_IQ4_XS, CPU_LINEAR_IQ4_XS}, {"iq1_m", GGML_TYPE_IQ1_M, CPU_LINEAR_IQ1_M},
    {"bf16", GGML_TYPE_BF16, CPU_LINEAR_BF16},    {"tq1_0", GGML_TYPE_TQ1_0, CPU_LINEAR_TQ1_0},
    {"tq2_0", GGML_TYPE_TQ2_0, CPU_LINEAR_TQ2_0}, {"mxfp4", GGML_TYPE_MXFP4, CPU_LINEAR_MXFP4},
    {"nvfp4", GGML_TYPE_NVFP4, CPU_LINEAR_NVFP4}, {"q1_0", GGML_TYPE_Q1_0, CPU_LINEAR_Q1_0},
    {"q2_0", GGML_TYPE_Q2_0, CPU_LINEAR_Q2_0},
};

// ggml's activation types and the encoders' numbers for them.
int32_t activations_number(ggml_type act) {
    switch (act) {
        case GGML_TYPE_Q8_K: return CPU_LINEAR_ACTIVATIONS_Q8_K;
        case GGML_TYPE_Q8_0: return CPU_LINEAR_ACTIVATIONS_Q8_0;
        case GGML_TYPE_Q8_1: return CPU_LINEAR_ACTIVATIONS_Q8_1;
        case GGML_TYPE_F16: return CPU_LINEAR_ACTIVATIONS_F16;
        case GGML_TYPE_BF16: return CPU_LINEAR_ACTIVATIONS_BF16;
        default: return -1;
    }
}

std::string upper(std::string s) {
    for (char& c : s) c = char(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

TEST(EncodingTable, GgmlTypesHaveGgmlsNumbersSizesAndActivationBlocks) {
    const auto table = described();
    for (const ggml_row& g : GGML_TYPES) {
        SCOPED_TRACE(g.name);
        const cpu_linear_encoding_info* e = find(table, g.name);
        ASSERT_NE(e, nullptr);
        EXPECT_EQ(e->kind, WEIGHT_KIND_QUANT);
        EXPECT_EQ(e->format, int32_t(g.type));
        EXPECT_EQ(e->format, g.header_id);
        EXPECT_EQ(e->block_elems, ggml_blck_size(g.type));
        EXPECT_EQ(e->block_bytes, int64_t(ggml_type_size(g.type)));
        // ggml's name of the type, in any case: "q4_K".
        EXPECT_EQ(upper(e->label), upper(ggml_type_name(g.type)));
        EXPECT_EQ(upper(e->name), upper(ggml_type_name(g.type)));
        // The activations are what ggml's vec_dot of the type takes; K must
        // fill whole weight blocks and whole activation blocks.
        const ggml_type act = ggml_get_type_traits_cpu(g.type)->vec_dot_type;
        ASSERT_GE(activations_number(act), 0) << ggml_type_name(act);
        EXPECT_EQ(e->activations, activations_number(act));
        EXPECT_EQ(e->k_multiple, std::lcm(ggml_blck_size(g.type), ggml_blck_size(act)));
        EXPECT_EQ(e->scale_block_elems | e->scale_tile_rows | e->scale_tile_blocks | e->reserved, 0);
    }
}

TEST(EncodingTable, TheOtherEncodingsAreAsTheFormatsState) {
    const auto table = described();
    for (const stated& s : STATED) {
        SCOPED_TRACE(s.name);
        const cpu_linear_encoding_info* e = find(table, s.name);
        ASSERT_NE(e, nullptr);
        EXPECT_STREQ(e->label, s.label);
        EXPECT_EQ(e->kind, s.kind);
        EXPECT_EQ(e->format, s.format);
        EXPECT_EQ(e->block_elems, s.block_elems);
        EXPECT_EQ(e->block_bytes, s.block_bytes);
        EXPECT_EQ(e->k_multiple, s.k_multiple);
        EXPECT_EQ(e->activations, s.activations);
        EXPECT_EQ(e->scale_block_elems, s.scale_block_elems);
        EXPECT_EQ(e->scale_tile_rows, s.scale_tile_rows);
        EXPECT_EQ(e->scale_tile_blocks, s.scale_tile_blocks);
        EXPECT_EQ(e->reserved, 0);
    }
}

TEST(EncodingTable, EveryEncodingOnceInOrderAndItsBytesAsCounted) {
    const auto table = described();
    // Exactly the encodings above: the dense ones first, as the table promises.
    ASSERT_EQ(table.size(), std::size(STATED) + std::size(GGML_TYPES));
    const char* dense_order[] = {"int8", "e4m3", "e5m2", "fp4"};
    for (size_t i = 0; i < std::size(dense_order); ++i) EXPECT_STREQ(table[i].name, dense_order[i]);
    std::set<std::string> names;
    std::set<std::pair<int32_t, int32_t>> numbers;
    for (const cpu_linear_encoding_info& e : table) {
        SCOPED_TRACE(e.name);
        EXPECT_TRUE(names.insert(e.name).second);
        EXPECT_TRUE(numbers.insert({e.kind, e.format}).second);
        // A row of K weights as the table describes it is what the weight
        // counter gives.
        for (const int64_t K : {int64_t(e.k_multiple), int64_t(3 * 256), int64_t(4096)})
            EXPECT_EQ(cpu_linear_weight_bytes(e.kind, e.format, 5, K), 5 * (K / e.block_elems) * e.block_bytes)
                << "K " << K;
        // cpu_linear takes K = k_multiple and refuses 1.5 times it.
        const uint8_t bytes[1] = {};
        const linear_item it = make_item(bytes, bytes, 5, e.kind, e.format, 1.0f);
        EXPECT_EQ(cpu_linear_explain(1, e.k_multiple, 1, &it), nullptr);
        if (e.k_multiple > 1) {
            EXPECT_NE(cpu_linear_explain(1, e.k_multiple * 3 / 2, 1, &it), nullptr);
        }
    }
    cpu_linear_encoding_info info{};
    EXPECT_EQ(cpu_linear_describe_encoding(-1, &info), 1);
    EXPECT_EQ(cpu_linear_describe_encoding(cpu_linear_encoding_count(), &info), 1);
    EXPECT_EQ(cpu_linear_describe_encoding(0, nullptr), 1);
}

// The offset of the scale of block i of row j, as docs/encodings.md writes it.
int64_t documented_offset(int64_t j, int64_t i, int64_t K) {
    return ((j / 128) * (K / 64) + i / 4) * 512 + (j % 32) * 16 + ((j % 128) / 32) * 4 + i % 4;
}

TEST(Fp4ScaleOffsets, AreTheDocumentedTiledOrderAndCoverTheScaleBytes) {
    for (const int64_t rows : {1, 31, 32, 33, 127, 128, 129, 200, 257}) {
        for (const int64_t K : {64, 128, 192, 320}) {
            SCOPED_TRACE("rows " + std::to_string(rows) + " K " + std::to_string(K));
            const int64_t blocks = K / 16;
            std::vector<int64_t> off(size_t(rows * blocks), -1);
            ASSERT_EQ(cpu_linear_fp4_scale_offsets(rows, K, off.data()), 0);
            const int64_t bytes = cpu_linear_fp4_scale_bytes(rows, K);
            std::set<int64_t> seen;
            for (int64_t j = 0; j < rows; ++j) {
                for (int64_t i = 0; i < blocks; ++i) {
                    const int64_t o = off[size_t(j * blocks + i)];
                    ASSERT_EQ(o, documented_offset(j, i, K)) << "row " << j << " block " << i;
                    ASSERT_TRUE(o >= 0 && o < bytes) << o;
                    seen.insert(o);
                }
            }
            EXPECT_EQ(int64_t(seen.size()), rows * blocks);  // no two blocks share a byte
        }
    }
}

TEST(Fp4ScaleOffsets, InvalidRequestsAreRefusedWithoutWriting) {
    std::vector<int64_t> off(64, 7);
    EXPECT_EQ(cpu_linear_fp4_scale_offsets(2, 96, off.data()), 1);
    EXPECT_EQ(cpu_linear_fp4_scale_offsets(-1, 64, off.data()), 1);
    EXPECT_EQ(cpu_linear_fp4_scale_offsets(1, -64, off.data()), 1);
    EXPECT_EQ(cpu_linear_fp4_scale_offsets(1, 64, nullptr), 1);
    EXPECT_EQ(cpu_linear_fp4_scale_offsets(int64_t(1) << 40, int64_t(1) << 30, off.data()), 1);
    for (int64_t v : off) EXPECT_EQ(v, 7);
    EXPECT_EQ(cpu_linear_fp4_scale_offsets(0, 64, nullptr), 0);
    EXPECT_EQ(cpu_linear_fp4_scale_offsets(3, 0, nullptr), 0);
}

// E4M3 as the docs define it: bias 7, subnormals, no NaN.
double e4m3(uint8_t c) {
    const int e = (c >> 3) & 15, m = c & 7;
    const double mag = e ? std::ldexp(1.0 + m / 8.0, e - 7) : std::ldexp(m / 8.0, -6);
    return (c & 0x80) ? -mag : mag;
}

TEST(Fp4ScaleOffsets, ScalesPlacedThereAreTheScalesCpuLinearReads) {
    // Every weight is the E2M1 code of 1.0, every block its own scale code;
    // the weights cpu_linear multiplies are then the scales of their blocks.
    const int64_t rows = 150, K = 128, blocks = K / 16;
    std::vector<uint8_t> codes(size_t(rows * K / 2), 0x22);
    std::vector<int64_t> off(size_t(rows * blocks));
    ASSERT_EQ(cpu_linear_fp4_scale_offsets(rows, K, off.data()), 0);
    std::vector<uint8_t> scales(size_t(cpu_linear_fp4_scale_bytes(rows, K)), 0);
    auto code_of = [](int64_t j, int64_t i) { return uint8_t(0x20 + (j * 7 + i * 3) % 0x50); };
    for (int64_t j = 0; j < rows; ++j)
        for (int64_t i = 0; i < blocks; ++i) scales[size_t(off[size_t(j * blocks + i)])] = code_of(j, i);
    const linear_item it = make_item(codes.data(), scales.data(), rows, WEIGHT_KIND_FP4, CPU_LINEAR_FP4_LOW_FIRST, 1.0f);
    const std::vector<float> w = decoded_weights(it, K);
    for (int64_t j = 0; j < rows; ++j)
        for (int64_t k = 0; k < K; ++k)
            ASSERT_EQ(double(w[size_t(j * K + k)]), e4m3(code_of(j, k / 16))) << "row " << j << " weight " << k;
}

}  // namespace
