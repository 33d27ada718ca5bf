// t128 decoding and t128 x Q8_K dot products against the scalar reference of
// t128_reference.h.
#include "quant/t128.h"
#include "t128_reference.h"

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
using cpulinear::t128_decode_row;
using cpulinear::t128_dot_q8_k;
using cpulinear::T128_BLOCK_BYTES;
using cpulinear::T128_BLOCK_ELEMS;

constexpr int DIGIT_BYTES = 26;  // 24 qs bytes and 2 qh bytes
constexpr uint8_t NEUTRAL_BYTE = 128;  // five digits 1: all weights 0

// ---------------------------------------------------------------------------
// Test data

std::string bits_message(float expected, float actual) {
    char text[96];
    std::snprintf(text, sizeof text, "expected %g (0x%08x), actual %g (0x%08x)", expected,
                  std::bit_cast<uint32_t>(expected), actual, std::bit_cast<uint32_t>(actual));
    return text;
}

void set_block_d(uint8_t* block, uint16_t bits) {
    block[26] = static_cast<uint8_t>(bits & 0xFF);
    block[27] = static_cast<uint8_t>(bits >> 8);
}

int64_t n_blocks_of(int64_t K) { return K / T128_BLOCK_ELEMS; }
int64_t n_act_blocks_of(int64_t K) { return (n_blocks_of(K) + 1) / 2; }

std::vector<uint8_t> filled_row(int64_t K, uint8_t digit_byte, uint16_t d_bits) {
    std::vector<uint8_t> row(T128_BLOCK_BYTES * n_blocks_of(K));
    for (int64_t i = 0; i < n_blocks_of(K); ++i) {
        uint8_t* block = row.data() + T128_BLOCK_BYTES * i;
        std::memset(block, digit_byte, DIGIT_BYTES);
        set_block_d(block, d_bits);
    }
    return row;
}

// Finite halves, with zeros, subnormals and the extremes over-represented.
uint16_t random_finite_half(std::mt19937_64& rng) {
    static constexpr uint16_t SPECIAL[] = {0x0000, 0x8000, 0x0001, 0x83FF, 0x0400, 0x3C00, 0xBC00, 0x7BFF, 0xFBFF};
    if (rng() % 8 == 0) return SPECIAL[rng() % std::size(SPECIAL)];
    const uint16_t sign = static_cast<uint16_t>((rng() & 1) << 15);
    const uint16_t exponent = static_cast<uint16_t>(rng() % 31);
    return static_cast<uint16_t>(sign | (exponent << 10) | (rng() & 1023));
}

std::vector<uint8_t> random_row(int64_t K, std::mt19937_64& rng) {
    std::vector<uint8_t> row(T128_BLOCK_BYTES * n_blocks_of(K));
    for (int64_t i = 0; i < n_blocks_of(K); ++i) {
        uint8_t* block = row.data() + T128_BLOCK_BYTES * i;
        for (int j = 0; j < DIGIT_BYTES; ++j) block[j] = static_cast<uint8_t>(rng());
        set_block_d(block, random_finite_half(rng));
    }
    return row;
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

// A tiny Q8_K quantizer stand-in: any values in -127 ... 127, exact bsums.
std::vector<q8_k_block> random_act(int64_t n_blocks, std::mt19937_64& rng) {
    std::vector<q8_k_block> act(n_blocks);
    std::uniform_int_distribution<int> value(-127, 127);
    for (q8_k_block& b : act) {
        b.d = random_act_d(rng);
        for (int8_t& q : b.qs) q = static_cast<int8_t>(value(rng));
        fill_bsums(b);
    }
    return act;
}

struct decoded_row {
    std::vector<uint8_t> codes;
    std::vector<float> scales;
};

decoded_row decode(const std::vector<uint8_t>& row, int64_t K) {
    decoded_row out{std::vector<uint8_t>(K, 0xEE), std::vector<float>(n_blocks_of(K), NAN)};
    t128_decode_row(row.data(), K, out.codes.data(), out.scales.data());
    return out;
}

void expect_decode_matches_reference(const std::vector<uint8_t>& row, int64_t K, const decoded_row& got,
                                     const std::string& where) {
    for (int64_t k = 0; k < n_blocks_of(K) * T128_BLOCK_ELEMS; ++k) {
        const int expected = ref::t128_code(row.data(), k);
        if (got.codes[k] != expected) {
            ADD_FAILURE() << where << ": code " << k << " (block " << k / 128 << ", weight " << k % 128
                          << ", byte " << int(row[T128_BLOCK_BYTES * (k / 128) + ref::t128_position(k % 128).byte])
                          << ") expected " << expected << ", actual " << int(got.codes[k]);
            return;
        }
    }
    for (int64_t i = 0; i < n_blocks_of(K); ++i) {
        const float expected = ref::t128_scale(row.data(), i);
        if (std::bit_cast<uint32_t>(got.scales[i]) != std::bit_cast<uint32_t>(expected)) {
            ADD_FAILURE() << where << ": scale " << i << " of half 0x" << std::hex
                          << ref::t128_d_bits(row.data() + T128_BLOCK_BYTES * i) << std::dec << ": "
                          << bits_message(expected, got.scales[i]);
            return;
        }
    }
}

void expect_same_bits(float expected, float actual, const std::string& where) {
    EXPECT_EQ(std::bit_cast<uint32_t>(expected), std::bit_cast<uint32_t>(actual))
        << where << ": " << bits_message(expected, actual);
}

// ---------------------------------------------------------------------------
// Digits of single bytes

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

// Each example byte alone in each of the 26 positions of a neutral block:
// its digits appear at the weights of that position and every other weight is 0.
TEST(T128Digits, ExampleBytesInEveryPosition) {
    for (const byte_example& ex : BYTE_EXAMPLES) {
        for (int p = 0; p < DIGIT_BYTES; ++p) {
            std::vector<uint8_t> row = filled_row(128, NEUTRAL_BYTE, 0x3C00);
            row[p] = ex.byte;
            const decoded_row got = decode(row, 128);
            for (int e = 0; e < 128; ++e) {
                const ref::digit_position pos = ref::t128_position(e);
                const int expected = pos.byte == p ? ex.digits[pos.digit] : 1;
                ASSERT_EQ(got.codes[e], expected) << "byte " << int(ex.byte) << " at " << p << ", weight " << e;
            }
        }
    }
}

// ceil(256 N / 243) is the smallest byte with the digits of N in base 3;
// for qh bytes N is three times the four-digit number.
TEST(T128Digits, SmallestByteOfRandomDigits) {
    std::mt19937_64 rng(1);
    for (int trial = 0; trial < 2000; ++trial) {
        const bool qh = trial % 2 == 1;
        const int n_digits = qh ? 4 : 5;
        std::array<int, 5> t{};
        int N = 0;
        for (int n = 0; n < n_digits; ++n) {
            t[n] = static_cast<int>(rng() % 3);
            N = 3 * N + t[n];
        }
        if (qh) N *= 3;
        const int byte = (256 * N + 242) / 243;
        ASSERT_LE(byte, 255);

        std::vector<uint8_t> row = filled_row(128, NEUTRAL_BYTE, 0x3C00);
        const int p = qh ? 24 + trial / 2 % 2 : trial / 2 % 24;
        row[p] = static_cast<uint8_t>(byte);
        const decoded_row got = decode(row, 128);
        for (int e = 0; e < 128; ++e) {
            const ref::digit_position pos = ref::t128_position(e);
            if (pos.byte != p) continue;
            ASSERT_EQ(ref::t128_digit(static_cast<uint8_t>(byte), pos.digit), t[pos.digit]) << "N " << N;
            ASSERT_EQ(got.codes[e], t[pos.digit]) << "N " << N << ", byte " << byte << " at " << p;
        }
        if (byte > 0) {
            bool same = true;
            for (int n = 0; n < n_digits; ++n) same = same && ref::t128_digit(static_cast<uint8_t>(byte - 1), n) == t[n];
            EXPECT_FALSE(same) << "byte " << byte - 1 << " also gives N " << N;
        }
    }
}

// ---------------------------------------------------------------------------
// Whole rows decoded

// Two 256-block rows put every byte value in every digit position: one with
// all 26 bytes of block i equal to i, one where neighbouring bytes differ
// (so a digit leaking between byte lanes shows).
TEST(T128Decode, EveryByteValueInEveryPosition) {
    constexpr int64_t K = 256 * 128;
    std::vector<uint8_t> same = filled_row(K, 0, 0x3C00);
    std::vector<uint8_t> mixed = same;
    for (int i = 0; i < 256; ++i) {
        for (int p = 0; p < DIGIT_BYTES; ++p) {
            same[T128_BLOCK_BYTES * i + p] = static_cast<uint8_t>(i);
            mixed[T128_BLOCK_BYTES * i + p] = static_cast<uint8_t>(i + 37 * p + (p % 2) * 128);
        }
    }
    expect_decode_matches_reference(same, K, decode(same, K), "equal bytes");
    expect_decode_matches_reference(mixed, K, decode(mixed, K), "mixed bytes");
}

// Every half-precision value, infinities and NaNs included, as a block scale.
TEST(T128Decode, EveryHalfScaleIsExact) {
    constexpr int64_t N_BLOCKS = 2048;
    constexpr int64_t K = N_BLOCKS * 128;
    for (uint32_t first = 0; first < 65536; first += N_BLOCKS) {
        std::vector<uint8_t> row = filled_row(K, NEUTRAL_BYTE, 0);
        for (int64_t i = 0; i < N_BLOCKS; ++i) set_block_d(row.data() + T128_BLOCK_BYTES * i, static_cast<uint16_t>(first + i));
        expect_decode_matches_reference(row, K, decode(row, K), "halves from " + std::to_string(first));
    }
}

// ---------------------------------------------------------------------------
// Special blocks with a known ternary dot product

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

// One block against random activations: codes are the weights + 1 and the dot
// is float(sum w * qs) * (d * d_act), whichever half of the Q8_K block it meets.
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
            const decoded_row got = decode(row, 256);
            for (int e = 0; e < 256; ++e) {
                ASSERT_EQ(got.codes[e], c.weights[e % 128] + 1) << c.name << ", weight " << e;
            }
            // Block 0 alone (K = 128), then both blocks, the second meeting
            // the upper half of the activation block.
            int32_t isum[2] = {0, 0};
            for (int h = 0; h < 2; ++h) {
                for (int e = 0; e < 128; ++e) isum[h] += c.weights[e] * act[0].qs[128 * h + e];
            }
            const float s = ref::half_to_float(d_bits) * act[0].d;
            const float term0 = static_cast<float>(isum[0]) * s;
            const float term1 = static_cast<float>(isum[1]) * s;
            expect_same_bits(0.0f + term0, t128_dot_q8_k(got.codes.data(), got.scales.data(), 128, act.data()),
                             std::string(c.name) + ", K 128");
            expect_same_bits((0.0f + term0) + term1,
                             t128_dot_q8_k(got.codes.data(), got.scales.data(), 256, act.data()),
                             std::string(c.name) + ", K 256");
            if (c.weights == weights_all(0)) {
                expect_same_bits(0.0f, t128_dot_q8_k(got.codes.data(), got.scales.data(), 256, act.data()),
                                 std::string(c.name) + " contributes exactly 0");
            }
        }
    }
}

// K = 256: block 0 meets qs 0-127 and bsums 0-7, block 1 qs 128-255 and
// bsums 8-15 of the same Q8_K block.  +1 weights then -1 weights make a
// swapped or repeated half visible.
TEST(T128Dot, TwoBlocksShareOneActivationBlock) {
    std::mt19937_64 rng(3);
    for (int trial = 0; trial < 200; ++trial) {
        std::vector<uint8_t> row = filled_row(256, 255, random_finite_half(rng));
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
        const float expected = (0.0f + term0) + term1;
        const decoded_row got = decode(row, 256);
        expect_same_bits(expected, t128_dot_q8_k(got.codes.data(), got.scales.data(), 256, act.data()),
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
        std::vector<uint8_t> row = random_row(K, rng);
        std::vector<q8_k_block> act = random_act(n_act_blocks_of(K), rng);
        for (q8_k_block& b : act) {
            if (b.d == 0.0f) b.d = 1.0f;
        }
        std::vector<uint8_t> neutral = row;

        const int64_t zero_block = static_cast<int64_t>(rng() % n_blocks_of(K));
        set_block_d(row.data() + T128_BLOCK_BYTES * zero_block, (rng() & 1) ? 0x8000 : 0x0000);
        std::memset(neutral.data() + T128_BLOCK_BYTES * zero_block, NEUTRAL_BYTE, DIGIT_BYTES);

        const int64_t zero_act = static_cast<int64_t>(rng() % act.size());
        act[zero_act].d = 0.0f;
        std::memset(act[zero_act].qs, 0, sizeof act[zero_act].qs);
        for (int16_t& b : act[zero_act].bsums) b = static_cast<int16_t>(rng());
        for (int64_t i : {2 * zero_act, 2 * zero_act + 1}) {
            std::memset(neutral.data() + T128_BLOCK_BYTES * i, NEUTRAL_BYTE, DIGIT_BYTES);
        }

        const decoded_row got = decode(row, K);
        const decoded_row got_neutral = decode(neutral, K);
        const float actual = t128_dot_q8_k(got.codes.data(), got.scales.data(), K, act.data());
        const std::string where = "trial " + std::to_string(trial);
        expect_same_bits(ref::t128_dot(row.data(), K, act.data()), actual, where);
        expect_same_bits(t128_dot_q8_k(got_neutral.codes.data(), got_neutral.scales.data(), K, act.data()), actual,
                         where + " against neutral blocks");
    }
}

// Negating every block scale flips every weight: the result is exactly negated.
TEST(T128Dot, NegativeScalesFlipTheSign) {
    std::mt19937_64 rng(5);
    constexpr int64_t K = 1024;
    for (int trial = 0; trial < 100; ++trial) {
        std::vector<uint8_t> row = random_row(K, rng);
        std::vector<uint8_t> negated = row;
        for (int64_t i = 0; i < n_blocks_of(K); ++i) {
            uint8_t* block = negated.data() + T128_BLOCK_BYTES * i;
            set_block_d(block, static_cast<uint16_t>(ref::t128_d_bits(block) ^ 0x8000));
        }
        const std::vector<q8_k_block> act = random_act(n_act_blocks_of(K), rng);
        const decoded_row got = decode(row, K);
        const decoded_row got_negated = decode(negated, K);
        const float plain = t128_dot_q8_k(got.codes.data(), got.scales.data(), K, act.data());
        const float flipped = t128_dot_q8_k(got_negated.codes.data(), got_negated.scales.data(), K, act.data());
        const std::string where = "trial " + std::to_string(trial);
        expect_same_bits(ref::t128_dot(negated.data(), K, act.data()), flipped, where);
        EXPECT_EQ(plain, -flipped) << where << ": " << bits_message(-plain, flipped);
    }
}

// Fewer than 128 weights: no block, nothing read, +0.0.
TEST(T128Dot, ShortRowsGivePositiveZero) {
    for (int64_t K : {0, 1, 64, 127}) {
        t128_decode_row(nullptr, K, nullptr, nullptr);
        expect_same_bits(0.0f, t128_dot_q8_k(nullptr, nullptr, K, nullptr), "K " + std::to_string(K));
    }
}

// ---------------------------------------------------------------------------
// Random rows of realistic sizes, several activation rows per decoding

TEST(T128Random, MatchesReference) {
    std::vector<int64_t> sizes = {128, 256, 384, 640, 1024, 2048, 4096, 8192};
    std::mt19937_64 size_rng(6);
    for (int i = 0; i < 24; ++i) sizes.push_back(128 * static_cast<int64_t>(1 + size_rng() % 64));
    constexpr int SEEDS = 40;
    constexpr int ACT_ROWS = 3;
    for (int64_t K : sizes) {
        for (int seed = 0; seed < SEEDS; ++seed) {
            std::mt19937_64 rng(1000 * static_cast<uint64_t>(K) + seed);
            const std::vector<uint8_t> row = random_row(K, rng);
            const std::string where = "K " + std::to_string(K) + ", seed " + std::to_string(seed);
            const decoded_row got = decode(row, K);
            expect_decode_matches_reference(row, K, got, where);
            for (int m = 0; m < ACT_ROWS; ++m) {
                const std::vector<q8_k_block> act = random_act(n_act_blocks_of(K), rng);
                expect_same_bits(ref::t128_dot(row.data(), K, act.data()),
                                 t128_dot_q8_k(got.codes.data(), got.scales.data(), K, act.data()),
                                 where + ", activation row " + std::to_string(m));
            }
        }
    }
}

// ---------------------------------------------------------------------------
// What the routines touch

TEST(T128Bounds, DecodeWritesOnlyTheBlocksCodesAndScales) {
    constexpr int64_t GUARD = 64;
    constexpr uint8_t CODE_SENTINEL = 0xA5;
    constexpr uint32_t SCALE_SENTINEL = 0x7FC0DEAD;
    std::mt19937_64 rng(7);
    for (int64_t K : {0, 100, 128, 200, 256, 384, 4096, 4100}) {
        const std::vector<uint8_t> row = random_row(K, rng);
        const int64_t n_codes = n_blocks_of(K) * 128;
        std::vector<uint8_t> codes(K + 2 * GUARD, CODE_SENTINEL);
        std::vector<float> scales(n_blocks_of(K) + 2 * GUARD, std::bit_cast<float>(SCALE_SENTINEL));
        t128_decode_row(row.data(), K, codes.data() + GUARD, scales.data() + GUARD);
        for (int64_t j = 0; j < static_cast<int64_t>(codes.size()); ++j) {
            const bool written = j >= GUARD && j < GUARD + n_codes;
            if (written) {
                ASSERT_EQ(codes[j], ref::t128_code(row.data(), j - GUARD)) << "K " << K << ", code " << j - GUARD;
            } else {
                ASSERT_EQ(codes[j], CODE_SENTINEL) << "K " << K << ", byte " << j - GUARD << " written";
            }
        }
        for (int64_t j = 0; j < static_cast<int64_t>(scales.size()); ++j) {
            const bool written = j >= GUARD && j < GUARD + n_blocks_of(K);
            if (!written) {
                ASSERT_EQ(std::bit_cast<uint32_t>(scales[j]), SCALE_SENTINEL) << "K " << K << ", scale " << j - GUARD;
            }
        }
    }
}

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

// Row, codes, scales and activation blocks each end (or start) at an
// inaccessible page; a read or write past them would fault.  For an odd
// number of blocks the last activation block is the one half-used.
TEST(T128Bounds, AccessesStayInsideTheirBuffers) {
    std::mt19937_64 rng(8);
    for (bool at_end : {true, false}) {
        for (int64_t K : {128, 384, 640, 4096, 8192}) {
            const std::vector<uint8_t> source = random_row(K, rng);
            const std::vector<q8_k_block> act_source = random_act(n_act_blocks_of(K), rng);
            const size_t act_bytes = act_source.size() * sizeof(q8_k_block);

            fenced_buffer row(source.size(), at_end);
            fenced_buffer codes(static_cast<size_t>(K), at_end);
            fenced_buffer scales(n_blocks_of(K) * sizeof(float), at_end);
            fenced_buffer act(act_bytes, at_end);
            std::memcpy(row.data(), source.data(), source.size());
            std::memcpy(act.data(), act_source.data(), act_bytes);

            auto* scale_ptr = reinterpret_cast<float*>(scales.data());
            t128_decode_row(row.data(), K, codes.data(), scale_ptr);
            const float actual =
                t128_dot_q8_k(codes.data(), scale_ptr, K, reinterpret_cast<const q8_k_block*>(act.data()));
            expect_same_bits(ref::t128_dot(source.data(), K, act_source.data()), actual,
                             "K " + std::to_string(K) + (at_end ? " at page end" : " at page start"));
        }
    }
}

}  // namespace
