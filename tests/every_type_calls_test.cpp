// Every block type through cpu_linear, several types in one call: each
// output is, bit for bit, ggml's vec_dot of the type on its weight row and
// the activation row made by ggml's quantizer of the type's activation form
// (t128: the scalar reference), the block oracle's.  A call mixing types
// of different forms (Q4_1 with Q8_1, Q4_K with Q8_K, F16 with F16 values)
// makes each form once and hands every item its own; the buffers of the
// forms are compared too.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "activation_rows.h"
#include "block_kernel_tester.h"
#include "block_oracle.h"
#include "cpu_linear.h"
#include "binding/ggml_binding.h"
#include "formats/encoding_formats.h"
#include "test_util.h"

using namespace testing_util;

namespace {

using cpulinear::formats::activation_form;
using block_type_info = cpulinear::formats::encoding_format;

struct mixed_call {
    const char* what;
    int64_t M, K;
    std::vector<int32_t> ids;    // block types; 0 for the whole table (those whose block fits K)
    std::vector<int64_t> rows;   // per item, in turn
};

bool fits(const block_type_info& t, int64_t K) {
    return K % t.k_multiple == 0;
}

std::vector<const block_type_info*> types_of(const mixed_call& c) {
    std::vector<const block_type_info*> v;
    if (c.ids.empty()) {
        for (const block_type_info& t : cpulinear::formats::ENCODING_FORMATS)
            if (cpulinear::formats::is_block_type(t) && fits(t, c.K)) v.push_back(&t);
        return v;
    }
    for (int32_t id : c.ids) v.push_back(cpulinear::formats::find_encoding_format(WEIGHT_KIND_QUANT, id));
    return v;
}

void check_call(const mixed_call& c, int32_t threads, uint32_t seed) {
    SCOPED_TRACE(std::string(c.what) + ": M " + std::to_string(c.M) + " K " + std::to_string(c.K) + " threads " +
                 std::to_string(threads));
    ggml_cpu_init();  // ggml's half-precision tables, for the expectations
    std::mt19937 rng(seed);
    const std::vector<float> x = random_floats(rng, size_t(c.M * c.K), -3.0f, 3.0f);
    const std::vector<const block_type_info*> types = types_of(c);
    std::vector<uint8_t> act[cpulinear::formats::ACTIVATION_FORM_COUNT];
    cpulinear::formats::activation_form_set forms = 0;
    for (const block_type_info* t : types) forms |= cpulinear::formats::form_bit(t->activations);
    for (int f = 0; f < cpulinear::formats::ACTIVATION_FORM_COUNT; ++f)
        if (forms >> f & 1) act[f] = library_activation_rows(form_type(activation_form(f)), x, c.M, c.K);

    std::vector<std::vector<uint8_t>> weights;
    std::vector<std::unique_ptr<guarded_output>> outs;
    std::vector<std::vector<float>> expected;
    std::vector<linear_item> items;
    for (size_t i = 0; i < types.size(); ++i) {
        const block_type_info& t = *types[i];
        const int64_t rows = c.rows[i % c.rows.size()];
        weights.push_back(block_kernel_tester::make_weights(t, rows, c.K, rng));
        outs.push_back(std::make_unique<guarded_output>(size_t(c.M * rows)));
        expected.push_back(oracle::block_output(t.format, weights.back().data(), rows, x.data(), c.M, c.K));
        linear_item it{};
        it.weights = weights.back().data();
        it.out = outs.back()->data();
        it.rows = rows;
        it.kind = WEIGHT_KIND_QUANT;
        it.format = t.format;
        items.push_back(it);
    }
    ASSERT_EQ(cpu_linear(x.data(), c.M, c.K, int32_t(items.size()), items.data(), threads), 0);
    for (size_t i = 0; i < items.size(); ++i) {
        SCOPED_TRACE("item " + std::to_string(i) + ", type " + std::to_string(items[i].format));
        EXPECT_TRUE(outs[i]->guards_intact());
        EXPECT_TRUE(bits_equal(expected[i].data(), outs[i]->data(), expected[i].size()));
    }
    for (int f = 0; f < cpulinear::formats::ACTIVATION_FORM_COUNT; ++f) {
        if (!(forms >> f & 1)) continue;
        const cpulinear::formats::activation_form_format& af = cpulinear::formats::ACTIVATION_FORMS[f];
        SCOPED_TRACE(af.label);
        const cpulinear::activation_buffer_view view = cpulinear::activation_buffer(activation_form(f));
        ASSERT_EQ(view.count * af.block_bytes, int64_t(act[f].size()));
        EXPECT_EQ(std::memcmp(view.blocks, act[f].data(), act[f].size()), 0);
    }
}

TEST(EveryTypeCalls, MixedItemsGiveGgmlsBitsOnEveryThreadCount) {
    const mixed_call calls[] = {
        {"Q4_1, Q4_K and F16: three forms", 3, 512, {CPU_LINEAR_Q4_1, CPU_LINEAR_Q4_K, CPU_LINEAR_F16}, {17, 16, 5}},
        {"every type, K of five super-blocks", 5, 1280, {}, {1, 16, 17, 33}},
        {"every type, one activation row of realistic K", 1, 4096, {}, {40, 3}},
        {"the types of 32-weight blocks and F16, BF16, K = 96", 7, 96, {}, {9, 16}},
        {"F16 and BF16, odd K", 3, 7, {CPU_LINEAR_BF16, CPU_LINEAR_F16, CPU_LINEAR_BF16}, {2, 21}},
        {"Q8_1 types side by side, and Q8_0 ones", 9, 160,
         {CPU_LINEAR_Q5_1, CPU_LINEAR_Q4_0, CPU_LINEAR_Q4_1, CPU_LINEAR_MXFP4, CPU_LINEAR_IQ4_NL}, {33, 1}},
    };
    uint32_t seed = 40;
    for (const mixed_call& c : calls)
        for (int32_t threads : {1, 4, 15}) check_call(c, threads, seed++);
}

}  // namespace
