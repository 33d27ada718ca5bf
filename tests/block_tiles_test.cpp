// Tile routines of the block types against ggml's own dot routine, which
// defines their bits: every (weight row, activation row) pair of a tile must
// be what vec_dot gives for that pair, for every shape of a chunk (1 ... 16
// weight rows, any number of activation rows), for weights made by ggml's
// quantizers and for raw block bytes (every grid index, sign, scale and
// half-precision scale pattern, NaN and infinity included), and for
// activation blocks made by ggml's quantizers and raw ones with extreme bytes
// (-128 among them, which a sign flip leaves at -128).  Then the whole library
// call, on one and several threads.
//
// A type joins by a line in TILE_TYPES.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "runtime/cpu_check.h"
#include "cpu_linear.h"
#include "ggml-cpu.h"
#include "ggml-quants.h"
#include "ggml.h"
#include "runtime/encoding_registry.h"
#include "kernels/avx2/iq_tiles.h"
#include "kernels/avx2/k_tiles.h"
#include "block_kernel_tester.h"
#include "test_util.h"

using namespace testing_util;

namespace {

struct tile_type {
    const char* name;
    ggml_type type;  // also the format value
    cpulinear::block_tile_fn tile;
    std::vector<int> half_offsets;  // byte offsets of the half-precision scales in a block
};

const tile_type TILE_TYPES[] = {
    {"iq3_s", GGML_TYPE_IQ3_S, cpulinear::iq3_s_tile, {0}},
    {"iq2_s", GGML_TYPE_IQ2_S, cpulinear::iq2_s_tile, {0}},
    // The Q8_0 and K types run through the same shapes here too (their own
    // edge cases are in k_tiles_test.cpp).
    {"q8_0", GGML_TYPE_Q8_0, cpulinear::q8_0_tile, {0}},
    {"q4_k", GGML_TYPE_Q4_K, cpulinear::q4_k_tile, {0, 2}},
    {"q5_k", GGML_TYPE_Q5_K, cpulinear::q5_k_tile, {0, 2}},
    {"q6_k", GGML_TYPE_Q6_K, cpulinear::q6_k_tile, {208}},
};

class ggml_environment : public ::testing::Environment {
    void SetUp() override { ggml_cpu_init(); }
};
[[maybe_unused]] ::testing::Environment* const ggml_env = ::testing::AddGlobalTestEnvironment(new ggml_environment);

class BlockTiles : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(cpulinear::cpu_check()); }
};

const ggml_type_traits_cpu& traits_of(const tile_type& t) { return *ggml_get_type_traits_cpu(t.type); }
ggml_type act_type_of(const tile_type& t) { return traits_of(t).vec_dot_type; }
int64_t block_elems(ggml_type t) { return ggml_blck_size(t); }
int64_t block_bytes(ggml_type t) { return int64_t(ggml_type_size(t)); }

// ---------------------------------------------------------------------------
// Weights

enum class weight_source { quantized, raw, special_scales };
const char* name_of(weight_source s) {
    return s == weight_source::quantized ? "quantized weights" : s == weight_source::raw ? "raw weights" : "raw weights, special scales";
}

uint16_t finite_half(std::mt19937& rng) {
    // Both signs, magnitudes about 2^-6 ... 2^4: sums stay finite.
    return uint16_t((rng() & 1) << 15 | (9 + rng() % 11) << 10 | (rng() & 1023));
}

// Zeros, subnormals, the largest value, infinities, quiet and signalling NaNs
// with payloads, or an ordinary value half the time.
uint16_t special_half(std::mt19937& rng) {
    static const uint16_t specials[] = {0x0000, 0x8000, 0x0001, 0x83ff, 0x7bff, 0xfbff, 0x7c00,
                                        0xfc00, 0x7e00, 0xfe00, 0x7d01, 0x7e55, 0xffff};
    if (rng() & 1) return finite_half(rng);
    return specials[rng() % std::size(specials)];
}

void put_half(uint8_t* p, uint16_t h) { std::memcpy(p, &h, sizeof h); }

std::vector<uint8_t> make_weight_rows(const tile_type& t, weight_source s, int64_t rows, int64_t K, std::mt19937& rng) {
    const int64_t nb = K / block_elems(t.type), bb = block_bytes(t.type);
    std::vector<uint8_t> bytes(size_t(rows * nb * bb));
    if (s == weight_source::quantized) {
        const std::vector<float> src = random_floats(rng, size_t(rows * K));
        ggml_quantize_chunk(t.type, src.data(), bytes.data(), 0, rows, K, nullptr);
        return bytes;
    }
    bytes = random_bytes(rng, bytes.size());
    for (int64_t b = 0; b < rows * nb; ++b)
        for (int off : t.half_offsets)
            put_half(&bytes[size_t(b * bb + off)], s == weight_source::raw ? finite_half(rng) : special_half(rng));
    return bytes;
}

// ---------------------------------------------------------------------------
// Activations, in the block form the type's dot takes (Q8_K or Q8_0)

enum class act_source { quantized, extreme, special_scales };
const char* name_of(act_source s) {
    return s == act_source::quantized ? "quantized activations"
           : s == act_source::extreme ? "extreme activation bytes"
                                      : "activation scales 0, inf, NaN";
}

int8_t extreme_byte(std::mt19937& rng) {
    static const int8_t values[] = {-128, -128, -127, 127, 127, 126, -1, 0, 1};
    return rng() % 4 == 0 ? int8_t(rng()) : values[rng() % std::size(values)];
}

float special_float(std::mt19937& rng) {
    const float specials[] = {0.0f, -0.0f, std::numeric_limits<float>::infinity(), -std::numeric_limits<float>::infinity(),
                              std::bit_cast<float>(0x7fc00000u), std::bit_cast<float>(0xffa12345u),
                              std::bit_cast<float>(0x7f812345u), std::numeric_limits<float>::denorm_min(),
                              std::numeric_limits<float>::max()};
    if (rng() & 1) return std::ldexp(float(int(rng() % 2001) - 1000), -int(rng() % 20) - 8);
    return specials[rng() % std::size(specials)];
}

// M rows of K / block activation blocks.  Quantized: random floats through
// ggml's quantizer of that form, one row starting with a block of zeros.
// Raw: every byte chosen here; Q8_K's bsums are the sums of their 16 bytes,
// as the dots that read them expect.
std::vector<uint8_t> make_activation_rows(ggml_type act, act_source s, int64_t M, int64_t K, std::mt19937& rng) {
    const int64_t nb = K / block_elems(act), bb = block_bytes(act);
    std::vector<uint8_t> bytes(size_t(M * nb * bb));
    if (s == act_source::quantized) {
        std::vector<float> x = random_floats(rng, size_t(M * K));
        if (M > 1) std::fill(x.begin() + K, x.begin() + K + block_elems(act), 0.0f);
        if (act == GGML_TYPE_Q8_K) {
            quantize_row_q8_K_ref(x.data(), reinterpret_cast<block_q8_K*>(bytes.data()), M * K);
        } else {
            const ggml_from_float_t q = ggml_get_type_traits_cpu(act)->from_float;
            for (int64_t m = 0; m < M; ++m) q(x.data() + m * K, bytes.data() + m * nb * bb, K);
        }
        return bytes;
    }
    for (int64_t b = 0; b < M * nb; ++b) {
        uint8_t* blk = bytes.data() + b * bb;
        const bool special = s == act_source::special_scales;
        if (act == GGML_TYPE_Q8_K) {
            auto* y = reinterpret_cast<block_q8_K*>(blk);
            y->d = special ? special_float(rng) : std::ldexp(float(int(rng() % 2001) - 1000), -int(rng() % 10) - 14);
            for (int8_t& q : y->qs) q = special ? int8_t(rng()) : extreme_byte(rng);
            for (int j = 0; j < 16; ++j) {
                int sum = 0;
                for (int k = 0; k < 16; ++k) sum += y->qs[16 * j + k];
                y->bsums[j] = int16_t(sum);
            }
        } else {
            auto* y = reinterpret_cast<block_q8_0*>(blk);
            put_half(blk, special ? special_half(rng) : finite_half(rng));
            for (int8_t& q : y->qs) q = special ? int8_t(rng()) : extreme_byte(rng);
        }
    }
    return bytes;
}

// ---------------------------------------------------------------------------
// Every shape of a chunk against vec_dot

constexpr int64_t MAX_ROWS = 16;  // weight rows of a chunk
constexpr int64_t MAX_M = 140;
// 1 ... 20 across every step width; then across passes of 32, 64 and 128
// activation rows, with short and long last passes.
const int64_t TILE_MS[] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 33, 64, 70, 129, 140};
const int64_t TILE_KS[] = {256, 512, 4096 + 256};
constexpr int64_t LDO_GAP = 3;  // output elements between two activation rows' results, never written

TEST_F(BlockTiles, EveryPairIsGgmlsDot) {
    uint32_t seed = 1;
    for (const tile_type& t : TILE_TYPES)
        for (int64_t K : TILE_KS)
            for (weight_source ws : {weight_source::quantized, weight_source::raw, weight_source::special_scales})
                for (act_source as : {act_source::quantized, act_source::extreme, act_source::special_scales}) {
                    SCOPED_TRACE(std::string(t.name) + " K " + std::to_string(K) + ", " + name_of(ws) + ", " + name_of(as));
                    std::mt19937 rng(seed++);
                    const ggml_type act = act_type_of(t);
                    const int64_t row_bytes = K / block_elems(t.type) * block_bytes(t.type);
                    const int64_t act_row_bytes = K / block_elems(act) * block_bytes(act);
                    // Both end at an inaccessible page; a tile of n rows takes
                    // the last n, so its last row ends there too.
                    const std::vector<uint8_t> wv = make_weight_rows(t, ws, MAX_ROWS, K, rng);
                    const std::vector<uint8_t> av = make_activation_rows(act, as, MAX_M, K, rng);
                    page_end_buffer w(wv.size()), a(av.size());
                    std::memcpy(w.data(), wv.data(), wv.size());
                    std::memcpy(a.data(), av.data(), av.size());
                    std::vector<float> dots(size_t(MAX_M * MAX_ROWS));  // [m][r]
                    for (int64_t m = 0; m < MAX_M; ++m)
                        for (int64_t r = 0; r < MAX_ROWS; ++r)
                            traits_of(t).vec_dot(int(K), &dots[size_t(m * MAX_ROWS + r)], 0, w.data() + r * row_bytes, 0,
                                                 a.data() + m * act_row_bytes, 0, 1);
                    for (int64_t M : TILE_MS)
                        for (int64_t n = 1; n <= MAX_ROWS; ++n) {
                            const int64_t r0 = MAX_ROWS - n, m0 = MAX_M - M, ldo = n + LDO_GAP;
                            guarded_output out(size_t(M * ldo));
                            t.tile(K, w.data() + r0 * row_bytes, row_bytes, n, a.data() + m0 * act_row_bytes, act_row_bytes,
                                   M, out.data(), ldo, kernel_scratch());
                            std::vector<float> expected(out.size()), got(out.size());
                            std::memcpy(got.data(), out.data(), got.size() * sizeof(float));
                            for (int64_t m = 0; m < M; ++m)
                                for (int64_t j = 0; j < ldo; ++j)
                                    expected[size_t(m * ldo + j)] = j < n ? dots[size_t((m0 + m) * MAX_ROWS + r0 + j)]
                                                                          : std::bit_cast<float>(SENTINEL_BITS);
                            ASSERT_TRUE(bits_equal(expected.data(), got.data(), got.size()))
                                << "M " << M << ", " << n << " rows (elements m * " << ldo << " + r; sentinels between)";
                            ASSERT_TRUE(out.guards_intact()) << "M " << M << ", " << n << " rows";
                        }
                }
}

// The plan uses the tile routines tested here, and every IQ tile in the
// registry is tested here.
TEST_F(BlockTiles, RegistryHoldsTheTestedRoutines) {
    for (const tile_type& t : TILE_TYPES) {
        const cpulinear::encoding_entry* e = cpulinear::find_encoding(WEIGHT_KIND_QUANT, int32_t(t.type));
        ASSERT_NE(e, nullptr) << t.name;
        EXPECT_EQ(e->paths[0].tile, t.tile) << t.name;
        EXPECT_GE(e->paths[0].from_m, 1) << t.name;
    }
}

// ---------------------------------------------------------------------------
// The library call: M = 1 ... 70 (the dot below the type's threshold, the
// tile from it), rows across three chunks, on one and several threads

TEST_F(BlockTiles, LibraryCallsAreGgmlsDots) {
    constexpr int64_t K = 4096 + 256, ROWS = 37, CALL_M = 70;
    for (const tile_type& t : TILE_TYPES) {
        std::mt19937 rng(uint32_t(t.type) * 31);
        const ggml_type act = act_type_of(t);
        const int64_t row_bytes = K / block_elems(t.type) * block_bytes(t.type);
        const int64_t act_row_bytes = K / block_elems(act) * block_bytes(act);
        const std::vector<uint8_t> wv = make_weight_rows(t, weight_source::quantized, ROWS, K, rng);
        page_end_buffer w(wv.size());
        std::memcpy(w.data(), wv.data(), wv.size());
        std::vector<float> x = random_floats(rng, size_t(CALL_M * K));
        std::fill(x.begin() + K, x.begin() + 2 * K, 0.0f);  // a row of zeros
        for (int64_t k = 2 * K; k < 3 * K; ++k) x[size_t(k)] *= 1e4f;
        const std::vector<uint8_t> av = library_activation_rows(act, x, CALL_M, K);
        std::vector<float> dots(size_t(CALL_M * ROWS));
        for (int64_t m = 0; m < CALL_M; ++m)
            for (int64_t r = 0; r < ROWS; ++r)
                traits_of(t).vec_dot(int(K), &dots[size_t(m * ROWS + r)], 0, w.data() + r * row_bytes, 0,
                                     av.data() + m * act_row_bytes, 0, 1);
        const int64_t total = CALL_M * (CALL_M + 1) / 2 * ROWS;
        for (int32_t threads : {1, 4, 15}) {
            SCOPED_TRACE(std::string(t.name) + ", " + std::to_string(threads) + " threads");
            shared_floats results{size_t(total)};
            // The pool's size is fixed by a process's first call.
            const int status = run_in_child([&] {
                float* at = results.data();
                for (int64_t M = 1; M <= CALL_M; ++M) {
                    guarded_output out(size_t(M * ROWS));
                    linear_item item{};
                    item.weights = w.data();
                    item.out = out.data();
                    item.rows = ROWS;
                    item.kind = WEIGHT_KIND_QUANT;
                    item.format = int32_t(t.type);
                    if (cpu_linear(x.data(), M, K, 1, &item, threads) != 0) return 2;
                    if (!out.guards_intact()) return 3;
                    std::memcpy(at, out.data(), out.size() * sizeof(float));
                    at += out.size();
                }
                return 0;
            });
            ASSERT_EQ(status, 0) << "2: refused, 3: guard band written";
            const float* at = results.data();
            for (int64_t M = 1; M <= CALL_M; ++M) {
                EXPECT_TRUE(bits_equal(dots.data(), at, size_t(M * ROWS))) << "M " << M;
                at += M * ROWS;
            }
        }
    }
}

}  // namespace
