// The C interface: validation, refusals that write nothing, chunking, and
// cpu_linear_supported.
#include <gtest/gtest.h>

#include <climits>
#include <random>

#include "cpu_linear.h"
#include "dense_fixture.h"

using namespace testing_util;

namespace {

// One request whose second item carries these values. K belongs to the whole request, so the valid
// int8 item placed first uses it too.
struct validation_case {
    const char* what;
    int32_t kind;
    // Passed through as it stands. The int8 kind ignores it, which is why 7 is accepted there,
    // while the other kinds refuse values outside their own set.
    int32_t format;
    int64_t K;
    int64_t rows;
    // True passes a null scales pointer. Of the kinds in the table only FP4 refuses that.
    bool null_scales;
    // The return value of cpu_linear, 0 for accepted and 1 for refused. It also decides whether
    // the outputs must be untouched or merely intact at their guards.
    int32_t expected;
};

// Items of every kind, each placed after a valid int8 item whose output must
// stay untouched when the second is refused.
const validation_case validation_cases[] = {
    {"int8 with any format", WEIGHT_KIND_INT8, 7, 64, 3, true, 0},
    {"fp8 e4m3", WEIGHT_KIND_FP8, 0, 64, 3, true, 0},
    {"fp8 e5m2", WEIGHT_KIND_FP8, 1, 13, 3, true, 0},
    {"fp8 format -1", WEIGHT_KIND_FP8, -1, 64, 3, true, 1},
    {"fp8 format 2", WEIGHT_KIND_FP8, 2, 64, 3, true, 1},
    {"fp4 K = 96", WEIGHT_KIND_FP4, 0, 96, 3, false, 1},
    {"fp4 K = 128 high nibble first", WEIGHT_KIND_FP4, 1, 128, 3, false, 0},
    {"fp4 K = 128 format 2", WEIGHT_KIND_FP4, 2, 128, 3, false, 1},
    {"fp4 format -1", WEIGHT_KIND_FP4, -1, 128, 3, false, 1},
    {"fp4 null scales", WEIGHT_KIND_FP4, 0, 128, 3, true, 1},
    {"kind 4", 4, 0, 64, 3, true, 1},
    {"kind -1", -1, 0, 64, 3, true, 1},
    {"negative rows", WEIGHT_KIND_INT8, 0, 64, -1, true, 1},
    {"rows 0", WEIGHT_KIND_INT8, 0, 64, 0, true, 0},
    {"q8_0 K = 48", WEIGHT_KIND_QUANT, 8, 48, 3, true, 1},
    {"q8_0 K = 64", WEIGHT_KIND_QUANT, 8, 64, 3, true, 0},
    {"q4_k K = 384", WEIGHT_KIND_QUANT, 12, 384, 3, true, 1},
    {"q4_k K = 512", WEIGHT_KIND_QUANT, 12, 512, 3, true, 0},
    {"type 9", WEIGHT_KIND_QUANT, 9, 256, 3, true, 1},
    {"t128 K = 128", WEIGHT_KIND_QUANT, 143, 128, 3, true, 1},
    {"t128 K = 384", WEIGHT_KIND_QUANT, 143, 384, 3, true, 1},
    {"t128 K = 256", WEIGHT_KIND_QUANT, 143, 256, 3, true, 0},
    {"huge rows overflow", WEIGHT_KIND_INT8, 0, 64, INT64_MAX / 8, true, 1},
};

// Bytes a weight row of this case needs (generous for kind 0: the largest block).
int64_t row_bytes_for(const validation_case& c) {
    // Two 4-bit codes share a byte.
    if (c.kind == WEIGHT_KIND_FP4) return c.K / 2;
    // Room for 34 bytes per 32 weights plus 256 spare: K = 64 gives 2 * 34 + 256 = 324, where q8_0
    // takes 68. The spare part also covers a K that is not whole blocks, such as 48.
    if (c.kind == WEIGHT_KIND_QUANT) return c.K / 32 * 34 + 256;
    return c.K;
}

TEST(Validation, EachRuleInItemOrder) {
    for (const validation_case& c : validation_cases) {
        SCOPED_TRACE(c.what);
        const int64_t M = 2, K = c.K;
        std::mt19937 rng(1);
        std::vector<float> x = random_floats(rng, size_t(M * K));
        dense_matrix first = random_dense(rng, WEIGHT_KIND_INT8, 0, 5, K, false);
        // Row counts of -1 and INT64_MAX / 8 must not size a buffer. Those cases get 64 weight
        // bytes and one output element, enough to show whether a refused call wrote anything.
        const bool sane_rows = c.rows >= 0 && c.rows < 1000;
        std::vector<uint8_t> w(static_cast<size_t>(sane_rows ? c.rows * row_bytes_for(c) + 64 : 64));
        // Zero-filled like the weights, and sized for the three rows that the FP4 cases use.
        std::vector<uint8_t> scales(static_cast<size_t>(ref::fp4_scale_bytes(3, K) + 512));
        guarded_output out(sane_rows ? size_t(M * c.rows) : 1);
        linear_item items[2] = {first.item(M), {}};
        items[1].weights = w.data();
        items[1].scales = c.null_scales ? nullptr : scales.data();
        items[1].out = out.data();
        items[1].rows = c.rows;
        items[1].kind = c.kind;
        items[1].format = c.format;
        items[1].global_scale = 1.0f;
        EXPECT_EQ(cpu_linear(x.data(), M, K, 2, items, 1), c.expected);
        // One bad item refuses the whole request, so every item has to be checked before the first
        // one is computed.
        if (c.expected) {
            EXPECT_TRUE(first.out->untouched()) << "a refused call wrote the first item's output";
            EXPECT_TRUE(out.untouched());
        } else {
            // The second item's weights are all zero bytes, so only writes outside the outputs are
            // checked here, not the values.
            EXPECT_TRUE(first.out->guards_intact());
            EXPECT_TRUE(out.guards_intact());
        }
    }
}

// The buffer holds exactly 2 x 32 activations, so each refusal has to come from the arguments
// alone.
TEST(Validation, RequestLevelRefusals) {
    std::mt19937 rng(2);
    std::vector<float> x = random_floats(rng, 64);
    dense_matrix d = random_dense(rng, WEIGHT_KIND_INT8, 0, 4, 32, false);
    linear_item it = d.item(2);
    EXPECT_EQ(cpu_linear(x.data(), 2, 32, -1, &it, 1), 1) << "negative n_items";
    EXPECT_EQ(cpu_linear(x.data(), -1, 32, 1, &it, 1), 1) << "negative M";
    EXPECT_EQ(cpu_linear(x.data(), 2, -32, 1, &it, 1), 1) << "negative K";
    EXPECT_EQ(cpu_linear(x.data(), INT64_MAX / 2, 32, 1, &it, 1), 1) << "M x K overflows";
    // Checked once for the four refusals above, since none of them may write.
    EXPECT_TRUE(d.out->untouched());
    // With no items the pointer is never needed, so null is accepted.
    EXPECT_EQ(cpu_linear(x.data(), 2, 32, 0, nullptr, 1), 0) << "no items";
    EXPECT_EQ(cpu_linear(x.data(), 2, 32, 0, &it, 1), 0);
    EXPECT_TRUE(d.out->untouched());
}

TEST(Validation, QuantSizesBeyondInt) {
    // K x M beyond 2^31 - 1 for a kind-0 item: refused before anything is read.
    linear_item it{};
    float dummy_out = 0;
    it.out = &dummy_out;
    it.rows = 1;
    it.kind = WEIGHT_KIND_QUANT;
    // Blocks of 32 weights. Both K values below are multiples of 32, so the refusal cannot come
    // from a partial block.
    it.format = 8;
    const float x = 0;
    // 1 x 2^31 and 65536 x 32768 are both 2147483648, one more than the largest int.
    EXPECT_EQ(cpu_linear(&x, 1, int64_t(1) << 31, 1, &it, 1), 1);
    EXPECT_EQ(cpu_linear(&x, 65536, 32768, 1, &it, 1), 1);
}

// The answer depends on kind and format only, so rules about K or scales play no part. Kind 1
// takes even format -5.
TEST(Supported, AnswersFromKindAndFormat) {
    struct { int32_t kind, format, expected; } cases[] = {
        {0, 143, 1}, {0, 8, 1}, {0, 12, 1}, {0, 13, 1}, {0, 14, 1}, {0, 21, 1}, {0, 22, 1},
        {0, 1, 1}, {0, 2, 1}, {0, 30, 1}, {0, 40, 1}, {0, 42, 1},
        {0, 9, 0}, {0, 0, 0}, {0, 15, 0}, {0, 31, 0}, {0, 43, 0}, {0, -1, 0},
        {1, -5, 1}, {1, 0, 1}, {2, 0, 1}, {2, 1, 1}, {2, 2, 0}, {2, -1, 0},
        {3, 0, 1}, {3, 1, 1}, {3, -1, 0}, {3, 2, 0}, {4, 0, 0}, {-1, 0, 0},
    };
    for (auto c : cases)
        EXPECT_EQ(cpu_linear_supported(c.kind, c.format), c.expected) << "kind " << c.kind << " format " << c.format;
}

TEST(Chunking, RowsAcrossChunkBoundaries) {
    // Items of 16, 0, 33 and 17 rows in one call: every element written once,
    // nothing beyond any output.
    std::mt19937 rng(3);
    const int64_t M = 3, K = 40;
    std::vector<float> x = random_floats(rng, size_t(M * K));
    std::vector<dense_matrix> ms;
    // With chunks of 16 rows, 33 splits into 16 + 16 + 1 and 17 into 16 + 1, while the empty item
    // sits between items that have work.
    for (int64_t rows : {16, 0, 33, 17, 1}) ms.push_back(random_dense(rng, WEIGHT_KIND_INT8, 0, rows, K, true));
    for (int32_t threads : {1, 3}) {
        std::vector<linear_item> items;
        for (auto& m : ms) items.push_back(m.item(M));
        // A refusal ends the test here, before outputs that were never written are compared.
        ASSERT_EQ(cpu_linear(x.data(), M, K, int32_t(items.size()), items.data(), threads), 0);
        for (size_t i = 0; i < ms.size(); ++i) {
            const auto expected = ref::dense_output(items[i], x.data(), M, K);
            // For the item of 0 rows this compares nothing, and the guard check below is what
            // counts.
            EXPECT_TRUE(bits_equal(expected.data(), ms[i].out->data(), expected.size())) << "item " << i;
            EXPECT_TRUE(ms[i].out->guards_intact()) << "item " << i;
        }
    }
}

}  // namespace
