// Block-quantized weights through cpu_linear.  Every output of ggml's six
// types must be, bit for bit, what ggml's own dot routine gives for that
// weight row against the activation row quantized here, independently, with
// ggml's quantizers; every t128 output must be what a scalar reference written
// from the format gives.  Both must also agree, within the error of quantizing
// the activations, with a float product of the dequantized weights: that
// catches a wrong row or block address that an identical call path would
// hide.  One table of Q5_K results is frozen as bits, so that a change in how
// ggml is compiled (its FMA contraction, for one) fails loudly.
//
// Built with -ffp-contract=off: the reference's multiplies and adds stay
// separate roundings.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "cpu_linear.h"
#include "dense_fixture.h"
#include "ggml-cpu.h"
#include "ggml-quants.h"
#include "ggml.h"
#include "binding/ggml_binding.h"
#include "t128_reference.h"
#include "test_util.h"

using namespace testing_util;

namespace {

constexpr auto q8_k_form = cpulinear::formats::activation_form::q8_k;
constexpr auto q8_0_form = cpulinear::formats::activation_form::q8_0;

// The format values of the ggml types are ggml's own type numbers.
static_assert(GGML_TYPE_Q8_0 == 8 && GGML_TYPE_Q4_K == 12 && GGML_TYPE_Q5_K == 13 && GGML_TYPE_Q6_K == 14 &&
              GGML_TYPE_IQ3_S == 21 && GGML_TYPE_IQ2_S == 22);

constexpr int32_t T128_ID = 143;
constexpr int64_t T128_BYTES = 28;

struct block_type_case {
    const char* name;
    int32_t id;
    ggml_type type;  // GGML_TYPE_COUNT for t128
    int64_t block_elems;
};

const block_type_case BLOCK_TYPES[] = {
    {"q8_0", 8, GGML_TYPE_Q8_0, 32},     {"q4_K", 12, GGML_TYPE_Q4_K, 256},   {"q5_K", 13, GGML_TYPE_Q5_K, 256},
    {"q6_K", 14, GGML_TYPE_Q6_K, 256},   {"iq3_s", 21, GGML_TYPE_IQ3_S, 256}, {"iq2_s", 22, GGML_TYPE_IQ2_S, 256},
    {"t128", T128_ID, GGML_TYPE_COUNT, 128},
};

const block_type_case& block_type(int32_t id) {
    for (const block_type_case& t : BLOCK_TYPES)
        if (t.id == id) return t;
    throw std::invalid_argument("no such block type");
}

bool is_t128(const block_type_case& t) { return t.id == T128_ID; }

// t128 also needs whole Q8_K activation rows of 256.
bool accepts_k(const block_type_case& t, int64_t K) {
    return K % t.block_elems == 0 && (!is_t128(t) || K % 256 == 0);
}

int64_t row_bytes_of(const block_type_case& t, int64_t K) {
    return is_t128(t) ? K / 128 * T128_BYTES : int64_t(ggml_row_size(t.type, K));
}

class ggml_environment : public ::testing::Environment {
    void SetUp() override { ggml_cpu_init(); }
};
[[maybe_unused]] ::testing::Environment* const ggml_env = ::testing::AddGlobalTestEnvironment(new ggml_environment);

// ---------------------------------------------------------------------------
// Weights, activations and the expected outputs

// The rows of a kind-0 item, ending at an inaccessible page, with the float
// weights they stand for.
struct quant_weights {
    const block_type_case* type = nullptr;
    int64_t rows = 0, K = 0, row_bytes = 0;
    std::unique_ptr<page_end_buffer> bytes;
    std::vector<float> values;  // rows x K dequantized weights
    std::unique_ptr<guarded_output> out;

    const uint8_t* row(int64_t r) const { return bytes->data() + r * row_bytes; }

    linear_item item(int64_t M) {
        out = std::make_unique<guarded_output>(size_t(M * rows));
        linear_item it{};
        it.weights = bytes->data();
        // Neither is read for kind 0: the pointer leads to the inaccessible
        // page and a scale of 2 would show in every result.
        it.scales = bytes->data() + bytes->size();
        it.global_scale = 2.0f;
        it.out = out->data();
        it.rows = rows;
        it.kind = WEIGHT_KIND_QUANT;
        it.format = type->id;
        return it;
    }
};

void place(quant_weights& w, const std::vector<uint8_t>& bytes) {
    w.bytes = std::make_unique<page_end_buffer>(bytes.size());
    if (!bytes.empty()) std::memcpy(w.bytes->data(), bytes.data(), bytes.size());
}

// ggml types: random floats quantized by ggml; t128: random digits and scales.
quant_weights make_weights(const block_type_case& t, int64_t rows, int64_t K, std::mt19937& rng) {
    quant_weights w;
    w.type = &t;
    w.rows = rows;
    w.K = K;
    w.row_bytes = row_bytes_of(t, K);
    w.values.resize(size_t(rows * K));
    std::vector<uint8_t> bytes(size_t(rows * w.row_bytes));
    if (is_t128(t)) {
        std::vector<uint8_t> digits(size_t(rows * K));
        for (uint8_t& d : digits) d = uint8_t(rng() % 3);
        std::vector<uint16_t> d_bits(size_t(rows * (K / 128)));
        // Both signs, magnitudes 2^-6 ... 2.
        for (uint16_t& h : d_bits) h = uint16_t((rng() & 1) << 15 | (9 + rng() % 7) << 10 | (rng() & 1023));
        for (int64_t r = 0; r < rows; ++r) {
            const std::vector<uint8_t> row = ref::t128_encode_row(digits.data() + r * K, K, d_bits.data() + r * (K / 128));
            std::copy(row.begin(), row.end(), bytes.begin() + r * w.row_bytes);
            for (int64_t k = 0; k < K; ++k)
                w.values[size_t(r * K + k)] =
                    float(int(digits[size_t(r * K + k)]) - 1) * ggml_fp16_to_fp32(d_bits[size_t(r * (K / 128) + k / 128)]);
        }
        place(w, bytes);
        return w;
    }
    if (rows > 0 && K > 0) {
        const std::vector<float> src = random_floats(rng, size_t(rows * K));
        ggml_quantize_chunk(t.type, src.data(), bytes.data(), 0, rows, K, nullptr);
        for (int64_t r = 0; r < rows; ++r)
            ggml_get_type_traits(t.type)->to_float(bytes.data() + r * w.row_bytes, &w.values[size_t(r * K)], K);
    }
    place(w, bytes);
    return w;
}

// The activations quantized here, row after row: Q8_K one block at a time by
// ggml's reference quantizer, Q8_0 a whole row at a time by ggml's CPU one.
struct quantized_rows {
    std::vector<block_q8_K> q8_k;  // K / 256 per row, when K is a multiple of 256
    std::vector<block_q8_0> q8_0;  // K / 32 per row, when K is a multiple of 32
};

quantized_rows quantize_rows(const float* x, int64_t M, int64_t K) {
    quantized_rows q;
    if (K % 256 == 0) {
        q.q8_k.resize(size_t(M * (K / 256)));
        for (int64_t b = 0; b < M * (K / 256); ++b) quantize_row_q8_K_ref(x + 256 * b, &q.q8_k[size_t(b)], 256);
    }
    if (K % 32 == 0) {
        q.q8_0.resize(size_t(M * (K / 32)));
        const ggml_from_float_t q8_0_row = ggml_get_type_traits_cpu(GGML_TYPE_Q8_0)->from_float;
        for (int64_t m = 0; m < M && K > 0; ++m) q8_0_row(x + m * K, q.q8_0.data() + m * (K / 32), K);
    }
    return q;
}

// out[m * rows + r]: ggml's vec_dot of the type on weight row r and activation
// row m in the form ggml's CPU backend says the type takes; t128 by the
// reference.
std::vector<float> expected_outputs(const quant_weights& w, const quantized_rows& act, int64_t M) {
    const int64_t K = w.K, n = w.rows;
    std::vector<float> out(size_t(M * n));
    if (is_t128(*w.type)) {
        for (int64_t r = 0; r < n; ++r)
            for (int64_t m = 0; m < M; ++m)
                out[size_t(m * n + r)] = ref::t128_dot(w.row(r), K, act.q8_k.data() + m * (K / 256));
        return out;
    }
    const ggml_type_traits_cpu* traits = ggml_get_type_traits_cpu(w.type->type);
    for (int64_t m = 0; m < M; ++m) {
        const void* a = traits->vec_dot_type == GGML_TYPE_Q8_0 ? static_cast<const void*>(act.q8_0.data() + m * (K / 32))
                                                                : static_cast<const void*>(act.q8_k.data() + m * (K / 256));
        for (int64_t r = 0; r < n; ++r) traits->vec_dot(int(K), &out[size_t(m * n + r)], 0, w.row(r), 0, a, 0, 1);
    }
    return out;
}

// Against the float product of the dequantized weights with the float
// activations.  Quantizing moves an activation by at most amax / 254 of its
// block (Q8_0 adds the half-precision rounding of its scale, amax / 2048), so
// each weight may contribute |w| amax / 200; on top, float rounding.  A wrong
// weight row or block gives errors of the size of the dot itself.
::testing::AssertionResult near_float_product(const quant_weights& w, const float* x, int64_t M, const float* actual) {
    const int64_t K = w.K, n = w.rows;
    const int64_t act_block = w.type->id == 8 ? 32 : 256;
    std::vector<double> amax(size_t(M * K / act_block));
    for (int64_t k = 0; k < M * K; ++k) amax[size_t(k / act_block)] = std::max(amax[size_t(k / act_block)], std::fabs(double(x[k])));
    for (int64_t m = 0; m < M; ++m) {
        for (int64_t r = 0; r < n; ++r) {
            double sum = 0, bound = 1e-30, magnitude = 0;
            for (int64_t k = 0; k < K; ++k) {
                const double wk = w.values[size_t(r * K + k)], xk = x[m * K + k];
                sum += wk * xk;
                magnitude += std::fabs(wk * xk);
                bound += std::fabs(wk) * amax[size_t((m * K + k) / act_block)] / 200;
            }
            bound += 1e-5 * magnitude;
            const double got = actual[m * n + r];
            if (!(std::fabs(got - sum) <= bound))
                return ::testing::AssertionFailure() << "element (m " << m << ", r " << r << "): float product " << sum
                                                     << ", got " << got << ", allowed error " << bound;
        }
    }
    return ::testing::AssertionSuccess();
}

// Activations of M x K in [-1, 1), ending at an inaccessible page.
std::unique_ptr<page_end_buffer> make_activations(std::mt19937& rng, int64_t M, int64_t K) {
    auto x = std::make_unique<page_end_buffer>(size_t(std::max<int64_t>(M * K, 1)) * sizeof(float));
    const std::vector<float> v = random_floats(rng, size_t(M * K));
    if (!v.empty()) std::memcpy(x->data(), v.data(), v.size() * sizeof(float));
    return x;
}

// ---------------------------------------------------------------------------
// Every type against ggml's dot (or the t128 reference) and a float product

struct shape_case {
    int64_t M, K, rows;
};

// Kept only where the type accepts K.  Rows across chunk boundaries (1, 7,
// 17, 33); K of one block, of odd block counts and of several Q8_K blocks.
const shape_case SHAPES[] = {
    {4, 32, 16}, {1, 96, 7}, {1, 256, 1}, {3, 512, 17}, {9, 1024, 33}, {2, 2304, 5},
};

TEST(QuantTypes, EveryOutputIsGgmlsDotOfItsRows) {
    for (const block_type_case& t : BLOCK_TYPES) {
        for (const shape_case& s : SHAPES) {
            if (!accepts_k(t, s.K)) continue;
            SCOPED_TRACE(std::string(t.name) + " M " + std::to_string(s.M) + " K " + std::to_string(s.K) + " rows " +
                         std::to_string(s.rows));
            std::mt19937 rng(uint32_t(t.id * 7919 + s.K + s.M));
            auto x = make_activations(rng, s.M, s.K);
            float* xf = x->as<float>();
            // Row 1 starts with 256 zeros: a Q8_K block (and Q8_0 blocks) with d = 0.
            if (s.M >= 2 && s.K >= 256) std::fill(xf + s.K, xf + s.K + 256, 0.0f);
            quant_weights w = make_weights(t, s.rows, s.K, rng);
            linear_item item = w.item(s.M);
            ASSERT_EQ(cpu_linear(xf, s.M, s.K, 1, &item, 4), 0);
            const std::vector<float> expected = expected_outputs(w, quantize_rows(xf, s.M, s.K), s.M);
            EXPECT_TRUE(bits_equal(expected.data(), w.out->data(), expected.size()));
            EXPECT_TRUE(w.out->guards_intact());
            EXPECT_TRUE(near_float_product(w, xf, s.M, w.out->data()));
        }
    }
}

TEST(QuantTypes, EmptyDimensions) {
    for (const block_type_case& t : BLOCK_TYPES) {
        SCOPED_TRACE(t.name);
        std::mt19937 rng(uint32_t(t.id));
        // K = 0 is a multiple of every block size: every output is +0.0.
        {
            quant_weights w = make_weights(t, 21, 0, rng);
            linear_item item = w.item(3);
            const float x = 1.0f;
            ASSERT_EQ(cpu_linear(&x, 3, 0, 1, &item, 3), 0);
            const std::vector<float> zeros(size_t(3 * 21), 0.0f);
            EXPECT_TRUE(bits_equal(zeros.data(), w.out->data(), zeros.size()));
            EXPECT_TRUE(w.out->guards_intact());
        }
        // M = 0: nothing is written.
        {
            quant_weights w = make_weights(t, 21, 256, rng);
            linear_item item = w.item(0);
            auto x = make_activations(rng, 0, 256);
            ASSERT_EQ(cpu_linear(x->as<float>(), 0, 256, 1, &item, 3), 0);
            EXPECT_TRUE(w.out->untouched());
        }
    }
}

// ---------------------------------------------------------------------------
// Frozen Q5_K results

// Fixed and platform-independent (Knuth's MMIX constants), so that the data,
// and therefore the results below, are the same wherever the test runs.
struct lcg {
    uint64_t state;
    uint32_t next() {
        state = state * 6364136223846793005ull + 1442695040888963407ull;
        return uint32_t(state >> 32);
    }
    float uniform() { return float(next() >> 8) * 0x1p-23f - 1.0f; }  // [-1, 1), exact
};

// FNV-1a of the weight bytes, so that a failure tells whether ggml's quantizer
// or its dot routine changed.
uint64_t fnv1a(const uint8_t* p, size_t n) {
    uint64_t h = 14695981039346656037ull;
    for (size_t i = 0; i < n; ++i) h = (h ^ p[i]) * 1099511628211ull;
    return h;
}

struct frozen_case {
    uint64_t seed;
    int64_t M, K, rows;
    uint64_t weight_hash;
    std::vector<uint32_t> bits;  // out[m * rows + r]
};

// As this ggml, built with its own flags, gives them.  With K of several
// blocks the min corrections of the blocks are accumulated, where contraction
// shows: built with -ffp-contract=off, ggml gives other bits for 8 of these 20
// outputs (at least one in every case) and the same weight blocks.
const frozen_case FROZEN_Q5_K[] = {
    {1, 2, 1024, 4, 0xdae776165e7b0db0ull,
     {0xc0ece522, 0x4094cd18, 0xc0d017e8, 0xc0d8160a, 0x3f3d3d54, 0xc1cd7d26, 0xc14002a9, 0x4104d5fe}},
    {2, 1, 2048, 6, 0x437718f011647347ull, {0x40c1a31c, 0x417c1132, 0x4121087e, 0x41a8525d, 0x40dc89b0, 0x41b598cd}},
    {3, 3, 4096, 2, 0x253fdfab5bb2559dull, {0xc1893378, 0xc0d599f0, 0xc1b2b018, 0x40ba8110, 0xc182c428, 0x40802640}},
};

// ggml's Q5_K dot adds its min corrections in a scalar line that GCC contracts
// into a fused multiply-add at ggml's flags; built with -ffp-contract=off the
// last bits change.  The comparisons with ggml's routines elsewhere cannot see
// that (both sides change), so these bits are written down.
TEST(QuantTypes, Q5KResultsAsGgmlBuildsThem) {
    for (const frozen_case& c : FROZEN_Q5_K) {
        SCOPED_TRACE("seed " + std::to_string(c.seed));
        lcg g{c.seed};
        std::vector<float> src(size_t(c.rows * c.K)), x(size_t(c.M * c.K));
        for (float& v : src) v = g.uniform();
        for (float& v : x) v = g.uniform();
        std::vector<uint8_t> bytes(size_t(c.rows * (c.K / 256) * 176));
        ggml_quantize_chunk(GGML_TYPE_Q5_K, src.data(), bytes.data(), 0, c.rows, c.K, nullptr);
        quant_weights w;
        w.type = &block_type(13);
        w.rows = c.rows;
        w.K = c.K;
        w.row_bytes = c.K / 256 * 176;
        place(w, bytes);
        linear_item item = w.item(c.M);
        ASSERT_EQ(cpu_linear(x.data(), c.M, c.K, 1, &item, 2), 0);
        ASSERT_TRUE(w.out->guards_intact());
        EXPECT_EQ(fnv1a(bytes.data(), bytes.size()), c.weight_hash) << "ggml's Q5_K quantizer gives other blocks";
        ASSERT_EQ(c.bits.size(), size_t(c.M * c.rows));
        std::vector<float> frozen(c.bits.size());
        for (size_t i = 0; i < frozen.size(); ++i) frozen[i] = std::bit_cast<float>(c.bits[i]);
        EXPECT_TRUE(bits_equal(frozen.data(), w.out->data(), frozen.size()))
            << "ggml's Q5_K results are not the recorded bits: is ggml still built with its own flags "
               "(-O3, contraction on), not the library's -ffp-contract=off?";
    }
}

// ---------------------------------------------------------------------------
// One request of all seven types and int8 items, for every thread count

// Items in request order: a block type id, or 0 for int8 (with per-row scales
// when rows > 1, with global_scale otherwise).
struct mixed_entry {
    int32_t id;
    int64_t rows;
};
const mixed_entry MIXED_ENTRIES[] = {
    {8, 17}, {0, 19}, {12, 16}, {14, 0}, {13, 5}, {14, 33}, {21, 3}, {T128_ID, 20}, {22, 18}, {0, 1},
};

struct mixed_request {
    int64_t M = 0, K = 0;
    std::unique_ptr<page_end_buffer> x;
    std::vector<std::unique_ptr<quant_weights>> quants;
    std::vector<std::unique_ptr<dense_matrix>> dense;
    std::vector<linear_item> items;
    std::vector<guarded_output*> outs;
    std::vector<std::vector<float>> expected;
    quantized_rows act;

    const float* xf() { return x->as<float>(); }
};

mixed_request make_mixed_request(int64_t M, int64_t K, uint32_t seed) {
    mixed_request q;
    q.M = M;
    q.K = K;
    std::mt19937 rng(seed);
    q.x = make_activations(rng, M, K);
    q.act = quantize_rows(q.xf(), M, K);
    for (const mixed_entry& e : MIXED_ENTRIES) {
        if (e.id == 0) {
            q.dense.push_back(std::make_unique<dense_matrix>(random_dense(rng, WEIGHT_KIND_INT8, 0, e.rows, K, e.rows > 1)));
            q.items.push_back(q.dense.back()->item(M));
            q.outs.push_back(q.dense.back()->out.get());
            q.expected.push_back(ref::dense_output(q.items.back(), q.xf(), M, K));
        } else {
            q.quants.push_back(std::make_unique<quant_weights>(make_weights(block_type(e.id), e.rows, K, rng)));
            q.items.push_back(q.quants.back()->item(M));
            q.outs.push_back(q.quants.back()->out.get());
            q.expected.push_back(expected_outputs(*q.quants.back(), q.act, M));
        }
    }
    return q;
}

bool same_blocks(const void* a, const void* b, size_t bytes) { return bytes == 0 || std::memcmp(a, b, bytes) == 0; }

// The pool's size is fixed by a process's first call, so each thread count
// runs in a child of its own; its outputs come back through shared memory.
// Shapes: M = 1, K = 256 gives one Q8_K block and eight Q8_0 blocks, so most
// threads quantize nothing; K = 512 has a Q8_0 and a Q4_K item side by side.
TEST(ThreadCounts, SameBitsForEveryCount) {
    const struct {
        int64_t M, K;
    } shapes[] = {{1, 256}, {2, 512}, {3, 1024}};
    for (const auto& s : shapes) {
        mixed_request q = make_mixed_request(s.M, s.K, uint32_t(s.M * 1000 + s.K));
        size_t total = 0;
        for (const auto& e : q.expected) total += e.size();
        for (int32_t threads : {1, 2, 3, 7, 15}) {
            SCOPED_TRACE("M " + std::to_string(s.M) + " K " + std::to_string(s.K) + " threads " +
                         std::to_string(threads));
            shared_floats results(total);
            const int status = run_in_child([&] {
                if (cpu_linear(q.xf(), q.M, q.K, int32_t(q.items.size()), q.items.data(), threads) != 0) return 2;
                size_t at = 0;
                for (guarded_output* out : q.outs) {
                    if (!out->guards_intact()) return 3;
                    std::memcpy(results.data() + at, out->data(), out->size() * sizeof(float));
                    at += out->size();
                }
                // The blocks themselves, whichever thread made them.
                const cpulinear::activation_buffer_view k = cpulinear::activation_buffer(q8_k_form);
                const cpulinear::activation_buffer_view z = cpulinear::activation_buffer(q8_0_form);
                if (k.count != int64_t(q.act.q8_k.size()) ||
                    !same_blocks(k.blocks, q.act.q8_k.data(), q.act.q8_k.size() * sizeof(block_q8_K)))
                    return 4;
                if (z.count != int64_t(q.act.q8_0.size()) ||
                    !same_blocks(z.blocks, q.act.q8_0.data(), q.act.q8_0.size() * sizeof(block_q8_0)))
                    return 5;
                return 0;
            });
            ASSERT_EQ(status, 0) << "2: refused, 3: guard band written, 4: Q8_K blocks differ, 5: Q8_0 blocks differ";
            size_t at = 0;
            for (size_t i = 0; i < q.items.size(); ++i) {
                EXPECT_TRUE(bits_equal(q.expected[i].data(), results.data() + at, q.expected[i].size())) << "item " << i;
                at += q.expected[i].size();
            }
        }
    }
}

// t128 alone, on shapes that take each of its tile's routes (one activation
// row, a few, more than eight; rows across chunks; K of 86 blocks), through
// the library on one and several threads: every output is the reference's
// for its two rows, whichever thread and chunk computed it.
TEST(ThreadCounts, T128SameBitsForEveryCount) {
    const shape_case shapes[] = {{1, 4096, 37}, {3, 256, 16}, {8, 512, 5}, {9, 11008, 20}, {70, 768, 33}};
    for (const shape_case& s : shapes) {
        std::mt19937 rng(uint32_t(s.M * 131 + s.K));
        auto x = make_activations(rng, s.M, s.K);
        float* xf = x->as<float>();
        if (s.M >= 2) std::fill(xf + s.K, xf + s.K + 256, 0.0f);  // a Q8_K block with d = 0
        quant_weights w = make_weights(block_type(T128_ID), s.rows, s.K, rng);
        const std::vector<float> expected = expected_outputs(w, quantize_rows(xf, s.M, s.K), s.M);
        for (int32_t threads : {1, 4, 15}) {
            SCOPED_TRACE("M " + std::to_string(s.M) + " K " + std::to_string(s.K) + " rows " + std::to_string(s.rows) +
                         " threads " + std::to_string(threads));
            shared_floats results(expected.size());
            const int status = run_in_child([&] {
                linear_item item = w.item(s.M);
                if (cpu_linear(xf, s.M, s.K, 1, &item, threads) != 0) return 2;
                if (!w.out->guards_intact()) return 3;
                std::memcpy(results.data(), w.out->data(), expected.size() * sizeof(float));
                return 0;
            });
            ASSERT_EQ(status, 0) << "2: refused, 3: guard band written";
            EXPECT_TRUE(bits_equal(expected.data(), results.data(), expected.size()));
        }
    }
}

// ---------------------------------------------------------------------------
// Which activation buffer a call touches

struct buffer_snapshot {
    std::vector<uint8_t> q8_k, q8_0;
};

buffer_snapshot take_snapshot() {
    const cpulinear::activation_buffer_view k = cpulinear::activation_buffer(q8_k_form);
    const cpulinear::activation_buffer_view o = cpulinear::activation_buffer(q8_0_form);
    return {std::vector<uint8_t>(k.blocks, k.blocks + k.count * int64_t(sizeof(block_q8_K))),
            std::vector<uint8_t>(o.blocks, o.blocks + o.count * int64_t(sizeof(block_q8_0)))};
}

template <class Block>
std::vector<uint8_t> block_bytes(const std::vector<Block>& blocks) {
    const auto* p = reinterpret_cast<const uint8_t*>(blocks.data());
    return std::vector<uint8_t>(p, p + blocks.size() * sizeof(Block));
}

struct buffer_step {
    const char* what;
    int64_t M, K;
    std::vector<int32_t> ids;  // block type ids; 0 for an int8 item, 9 refused
    int32_t status;
    bool fills_q8_k, fills_q8_0;
};

// A call fills exactly the forms its items take and leaves the other buffer
// with its size and contents; a refused call touches neither.
TEST(ActivationBuffers, EachCallFillsOnlyTheFormsItsItemsTake) {
    const buffer_step steps[] = {
        {"q4_K only", 2, 512, {12}, 0, true, false},
        {"q8_0 only", 3, 256, {8}, 0, false, true},
        {"t128 only, fewer blocks", 1, 256, {T128_ID}, 0, true, false},
        {"int8 only", 2, 256, {0}, 0, false, false},
        {"refused after a valid q4_K and q8_0", 2, 512, {12, 8, 9}, 1, false, false},
        {"q8_0 and q4_K", 2, 512, {8, 12}, 0, true, true},
        {"q8_0 again, shorter", 1, 64, {8}, 0, false, true},
    };
    std::mt19937 rng(11);
    for (const buffer_step& s : steps) {
        SCOPED_TRACE(s.what);
        auto x = make_activations(rng, s.M, s.K);
        std::vector<quant_weights> quants;
        quants.reserve(s.ids.size());
        std::vector<dense_matrix> dense;
        std::vector<linear_item> items;
        std::vector<guarded_output*> outs;
        std::vector<uint8_t> unused_weights(4096);
        guarded_output refused_out(size_t(s.M * 4));
        for (int32_t id : s.ids) {
            if (id == 0) {
                dense.push_back(random_dense(rng, WEIGHT_KIND_INT8, 0, 4, s.K, false));
                items.push_back(dense.back().item(s.M));
                outs.push_back(dense.back().out.get());
            } else if (id == 9) {
                linear_item it{};
                it.weights = unused_weights.data();
                it.out = refused_out.data();
                it.rows = 4;
                it.kind = WEIGHT_KIND_QUANT;
                it.format = 9;
                items.push_back(it);
                outs.push_back(&refused_out);
            } else {
                quants.push_back(make_weights(block_type(id), 5, s.K, rng));
                items.push_back(quants.back().item(s.M));
                outs.push_back(quants.back().out.get());
            }
        }
        const buffer_snapshot before = take_snapshot();
        ASSERT_EQ(cpu_linear(x->as<float>(), s.M, s.K, int32_t(items.size()), items.data(), 3), s.status);
        const buffer_snapshot after = take_snapshot();
        const quantized_rows act = quantize_rows(x->as<float>(), s.M, s.K);
        EXPECT_TRUE(after.q8_k == (s.fills_q8_k ? block_bytes(act.q8_k) : before.q8_k)) << "Q8_K buffer";
        EXPECT_TRUE(after.q8_0 == (s.fills_q8_0 ? block_bytes(act.q8_0) : before.q8_0)) << "Q8_0 buffer";
        for (guarded_output* out : outs) EXPECT_TRUE(s.status ? out->untouched() : out->guards_intact());
    }
}

// ---------------------------------------------------------------------------
// Validation beyond the cases of the interface tests

TEST(QuantValidation, BlockSizesAndForeignTypeIds) {
    struct {
        int32_t id;
        int64_t K;
        int32_t expected;
    } cases[] = {
        {8, 16, 1},   {8, 32, 0},    {13, 128, 1},  {13, 256, 0},   {14, 640, 1},    {14, 768, 0},
        {21, 384, 1}, {21, 256, 0},  {22, 128, 1},  {22, 512, 0},   {T128_ID, 640, 1}, {T128_ID, 512, 0},
        {T128_ID, 0, 0},
        // Blocks of 32, 64, 128 and 256 weights, and rows of single values.
        {2, 16, 1},   {2, 32, 0},    {39, 48, 1},   {39, 96, 0},    {40, 32, 1},     {40, 64, 0},
        {42, 96, 1},  {42, 192, 0},  {41, 64, 1},   {41, 384, 0},   {11, 128, 1},    {11, 256, 0},
        {34, 384, 1}, {29, 768, 0},  {1, 3, 0},     {30, 7, 0},     {1, 0, 0},
        // ggml types that are not in the table (no CPU dot product, or F32),
        // and near misses.
        {0, 256, 1},  {9, 256, 1},   {15, 256, 1},  {24, 256, 1},   {28, 256, 1},    {31, 256, 1},
        {36, 256, 1}, {43, 256, 1},  {142, 256, 1}, {144, 256, 1}, {8 + 256, 256, 1}, {-8, 256, 1},
        {INT32_MIN, 256, 1},
    };
    std::mt19937 rng(5);
    for (const auto& c : cases) {
        SCOPED_TRACE("type " + std::to_string(c.id) + " K " + std::to_string(c.K));
        const int64_t M = 2, rows = 3;
        auto x = make_activations(rng, M, c.K);
        dense_matrix first = random_dense(rng, WEIGHT_KIND_INT8, 0, 5, c.K, false);
        // Zero blocks are valid blocks of every type (all scales 0); two
        // bytes a weight cover every type's rows.
        page_end_buffer w(size_t(rows * c.K * 2));
        std::memset(w.data(), 0, w.size());
        guarded_output out(size_t(M * rows));
        linear_item items[2] = {first.item(M), {}};
        items[1].weights = w.data();
        items[1].out = out.data();
        items[1].rows = rows;
        items[1].kind = WEIGHT_KIND_QUANT;
        items[1].format = c.id;
        ASSERT_EQ(cpu_linear(x->as<float>(), M, c.K, 2, items, 2), c.expected);
        if (c.expected) {
            EXPECT_TRUE(first.out->untouched());
            EXPECT_TRUE(out.untouched());
        } else {
            EXPECT_TRUE(out.guards_intact());
            for (size_t i = 0; i < out.size(); ++i) EXPECT_EQ(out.data()[i], 0.0f) << "element " << i;
        }
    }
}

TEST(QuantValidation, SupportedExactlyForTheTableTypes) {
    const int32_t table_ids[] = {1,  2,  3,  6,  7,  8,  10, 11, 12, 13, 14, 16, 17, 18,     19,
                                 20, 21, 22, 23, 29, 30, 34, 35, 39, 40, 41, 42, T128_ID};
    std::vector<int32_t> ids = {INT32_MIN, INT32_MAX, 65536 + 8};
    for (int32_t id = -300; id <= 300; ++id) ids.push_back(id);
    for (int32_t id : ids) {
        const bool in_table = std::find(std::begin(table_ids), std::end(table_ids), id) != std::end(table_ids);
        EXPECT_EQ(cpu_linear_supported(WEIGHT_KIND_QUANT, id), in_table ? 1 : 0) << "type " << id;
    }
}

}  // namespace
