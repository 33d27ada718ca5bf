// cpu_linear_explain against cpu_linear itself: for every request of a table
// that breaks each rule once (and for accepted ones), the explanation is null
// exactly when cpu_linear accepts, and otherwise names the item refused and
// the rule.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <string>
#include <vector>

#include "cpu_linear.h"
#include "cpu_linear_encoders.h"

namespace {

struct explain_case {
    const char* what;
    int64_t M, K;
    std::vector<linear_item> items;  // weights and outputs set by the test
    int32_t n_items;                 // -1: items.size()
    const char* says;                // a piece of the text, or null for accepted
    int refused_item;                // -1: the request's own fields
};

linear_item item(int32_t kind, int32_t format, int64_t rows, bool scales = true) {
    linear_item it{};
    it.kind = kind;
    it.format = format;
    it.rows = rows;
    it.global_scale = 1.0f;
    it.scales = scales ? reinterpret_cast<const void*>(1) : nullptr;  // replaced below
    return it;
}

TEST(Explain, NullExactlyWhenCpuLinearAccepts) {
    const int64_t big = int64_t(1) << 62;
    const explain_case cases[] = {
        {"int8 and Q4_K", 2, 256, {item(1, 0, 3), item(0, CPU_LINEAR_Q4_K, 5)}, -1, nullptr, -1},
        {"FP4 at K = 64", 1, 64, {item(3, 0, 2)}, -1, nullptr, -1},
        {"no items", 1, 8, {}, -1, nullptr, -1},
        {"negative n_items", 1, 8, {}, -2, "n_items", -1},
        {"negative K", 1, -1, {item(1, 0, 1)}, -1, "negative", -1},
        {"activations too large", big, 8, {item(1, 0, 1)}, -1, "64-bit", -1},
        {"negative rows", 1, 8, {item(1, 0, 1), item(1, 0, -1)}, -1, "negative", 1},
        {"unknown kind", 1, 8, {item(4, 0, 1)}, -1, "kind 4", 0},
        {"unknown block type", 1, 256, {item(0, 9, 1)}, -1, "format 9", 0},
        {"Q8_0 block", 1, 48, {item(0, CPU_LINEAR_Q8_0, 1)}, -1, "multiple of 32", 0},
        {"t128 at K = 128", 1, 128, {item(0, CPU_LINEAR_T128, 1)}, -1, "multiple of 256", 0},
        {"Q4_1, Q4_K and F16: three activation forms", 2, 512,
         {item(0, CPU_LINEAR_Q4_1, 3), item(0, CPU_LINEAR_Q4_K, 2), item(0, CPU_LINEAR_F16, 2)}, -1, nullptr, -1},
        {"BF16 at an odd K", 1, 7, {item(0, CPU_LINEAR_BF16, 2)}, -1, nullptr, -1},
        {"NVFP4 block", 1, 96, {item(0, CPU_LINEAR_NVFP4, 1)}, -1, "NVFP4 needs K to be a multiple of 64", 0},
        {"Q1_0 block", 2, 64, {item(0, CPU_LINEAR_Q1_0, 1)}, -1, "Q1_0 needs K to be a multiple of 128", 0},
        {"Q8_K is an activation block only", 1, 256, {item(0, 15, 1)}, -1, "format 15", 0},
        {"F32 is left out", 1, 8, {item(1, 0, 1), item(0, 0, 1)}, -1, "format 0", 1},
        {"FP8 format", 1, 8, {item(1, 0, 1), item(2, 2, 1)}, -1, "FP8 format 2", 1},
        {"FP4 format", 1, 64, {item(3, 5, 1)}, -1, "FP4 format 5", 0},
        {"FP4 K", 1, 96, {item(3, 0, 1)}, -1, "multiple of 64", 0},
        {"FP4 null scales", 1, 64, {item(3, 0, 1, false)}, -1, "scales is null", 0},
    };
    std::vector<explain_case> all(std::begin(cases), std::end(cases));
    // 2^59 chunks each after a first small item: the 16th of them overflows.
    explain_case overflow{"chunks overflow", 0, 1, {item(1, 0, 1)}, -1, "chunk", 16};
    for (int i = 0; i < 17; ++i) overflow.items.push_back(item(1, 0, INT64_MAX));
    all.push_back(overflow);
    for (const explain_case& c : all) {
        SCOPED_TRACE(c.what);
        std::vector<linear_item> items = c.items;
        // Real buffers for the accepted cases: weights, scales and outputs.
        std::vector<std::vector<uint8_t>> bufs;
        std::vector<std::vector<float>> outs;
        const int64_t M = c.M > 0 && c.M < 16 ? c.M : 0;
        for (linear_item& it : items) {
            const int64_t rows = it.rows > 0 && it.rows < 64 ? it.rows : 0;
            bufs.emplace_back(size_t(rows * std::max<int64_t>(c.K, 0) + 4096), uint8_t(0));
            outs.emplace_back(size_t(std::max<int64_t>(M * rows, 1)));
            it.weights = bufs.back().data();
            it.out = outs.back().data();
            if (it.scales) it.scales = bufs.back().data();
        }
        std::vector<float> x(size_t(std::max<int64_t>(M * std::max<int64_t>(c.K, 0), 1)));
        const int32_t n = c.n_items == -1 ? int32_t(items.size()) : c.n_items;
        const char* text = cpu_linear_explain(c.M, c.K, n, items.data());
        // Refused requests never reach memory, so even the huge shapes are
        // safe to pass to cpu_linear; accepted ones here are small.
        const int32_t status = cpu_linear(x.data(), c.M, c.K, n, items.data(), 1);
        EXPECT_EQ(text == nullptr, status == 0) << (text ? text : "(null)");
        if (!c.says) {
            EXPECT_EQ(text, nullptr) << text;
            continue;
        }
        ASSERT_NE(text, nullptr);
        const std::string s(text);
        EXPECT_NE(s.find(c.says), std::string::npos) << s;
        if (c.refused_item >= 0)
            EXPECT_EQ(s.rfind("item " + std::to_string(c.refused_item) + " ", 0), 0u) << s;
        else
            EXPECT_EQ(s.rfind("the request", 0), 0u) << s;
    }
}

}  // namespace
