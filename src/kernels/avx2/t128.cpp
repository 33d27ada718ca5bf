// t128 weights against Q8_K activations, decoded inside the dot product.
// Built with -mavx2 -mf16c and -ffp-contract=off: the three roundings per
// block are part of the result.
//
// No weight is written to memory.  Weight bytes are read 32 at a time and
// digit n of all 32 is taken at once: the bytes times 3^n, then the count of
// the two thresholds each byte passes.  The activations are arranged instead,
// once per chunk of weight rows: for every digit, the 32 activation bytes
// that meet the 32 digits, with zeros where a byte gives no weight (a scale,
// digit 4 of qh, bytes past the row).  A digit times a zero adds nothing, so
// the weights are never masked.
//
// Eight (weight row, activation row) pairs go through a block together: their
// exact 16-bit sums are reduced in one vector, and the block's three float
// steps (s = d * d_act, float(isum) * s, acc + that) are one vector operation
// each, every lane rounding as the scalar step does.  Three arrangements of
// the pairs:
//   M = 1       eight weight rows; a row is read as windows back to back,
//               seven for eight blocks (single)
//   M = 2 ... 8 8 / M weight rows times the M activation rows; one window per
//               block, its digits used from registers by every activation row
//               (narrow)
//   M > 8       one weight row, eight activation rows; a block's digits are
//               stored once and read by every group of eight (wide)
#include "kernels/avx2/t128.h"

#include "kernels/bit_contract/nan_order.h"

#include <immintrin.h>

#include <algorithm>
#include <cstring>

namespace cpulinear {

namespace {

constexpr int DIGITS = 5;          // of a qs byte
constexpr int QH_DIGITS = 4;       // of a qh byte
constexpr int WINDOW = 32;         // bytes read per block
constexpr int LANES = 8;           // pairs reduced together
constexpr int64_t ROW_GROUP = 16;  // weight rows per pass over the activations

constexpr size_t D_OFFSET = offsetof(t128_block, d);

// Activation blocks arranged at once: about 15 KB of stack.  The weight rows
// are read a slice of blocks at a time, a group of rows after another, each
// row for all blocks of the slice; with 16 rows read 112 bytes at a time in
// turn, the weights came from memory at half the speed.  Each group fetches
// the next group's slice ahead: the prefetchers take every run as a new
// stream.
constexpr int ARRANGED = 96;
// Activation rows arranged together when M > 8, and the blocks of a slice.
constexpr int WIDE_ROWS = 32;
constexpr int64_t WIDE_SLICE = ARRANGED / WIDE_ROWS;

// The activations of one block arranged for its window: vector n meets
// digit n of the window's bytes.  Bytes 0-15: qs[16 n ... 16 n + 15] (weights
// 16 n ... of the block), bytes 16-23: qs[80 + 8 n ...], bytes 24-25:
// qs[120 + 2 n], qs[121 + 2 n] for n < 4, bytes 26-31 and 24-25 of vector 4: 0.
struct alignas(32) arranged_block {
    int8_t qs[DIGITS][WINDOW];
};

// Half `half` of Q8_K block a, arranged: vector n at out + n * stride (two
// 16-byte stores; bytes 26-31 of each are zeros); its bsum total and scale.
inline void arrange(const q8_k_block& a, int64_t half, int8_t* out, int64_t stride, int32_t& bsum, float& d) {
    const int8_t* q = a.qs + T128_BLOCK_ELEMS * half;
#pragma GCC unroll 5
    for (int n = 0; n < DIGITS; ++n) {
        __m128i high = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(q + 80 + 8 * n));
        if (n < QH_DIGITS) {
            int16_t pair;
            std::memcpy(&pair, q + 120 + 2 * n, sizeof pair);
            high = _mm_insert_epi16(high, pair, 4);
        }
        const __m128i low = _mm_loadu_si128(reinterpret_cast<const __m128i*>(q + 16 * n));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + stride * n), low);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + stride * n + 16), high);
    }
    const __m128i bsums = _mm_loadu_si128(reinterpret_cast<const __m128i*>(a.bsums + 8 * half));
    const __m128i b = _mm_madd_epi16(bsums, _mm_set1_epi16(1));
    const __m128i b2 = _mm_add_epi32(b, _mm_shuffle_epi32(b, _MM_SHUFFLE(1, 0, 3, 2)));
    bsum = _mm_cvtsi128_si32(_mm_add_epi32(b2, _mm_shuffle_epi32(b2, _MM_SHUFFLE(2, 3, 0, 1))));
    d = a.d;
}

// The bytes are kept as s = q ^ 0x80, read as signed: then q * 3 is s * 3
// (128 * 3 = 128 mod 256), and floor(3 q / 256), 0 for q <= 85, 1 up to 170
// and 2 above, is the number of the thresholds s > -43 and s > 42 it passes.
// The constants are held in registers the compiler cannot see into: knowing
// them, it turns s > -43 into s >= -42 and that into a minimum and a compare.
struct digit_consts {
    __m256i flip = _mm256_set1_epi8(static_cast<char>(0x80));
    __m256i one_up = _mm256_set1_epi8(-43);
    __m256i two_up = _mm256_set1_epi8(42);
    digit_consts() { asm("" : "+x"(flip), "+x"(one_up), "+x"(two_up)); }
};

// A block's window as s.  For the last block of a row the four bytes past it
// are not read (they may lie beyond the weights); they load as zeros.
inline __m256i window(const uint8_t* block, bool last, const digit_consts& c) {
    const __m256i bytes =
        last ? _mm256_maskload_epi32(reinterpret_cast<const int*>(block),
                                     _mm256_setr_epi32(-1, -1, -1, -1, -1, -1, -1, 0))
             : _mm256_loadu_si256(reinterpret_cast<const __m256i*>(block));
    return _mm256_xor_si256(bytes, c.flip);
}

inline __m256i digits_of(__m256i s, const digit_consts& c) {
    const __m256i up1 = _mm256_cmpgt_epi8(s, c.one_up);  // -1 where q >= 86
    const __m256i up2 = _mm256_cmpgt_epi8(s, c.two_up);  // -1 where q >= 171
    return _mm256_sub_epi8(_mm256_setzero_si256(), _mm256_add_epi8(up1, up2));
}

inline __m256i next_digit(__m256i s) { return _mm256_add_epi8(_mm256_add_epi8(s, s), s); }

// digit * qs over a window and one arranged vector, pairwise in 16-bit lanes.
// Only the block's 128 bytes of qs are nonzero and each product is at most
// 2 * 128, so any sum of a block's products, in any order, stays in 16 bits.
inline __m256i digit_products(__m256i digit, const int8_t* arranged) {
    return _mm256_maddubs_epi16(digit, _mm256_load_si256(reinterpret_cast<const __m256i*>(arranged)));
}

// Eight vectors v0 ... v7 of 16-bit sums reduced to their eight totals:
// pair_sums merges two vectors into one (each lane the sum of two lanes of one
// of them), quad_sums two of those, and
//   totals(quad_sums(pair_sums(v0, v1), pair_sums(v2, v3)), the same of v4 ... v7)
// has lane j the total of vj, in 32 bits.  Unpacks and adds: vphaddw, one
// instruction a step, takes two cycles apiece on the Zen 5 measured and made
// the one-activation-row tile 4 % slower.
inline __m256i pair_sums(__m256i a, __m256i b) {
    return _mm256_add_epi16(_mm256_unpacklo_epi16(a, b), _mm256_unpackhi_epi16(a, b));
}

inline __m256i quad_sums(__m256i a, __m256i b) {
    return _mm256_add_epi16(_mm256_unpacklo_epi32(a, b), _mm256_unpackhi_epi32(a, b));
}

inline __m256i totals(__m256i q0123, __m256i q4567) {
    const __m256i halves =
        _mm256_add_epi16(_mm256_unpacklo_epi64(q0123, q4567), _mm256_unpackhi_epi64(q0123, q4567));
    const __m128i sum = _mm_add_epi16(_mm256_castsi256_si128(halves), _mm256_extracti128_si256(halves, 1));
    return _mm256_cvtepi16_epi32(sum);
}

// The three float steps of one block for eight pairs, each rounded as the
// scalar step: s = d * d_act, then acc + float(isum) * s, unfused.
// The operand orders are pinned: with a NaN scale in two blocks, the sum
// keeps the NaN of the earlier block, as acc + term does.
inline __m256 block_step(__m256 acc, __m256i isum, __m256 d, __m256 d_act) {
    const __m256 s = mul_ps(d, d_act);
    const __m256 term = mul_ps(_mm256_cvtepi32_ps(isum), s);
    return add_ps(acc, term);
}

inline uint16_t half_bits(const uint8_t* block) {
    uint16_t bits;
    std::memcpy(&bits, block + D_OFFSET, sizeof bits);
    return bits;
}

inline const q8_k_block& act_block(const uint8_t* act, int64_t act_row_bytes, int64_t m, int64_t b) {
    return reinterpret_cast<const q8_k_block*>(act + m * act_row_bytes)[b / 2];
}

// The compiler keeps arranged vectors that every row of a group reads in
// registers (or stack copies) across the rows; read from memory for each row,
// they leave the registers to the rows' own values, which measures faster.
// The empty asm makes the pointer new to the compiler.
template <class T>
inline const T* reread(const T* p) {
    asm("" : "+r"(p));
    return p;
}

// ---------------------------------------------------------------------------
// 2 <= M <= 8: lane l of a group is weight row l / MT of the group and
// activation row l % MT.  A block's window is its 28 bytes and the next 4.

template <int MT>
struct narrow {
    static constexpr int ROWS_PER_GROUP = LANES / MT;
    static constexpr int64_t SLICE = ARRANGED / MT;

    // Lane l takes element l % MT of MT consecutive values.
    static __m256i lane_pattern() {
        return _mm256_setr_epi32(0 % MT, 1 % MT, 2 % MT, 3 % MT, 4 % MT, 5 % MT, 6 % MT, 7 % MT);
    }

    // Block b of the group's weight rows (rows[i]: row i's first block)
    // against the MT arranged activation rows: the lanes' block step added
    // to acc.  LAST: b is the last block of the rows.
    template <bool LAST>
    static void block(const uint8_t* const* rows, int64_t b, const arranged_block* arranged, __m256i bsum,
                      __m256 d_act, __m256& acc, const digit_consts& c) {
        __m256i sums[LANES];
        __m256i pairs[LANES / 2];
        __m256i quads[2];
        uint16_t d_bits[ROWS_PER_GROUP];
#pragma GCC unroll 8
        for (int l = 0; l < LANES; ++l) sums[l] = _mm256_setzero_si256();
#pragma GCC unroll 8
        for (int i = 0; i < ROWS_PER_GROUP; ++i) {
            const uint8_t* block = rows[i] + T128_BLOCK_BYTES * b;
            const arranged_block* a = reread(arranged);
            __m256i s = window(block, LAST, c);
#pragma GCC unroll 5
            for (int n = 0; n < DIGITS; ++n) {
                const __m256i digit = digits_of(s, c);
#pragma GCC unroll 8
                for (int k = 0; k < MT; ++k)
                    sums[i * MT + k] = _mm256_add_epi16(sums[i * MT + k], digit_products(digit, a[k].qs[n]));
                if (n + 1 < DIGITS) s = next_digit(s);
            }
            d_bits[i] = half_bits(block);
            // Each pair (and quad) of lanes is reduced as soon as its last
            // lane is done; lanes past the group's rows stay zero.
#pragma GCC unroll 4
            for (int p = 0; p < LANES / 2; ++p) {
                const int done = (2 * p + 1) / MT;
                if (done == i || (i == ROWS_PER_GROUP - 1 && done >= ROWS_PER_GROUP))
                    pairs[p] = pair_sums(sums[2 * p], sums[2 * p + 1]);
            }
#pragma GCC unroll 2
            for (int q = 0; q < 2; ++q) {
                const int done = (4 * q + 3) / MT;
                if (done == i || (i == ROWS_PER_GROUP - 1 && done >= ROWS_PER_GROUP))
                    quads[q] = quad_sums(pairs[2 * q], pairs[2 * q + 1]);
            }
        }
        const __m256i isum = _mm256_sub_epi32(totals(quads[0], quads[1]), bsum);
        // Lane l: the scale of weight row l / MT (lanes past the rows: row 0's).
        const __m128i h = _mm_setr_epi16(d_bits[0], d_bits[1 / MT % ROWS_PER_GROUP], d_bits[2 / MT % ROWS_PER_GROUP],
                                         d_bits[3 / MT % ROWS_PER_GROUP], d_bits[4 / MT % ROWS_PER_GROUP],
                                         d_bits[5 / MT % ROWS_PER_GROUP], d_bits[6 / MT % ROWS_PER_GROUP],
                                         d_bits[7 / MT % ROWS_PER_GROUP]);
        acc = block_step(acc, isum, _mm256_cvtph_ps(h), d_act);
    }

    static void tile(int64_t nb, const uint8_t* w, int64_t row_bytes, int64_t nrows, const uint8_t* act,
                     int64_t act_row_bytes, float* out, int64_t ldo) {
        arranged_block arranged[SLICE * MT];
        // Per block, the MT activation rows' bsum totals and scales; eight
        // more so that eight can be loaded from any block's first.
        int32_t bsum[SLICE * MT + LANES] = {};
        float d[SLICE * MT + LANES] = {};
        const digit_consts c;
        const __m256i pattern = lane_pattern();
        for (int64_t c0 = 0; c0 < nrows; c0 += ROW_GROUP) {
            const int64_t rows = std::min(ROW_GROUP, nrows - c0);
            const int groups = int((rows + ROWS_PER_GROUP - 1) / ROWS_PER_GROUP);
            __m256 acc[ROW_GROUP];
            for (int g = 0; g < groups; ++g) acc[g] = _mm256_setzero_ps();
            for (int64_t b0 = 0; b0 < nb; b0 += SLICE) {
                const int64_t sb = std::min(SLICE, nb - b0);
                for (int64_t j = 0; j < sb; ++j)
                    for (int k = 0; k < MT; ++k)
                        arrange(act_block(act, act_row_bytes, k, b0 + j), (b0 + j) % 2, arranged[j * MT + k].qs[0],
                                WINDOW, bsum[j * MT + k], d[j * MT + k]);
                for (int g = 0; g < groups; ++g) {
                    // A group past the last row repeats the chunk's first row
                    // in its missing rows; their lanes are never stored.
                    const uint8_t* rows_of_group[ROWS_PER_GROUP];
                    for (int i = 0; i < ROWS_PER_GROUP; ++i) {
                        const int64_t r = c0 + int64_t(g) * ROWS_PER_GROUP + i;
                        rows_of_group[i] = w + (r < nrows ? r : c0) * row_bytes;
                    }
                    for (int i = 0; i < ROWS_PER_GROUP; ++i) {
                        const int64_t rn = c0 + int64_t(g + 1) * ROWS_PER_GROUP + i;
                        if (rn >= nrows) break;
                        const char* next = reinterpret_cast<const char*>(w + rn * row_bytes + T128_BLOCK_BYTES * b0);
                        for (int64_t p = 0; p < T128_BLOCK_BYTES * sb; p += 64) _mm_prefetch(next + p, _MM_HINT_T0);
                    }
                    const bool has_last = b0 + sb == nb;
                    for (int64_t j = 0; j < sb; ++j) {
                        const __m256i bsum_lanes = _mm256_permutevar8x32_epi32(
                            _mm256_loadu_si256(reinterpret_cast<const __m256i*>(bsum + j * MT)), pattern);
                        const __m256 d_lanes = _mm256_permutevar8x32_ps(_mm256_loadu_ps(d + j * MT), pattern);
                        if (has_last && j == sb - 1)
                            block<true>(rows_of_group, b0 + j, arranged + j * MT, bsum_lanes, d_lanes, acc[g], c);
                        else
                            block<false>(rows_of_group, b0 + j, arranged + j * MT, bsum_lanes, d_lanes, acc[g], c);
                    }
                }
            }
            for (int g = 0; g < groups; ++g) {
                alignas(32) float lanes[LANES];
                _mm256_store_ps(lanes, acc[g]);
                const int64_t r = c0 + int64_t(g) * ROWS_PER_GROUP;
                const int live = int(std::min<int64_t>(ROWS_PER_GROUP, nrows - r));
                for (int i = 0; i < live; ++i)
                    for (int k = 0; k < MT; ++k) out[k * ldo + r + i] = lanes[i * MT + k];
            }
        }
    }
};

// ---------------------------------------------------------------------------
// M = 1: lane i of a group is weight row i of eight.  A row is read as
// 32-byte windows back to back: eight blocks (224 bytes) are seven windows,
// window v holding the end of block v and the start of block v + 1 (a block
// boundary always falls between two 16-bit lanes of the sums).  The
// activations are arranged as five planes, one per digit, with block i's
// arranged bytes at byte 28 i, so that window v meets bytes 32 v ... of
// every plane.  Each row of a group is read for the whole slice, its blocks'
// sums stored (12 KB); then each block is reduced over the eight rows.

struct single {
    static constexpr int OCTET = 8;                 // blocks in seven windows
    static constexpr int64_t SLICE = ARRANGED / 2;  // blocks, a multiple of OCTET
    static constexpr int64_t PLANE = SLICE * T128_BLOCK_BYTES + WINDOW;
    static_assert(SLICE % OCTET == 0, "only a row's last octet is partial");

    // Lanes of window v below 14 - 2 v hold block v, those from 16 - 2 v
    // of window v - 1 hold block v too (block 7: lanes 2 ... of window 6).
    static __m256i own_lanes(int v) {
        return _mm256_cmpgt_epi16(_mm256_set1_epi16(short(14 - 2 * v)),
                                  _mm256_setr_epi16(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15));
    }
    static __m256i carried_lanes(int v) {
        return _mm256_cmpgt_epi16(_mm256_setr_epi16(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15),
                                  _mm256_set1_epi16(short(15 - 2 * v)));
    }

    // G blocks of one row from `row` (G windows, seven for eight): x[v][i]
    // the 16-bit sums of block v, d_bits[v][i] its scale.  An octet of fewer
    // than eight blocks ends the row: its last window reaches past the row's
    // end and reads only up to it.
    template <int G>
    static void row_octet(const uint8_t* row, const int8_t* planes, int64_t plane_off, __m256i (*x)[LANES],
                          uint16_t (*d_bits)[LANES], int i, const digit_consts& c) {
        constexpr int NW = G == OCTET ? 7 : G;
        constexpr bool MASKED = G < OCTET;
        const int8_t* plane = reread(planes + plane_off);
        __m256i prev = _mm256_setzero_si256();
#pragma GCC unroll 7
        for (int v = 0; v < NW; ++v) {
            __m256i bytes;
            if (MASKED && v == NW - 1) {
                constexpr int valid = (T128_BLOCK_BYTES * G - WINDOW * (NW - 1)) / 4;
                const __m256i mask =
                    _mm256_cmpgt_epi32(_mm256_set1_epi32(valid), _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7));
                bytes = _mm256_maskload_epi32(reinterpret_cast<const int*>(row + WINDOW * v), mask);
            } else {
                bytes = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(row + WINDOW * v));
            }
            __m256i s = _mm256_xor_si256(bytes, c.flip);
            __m256i sum = digit_products(digits_of(s, c), plane + WINDOW * v);
#pragma GCC unroll 4
            for (int n = 1; n < DIGITS; ++n) {
                s = next_digit(s);
                sum = _mm256_add_epi16(sum, digit_products(digits_of(s, c), plane + PLANE * n + WINDOW * v));
            }
            const __m256i own = _mm256_and_si256(sum, own_lanes(v));
            x[v][i] = v == 0 ? own : _mm256_blendv_epi8(own, prev, carried_lanes(v));
            prev = sum;
        }
        if (G == OCTET) x[7][i] = _mm256_and_si256(prev, carried_lanes(7));
        for (int v = 0; v < G; ++v) d_bits[v][i] = half_bits(row + T128_BLOCK_BYTES * v);
    }

    // The octet that ends a row, by its number of blocks.
    using row_octet_fn = void (*)(const uint8_t*, const int8_t*, int64_t, __m256i (*)[LANES], uint16_t (*)[LANES],
                                  int, const digit_consts&);
    static constexpr row_octet_fn PARTIAL[OCTET] = {nullptr,       &row_octet<1>, &row_octet<2>, &row_octet<3>,
                                                    &row_octet<4>, &row_octet<5>, &row_octet<6>, &row_octet<7>};

    static void tile(int64_t nb, const uint8_t* w, int64_t row_bytes, int64_t nrows, const uint8_t* act, float* out) {
        // Plane n at planes + n * PLANE.
        alignas(32) int8_t planes[DIGITS * PLANE];
        int32_t bsum[SLICE];
        float d_act[SLICE];
        // x[j][i], d_bits[j][i]: block j of the slice in row i of the group.
        __m256i x[SLICE][LANES];
        alignas(16) uint16_t d_bits[SLICE][LANES];
        const digit_consts c;
        for (int64_t c0 = 0; c0 < nrows; c0 += ROW_GROUP) {
            const int64_t rows = std::min(ROW_GROUP, nrows - c0);
            const int groups = int((rows + LANES - 1) / LANES);
            __m256 acc[ROW_GROUP / LANES];
            for (int g = 0; g < groups; ++g) acc[g] = _mm256_setzero_ps();
            for (int64_t b0 = 0; b0 < nb; b0 += SLICE) {
                const int64_t sb = std::min(SLICE, nb - b0);
                for (int64_t j = 0; j < sb; ++j)
                    arrange(act_block(act, 0, 0, b0 + j), (b0 + j) % 2, planes + T128_BLOCK_BYTES * j, PLANE, bsum[j],
                            d_act[j]);
                // The last window of a row meets plane bytes past the slice's
                // last block; its own bytes there load as zeros (digit 0), so
                // the products are 0 whatever the plane holds, but the plane
                // is made defined there all the same.
                for (int n = 0; n < DIGITS; ++n)
                    _mm256_storeu_si256(reinterpret_cast<__m256i*>(planes + PLANE * n + T128_BLOCK_BYTES * sb),
                                        _mm256_setzero_si256());
                const int64_t full = sb / OCTET * OCTET;
                for (int g = 0; g < groups; ++g) {
                    for (int i = 0; i < LANES; ++i) {
                        const int64_t r = c0 + int64_t(g) * LANES + i;
                        const uint8_t* row = w + (r < nrows ? r : c0) * row_bytes + T128_BLOCK_BYTES * b0;
                        // The next row's slice ahead, as in narrow.
                        const int64_t rn = r + 1 < nrows ? r + 1 : r;
                        const char* next = reinterpret_cast<const char*>(w + rn * row_bytes + T128_BLOCK_BYTES * b0);
                        for (int64_t p = 0; p < T128_BLOCK_BYTES * sb; p += 64) _mm_prefetch(next + p, _MM_HINT_T0);
                        for (int64_t o = 0; o < full; o += OCTET)
                            row_octet<OCTET>(row + T128_BLOCK_BYTES * o, planes, T128_BLOCK_BYTES * o, x + o,
                                             d_bits + o, i, c);
                        if (full < sb)
                            PARTIAL[sb - full](row + T128_BLOCK_BYTES * full, planes, T128_BLOCK_BYTES * full, x + full,
                                               d_bits + full, i, c);
                    }
                    for (int64_t j = 0; j < sb; ++j) {
                        const __m256i q0 = quad_sums(pair_sums(x[j][0], x[j][1]), pair_sums(x[j][2], x[j][3]));
                        const __m256i q1 = quad_sums(pair_sums(x[j][4], x[j][5]), pair_sums(x[j][6], x[j][7]));
                        const __m256i isum = _mm256_sub_epi32(totals(q0, q1), _mm256_set1_epi32(bsum[j]));
                        const __m128i h = _mm_load_si128(reinterpret_cast<const __m128i*>(d_bits[j]));
                        acc[g] = block_step(acc[g], isum, _mm256_cvtph_ps(h), _mm256_set1_ps(d_act[j]));
                    }
                }
            }
            for (int g = 0; g < groups; ++g) {
                alignas(32) float lanes[LANES];
                _mm256_store_ps(lanes, acc[g]);
                const int64_t r = c0 + int64_t(g) * LANES;
                const int live = int(std::min<int64_t>(LANES, nrows - r));
                for (int i = 0; i < live; ++i) out[r + i] = lanes[i];
            }
        }
    }
};

// ---------------------------------------------------------------------------
// M > 8: lane l of a group is activation row l of eight, all with one weight
// row.  A window's five digit vectors are stored once and read by every group
// of up to WIDE_ROWS activation rows.

struct wide {
    static constexpr int GROUPS = WIDE_ROWS / LANES;

    // Block digits against eight arranged activation rows (the first `live`).
    static __m256 group_block(const uint8_t (*digits)[WINDOW], const arranged_block* arranged, int live,
                              const int32_t* bsum, __m256 d, const float* d_act, __m256 acc) {
        __m256i sums[LANES];
#pragma GCC unroll 8
        for (int k = 0; k < LANES; ++k) {
            sums[k] = _mm256_setzero_si256();
            if (k < live) {
#pragma GCC unroll 5
                for (int n = 0; n < DIGITS; ++n) {
                    const __m256i digit = _mm256_load_si256(reinterpret_cast<const __m256i*>(digits[n]));
                    sums[k] = _mm256_add_epi16(sums[k], digit_products(digit, arranged[k * WIDE_SLICE].qs[n]));
                }
            }
        }
        const __m256i q0123 = quad_sums(pair_sums(sums[0], sums[1]), pair_sums(sums[2], sums[3]));
        const __m256i q4567 = quad_sums(pair_sums(sums[4], sums[5]), pair_sums(sums[6], sums[7]));
        const __m256i isum =
            _mm256_sub_epi32(totals(q0123, q4567), _mm256_load_si256(reinterpret_cast<const __m256i*>(bsum)));
        return block_step(acc, isum, d, _mm256_load_ps(d_act));
    }

    static void tile(int64_t nb, const uint8_t* w, int64_t row_bytes, int64_t nrows, const uint8_t* act,
                     int64_t act_row_bytes, int64_t M, float* out, int64_t ldo) {
        // arranged[k][j]: activation row k, block j of the slice (so that
        // group_block finds row k of a group WIDE_SLICE blocks on).
        arranged_block arranged[WIDE_ROWS][WIDE_SLICE];
        alignas(32) int32_t bsum[WIDE_SLICE][WIDE_ROWS];
        alignas(32) float d_act[WIDE_SLICE][WIDE_ROWS];
        alignas(32) uint8_t digits[WIDE_SLICE][DIGITS][WINDOW];
        const digit_consts c;
        for (int64_t m0 = 0; m0 < M; m0 += WIDE_ROWS) {
            const int mb = int(std::min<int64_t>(WIDE_ROWS, M - m0));
            const int groups = (mb + LANES - 1) / LANES;
            const uint8_t* act_rows = act + m0 * act_row_bytes;
            for (int64_t c0 = 0; c0 < nrows; c0 += ROW_GROUP) {
                const int64_t rows = std::min(ROW_GROUP, nrows - c0);
                __m256 acc[GROUPS][ROW_GROUP];
                for (int t = 0; t < groups; ++t)
                    for (int64_t r = 0; r < rows; ++r) acc[t][r] = _mm256_setzero_ps();
                for (int64_t b0 = 0; b0 < nb; b0 += WIDE_SLICE) {
                    const int64_t sb = std::min(WIDE_SLICE, nb - b0);
                    for (int64_t j = 0; j < sb; ++j) {
                        for (int k = 0; k < WIDE_ROWS; ++k) {
                            if (k < mb) {
                                arrange(act_block(act_rows, act_row_bytes, k, b0 + j), (b0 + j) % 2,
                                        arranged[k][j].qs[0], WINDOW, bsum[j][k], d_act[j][k]);
                            } else {
                                // Lanes past the last activation row: zero, never stored.
                                bsum[j][k] = 0;
                                d_act[j][k] = 0.0f;
                            }
                        }
                    }
                    for (int64_t r = 0; r < rows; ++r) {
                        const uint8_t* row = w + (c0 + r) * row_bytes;
                        // This row's next slice, read after the other rows'
                        // work on this one: the prefetchers do not see the
                        // rows' short runs as streams.
                        if (b0 + WIDE_SLICE < nb)
                            for (int64_t p = 0; p < WIDE_SLICE * T128_BLOCK_BYTES; p += 64)
                                _mm_prefetch(
                                    reinterpret_cast<const char*>(row + T128_BLOCK_BYTES * (b0 + WIDE_SLICE) + p),
                                    _MM_HINT_T0);
                        float d[WIDE_SLICE];
                        for (int64_t j = 0; j < sb; ++j) {
                            const int64_t b = b0 + j;
                            const uint8_t* block = row + T128_BLOCK_BYTES * b;
                            __m256i s = window(block, b == nb - 1, c);
#pragma GCC unroll 5
                            for (int n = 0; n < DIGITS; ++n) {
                                _mm256_store_si256(reinterpret_cast<__m256i*>(digits[j][n]), digits_of(s, c));
                                if (n + 1 < DIGITS) s = next_digit(s);
                            }
                            d[j] = _cvtsh_ss(half_bits(block));
                        }
                        for (int t = 0; t < groups; ++t) {
                            const int live = std::min(LANES, mb - t * LANES);
                            for (int64_t j = 0; j < sb; ++j)
                                acc[t][r] = group_block(digits[j], &arranged[t * LANES][j], live, &bsum[j][t * LANES],
                                                        _mm256_set1_ps(d[j]), &d_act[j][t * LANES], acc[t][r]);
                        }
                    }
                }
                for (int t = 0; t < groups; ++t) {
                    const int live = std::min(LANES, mb - t * LANES);
                    for (int64_t r = 0; r < rows; ++r) {
                        alignas(32) float lanes[LANES];
                        _mm256_store_ps(lanes, acc[t][r]);
                        for (int k = 0; k < live; ++k) out[(m0 + t * LANES + k) * ldo + c0 + r] = lanes[k];
                    }
                }
            }
        }
    }
};

}  // namespace

CPU_LINEAR_BLOCK_TILE(t128_tile) {
    const int64_t nb = K / T128_BLOCK_ELEMS;
    if (nb <= 0) {
        for (int64_t m = 0; m < M; ++m)
            for (int64_t r = 0; r < nrows; ++r) out[m * ldo + r] = 0.0f;
        return;
    }
    switch (M) {
        case 0: return;
        case 1: return single::tile(nb, w, row_bytes, nrows, act, out);
        case 2: return narrow<2>::tile(nb, w, row_bytes, nrows, act, act_row_bytes, out, ldo);
        case 3: return narrow<3>::tile(nb, w, row_bytes, nrows, act, act_row_bytes, out, ldo);
        case 4: return narrow<4>::tile(nb, w, row_bytes, nrows, act, act_row_bytes, out, ldo);
        case 5: return narrow<5>::tile(nb, w, row_bytes, nrows, act, act_row_bytes, out, ldo);
        case 6: return narrow<6>::tile(nb, w, row_bytes, nrows, act, act_row_bytes, out, ldo);
        case 7: return narrow<7>::tile(nb, w, row_bytes, nrows, act, act_row_bytes, out, ldo);
        case 8: return narrow<8>::tile(nb, w, row_bytes, nrows, act, act_row_bytes, out, ldo);
        default: return wide::tile(nb, w, row_bytes, nrows, act, act_row_bytes, M, out, ldo);
    }
}

}  // namespace cpulinear
