// FP4 weights on AVX2: two E2M1 codes per byte, one E4M3 scale per block of
// 16 weights in the 128 x 4 tiled layout, and a global scale applied with
// the results.  The codes are decoded by one 16-entry byte shuffle of twice their
// values; the missing one half is folded into the block scale:
// h = 0.5 * e4m3(scale), weight = (2 * value) * h, both products exact.
#include <bit>
#include <cstring>

#include "formats/fp4_layout.h"
#include "formats/minifloat.h"
#include "kernels/avx2/byte_conversions.h"
#include "kernels/avx2/dense_tiles.h"
#include "kernels/dense_kernels.h"

namespace cpulinear {

namespace {

using formats::FP4_BLOCK_ELEMS;

// Twice the E2M1 value of each code; code 8 (negative zero) gives plain 0.
alignas(16) constexpr int8_t fp4_value_x2[16] = {0, 1, 2, 3, 4, 6, 8, 12, 0, -1, -2, -3, -4, -6, -8, -12};

using formats::fp4_scale_offset;

// h = 0.5 * e4m3(b) for every scale byte b: a tile reads its entry with one
// broadcast load instead of a load, a product and a shuffle.
constexpr const float* fp4_half_scales = formats::E4M3_HALF_VALUES.value;

// float(2 * value) * h of the 8 doubled values in the low bytes of v.
inline __m256 fp4_weights8(__m128i v, __m256 h) {
    return _mm256_mul_ps(_mm256_cvtepi32_ps(_mm256_cvtepi8_epi32(v)), h);
}

// The doubled values of the 64 codes in 32 bytes: v02 holds blocks 0 and 2
// (one per 128-bit lane), v13 blocks 1 and 3.
inline void fp4_doubled_values(__m256i bytes, bool high_nibble_first, __m256i& v02, __m256i& v13) {
    const __m256i low_mask = _mm256_set1_epi8(0x0F);
    const __m256i low = _mm256_and_si256(bytes, low_mask);
    const __m256i high = _mm256_and_si256(_mm256_srli_epi16(bytes, 4), low_mask);
    const __m256i first = high_nibble_first ? high : low, second = high_nibble_first ? low : high;
    const __m256i table = _mm256_broadcastsi128_si256(_mm_load_si128(reinterpret_cast<const __m128i*>(fp4_value_x2)));
    v02 = _mm256_shuffle_epi8(table, _mm256_unpacklo_epi8(first, second));
    v13 = _mm256_shuffle_epi8(table, _mm256_unpackhi_epi8(first, second));
}

// Four blocks of a row at once (64 weights, 32 bytes; the first block a
// multiple of 4, so their scales are 4 consecutive bytes): the same values as
// decoding block by block with a quarter of the per-block work.  codes_02 holds twice
// the values of blocks 0 and 2 (one per 128-bit lane), codes_13 blocks 1 and
// 3, h the four half scales in both lanes (0.5 * e4m3 as the E4M3 half
// conversion times 128: exact).
struct fp4_four_blocks {
    __m256i codes_02, codes_13;
    __m256 h;

    fp4_four_blocks() = default;
    fp4_four_blocks(const uint8_t* row, const uint8_t* scales, int64_t j, int64_t b, int64_t K,
                    bool high_nibble_first) {
        fp4_doubled_values(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(row + 8 * b)), high_nibble_first,
                           codes_02, codes_13);
        uint32_t four;
        std::memcpy(&four, scales + fp4_scale_offset(j, b, K), sizeof four);
        const __m128i halves = e4m3_halves(_mm_cvtepi8_epi16(_mm_cvtsi32_si128(int(four))));
        const __m128 h4 = _mm_mul_ps(_mm_cvtph_ps(halves), _mm_set1_ps(128.0f));
        h = _mm256_set_m128(h4, h4);
    }

    // Block q (0 .. 3): lo = its weights 0 .. 7, hi = 8 .. 15.
    void block(int q, __m256& lo, __m256& hi) const {
        const __m128i v = q == 0   ? _mm256_castsi256_si128(codes_02)
                          : q == 1 ? _mm256_castsi256_si128(codes_13)
                          : q == 2 ? _mm256_extracti128_si256(codes_02, 1)
                                   : _mm256_extracti128_si256(codes_13, 1);
        const __m256 hv = q == 0   ? _mm256_permute_ps(h, 0x00)
                          : q == 1 ? _mm256_permute_ps(h, 0x55)
                          : q == 2 ? _mm256_permute_ps(h, 0xAA)
                                   : _mm256_permute_ps(h, 0xFF);
        lo = fp4_weights8(v, hv);
        hi = fp4_weights8(_mm_srli_si128(v, 8), hv);
    }
};

// R activation rows (xg, xg + K, ...) against NR weight rows, all of K:
// each row decodes four blocks per turn and every pair takes their steps in
// order.  Puts the results of chunk rows i0 .. i0 + NR - 1.
template <int NR, int R>
void fp4_rows_acts(const uint8_t* row, const uint8_t* scales, int64_t j0, int64_t K, bool hf,
                   const float* xg, const chunk_output& o, int64_t i0) {
    __m256 a[NR][R];
    zero_tile(a);
    const int64_t nb = K / FP4_BLOCK_ELEMS, row_bytes = K / 2;
    for (int64_t b = 0; b < nb; b += 4) {
        // Rows in pairs, their steps interleaved: two chains in flight per pair.
        constexpr int P = NR >= 2 ? 2 : 1;
#pragma GCC unroll 8
        for (int i = 0; i < NR; i += P) {
            fp4_four_blocks f[P] = {fp4_four_blocks(row + i * row_bytes, scales, j0 + i, b, K, hf)};
            if constexpr (P == 2) f[1] = fp4_four_blocks(row + (i + 1) * row_bytes, scales, j0 + i + 1, b, K, hf);
            // Each pair reads the activations afresh (from L1, into the
            // multiply-adds): kept in registers across rows they would push
            // the accumulators out.
            const float* xb = xg + b * FP4_BLOCK_ELEMS;
            __asm__("" : "+r"(xb));
#pragma GCC unroll 4
            for (int q = 0; q < 4; ++q) {
                __m256 lo[P], hi[P];
#pragma GCC unroll 2
                for (int p = 0; p < P; ++p) f[p].block(q, lo[p], hi[p]);
#pragma GCC unroll 8
                for (int r = 0; r < R; ++r) {
                    const float* xq = xb + r * K + q * FP4_BLOCK_ELEMS;
#pragma GCC unroll 2
                    for (int p = 0; p < P; ++p) a[i + p][r] = _mm256_fmadd_ps(lo[p], _mm256_loadu_ps(xq), a[i + p][r]);
#pragma GCC unroll 2
                    for (int p = 0; p < P; ++p) a[i + p][r] = _mm256_fmadd_ps(hi[p], _mm256_loadu_ps(xq + 8), a[i + p][r]);
                }
            }
        }
    }
    hsum_tile(a, o, i0, 0);
}

// The upper byte of the half of each doubled value: every one is a half
// whose lower byte is zero, so the 16-entry byte shuffle that decodes the
// codes yields their halves once a zero byte is put below each.
alignas(16) constexpr uint8_t fp4_half_x2_high[16] = {0x00, 0x3C, 0x40, 0x42, 0x44, 0x46, 0x48, 0x4A,
                                                      0x00, 0xBC, 0xC0, 0xC2, 0xC4, 0xC6, 0xC8, 0xCA};

// The value of the half whose upper byte is b and lower byte zero.
constexpr float half_with_high_byte(uint8_t b) {
    const int e = (b >> 2) & 31, m = b & 3;
    float v = e == 0 ? float(m) / 4.0f : 1.0f + float(m) / 4.0f;
    for (int k = e == 0 ? -14 : e - 15; k < 0; ++k) v *= 0.5f;
    for (int k = e - 15; k > 0; --k) v *= 2.0f;
    return (b & 0x80) ? -v : v;
}
constexpr bool fp4_half_table_matches() {  // bit for bit: code 8 is +0, not -0
    for (int c = 0; c < 16; ++c)
        if (std::bit_cast<uint32_t>(half_with_high_byte(fp4_half_x2_high[c])) !=
            std::bit_cast<uint32_t>(float(fp4_value_x2[c])))
            return false;
    return true;
}
static_assert(fp4_half_table_matches());

// The FP4 tiles fetch their next rows into L1: a turn reads half as many
// weight bytes as a byte tile's step of as many weights, and with the
// smaller stream the activations stay in L1 all the same (measured a few
// per cent faster than into L2).
inline void prefetch_line_l1(const void* p) { _mm_prefetch(static_cast<const char*>(p), _MM_HINT_T0); }

// NR weight rows x R activation rows (xg, xg + K, ...), all of K, four
// blocks (64 weights) per turn.  First each row's 64 codes become the halves
// of twice their values, on the stack; then, block by block, every row
// converts them (F16C, from memory), scales its lo and hi vectors once and
// takes the steps of its R pairs, lo then hi.  The chains of the NR x R pairs
// are independent and interleave at every block, where the one-row tile
// runs each row's four blocks as one chain.  Meanwhile the tile fetches the
// same turn's lines of the NR rows from next_row on (rows next_j, ...: the
// next tile, or this one when there is none) and of their block scales.
// Puts the results of chunk rows i0 .. i0 + NR - 1.
template <int NR, int R, bool HF>
void fp4_rows_staged_order(const uint8_t* row, const uint8_t* scales, int64_t j0, int64_t K,
                           const uint8_t* next_row, int64_t next_j, const float* xg, const chunk_output& o,
                           int64_t i0) {
    __m256 a[NR][R];
    zero_tile(a);
    // Blocks 4c .. 4c+3 of a row have their scales in 4 bytes at the offset
    // of its block 0 plus 512 c; four rows from a multiple of four share a
    // line of them (so does every 4 rows of the next tile).
    const uint8_t* srow[NR];
#pragma GCC unroll 8
    for (int i = 0; i < NR; ++i) srow[i] = scales + fp4_scale_offset(j0 + i, 0, K);
    constexpr int SCALE_LINES = (NR + 3) / 4;
    const uint8_t* snext[SCALE_LINES];
#pragma GCC unroll 2
    for (int l = 0; l < SCALE_LINES; ++l) snext[l] = scales + fp4_scale_offset(next_j + 4 * l, 0, K);
    const int64_t nb = K / FP4_BLOCK_ELEMS, row_bytes = K / 2;
    // halves[i]: the lo vectors of blocks 0 and 2, their hi vectors, then
    // the same for blocks 1 and 3 (8 halves each).
    alignas(32) uint16_t halves[NR][64];
    for (int64_t b = 0; b < nb; b += 4) {
        const int64_t sc = (b / 4) * 512;
        if (b % 8 == 0) {  // a turn reads 32 bytes of a row
#pragma GCC unroll 8
            for (int i = 0; i < NR; ++i) prefetch_line_l1(next_row + i * row_bytes + 8 * b);
        }
#pragma GCC unroll 2
        for (int l = 0; l < SCALE_LINES; ++l) prefetch_line_l1(snext[l] + sc);
#pragma GCC unroll 8
        for (int i = 0; i < NR; ++i) {
            const uint8_t* at = row + i * row_bytes + 8 * b;
            const __m256i bytes = in_register(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(at)));
            const __m256i low_mask = _mm256_set1_epi8(0x0F);
            const __m256i low = _mm256_and_si256(bytes, low_mask);
            const __m256i high = _mm256_and_si256(_mm256_srli_epi16(bytes, 4), low_mask);
            const __m256i first = HF ? high : low, second = HF ? low : high;
            const __m256i table =
                _mm256_broadcastsi128_si256(_mm_load_si128(reinterpret_cast<const __m128i*>(fp4_half_x2_high)));
            // Blocks 0 and 2 (one per 128-bit lane), blocks 1 and 3.
            const __m256i e02 = _mm256_shuffle_epi8(table, _mm256_unpacklo_epi8(first, second));
            const __m256i e13 = _mm256_shuffle_epi8(table, _mm256_unpackhi_epi8(first, second));
            const __m256i zero = _mm256_setzero_si256();
            auto* out = reinterpret_cast<__m256i*>(halves[i]);
            _mm256_store_si256(out, _mm256_unpacklo_epi8(zero, e02));
            _mm256_store_si256(out + 1, _mm256_unpackhi_epi8(zero, e02));
            _mm256_store_si256(out + 2, _mm256_unpacklo_epi8(zero, e13));
            _mm256_store_si256(out + 3, _mm256_unpackhi_epi8(zero, e13));
        }
        // Read back through memory: in registers the NR x 64 halves would
        // push the accumulators out.
        const uint16_t* hp = &halves[0][0];
        __asm__("" : "+r"(hp) : : "memory");
#pragma GCC unroll 4
        for (int q = 0; q < 4; ++q) {
            const int off = (q & 1) * 32 + (q >> 1) * 8;
            const float* xq = xg + (b + q) * FP4_BLOCK_ELEMS;
            // One or two activation rows stay in registers for all NR rows;
            // more are read from L1 by each multiply-add.
            constexpr bool x_in_registers = R <= 2;
            __m256 xlo[R], xhi[R];
            if constexpr (x_in_registers) {
#pragma GCC unroll 2
                for (int r = 0; r < R; ++r) {
                    xlo[r] = _mm256_loadu_ps(xq + r * K);
                    xhi[r] = _mm256_loadu_ps(xq + r * K + 8);
                }
            }
#pragma GCC unroll 8
            for (int i = 0; i < NR; ++i) {
                const __m256 h = _mm256_broadcast_ss(&fp4_half_scales[srow[i][sc + q]]);
                const auto* v = reinterpret_cast<const __m128i*>(hp + i * 64 + off);
                const __m256 lo = _mm256_mul_ps(_mm256_cvtph_ps(_mm_load_si128(v)), h);
                const __m256 hi = _mm256_mul_ps(_mm256_cvtph_ps(_mm_load_si128(v + 2)), h);
#pragma GCC unroll 8
                for (int r = 0; r < R; ++r) {
                    if constexpr (x_in_registers) {
                        a[i][r] = _mm256_fmadd_ps(lo, xlo[r], a[i][r]);
                        a[i][r] = _mm256_fmadd_ps(hi, xhi[r], a[i][r]);
                    } else {
                        a[i][r] = _mm256_fmadd_ps(lo, _mm256_loadu_ps(xq + r * K), a[i][r]);
                        a[i][r] = _mm256_fmadd_ps(hi, _mm256_loadu_ps(xq + r * K + 8), a[i][r]);
                    }
                }
            }
        }
    }
    hsum_tile(a, o, i0, 0);
}

template <int NR, int R>
void fp4_rows_staged(const uint8_t* row, const uint8_t* scales, int64_t j0, int64_t K, bool hf,
                     const uint8_t* next_row, int64_t next_j, const float* xg, const chunk_output& o, int64_t i0) {
    if (hf)
        fp4_rows_staged_order<NR, R, true>(row, scales, j0, K, next_row, next_j, xg, o, i0);
    else
        fp4_rows_staged_order<NR, R, false>(row, scales, j0, K, next_row, next_j, xg, o, i0);
}

// Up to FP4_FEW_ACT_ROWS activation rows in one group against nrows weight
// rows: tiles of several weight rows (independent chains for few activation
// rows), single rows for the rest.  Up to FP4_STAGED_ACT_ROWS activation
// rows the tiles stage their values; with more, one weight row at a time
// keeps its decoded blocks in registers.
inline constexpr int FP4_FEW_ACT_ROWS = 7;
inline constexpr int FP4_STAGED_ACT_ROWS = 4;
constexpr int fp4_tile_weight_rows(int R) { return R == 1 ? 8 : R <= 3 ? 4 : R <= 4 ? 2 : 1; }

// The staged tiles fetch ahead the rows of the tile after them, up to row
// j0 + pf_rows - 1.
template <int R>
void fp4_few_acts(const uint8_t* row, const uint8_t* scales, int64_t j0, int64_t nrows, int64_t pf_rows, int64_t K,
                  bool hf, const float* x, const chunk_output& o) {
    constexpr int NR = fp4_tile_weight_rows(R);
    const int64_t row_bytes = K / 2;
    int64_t i = 0;
    for (; i + NR <= nrows; i += NR) {
        if constexpr (R <= FP4_STAGED_ACT_ROWS) {
            const int64_t next = i + 2 * NR <= pf_rows ? i + NR : i;
            fp4_rows_staged<NR, R>(row + i * row_bytes, scales, j0 + i, K, hf, row + next * row_bytes, j0 + next, x,
                                   o, i);
        } else
            fp4_rows_acts<NR, R>(row + i * row_bytes, scales, j0 + i, K, hf, x, o, i);
    }
    for (; i < nrows; ++i) fp4_rows_acts<1, R>(row + i * row_bytes, scales, j0 + i, K, hf, x, o, i);
}

using fp4_few_fn = void (*)(const uint8_t*, const uint8_t*, int64_t, int64_t, int64_t, int64_t, bool, const float*,
                            const chunk_output&);
constexpr fp4_few_fn fp4_few[FP4_FEW_ACT_ROWS + 1] = {
    nullptr, &fp4_few_acts<1>, &fp4_few_acts<2>, &fp4_few_acts<3>, &fp4_few_acts<4>,
    &fp4_few_acts<5>, &fp4_few_acts<6>, &fp4_few_acts<7>};

// Rows [r0, r1) of an FP4 item: few activation rows by tiles straight from
// the codes, more by the float panel.
void fp4_chunk(const chunk_operands& op, int64_t r0, int64_t r1, int64_t pf_rows, void* scratch, bool hf) {
    const int64_t K = op.K, M = op.M, j0 = r0, nrows = r1 - r0;
    const uint8_t* row = op.weights + j0 * op.row_bytes;
    const uint8_t* scales = op.block_scales;
    const chunk_output o(op, r0, r1);
    static_assert(PANEL_MIN_ACT_ROWS == FP4_FEW_ACT_ROWS + 1);
    if (M <= FP4_FEW_ACT_ROWS) {
        if (M > 0) fp4_few[M](row, scales, j0, nrows, pf_rows, K, hf, op.x, o);
        return;
    }
    const float* x = op.x;
    auto& sp = *static_cast<panel_scratch*>(scratch);
    __m256* acc = sp.acc;
    const int64_t row_bytes = K / 2;
    const auto decode = [&](int64_t kb, int64_t ke, float* panel) {
        // Blocks of k are multiples of 64 weights: whole groups of four blocks.
        for (int64_t i = 0; i < nrows; ++i) {
            float* pi = panel + i * PANEL_K_BLOCK - kb;
            for (int64_t b = kb / FP4_BLOCK_ELEMS; b < ke / FP4_BLOCK_ELEMS; b += 4) {
                const fp4_four_blocks f(row + i * row_bytes, scales, j0 + i, b, K, hf);
#pragma GCC unroll 4
                for (int q = 0; q < 4; ++q) {
                    __m256 lo, hi;
                    f.block(q, lo, hi);
                    _mm256_store_ps(pi + (b + q) * FP4_BLOCK_ELEMS, lo);
                    _mm256_store_ps(pi + (b + q) * FP4_BLOCK_ELEMS + 8, hi);
                }
            }
        }
    };
    for (int64_t m0 = 0; m0 < M; m0 += PANEL_ACT_ROWS) {
        const int64_t mn = M - m0 < PANEL_ACT_ROWS ? M - m0 : PANEL_ACT_ROWS;
        panel_steps(decode, nrows, x, K, K, m0, mn, acc, sp.panel);
        // Output row by output row, as the byte kinds do.
        for (int64_t m = m0; m < m0 + mn; ++m)
            for (int64_t i = 0; i < nrows; ++i) o.put(i, m, hsum8(acc[i * mn + m - m0]));
    }
}

}  // namespace

void fp4_low_first_chunk(const chunk_operands& op, int64_t r0, int64_t r1, int64_t pf_rows, void* scratch) {
    fp4_chunk(op, r0, r1, pf_rows, scratch, false);
}
void fp4_high_first_chunk(const chunk_operands& op, int64_t r0, int64_t r1, int64_t pf_rows, void* scratch) {
    fp4_chunk(op, r0, r1, pf_rows, scratch, true);
}

}  // namespace cpulinear
