// IQ3_S and IQ2_S tiles: one source for both, a template over the block
// format and over the activation rows of one step.  Built with -mavx2 -mfma
// -mf16c and -ffp-contract=off.
#include "quant/iq_tiles.h"

#include <immintrin.h>

#include <cstring>

#define GGML_COMMON_DECL_CPP
#define GGML_COMMON_IMPL_CPP
#include "ggml-common.h"

namespace cpulinear {

namespace {

constexpr int64_t SUPER = 256;          // weights per block, both formats
constexpr int64_t ACT_BLOCK = 292;      // a Q8_K block: float d, 256 qs, 16 bsums
constexpr int64_t ACT_QS = 4;           // offset of qs in it
constexpr int64_t ROW_GROUP = 16;       // weight rows whose accumulators are kept at once
constexpr int GROUPS = 8;               // groups of 32 weights per block

static_assert(sizeof(block_iq3_s) == 110 && sizeof(block_iq2_s) == 82);

// One weight block as the dot needs it, per group g of 32 weights: the grid
// bytes (unsigned), +1 or -1 per weight for its sign, the scale (2 s + 1) in
// every 16-bit lane of the half it applies to; and the block's d.
struct decoded_block {
    __m256i grid[GROUPS];
    __m256i sign[GROUPS];
    __m256i scale[GROUPS];
    float d;
};

// 32 sign bits to 32 bytes, -1 where the bit is set and +1 where it is not.
inline __m256i sign_bytes(const uint8_t* p) {
    uint32_t bits;
    std::memcpy(&bits, p, sizeof bits);
    const __m256i byte_of_bit = _mm256_setr_epi8(0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 1, 1, 1, 1,  //
                                                 2, 2, 2, 2, 2, 2, 2, 2, 3, 3, 3, 3, 3, 3, 3, 3);
    const __m256i bit = _mm256_set1_epi64x(int64_t(0x8040201008040201ull));
    const __m256i spread = _mm256_and_si256(_mm256_shuffle_epi8(_mm256_set1_epi32(int(bits)), byte_of_bit), bit);
    return _mm256_or_si256(_mm256_cmpeq_epi8(spread, bit), _mm256_set1_epi8(1));
}

inline float half_to_float(const uint8_t* p) {
    uint16_t bits;
    std::memcpy(&bits, p, sizeof bits);
    return _cvtsh_ss(bits);
}

// IQ3_S: 64 grid indices of 9 bits (qs byte, one qh bit), grid entries of
// four bytes 1 ... 15, one sign bit per weight, a 4-bit scale per 32 weights.
struct iq3_s_format {
    static constexpr int64_t BLOCK_BYTES = sizeof(block_iq3_s);
    static constexpr bool EIGHTH = false;

    static void decode(const uint8_t* block, decoded_block& db) {
        const auto* x = reinterpret_cast<const block_iq3_s*>(block);
        db.d = half_to_float(block + offsetof(block_iq3_s, d));
        // Lane j takes bit j of the group's qh byte to bit 8.
        const __m256i shift = _mm256_setr_epi32(8, 7, 6, 5, 4, 3, 2, 1);
        const __m256i bit8 = _mm256_set1_epi32(256);
        union {
            __m256i v[GROUPS];
            uint32_t i[GROUPS * 8];
        } idx;
#pragma GCC unroll 8
        for (int g = 0; g < GROUPS; ++g) {
            const __m256i low = _mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(x->qs + 8 * g)));
            const __m256i high = _mm256_and_si256(_mm256_sllv_epi32(_mm256_set1_epi32(x->qh[g]), shift), bit8);
            idx.v[g] = _mm256_or_si256(low, high);
        }
        // Eight loads and inserts per group: cheaper here than the gather.
#pragma GCC unroll 8
        for (int g = 0; g < GROUPS; ++g) {
            const uint32_t* k = idx.i + 8 * g;
            db.grid[g] = _mm256_setr_epi32(int(iq3s_grid[k[0]]), int(iq3s_grid[k[1]]), int(iq3s_grid[k[2]]),
                                           int(iq3s_grid[k[3]]), int(iq3s_grid[k[4]]), int(iq3s_grid[k[5]]),
                                           int(iq3s_grid[k[6]]), int(iq3s_grid[k[7]]));
            db.sign[g] = sign_bytes(x->signs + 4 * g);
            const int s = (x->scales[g / 2] >> (4 * (g & 1))) & 15;
            db.scale[g] = _mm256_set1_epi16(short(2 * s + 1));
        }
    }
};

// IQ2_S: 32 grid indices of 10 bits (qs byte, two qh bits), grid entries of
// eight bytes 8, 25 or 43, one sign bit per weight, a 4-bit scale per 16.
struct iq2_s_format {
    static constexpr int64_t BLOCK_BYTES = sizeof(block_iq2_s);
    static constexpr bool EIGHTH = true;  // the result is x 0.125

    static void decode(const uint8_t* block, decoded_block& db) {
        const auto* x = reinterpret_cast<const block_iq2_s*>(block);
        db.d = half_to_float(block + offsetof(block_iq2_s, d));
        const uint8_t* signs = x->qs + SUPER / 8;
#pragma GCC unroll 8
        for (int g = 0; g < GROUPS; ++g) {
            const uint8_t* q = x->qs + 4 * g;
            const unsigned h = x->qh[g];
            // Entry j: bits 2j, 2j + 1 of the group's qh byte are bits 8, 9 of its index.
            db.grid[g] = _mm256_setr_epi64x(int64_t(iq2s_grid[q[0] | (h << 8 & 0x300)]),
                                            int64_t(iq2s_grid[q[1] | (h << 6 & 0x300)]),
                                            int64_t(iq2s_grid[q[2] | (h << 4 & 0x300)]),
                                            int64_t(iq2s_grid[q[3] | (h << 2 & 0x300)]));
            db.sign[g] = sign_bytes(signs + 4 * g);
            const int lo = x->scales[g] & 15, hi = x->scales[g] >> 4;
            db.scale[g] = _mm256_setr_m128i(_mm_set1_epi16(short(2 * lo + 1)), _mm_set1_epi16(short(2 * hi + 1)));
        }
    }
};

// d = d_w * d_a with d_w as the first operand, as ggml's binary has it: when
// both are NaN the result is d_w's NaN.
inline float block_scale(float dw, float da) {
    float d;
    __asm__("vmulss %2, %1, %0" : "=x"(d) : "x"(dw), "xm"(da));
    return d;
}

// NA activation rows (act, act + act_row_bytes, ...) of one super-block
// against one decoded weight block; facc[a] is the pair's accumulator.  Not
// inlined: inlined into the block loop, the compiler keeps parts of the
// decoded block in registers across steps and reloads the rest, which costs
// more than the call.
template <int NA>
__attribute__((noinline)) void rows_step(const decoded_block& db, const uint8_t* act, int64_t act_row_bytes, __m256* facc) {
    __m256i acc[NA];
#pragma GCC unroll 8
    for (int a = 0; a < NA; ++a) acc[a] = _mm256_setzero_si256();
#pragma GCC unroll 8
    for (int g = 0; g < GROUPS; ++g) {
        const __m256i grid = _mm256_load_si256(&db.grid[g]);
        const __m256i sign = _mm256_load_si256(&db.sign[g]);
        const __m256i scale = _mm256_load_si256(&db.scale[g]);
#pragma GCC unroll 8
        for (int a = 0; a < NA; ++a) {
            const __m256i q = _mm256_loadu_si256(
                reinterpret_cast<const __m256i*>(act + a * act_row_bytes + ACT_QS + 32 * g));
            const __m256i dot = _mm256_maddubs_epi16(grid, _mm256_sign_epi8(q, sign));
            acc[a] = _mm256_add_epi32(acc[a], _mm256_madd_epi16(dot, scale));
        }
        // Integer sums may be reassociated; without this the compiler keeps
        // all products of a step alive and spills them.
#pragma GCC unroll 8
        for (int a = 0; a < NA; ++a) __asm__("" : "+x"(acc[a]));
    }
#pragma GCC unroll 8
    for (int a = 0; a < NA; ++a) {
        float da;
        std::memcpy(&da, act + a * act_row_bytes, sizeof da);
        const __m256 d = _mm256_set1_ps(block_scale(db.d, da));
        facc[a] = _mm256_fmadd_ps(d, _mm256_cvtepi32_ps(acc[a]), facc[a]);
    }
}

using rows_step_fn = void (*)(const decoded_block&, const uint8_t*, int64_t, __m256*);
constexpr rows_step_fn REMAINDER_STEPS[8] = {nullptr,      rows_step<1>, rows_step<2>, rows_step<3>,
                                             rows_step<4>, rows_step<5>, rows_step<6>, rows_step<7>};

// ggml's hsum_float_8, in its order.
inline float hsum_8(__m256 x) {
    __m128 res = _mm256_extractf128_ps(x, 1);
    res = _mm_add_ps(res, _mm256_castps256_ps128(x));
    res = _mm_add_ps(res, _mm_movehl_ps(res, res));
    res = _mm_add_ss(res, _mm_movehdup_ps(res));
    return _mm_cvtss_f32(res);
}

template <class Format>
void iq_tile(int64_t K, const uint8_t* w, int64_t row_bytes, int64_t nrows, const uint8_t* act,
             int64_t act_row_bytes, int64_t M, float* out, int64_t ldo) {
    const int64_t nb = K / SUPER;
    alignas(32) __m256 facc[ROW_GROUP * IQ_TILE_GROUP];
    decoded_block db;
    for (int64_t r0 = 0; r0 < nrows; r0 += ROW_GROUP) {
        const int64_t nr = nrows - r0 < ROW_GROUP ? nrows - r0 : ROW_GROUP;
        for (int64_t m0 = 0; m0 < M; m0 += IQ_TILE_GROUP) {
            const int64_t mb = M - m0 < IQ_TILE_GROUP ? M - m0 : IQ_TILE_GROUP;
            for (int64_t k = 0; k < nr * IQ_TILE_GROUP; ++k) facc[k] = _mm256_setzero_ps();
            const uint8_t* act_group = act + m0 * act_row_bytes;
            for (int64_t i = 0; i < nb; ++i) {
                const uint8_t* act_block = act_group + i * ACT_BLOCK;
                for (int64_t r = 0; r < nr; ++r) {
                    Format::decode(w + (r0 + r) * row_bytes + i * Format::BLOCK_BYTES, db);
                    __m256* pair = facc + r * IQ_TILE_GROUP;
                    int64_t m = 0;
                    for (; m + 8 <= mb; m += 8) rows_step<8>(db, act_block + m * act_row_bytes, act_row_bytes, pair + m);
                    if (m < mb) REMAINDER_STEPS[mb - m](db, act_block + m * act_row_bytes, act_row_bytes, pair + m);
                }
            }
            for (int64_t r = 0; r < nr; ++r)
                for (int64_t m = 0; m < mb; ++m) {
                    const float sum = hsum_8(facc[r * IQ_TILE_GROUP + m]);
                    out[(m0 + m) * ldo + r0 + r] = Format::EIGHTH ? 0.125f * sum : sum;
                }
        }
    }
}

}  // namespace

void iq3_s_tile(int64_t K, const uint8_t* w, int64_t row_bytes, int64_t nrows, const uint8_t* act,
                int64_t act_row_bytes, int64_t M, float* out, int64_t ldo) {
    iq_tile<iq3_s_format>(K, w, row_bytes, nrows, act, act_row_bytes, M, out, ldo);
}

void iq2_s_tile(int64_t K, const uint8_t* w, int64_t row_bytes, int64_t nrows, const uint8_t* act,
                int64_t act_row_bytes, int64_t M, float* out, int64_t ldo) {
    iq_tile<iq2_s_format>(K, w, row_bytes, nrows, act, act_row_bytes, M, out, ldo);
}

}  // namespace cpulinear
