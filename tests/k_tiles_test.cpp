// The tile routines of the block types against ggml's own dot routine: for
// every (weight row, activation row) pair a tile writes, bit for bit, what
// ggml's vec_dot gives for that pair.  The weights come from ggml's quantizers
// and as raw random blocks (every scale, min and high bit, half-precision
// scales of every kind, NaN and infinity among them); the activations from
// ggml's quantizers, fed with extreme values, and as raw random blocks.
// Every tile runs through one table of shapes (M across the group sizes and
// their splits, 1 to 16 weight rows, K of one block to many), with its last
// weight row and last activation row ending at an inaccessible page and a
// strided, sentinel-filled output; then the library's call for M = 1 to 70
// on one and several threads.
//
// Built with -ffp-contract=off, like the library.
#include <gtest/gtest.h>

#include <algorithm>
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
#include "ggml.h"
#include "kernels/block_tiles.h"
#include "runtime/encoding_registry.h"
#include "kernels/avx2/k_tiles.h"
#include "test_util.h"

extern "C" void quantize_row_q8_K_ref(const float* x, void* y, int64_t k);

using namespace testing_util;

namespace {

struct tile_case {
    const char* name;
    ggml_type type;
    cpulinear::block_tile_fn tile;
    std::vector<int64_t> ks;  // K of the tile shapes
    int64_t long_k;           // rows that a tile may take in several passes
    std::vector<int> halves;  // offsets of a block's half-precision scales
};

// The K types read their activation rows' scales and bsum pairs ahead, for
// up to 256 super-blocks at a time (fewer for more rows): 257 super-blocks
// take at least two passes for every group size.
const tile_case TILES[] = {
    {"q8_0", GGML_TYPE_Q8_0, &cpulinear::q8_0_tile, {32, 64, 96, 2080}, 32 * 2049, {0}},
    {"q4_K", GGML_TYPE_Q4_K, &cpulinear::q4_k_tile, {256, 512, 4096}, 256 * 257, {0, 2}},
    {"q5_K", GGML_TYPE_Q5_K, &cpulinear::q5_k_tile, {256, 512, 4096}, 256 * 257, {0, 2}},
    {"q6_K", GGML_TYPE_Q6_K, &cpulinear::q6_k_tile, {256, 512, 4096}, 256 * 257, {208}},
};

class ggml_environment : public ::testing::Environment {
    void SetUp() override { ggml_cpu_init(); }
};
[[maybe_unused]] ::testing::Environment* const ggml_env = ::testing::AddGlobalTestEnvironment(new ggml_environment);

const ggml_type_traits_cpu& traits_of(ggml_type t) { return *ggml_get_type_traits_cpu(t); }
ggml_type act_type_of(ggml_type t) { return traits_of(t).vec_dot_type; }
int64_t row_size(ggml_type t, int64_t K) { return int64_t(ggml_row_size(t, K)); }

// ---------------------------------------------------------------------------
// Blocks

// Floats of every magnitude the quantizers meet: a zero row (scale 0), rows
// of tiny and huge values, mixed magnitudes, one large value among small
// ones, and rows with an infinity.
std::vector<float> extreme_floats(std::mt19937& rng, int64_t rows, int64_t K) {
    std::vector<float> x(size_t(rows * K));
    std::uniform_real_distribution<float> u(-1.0f, 1.0f);
    for (int64_t m = 0; m < rows; ++m) {
        float* row = x.data() + m * K;
        switch (m % 7) {
            case 0: break;  // zeros
            case 1:
                for (int64_t k = 0; k < K; ++k) row[k] = u(rng) * 1e-38f;
                break;
            case 2:
                for (int64_t k = 0; k < K; ++k) row[k] = u(rng) * 3e38f;
                break;
            case 3:
                for (int64_t k = 0; k < K; ++k) row[k] = u(rng) * std::ldexp(1.0f, int(rng() % 200) - 100);
                break;
            case 4:
                for (int64_t k = 0; k < K; ++k) row[k] = u(rng) * 1e-3f;
                row[rng() % K] = -1e6f;
                break;
            case 5:
                for (int64_t k = 0; k < K; ++k) row[k] = u(rng);
                row[rng() % K] = std::numeric_limits<float>::infinity();
                break;
            default:
                for (int64_t k = 0; k < K; ++k) row[k] = u(rng);
        }
    }
    return x;
}

// rows x K floats quantized to `type` by ggml as the library does it:
// activations to Q8_K by the reference quantizer and to Q8_0 by the CPU
// from_float; weights by ggml_quantize_chunk.
std::vector<uint8_t> quantized(ggml_type type, const std::vector<float>& x, int64_t rows, int64_t K, bool activations) {
    std::vector<uint8_t> bytes(size_t(rows * row_size(type, K)));
    if (activations && type == GGML_TYPE_Q8_K) {
        for (int64_t b = 0; b < rows * K / 256; ++b) quantize_row_q8_K_ref(x.data() + 256 * b, bytes.data() + 292 * b, 256);
    } else if (activations) {
        for (int64_t m = 0; m < rows; ++m)
            traits_of(type).from_float(x.data() + m * K, bytes.data() + m * row_size(type, K), K);
    } else {
        ggml_quantize_chunk(type, x.data(), bytes.data(), 0, rows, K, nullptr);
    }
    return bytes;
}

// Raw activation blocks: random values (-128 included) and random scales of
// every kind, NaN and infinities among them (a scale and a weight scale both
// NaN show whose NaN a product keeps).  Q8_K's bsums stay random: the dot
// routines take them as given.
std::vector<uint8_t> raw_activations(std::mt19937& rng, ggml_type act, int64_t rows, int64_t K) {
    std::vector<uint8_t> bytes = random_bytes(rng, size_t(rows * row_size(act, K)));
    const int64_t block = act == GGML_TYPE_Q8_K ? 292 : 34, blocks = rows * row_size(act, K) / block;
    // Q8_K: a quarter of the scales with exponent 255 (infinities, NaN), the
    // others of every exponent; Q8_0: random halves, 1 in 32 NaN or infinite.
    for (int64_t b = 0; b < blocks && act == GGML_TYPE_Q8_K; ++b) {
        uint32_t bits = uint32_t(rng());
        if (b % 4 == 0) bits |= 0x7f800000u;
        std::memcpy(bytes.data() + b * block, &bits, 4);
    }
    return bytes;
}

// Raw weight blocks: every byte random, or (finite) with the half-precision
// scales made finite, of every exponent: one NaN or infinite scale makes a
// whole row's results NaN, which would hide the other fields of long rows.
std::vector<uint8_t> raw_weights(std::mt19937& rng, const tile_case& t, int64_t rows, int64_t K, bool finite) {
    std::vector<uint8_t> bytes = random_bytes(rng, size_t(rows * row_size(t.type, K)));
    const int64_t block = int64_t(ggml_type_size(t.type));
    for (int64_t b = 0; finite && b < int64_t(bytes.size()) / block; ++b)
        for (int off : t.halves) {
            const uint16_t h = uint16_t((rng() & 0x83ffu) | (rng() % 31) << 10);
            std::memcpy(bytes.data() + b * block + off, &h, 2);
        }
    return bytes;
}

// The bytes `n` sit in a buffer whose end is an inaccessible page.
std::unique_ptr<page_end_buffer> at_page_end(const std::vector<uint8_t>& bytes) {
    auto b = std::make_unique<page_end_buffer>(bytes.size());
    std::memcpy(b->data(), bytes.data(), bytes.size());
    return b;
}

// expected[m * rows + r] = vec_dot(weight row r, activation row m).
std::vector<float> ggml_dots(ggml_type type, int64_t K, const uint8_t* w, int64_t rows, const uint8_t* act,
                             int64_t M) {
    const int64_t wb = row_size(type, K), ab = row_size(act_type_of(type), K);
    std::vector<float> out(size_t(M * rows));
    for (int64_t m = 0; m < M; ++m)
        for (int64_t r = 0; r < rows; ++r)
            traits_of(type).vec_dot(int(K), &out[size_t(m * rows + r)], 0, w + r * wb, 0, act + m * ab, 0, 1);
    return out;
}

// ---------------------------------------------------------------------------
// The tiles through the table of shapes

constexpr int64_t MAX_ROWS = 16, MAX_M = 70;
const int64_t TILE_MS[] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 33, 64, 70};

struct weight_source {
    const char* name;
    bool raw, finite;
};
struct act_source {
    const char* name;
    bool raw;
};

class BlockTiles : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(cpulinear::cpu_check()); }
};

// Each tile for every M of TILE_MS and 1 to 16 weight rows, the tile's rows
// being the last ones of 16 (so the last row read is the one at the page's
// end) and its activation rows the last M of 70.  Outputs go to a stride of
// rows + 3; every other element must keep its sentinel.
TEST_F(BlockTiles, EveryPairIsGgmlsDot) {
    const weight_source wsources[] = {{"quantized weights", false, true},
                                      {"raw weight blocks", true, false},
                                      {"raw weight blocks, finite scales", true, true}};
    const act_source asources[] = {{"quantized activations", false}, {"raw activation blocks", true}};
    for (const tile_case& t : TILES) {
        const ggml_type at = act_type_of(t.type);
        for (int64_t K : t.ks) {
            const int64_t wb = row_size(t.type, K), ab = row_size(at, K);
            for (const weight_source& ws : wsources) {
                std::mt19937 rng(uint32_t(t.type * 1000 + K + ws.raw + 2 * ws.finite));
                const std::vector<uint8_t> wbytes =
                    ws.raw ? raw_weights(rng, t, MAX_ROWS, K, ws.finite)
                           : quantized(t.type, random_floats(rng, size_t(MAX_ROWS * K)), MAX_ROWS, K, false);
                const auto weights = at_page_end(wbytes);
                for (const act_source& as : asources) {
                    const std::vector<uint8_t> abytes = as.raw ? raw_activations(rng, at, MAX_M, K)
                                                               : quantized(at, extreme_floats(rng, MAX_M, K), MAX_M, K, true);
                    const auto acts = at_page_end(abytes);
                    const std::vector<float> expected = ggml_dots(t.type, K, weights->data(), MAX_ROWS, acts->data(), MAX_M);
                    for (int64_t M : TILE_MS) {
                        for (int64_t rows = 1; rows <= MAX_ROWS; ++rows) {
                            SCOPED_TRACE(std::string(t.name) + ", " + ws.name + ", " + as.name + ", K " +
                                         std::to_string(K) + ", M " + std::to_string(M) + ", rows " +
                                         std::to_string(rows));
                            const int64_t r0 = MAX_ROWS - rows, m0 = MAX_M - M, ldo = rows + 3;
                            guarded_output out(size_t(M * ldo));
                            t.tile(K, weights->data() + r0 * wb, wb, rows, acts->data() + m0 * ab, ab, M, out.data(), ldo, kernel_scratch());
                            std::vector<float> want(size_t(M * ldo)), got(size_t(M * ldo));
                            std::memcpy(got.data(), out.data(), got.size() * sizeof(float));
                            for (int64_t m = 0; m < M; ++m)
                                for (int64_t c = 0; c < ldo; ++c)
                                    want[size_t(m * ldo + c)] =
                                        c < rows ? expected[size_t((m0 + m) * MAX_ROWS + r0 + c)]
                                                 : std::bit_cast<float>(SENTINEL_BITS);
                            ASSERT_TRUE(bits_equal(want.data(), got.data(), want.size()));
                            ASSERT_TRUE(out.guards_intact());
                        }
                    }
                }
            }
        }
    }
}

// Weight blocks at the edges of their fields: scales at their limits
// (half-precision subnormals, the largest finite, infinities, NaN), every
// scale, min and quant bit set, and Q8_0 quants of -128, against activations
// of -128 and 127.
TEST_F(BlockTiles, EdgeBlocks) {
    const uint16_t halves[] = {0x0000, 0x8000, 0x0001, 0x83ff, 0x0400, 0x3c00, 0xbc00, 0x7bff,
                               0xfbff, 0x7c00, 0xfc00, 0x7e00, 0x7c01, 0xfe55, 0x5bff, 0x1234};
    const int64_t nh = int64_t(std::size(halves));
    for (const tile_case& t : TILES) {
        const ggml_type at = act_type_of(t.type);
        const int64_t K = t.ks.back(), wb = row_size(t.type, K), ab = row_size(at, K);
        const int64_t block_bytes = int64_t(ggml_type_size(t.type)), blocks = K / ggml_blck_size(t.type);
        std::mt19937 rng(uint32_t(t.type));
        // Row r: bytes all 0xFF (r even) or 0x80 (r odd), with the half-precision
        // fields of block b set to halves[(r + b) % nh] (and the next one).
        std::vector<uint8_t> w(size_t(MAX_ROWS * wb));
        for (int64_t r = 0; r < MAX_ROWS; ++r)
            for (int64_t b = 0; b < blocks; ++b) {
                uint8_t* p = w.data() + r * wb + b * block_bytes;
                std::memset(p, r % 2 ? 0x80 : 0xFF, size_t(block_bytes));
                const uint16_t h0 = halves[(r + b) % nh], h1 = halves[(r + b + 1) % nh];
                // Q8_0 and Q4_K/Q5_K: d (and dmin) first; Q6_K: d last.
                if (t.type == GGML_TYPE_Q6_K) {
                    std::memcpy(p + block_bytes - 2, &h0, 2);
                } else {
                    std::memcpy(p, &h0, 2);
                    if (t.type != GGML_TYPE_Q8_0) std::memcpy(p + 2, &h1, 2);
                }
            }
        // Activations: raw blocks whose values are all -128, all 127 or random.
        std::vector<uint8_t> a = raw_activations(rng, at, MAX_M, K);
        const int64_t act_block = at == GGML_TYPE_Q8_K ? 292 : 34, act_head = at == GGML_TYPE_Q8_K ? 4 : 2;
        for (int64_t b = 0; b < MAX_M * ab / act_block; ++b)
            if (b % 3 != 2) std::memset(a.data() + b * act_block + act_head, b % 3 ? 0x7F : 0x80, size_t(act_block - act_head - (at == GGML_TYPE_Q8_K ? 32 : 0)));
        const auto weights = at_page_end(w);
        const auto acts = at_page_end(a);
        const std::vector<float> expected = ggml_dots(t.type, K, weights->data(), MAX_ROWS, acts->data(), MAX_M);
        for (int64_t M : {1, 4, 8, 13, 70}) {
            SCOPED_TRACE(std::string(t.name) + " M " + std::to_string(M));
            std::vector<float> out(size_t(M * MAX_ROWS));
            t.tile(K, weights->data(), wb, MAX_ROWS, acts->data() + (MAX_M - M) * ab, ab, M, out.data(), MAX_ROWS, kernel_scratch());
            EXPECT_TRUE(bits_equal(expected.data() + (MAX_M - M) * MAX_ROWS, out.data(), out.size()));
        }
    }
}

// Long rows, for every group size and for two groups: raw weights with
// finite scales against quantized activations.
TEST_F(BlockTiles, LongRows) {
    for (const tile_case& t : TILES) {
        const ggml_type at = act_type_of(t.type);
        const int64_t K = t.long_k, rows = 16, M = 16, wb = row_size(t.type, K), ab = row_size(at, K);
        std::mt19937 rng(uint32_t(t.type + 99));
        const auto weights = at_page_end(raw_weights(rng, t, rows, K, true));
        const auto acts = at_page_end(quantized(at, random_floats(rng, size_t(M * K)), M, K, true));
        const std::vector<float> expected = ggml_dots(t.type, K, weights->data(), rows, acts->data(), M);
        for (int64_t m = 1; m <= M; m += (m < 8 ? 1 : 8)) {
            SCOPED_TRACE(std::string(t.name) + " M " + std::to_string(m));
            std::vector<float> out(size_t(m * rows));
            t.tile(K, weights->data(), wb, rows, acts->data() + (M - m) * ab, ab, m, out.data(), rows, kernel_scratch());
            EXPECT_TRUE(bits_equal(expected.data() + (M - m) * rows, out.data(), out.size()));
        }
    }
}

// K = 0 gives +0.0 for every pair, as vec_dot does; M = 0 or no rows write
// nothing; more than 16 rows in one call are all computed.
TEST_F(BlockTiles, EmptyAndWideShapes) {
    for (const tile_case& t : TILES) {
        SCOPED_TRACE(t.name);
        const uint8_t none = 0;
        guarded_output zeros(size_t(3 * 5));
        t.tile(0, &none, 0, 5, &none, 0, 3, zeros.data(), 5, kernel_scratch());
        for (size_t i = 0; i < zeros.size(); ++i) EXPECT_EQ(std::bit_cast<uint32_t>(zeros.data()[i]), 0u) << i;
        EXPECT_TRUE(zeros.guards_intact());
        guarded_output untouched(16);
        t.tile(t.ks[0], &none, row_size(t.type, t.ks[0]), 4, &none, 0, 0, untouched.data(), 4, kernel_scratch());
        t.tile(t.ks[0], &none, 0, 0, &none, 0, 4, untouched.data(), 4, kernel_scratch());
        EXPECT_TRUE(untouched.untouched());

        const ggml_type at = act_type_of(t.type);
        const int64_t K = t.ks[1], rows = 37, M = 11;
        std::mt19937 rng(uint32_t(t.type + 77));
        const std::vector<uint8_t> w = random_bytes(rng, size_t(rows * row_size(t.type, K)));
        const std::vector<uint8_t> a = raw_activations(rng, at, M, K);
        const std::vector<float> expected = ggml_dots(t.type, K, w.data(), rows, a.data(), M);
        std::vector<float> out(size_t(M * rows));
        t.tile(K, w.data(), row_size(t.type, K), rows, a.data(), row_size(at, K), M, out.data(), rows, kernel_scratch());
        EXPECT_TRUE(bits_equal(expected.data(), out.data(), out.size()));
    }
}

// ---------------------------------------------------------------------------
// The library's call, whichever routine the table chooses for each M

// The registry's entry of a tile type names its tile and a threshold the
// library's call crosses in the test below.
TEST(BlockTileTable, TileTypesUseTheirTiles) {
    for (const tile_case& t : TILES) {
        const cpulinear::encoding_entry* e = cpulinear::find_encoding(WEIGHT_KIND_QUANT, int32_t(t.type));
        ASSERT_NE(e, nullptr) << t.name;
        EXPECT_EQ(e->paths[0].tile, t.tile) << t.name;
        EXPECT_GE(e->paths[0].from_m, 1) << t.name;
        EXPECT_LE(e->paths[0].from_m, MAX_M) << t.name;
    }
}

// One item per tile type, 37 rows (two full chunks and a partial one), every
// M from 1 to 70, on 1, 4 and 15 threads (each in a child of its own, since a
// process's first call fixes its pool), against vec_dot on the activation rows
// quantized here.
TEST(BlockTileTable, LibraryCallEqualsGgmlForEveryM) {
    const int64_t K = 512, rows = 37;
    std::mt19937 rng(4242);
    const std::vector<float> x = random_floats(rng, size_t(MAX_M * K));
    struct prepared {
        std::vector<uint8_t> w;
        std::vector<float> expected;  // M = MAX_M; the first M rows serve every M
    };
    std::vector<prepared> items;
    size_t total = 0;
    for (const tile_case& t : TILES) {
        prepared p;
        p.w = quantized(t.type, random_floats(rng, size_t(rows * K)), rows, K, false);
        const std::vector<uint8_t> act = quantized(act_type_of(t.type), x, MAX_M, K, true);
        p.expected = ggml_dots(t.type, K, p.w.data(), rows, act.data(), MAX_M);
        items.push_back(std::move(p));
        for (int64_t M = 1; M <= MAX_M; ++M) total += size_t(M * rows);
    }
    for (int32_t threads : {1, 4, 15}) {
        SCOPED_TRACE("threads " + std::to_string(threads));
        shared_floats results(total);
        const int status = run_in_child([&] {
            size_t at = 0;
            for (size_t i = 0; i < items.size(); ++i)
                for (int64_t M = 1; M <= MAX_M; ++M) {
                    linear_item it{};
                    it.weights = items[i].w.data();
                    it.out = results.data() + at;
                    it.rows = rows;
                    it.kind = WEIGHT_KIND_QUANT;
                    it.format = int32_t(TILES[i].type);
                    if (cpu_linear(x.data(), M, K, 1, &it, threads) != 0) return 2;
                    at += size_t(M * rows);
                }
            return 0;
        });
        ASSERT_EQ(status, 0);
        size_t at = 0;
        for (size_t i = 0; i < items.size(); ++i)
            for (int64_t M = 1; M <= MAX_M; ++M) {
                EXPECT_TRUE(bits_equal(items[i].expected.data(), results.data() + at, size_t(M * rows)))
                    << TILES[i].name << " M " << M;
                at += size_t(M * rows);
            }
    }
}

}  // namespace
