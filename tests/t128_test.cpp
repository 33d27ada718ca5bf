// The t128 tile routine (t128 weight rows against Q8_K activation rows)
// against the scalar reference of t128_reference.h, bit for bit.  Digit
// positions are read back through the dot product itself: with block scales
// and activation scales of 1 and one activation value of 1, an output is
// exactly the weight (-1, 0 or +1) that meets it.
#include "kernels/avx2/t128.h"
#include "t128_reference.h"
#include "test_util.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using cpulinear::q8_k_block;
using cpulinear::t128_tile;
using cpulinear::T128_BLOCK_BYTES;
using cpulinear::T128_BLOCK_ELEMS;

constexpr int DIGIT_BYTES = 26;        // 24 qs bytes and 2 qh bytes
constexpr uint8_t NEUTRAL_BYTE = 128;  // five digits 1: all weights 0
constexpr uint16_t HALF_ONE = 0x3C00;
constexpr uint32_t SENTINEL = 0x7FC0DEAD;

// ---------------------------------------------------------------------------
// Test data

std::string bits_message(float expected, float actual) {
    char text[96];
    std::snprintf(text, sizeof text, "expected %g (0x%08x), actual %g (0x%08x)", expected,
                  std::bit_cast<uint32_t>(expected), actual, std::bit_cast<uint32_t>(actual));
    return text;
}

void expect_same_bits(float expected, float actual, const std::string& where) {
    EXPECT_EQ(std::bit_cast<uint32_t>(expected), std::bit_cast<uint32_t>(actual))
        << where << ": " << bits_message(expected, actual);
}

void set_block_d(uint8_t* block, uint16_t bits) {
    block[26] = static_cast<uint8_t>(bits & 0xFF);
    block[27] = static_cast<uint8_t>(bits >> 8);
}

int64_t n_blocks_of(int64_t K) { return K / T128_BLOCK_ELEMS; }
int64_t n_act_blocks_of(int64_t K) { return (n_blocks_of(K) + 1) / 2; }
int64_t row_bytes_of(int64_t K) { return n_blocks_of(K) * T128_BLOCK_BYTES; }
int64_t act_row_bytes_of(int64_t K) { return n_act_blocks_of(K) * int64_t(sizeof(q8_k_block)); }

std::vector<uint8_t> filled_rows(int64_t rows, int64_t K, uint8_t digit_byte, uint16_t d_bits) {
    std::vector<uint8_t> w(size_t(rows * row_bytes_of(K)));
    for (int64_t i = 0; i < rows * n_blocks_of(K); ++i) {
        uint8_t* block = w.data() + T128_BLOCK_BYTES * i;
        std::memset(block, digit_byte, DIGIT_BYTES);
        set_block_d(block, d_bits);
    }
    return w;
}

// Finite halves, with zeros, subnormals and the extremes over-represented.
uint16_t random_finite_half(std::mt19937_64& rng) {
    static constexpr uint16_t SPECIAL[] = {0x0000, 0x8000, 0x0001, 0x83FF, 0x0400, 0x3C00, 0xBC00, 0x7BFF, 0xFBFF};
    if (rng() % 8 == 0) return SPECIAL[rng() % std::size(SPECIAL)];
    const uint16_t sign = static_cast<uint16_t>((rng() & 1) << 15);
    const uint16_t exponent = static_cast<uint16_t>(rng() % 31);
    return static_cast<uint16_t>(sign | (exponent << 10) | (rng() & 1023));
}

// Every byte value in the digit bytes, uniformly.
std::vector<uint8_t> random_rows(int64_t rows, int64_t K, std::mt19937_64& rng) {
    std::vector<uint8_t> w(size_t(rows * row_bytes_of(K)));
    for (int64_t i = 0; i < rows * n_blocks_of(K); ++i) {
        uint8_t* block = w.data() + T128_BLOCK_BYTES * i;
        for (int j = 0; j < DIGIT_BYTES; ++j) block[j] = static_cast<uint8_t>(rng());
        set_block_d(block, random_finite_half(rng));
    }
    return w;
}

void fill_bsums(q8_k_block& b) {
    for (int g = 0; g < 16; ++g) {
        int sum = 0;
        for (int j = 0; j < 16; ++j) sum += b.qs[16 * g + j];
        b.bsums[g] = static_cast<int16_t>(sum);
    }
}

// Activation scales: ordinary magnitudes of both signs, plus zero, the
// subnormals and a large value, chosen so no product overflows.
float random_act_d(std::mt19937_64& rng) {
    static constexpr float SPECIAL[] = {0.0f, -0.0f, std::numeric_limits<float>::denorm_min(), 1e-40f, -3e-39f,
                                        std::numeric_limits<float>::min(), 1.0f, 1e10f};
    if (rng() % 8 == 0) return SPECIAL[rng() % std::size(SPECIAL)];
    std::uniform_real_distribution<float> exponent(-20.0f, 2.0f);
    const float magnitude = std::exp2(exponent(rng));
    return (rng() & 1) ? -magnitude : magnitude;
}

// A tiny Q8_K quantizer stand-in: any int8 values, exact bsums.  One block in
// eight is all -128, all 127 or all -127: with weights all +1 or all -1 those
// push the block's 16-bit sums to their limits.
std::vector<q8_k_block> random_act(int64_t n_blocks, std::mt19937_64& rng) {
    std::vector<q8_k_block> act(static_cast<size_t>(n_blocks));
    std::uniform_int_distribution<int> value(-128, 127);
    for (q8_k_block& b : act) {
        b.d = random_act_d(rng);
        const unsigned kind = unsigned(rng() % 24);
        for (int8_t& q : b.qs)
            q = static_cast<int8_t>(kind == 0 ? -128 : kind == 1 ? 127 : kind == 2 ? -127 : value(rng));
        fill_bsums(b);
    }
    return act;
}

// out[m * ldo + r] for r < nrows, m < M, with ldo = nrows + 3: the gaps
// between the outputs of two activation rows and the bands around them must
// keep their sentinels.
struct tile_result {
    int64_t nrows = 0, M = 0, ldo = 0;
    std::vector<float> buffer;
    float at(int64_t m, int64_t r) const { return buffer[size_t(64 + m * ldo + r)]; }
};

tile_result run_tile(const uint8_t* w, int64_t nrows, int64_t K, const q8_k_block* act, int64_t M) {
    tile_result t;
    t.nrows = nrows;
    t.M = M;
    t.ldo = nrows + 3;
    t.buffer.assign(size_t(M * t.ldo + 128), std::bit_cast<float>(SENTINEL));
    t128_tile(K, w, row_bytes_of(K), nrows, reinterpret_cast<const uint8_t*>(act), act_row_bytes_of(K), M,
              t.buffer.data() + 64, t.ldo, testing_util::kernel_scratch());
    return t;
}

::testing::AssertionResult only_outputs_written(const tile_result& t) {
    for (size_t j = 0; j < t.buffer.size(); ++j) {
        const int64_t o = int64_t(j) - 64;
        const bool output = o >= 0 && o < t.M * t.ldo && o % t.ldo < t.nrows;
        if (!output && std::bit_cast<uint32_t>(t.buffer[j]) != SENTINEL)
            return ::testing::AssertionFailure() << "float " << o << " past or between the outputs was written";
    }
    return ::testing::AssertionSuccess();
}

// Every output against the reference, bit for bit.
void expect_matches_reference(const std::vector<uint8_t>& w, int64_t nrows, int64_t K,
                              const std::vector<q8_k_block>& act, int64_t M, const std::string& where) {
    const tile_result t = run_tile(w.data(), nrows, K, act.data(), M);
    EXPECT_TRUE(only_outputs_written(t)) << where;
    const int64_t act_blocks = n_act_blocks_of(K);
    for (int64_t r = 0; r < nrows; ++r) {
        const ref::t128_row_digits row = ref::t128_digits_of_row(w.data() + r * row_bytes_of(K), K);
        for (int64_t m = 0; m < M; ++m) {
            const float expected = ref::t128_dot(row, K, act.data() + m * act_blocks);
            if (std::bit_cast<uint32_t>(expected) != std::bit_cast<uint32_t>(t.at(m, r))) {
                ADD_FAILURE() << where << ": weight row " << r << ", activation row " << m << ": "
                              << bits_message(expected, t.at(m, r));
                return;
            }
        }
    }
}

// ---------------------------------------------------------------------------
// Weights read back through the dot product

// Activation rows e = 0 ... K - 1 of K values: value e is 1, all others 0,
// scale 1.  Against weight rows whose block scales are 1, output (e, r) is
// weight e of row r, exactly.
std::vector<q8_k_block> unit_activations(int64_t K) {
    std::vector<q8_k_block> act(size_t(K * n_act_blocks_of(K)));
    for (int64_t e = 0; e < K; ++e) {
        q8_k_block& b = act[size_t(e * n_act_blocks_of(K) + e / 256)];
        b.qs[e % 256] = 1;
        for (q8_k_block* p = &act[size_t(e * n_act_blocks_of(K))]; p != &act[size_t((e + 1) * n_act_blocks_of(K))]; ++p) {
            p->d = 1.0f;
            fill_bsums(*p);
        }
    }
    return act;
}

// weights[r][k] of the rows (their block scales replaced by 1), read through
// the tile: all K activation rows at once, and eight at a time, where each
// group of eight weight-row and activation-row pairs takes other routes.
std::vector<std::vector<int>> weights_through_tile(std::vector<uint8_t> w, int64_t nrows, int64_t K) {
    for (int64_t i = 0; i < nrows * n_blocks_of(K); ++i) set_block_d(w.data() + T128_BLOCK_BYTES * i, HALF_ONE);
    const std::vector<q8_k_block> act = unit_activations(K);
    std::vector<std::vector<int>> weights(static_cast<size_t>(nrows), std::vector<int>(static_cast<size_t>(K)));
    const tile_result all = run_tile(w.data(), nrows, K, act.data(), K);
    EXPECT_TRUE(only_outputs_written(all));
    for (int64_t m0 = 0; m0 < K; m0 += 8) {
        const tile_result part = run_tile(w.data(), nrows, K, act.data() + m0 * n_act_blocks_of(K), 8);
        for (int64_t m = 0; m < 8; ++m)
            for (int64_t r = 0; r < nrows; ++r) {
                const float v = all.at(m0 + m, r);
                EXPECT_EQ(std::bit_cast<uint32_t>(part.at(m, r)), std::bit_cast<uint32_t>(v))
                    << "weight " << m0 + m << " of row " << r << " by eight activation rows";
                EXPECT_TRUE(v == -1.0f || v == 0.0f || v == 1.0f) << "weight " << m0 + m << " of row " << r << ": " << v;
                weights[size_t(r)][size_t(m0 + m)] = int(v);
            }
    }
    return weights;
}

struct byte_example {
    uint8_t byte;
    std::array<int, 5> digits;
};

constexpr byte_example BYTE_EXAMPLES[] = {
    {0, {0, 0, 0, 0, 0}},   {2, {0, 0, 0, 0, 1}},   {86, {1, 0, 0, 0, 0}},
    {128, {1, 1, 1, 1, 1}}, {171, {2, 0, 0, 0, 0}}, {255, {2, 2, 2, 2, 2}},
};

TEST(T128Digits, ReferenceGivesTheExampleDigits) {
    for (const byte_example& ex : BYTE_EXAMPLES) {
        for (int n = 0; n < 5; ++n) EXPECT_EQ(ref::t128_digit(ex.byte, n), ex.digits[n]) << "byte " << int(ex.byte);
    }
}

// Each example byte alone in each of the 26 positions of one block of a
// neutral row (both blocks of a K = 256 row, one row per case): its digits
// appear at the weights of that position and every other weight is 0.
TEST(T128Digits, ExampleBytesInEveryPosition) {
    constexpr int64_t K = 256;
    const int64_t cases = int64_t(std::size(BYTE_EXAMPLES)) * DIGIT_BYTES * 2;
    std::vector<uint8_t> w = filled_rows(cases, K, NEUTRAL_BYTE, HALF_ONE);
    int64_t r = 0;
    for (const byte_example& ex : BYTE_EXAMPLES)
        for (int block = 0; block < 2; ++block)
            for (int p = 0; p < DIGIT_BYTES; ++p, ++r)
                w[size_t(r * row_bytes_of(K) + block * T128_BLOCK_BYTES + p)] = ex.byte;
    const std::vector<std::vector<int>> weights = weights_through_tile(w, cases, K);
    r = 0;
    for (const byte_example& ex : BYTE_EXAMPLES)
        for (int block = 0; block < 2; ++block)
            for (int p = 0; p < DIGIT_BYTES; ++p, ++r)
                for (int64_t k = 0; k < K; ++k) {
                    const ref::digit_position pos = ref::t128_position(int(k % 128));
                    const int expected = k / 128 == block && pos.byte == p ? ex.digits[size_t(pos.digit)] - 1 : 0;
                    ASSERT_EQ(weights[size_t(r)][size_t(k)], expected)
                        << "byte " << int(ex.byte) << " at " << p << " of block " << block << ", weight " << k;
                }
}

// ceil(256 N / 243) is the smallest byte with the digits of N in base 3;
// for qh bytes N is three times the four-digit number.
TEST(T128Digits, SmallestByteOfRandomDigits) {
    constexpr int64_t K = 256;
    constexpr int TRIALS = 600;
    std::mt19937_64 rng(1);
    std::vector<uint8_t> w = filled_rows(TRIALS, K, NEUTRAL_BYTE, HALF_ONE);
    std::vector<std::array<int, 5>> digits(TRIALS);
    std::vector<int> positions(TRIALS);
    for (int trial = 0; trial < TRIALS; ++trial) {
        const bool qh = trial % 2 == 1;
        const int n_digits = qh ? 4 : 5;
        int N = 0;
        for (int n = 0; n < n_digits; ++n) {
            digits[size_t(trial)][size_t(n)] = static_cast<int>(rng() % 3);
            N = 3 * N + digits[size_t(trial)][size_t(n)];
        }
        if (qh) N *= 3;
        const int byte = (256 * N + 242) / 243;
        ASSERT_LE(byte, 255);
        const int p = qh ? 24 + trial / 2 % 2 : trial / 2 % 24;
        positions[size_t(trial)] = p;
        w[size_t(trial * row_bytes_of(K) + p)] = static_cast<uint8_t>(byte);
        for (int n = 0; n < n_digits; ++n)
            ASSERT_EQ(ref::t128_digit(static_cast<uint8_t>(byte), n), digits[size_t(trial)][size_t(n)]);
        if (byte > 0) {
            bool same = true;
            for (int n = 0; n < n_digits; ++n)
                same = same && ref::t128_digit(static_cast<uint8_t>(byte - 1), n) == digits[size_t(trial)][size_t(n)];
            EXPECT_FALSE(same) << "byte " << byte - 1 << " also gives N " << N;
        }
    }
    const std::vector<std::vector<int>> weights = weights_through_tile(w, TRIALS, K);
    for (int trial = 0; trial < TRIALS; ++trial)
        for (int e = 0; e < 128; ++e) {
            const ref::digit_position pos = ref::t128_position(e);
            const int expected = pos.byte == positions[size_t(trial)] ? digits[size_t(trial)][size_t(pos.digit)] - 1 : 0;
            ASSERT_EQ(weights[size_t(trial)][size_t(e)], expected) << "trial " << trial << ", weight " << e;
        }
}

// Every byte value in every digit position: in row i all 52 digit bytes are
// i, in row 256 + i neighbouring bytes differ (so that a digit leaking
// between byte lanes shows).
TEST(T128Digits, EveryByteValueInEveryPosition) {
    constexpr int64_t K = 256;
    std::vector<uint8_t> w = filled_rows(512, K, 0, HALF_ONE);
    for (int i = 0; i < 256; ++i)
        for (int block = 0; block < 2; ++block)
            for (int p = 0; p < DIGIT_BYTES; ++p) {
                w[size_t(i * row_bytes_of(K) + block * T128_BLOCK_BYTES + p)] = static_cast<uint8_t>(i);
                w[size_t((256 + i) * row_bytes_of(K) + block * T128_BLOCK_BYTES + p)] =
                    static_cast<uint8_t>(i + 37 * p + (p % 2) * 128 + 101 * block);
            }
    const std::vector<std::vector<int>> weights = weights_through_tile(w, 512, K);
    for (int64_t r = 0; r < 512; ++r)
        for (int64_t k = 0; k < K; ++k)
            ASSERT_EQ(weights[size_t(r)][size_t(k)], ref::t128_code(w.data() + r * row_bytes_of(K), k) - 1)
                << "row " << r << ", weight " << k;
}

// ---------------------------------------------------------------------------
// Scales

// Every half-precision value, infinities and NaNs included, as the scale of
// an all +1 block against activations of 1: the result is 128 d times the
// activation scale, NaN payloads and all, as the reference gives it.
TEST(T128Scales, EveryHalfScale) {
    constexpr int64_t K = 256;
    constexpr int64_t ROWS = 65536;
    std::vector<uint8_t> w = filled_rows(ROWS, K, 255, 0);
    for (int64_t r = 0; r < ROWS; ++r) {
        uint8_t* row = w.data() + r * row_bytes_of(K);
        set_block_d(row, static_cast<uint16_t>(r));
        std::memset(row + T128_BLOCK_BYTES, NEUTRAL_BYTE, DIGIT_BYTES);
    }
    std::vector<q8_k_block> act(3);
    const float d_act[] = {1.0f, -0.375f, 0x1p-20f};
    for (size_t m = 0; m < act.size(); ++m) {
        act[m].d = d_act[m];
        std::memset(act[m].qs, 1, sizeof act[m].qs);
        fill_bsums(act[m]);
    }
    for (int64_t M : {1, 3}) expect_matches_reference(w, ROWS, K, act, M, "M " + std::to_string(M));
}

// NaN scales of different payloads in several blocks of one row: the blocks
// are added in ascending order, each to the sum so far (acc + term), and
// where two NaNs meet the processor keeps the first operand's.  So the row's
// result is its first NaN block's scale, quietened, sign and payload kept,
// whichever later blocks are NaN too and whatever the other blocks hold.
// Computed here from the bits, not by the reference (a compiler may commute
// a float addition it compiles).
TEST(T128Scales, FirstNaNBlockOfARowGivesItsPayload) {
    constexpr int64_t K = 1024;  // eight blocks
    struct row_case {
        const char* name;
        std::array<uint16_t, 8> d_bits;
        int first_nan;
    };
    const row_case cases[] = {
        {"two NaNs", {0x7E01, 0xFE02, HALF_ONE, HALF_ONE, HALF_ONE, HALF_ONE, HALF_ONE, HALF_ONE}, 0},
        {"two NaNs, swapped", {0xFE02, 0x7E01, HALF_ONE, HALF_ONE, HALF_ONE, HALF_ONE, HALF_ONE, HALF_ONE}, 0},
        {"after finite blocks", {HALF_ONE, 0x3800, 0x7D55, 0xC000, 0x7E2A, HALF_ONE, 0xFC01, HALF_ONE}, 2},
        {"signalling first", {0x3C00, 0x7C01, 0x7E3F, 0xFE00, HALF_ONE, HALF_ONE, HALF_ONE, 0x7FFF}, 1},
        {"last two", {HALF_ONE, HALF_ONE, HALF_ONE, HALF_ONE, HALF_ONE, HALF_ONE, 0xFD00, 0x7E77}, 6},
    };
    constexpr int64_t ROWS = std::size(cases);
    std::vector<uint8_t> w = filled_rows(ROWS, K, 255, HALF_ONE);
    for (int64_t r = 0; r < ROWS; ++r)
        for (int64_t i = 0; i < n_blocks_of(K); ++i)
            set_block_d(w.data() + r * row_bytes_of(K) + i * T128_BLOCK_BYTES, cases[r].d_bits[size_t(i)]);
    std::mt19937 rng(12);
    std::vector<q8_k_block> act(size_t(3 * n_act_blocks_of(K)));
    for (q8_k_block& b : act) {
        b.d = 0.25f + float(rng() % 8);
        for (int8_t& q : b.qs) q = int8_t(int(rng() % 255) - 127);
        fill_bsums(b);
    }
    for (const int64_t M : {1, 3}) {
        const tile_result t = run_tile(w.data(), ROWS, K, act.data(), M);
        for (int64_t r = 0; r < ROWS; ++r) {
            const float expected = ref::half_to_float(cases[r].d_bits[size_t(cases[r].first_nan)]);
            for (int64_t m = 0; m < M; ++m)
                expect_same_bits(expected, t.at(m, r), std::string(cases[r].name) + ", M " + std::to_string(M));
        }
    }
}

// ---------------------------------------------------------------------------
// Blocks with a known ternary dot product

std::array<int, 128> weights_all(int w) {
    std::array<int, 128> out;
    out.fill(w);
    return out;
}

struct known_block {
    const char* name;
    std::vector<uint8_t> digit_bytes;  // 26 bytes
    std::array<int, 128> weights;
};

std::vector<known_block> known_blocks() {
    std::vector<known_block> cases;
    cases.push_back({"all 128", std::vector<uint8_t>(26, 128), weights_all(0)});
    cases.push_back({"all 0", std::vector<uint8_t>(26, 0), weights_all(-1)});
    cases.push_back({"all 1", std::vector<uint8_t>(26, 1), weights_all(-1)});
    cases.push_back({"all 255", std::vector<uint8_t>(26, 255), weights_all(+1)});
    {
        known_block c{"byte 0 = 171", std::vector<uint8_t>(26, 128), weights_all(0)};
        c.digit_bytes[0] = 171;
        c.weights[0] = +1;
        for (int e : {16, 32, 48, 64}) c.weights[e] = -1;
        cases.push_back(c);
    }
    {
        known_block c{"byte 24 = 171", std::vector<uint8_t>(26, 128), weights_all(0)};
        c.digit_bytes[24] = 171;
        c.weights[120] = +1;
        for (int e : {122, 124, 126}) c.weights[e] = -1;
        cases.push_back(c);
    }
    {
        known_block c{"byte 23 = 171, byte 25 = 255", std::vector<uint8_t>(26, 128), weights_all(0)};
        c.digit_bytes[23] = 171;
        c.digit_bytes[25] = 255;
        c.weights[87] = +1;
        for (int e : {95, 103, 111, 119}) c.weights[e] = -1;
        for (int e : {121, 123, 125, 127}) c.weights[e] = +1;
        cases.push_back(c);
    }
    return cases;
}

// The block in both blocks of a row against random activations: the dot is
// float(sum w * qs) * (d * d_act), whichever half of the Q8_K block it meets;
// K = 128 takes the first block alone.
TEST(T128Dot, KnownBlocks) {
    std::mt19937_64 rng(2);
    for (const known_block& c : known_blocks()) {
        for (int trial = 0; trial < 50; ++trial) {
            const uint16_t d_bits = random_finite_half(rng);
            std::vector<uint8_t> row(2 * T128_BLOCK_BYTES);
            for (int i = 0; i < 2; ++i) {
                std::memcpy(row.data() + T128_BLOCK_BYTES * i, c.digit_bytes.data(), DIGIT_BYTES);
                set_block_d(row.data() + T128_BLOCK_BYTES * i, d_bits);
            }
            const std::vector<q8_k_block> act = random_act(1, rng);
            int32_t isum[2] = {0, 0};
            for (int h = 0; h < 2; ++h) {
                for (int e = 0; e < 128; ++e) isum[h] += c.weights[size_t(e)] * act[0].qs[128 * h + e];
            }
            const float s = ref::half_to_float(d_bits) * act[0].d;
            const float term0 = static_cast<float>(isum[0]) * s;
            const float term1 = static_cast<float>(isum[1]) * s;
            const std::string where = std::string(c.name) + ", trial " + std::to_string(trial);
            expect_same_bits(0.0f + term0, run_tile(row.data(), 1, 128, act.data(), 1).at(0, 0), where + ", K 128");
            const float both = run_tile(row.data(), 1, 256, act.data(), 1).at(0, 0);
            expect_same_bits((0.0f + term0) + term1, both, where + ", K 256");
            if (c.weights == weights_all(0)) expect_same_bits(0.0f, both, where + " contributes exactly 0");
        }
    }
}

// K = 256: block 0 meets qs 0-127 and bsums 0-7, block 1 qs 128-255 and
// bsums 8-15 of the same Q8_K block.  +1 weights then -1 weights make a
// swapped or repeated half visible.
TEST(T128Dot, TwoBlocksShareOneActivationBlock) {
    std::mt19937_64 rng(3);
    for (int trial = 0; trial < 200; ++trial) {
        std::vector<uint8_t> row = filled_rows(1, 256, 255, random_finite_half(rng));
        std::memset(row.data() + T128_BLOCK_BYTES, 0, DIGIT_BYTES);
        set_block_d(row.data() + T128_BLOCK_BYTES, random_finite_half(rng));
        std::vector<q8_k_block> act = random_act(1, rng);
        int32_t low = 0, high = 0;
        for (int e = 0; e < 128; ++e) {
            low += act[0].qs[e];
            high += act[0].qs[128 + e];
        }
        const float s0 = ref::t128_scale(row.data(), 0) * act[0].d;
        const float s1 = ref::t128_scale(row.data(), 1) * act[0].d;
        const float term0 = static_cast<float>(low) * s0;
        const float term1 = static_cast<float>(-high) * s1;
        expect_same_bits((0.0f + term0) + term1, run_tile(row.data(), 1, 256, act.data(), 1).at(0, 0),
                         "trial " + std::to_string(trial));
    }
}

// A block with d = 0, or one that meets an activation block with d = 0, adds
// exactly nothing: the result is that of the same row with the block made
// neutral (all weights 0).  ggml's Q8_K quantizer leaves bsums unwritten for
// an all-zero block, so those bsums are arbitrary here.
TEST(T128Dot, ZeroScalesContributeNothing) {
    std::mt19937_64 rng(4);
    constexpr int64_t K = 2048;
    for (int trial = 0; trial < 100; ++trial) {
        std::vector<uint8_t> row = random_rows(1, K, rng);
        std::vector<q8_k_block> act = random_act(n_act_blocks_of(K), rng);
        for (q8_k_block& b : act) {
            if (b.d == 0.0f) b.d = 1.0f;
        }
        std::vector<uint8_t> neutral = row;

        const int64_t zero_block = static_cast<int64_t>(rng() % n_blocks_of(K));
        set_block_d(row.data() + T128_BLOCK_BYTES * zero_block, (rng() & 1) ? 0x8000 : 0x0000);
        std::memset(neutral.data() + T128_BLOCK_BYTES * zero_block, NEUTRAL_BYTE, DIGIT_BYTES);

        const int64_t zero_act = static_cast<int64_t>(rng() % act.size());
        act[size_t(zero_act)].d = 0.0f;
        std::memset(act[size_t(zero_act)].qs, 0, sizeof act[size_t(zero_act)].qs);
        for (int16_t& b : act[size_t(zero_act)].bsums) b = static_cast<int16_t>(rng());
        for (int64_t i : {2 * zero_act, 2 * zero_act + 1}) {
            std::memset(neutral.data() + T128_BLOCK_BYTES * i, NEUTRAL_BYTE, DIGIT_BYTES);
        }

        const float actual = run_tile(row.data(), 1, K, act.data(), 1).at(0, 0);
        const std::string where = "trial " + std::to_string(trial);
        expect_same_bits(ref::t128_dot(row.data(), K, act.data()), actual, where);
        expect_same_bits(run_tile(neutral.data(), 1, K, act.data(), 1).at(0, 0), actual,
                         where + " against neutral blocks");
    }
}

// Negating every block scale flips every weight: the result is exactly negated.
TEST(T128Dot, NegativeScalesFlipTheSign) {
    std::mt19937_64 rng(5);
    constexpr int64_t K = 1024;
    for (int trial = 0; trial < 100; ++trial) {
        std::vector<uint8_t> row = random_rows(1, K, rng);
        std::vector<uint8_t> negated = row;
        for (int64_t i = 0; i < n_blocks_of(K); ++i) {
            uint8_t* block = negated.data() + T128_BLOCK_BYTES * i;
            set_block_d(block, static_cast<uint16_t>(ref::t128_d_bits(block) ^ 0x8000));
        }
        const std::vector<q8_k_block> act = random_act(n_act_blocks_of(K), rng);
        const float plain = run_tile(row.data(), 1, K, act.data(), 1).at(0, 0);
        const float flipped = run_tile(negated.data(), 1, K, act.data(), 1).at(0, 0);
        const std::string where = "trial " + std::to_string(trial);
        expect_same_bits(ref::t128_dot(negated.data(), K, act.data()), flipped, where);
        EXPECT_EQ(plain, -flipped) << where << ": " << bits_message(-plain, flipped);
    }
}

// All weights +1 or -1 against blocks of -128, 127 or -127: the exact sums
// of a block reach -32768 and 32512, the ends of 16 bits.
TEST(T128Dot, ExtremeActivationsStayExact) {
    std::mt19937_64 rng(9);
    for (int64_t K : {256, 1024, 4096}) {
        for (const uint8_t digit_byte : {uint8_t(255), uint8_t(0)}) {
            const std::vector<uint8_t> w = filled_rows(9, K, digit_byte, HALF_ONE);
            for (const int8_t q : {int8_t(-128), int8_t(127), int8_t(-127)}) {
                std::vector<q8_k_block> act(size_t(9 * n_act_blocks_of(K)));
                for (q8_k_block& b : act) {
                    b.d = random_act_d(rng);
                    std::memset(b.qs, static_cast<uint8_t>(q), sizeof b.qs);
                    fill_bsums(b);
                }
                for (int64_t M : {1, 2, 9})
                    expect_matches_reference(w, 9, K, act, M,
                                             "K " + std::to_string(K) + ", byte " + std::to_string(digit_byte) + ", qs " +
                                                 std::to_string(q) + ", M " + std::to_string(M));
            }
        }
    }
}

// Fewer than 128 weights: no block, nothing read, +0.0 everywhere.
TEST(T128Dot, ShortRowsGivePositiveZero) {
    for (int64_t K : {0, 1, 64, 127}) {
        for (int64_t M : {1, 3, 12}) {
            const tile_result t = run_tile(nullptr, 5, K, nullptr, M);
            EXPECT_TRUE(only_outputs_written(t));
            for (int64_t m = 0; m < M; ++m)
                for (int64_t r = 0; r < 5; ++r)
                    expect_same_bits(0.0f, t.at(m, r), "K " + std::to_string(K) + ", M " + std::to_string(M));
        }
    }
}

// ---------------------------------------------------------------------------
// Random rows of every shape the tile splits differently

// Weight rows 1 ... 16 (a chunk, and groups of 8 / M rows that do not divide
// it), activation rows 1 ... 20 (each group width) and past them, K of one
// to many blocks: all ninety-six blocks of a slice and more (11008 and
// 14336 are 86 and 112 blocks).
TEST(T128Tile, MatchesReferenceOnShapes) {
    struct size_case {
        int64_t K;
        std::vector<int64_t> rows, Ms;
    };
    std::vector<int64_t> all_rows, all_Ms;
    for (int64_t r = 1; r <= 16; ++r) all_rows.push_back(r);
    for (int64_t m = 1; m <= 20; ++m) all_Ms.push_back(m);
    for (int64_t m : {33, 64, 70}) all_Ms.push_back(m);
    const std::vector<int64_t> some_rows = {1, 5, 16}, some_Ms = {1, 2, 3, 7, 8, 9, 16, 33, 70};
    const size_case cases[] = {
        {256, all_rows, all_Ms},   {512, all_rows, all_Ms},   {768, all_rows, all_Ms},
        {4096, some_rows, some_Ms}, {11008, some_rows, some_Ms}, {14336, some_rows, some_Ms},
    };
    for (const size_case& c : cases) {
        std::mt19937_64 rng(uint64_t(c.K));
        const std::vector<uint8_t> w = random_rows(16, c.K, rng);
        const std::vector<q8_k_block> act = random_act(70 * n_act_blocks_of(c.K), rng);
        for (int64_t nrows : c.rows)
            for (int64_t M : c.Ms)
                expect_matches_reference(w, nrows, c.K, act, M,
                                         "K " + std::to_string(c.K) + ", rows " + std::to_string(nrows) + ", M " +
                                             std::to_string(M));
    }
}

// More than one chunk of rows in one call, and rows of an odd number of
// blocks (the last Q8_K block half used): with one activation row a row is
// read eight blocks at a time, and every count of blocks left over (1 ... 7,
// also after whole slices of 48) ends it.
TEST(T128Tile, ManyRowsAndOddBlockCounts) {
    std::mt19937_64 rng(10);
    for (int64_t K : {128, 384, 640, 896, 1152, 4224, 12416}) {
        const std::vector<uint8_t> w = random_rows(37, K, rng);
        const std::vector<q8_k_block> act = random_act(11 * n_act_blocks_of(K), rng);
        for (int64_t M : {1, 4, 11})
            expect_matches_reference(w, 37, K, act, M, "K " + std::to_string(K) + ", M " + std::to_string(M));
    }
}

// ---------------------------------------------------------------------------
// What the routine reads

// A buffer placed against an inaccessible page, at its end or its start.
class fenced_buffer {
public:
    fenced_buffer(size_t bytes, bool at_end) {
        page_ = static_cast<size_t>(sysconf(_SC_PAGESIZE));
        const size_t data_pages = (bytes + page_ - 1) / page_ + 1;
        size_ = (data_pages + 2) * page_;
        void* base = mmap(nullptr, size_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (base == MAP_FAILED) throw std::runtime_error("mmap failed");
        base_ = static_cast<uint8_t*>(base);
        if (mprotect(base_, page_, PROT_NONE) != 0 || mprotect(base_ + size_ - page_, page_, PROT_NONE) != 0) {
            throw std::runtime_error("mprotect failed");
        }
        data_ = at_end ? base_ + size_ - page_ - bytes : base_ + page_;
    }
    ~fenced_buffer() { munmap(base_, size_); }
    fenced_buffer(const fenced_buffer&) = delete;
    fenced_buffer& operator=(const fenced_buffer&) = delete;
    uint8_t* data() const { return data_; }

private:
    size_t page_ = 0;
    size_t size_ = 0;
    uint8_t* base_ = nullptr;
    uint8_t* data_ = nullptr;
};

// The weight rows and the activation rows each end (or start) at an
// inaccessible page; a read past them would fault.  For an odd number of
// blocks the last activation block is the one half used.
TEST(T128Bounds, ReadsStayInsideTheRows) {
    std::mt19937_64 rng(8);
    for (bool at_end : {true, false}) {
        for (int64_t K : {128, 256, 384, 640, 4096, 8192}) {
            for (int64_t M : {1, 3, 9}) {
                const int64_t nrows = 5;
                const std::vector<uint8_t> w_source = random_rows(nrows, K, rng);
                const std::vector<q8_k_block> act_source = random_act(M * n_act_blocks_of(K), rng);
                const size_t act_bytes = act_source.size() * sizeof(q8_k_block);
                fenced_buffer w(w_source.size(), at_end);
                fenced_buffer act(act_bytes, at_end);
                std::memcpy(w.data(), w_source.data(), w_source.size());
                std::memcpy(act.data(), act_source.data(), act_bytes);
                const tile_result t = run_tile(w.data(), nrows, K, reinterpret_cast<const q8_k_block*>(act.data()), M);
                for (int64_t r = 0; r < nrows; ++r)
                    for (int64_t m = 0; m < M; ++m)
                        expect_same_bits(ref::t128_dot(w_source.data() + r * row_bytes_of(K), K,
                                                       act_source.data() + m * n_act_blocks_of(K)),
                                         t.at(m, r),
                                         "K " + std::to_string(K) + ", M " + std::to_string(M) +
                                             (at_end ? " at page end" : " at page start"));
            }
        }
    }
}

}  // namespace
