// FP4 weights on AVX-512, two weight rows per vector.
//
// A unit is four blocks (64 codes, 32 bytes) of each of the two rows, loaded
// as one 64-byte vector (row a in bytes 0-31, row b in 32-63).  Its nibbles
// are spread to one per byte, in two vectors (low and high nibbles), with
// bit 4 set in row b's.  For each block, two products give the block's
// weight of each of the 16 codes for row a and for row b (twice the E2M1
// value times the half scale h = 0.5 * e4m3(scale byte), both exact, as on
// AVX2); then, for each half block, one two-source byte permute puts the
// code of each lane (with its row bit) into the lane's low byte, in the
// nibble order of its index vector, and one two-source float permute takes
// the lane's weight from the 32 products.  So the lanes hold the very floats
// the AVX2 kernels multiply.
#include "formats/fp4_layout.h"
#include "formats/minifloat.h"
#include "kernels/avx512/avx512_tiles.h"
#include "kernels/dense_kernels.h"

namespace cpulinear {

namespace avx512 {
namespace {

inline constexpr int64_t BLOCK = formats::FP4_BLOCK_ELEMS;
// Units ahead whose block scales a tile prefetches (8 KiB of scale tiles).
inline constexpr int64_t SCALE_UNITS_AHEAD = 16;

// Twice the E2M1 value of each code; code 8 (negative zero) gives plain 0.
alignas(64) constexpr float fp4_value_x2[16] = {0, 1, 2, 3, 4, 6, 8, 12, 0, -1, -2, -3, -4, -6, -8, -12};

// Index vectors of the byte permute: for block q of the unit, its weights
// 0-7 (half 0) and 8-15 (half 1) of both rows; entry 2q + half.  The
// permute reads the low nibbles (indices 0-63) and the high nibbles (64-127)
// of the unit's bytes, row a in bytes 0-31, row b in 32-63.  Code e of a
// block is in its byte e / 2; low nibble first, even codes are low nibbles;
// high nibble first, the other way round.
struct fp4_indices {
    alignas(64) uint8_t codes[2][8][64];  // [high nibble first][2q + half]
    constexpr fp4_indices() : codes() {
        for (int hf = 0; hf < 2; ++hf)
            for (int q = 0; q < 4; ++q)
                for (int half = 0; half < 2; ++half)
                    for (int j = 0; j < 64; ++j) {
                        const int lane = j / 4, e = 8 * half + lane % 8;
                        const int pos = (lane < 8 ? 0 : 32) + 8 * q + e / 2;
                        const bool high = (e % 2 == 1) != (hf == 1);
                        codes[hf][2 * q + half][j] = uint8_t(pos + (high ? 64 : 0));
                    }
    }
};
constexpr fp4_indices fp4_idx{};

using formats::fp4_scale_offset;

// h = 0.5 * e4m3(b) for every scale byte b: a tile reads its entry with one
// broadcast load instead of a load, a product and a shuffle.
constexpr const float* fp4_half_scales = formats::E4M3_HALF_VALUES.value;

template <bool HF>
struct fp4_source {
    const uint8_t* rows0;     // chunk row 0
    const uint8_t* scales;    // the item's block-scale bytes
    int64_t j0, K;
    const float* h;           // half_scales()

    struct pair {
        const uint8_t* a;
        const uint8_t* b;
        const uint8_t* sa;  // scale bytes of block 0; blocks 4c .. 4c+3 at + 512 c
        const uint8_t* sb;
    };
    static constexpr int UNIT = 8;  // four blocks
    static constexpr bool PARTIAL_UNITS = false;

    pair rows(int64_t ia, int64_t ib) const {
        return {rows0 + ia * (K / 2), rows0 + ib * (K / 2), scales + fp4_scale_offset(j0 + ia, 0, K),
                scales + fp4_scale_offset(j0 + ib, 0, K)};
    }
    // K is a multiple of 64: every element is in the lanes, in whole units.
    static int64_t vector_part(int64_t K) { return K; }

    // Row a of a pair is its first code; the chunk's rows lie back to back.
    static const uint8_t* first_code(const pair& p) { return p.a; }
    static int64_t row_bytes(int64_t K) { return K / 2; }

    // The block scales of the tile's rows some units ahead (only ever
    // prefetched): the rows of a chunk are 16 bytes apart in a scale tile,
    // and the next four blocks are 512 bytes on.
    [[gnu::always_inline]] void prefetch_unit(const pair* pairs, int np, int64_t k0) const {
        const uintptr_t s =
            reinterpret_cast<uintptr_t>(pairs[0].sa) + uintptr_t((k0 / (4 * BLOCK) + SCALE_UNITS_AHEAD) * 512);
        _mm_prefetch(reinterpret_cast<const char*>(s), _MM_HINT_T0);
        if (np > 2) _mm_prefetch(reinterpret_cast<const char*>(s + 64), _MM_HINT_T0);
    }

    [[gnu::always_inline]] void decode(const pair& p, int64_t k0, __m512* w) const {
        const int64_t off = k0 / 2, sc = (k0 / (4 * BLOCK)) * 512;
        const __m512i c = _mm512_inserti64x4(
            _mm512_castsi256_si512(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p.a + off))),
            _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p.b + off)), 1);
        // The nibbles, each alone in a byte, with bit 4 set in row b's.
        const __m512i nibble = _mm512_set1_epi8(0x0F), row_b = _mm512_set_epi64(
            0x1010101010101010, 0x1010101010101010, 0x1010101010101010, 0x1010101010101010, 0, 0, 0, 0);
        const __m512i lo = _mm512_ternarylogic_epi64(c, nibble, row_b, 0xEA);  // (c & nibble) | row_b
        const __m512i hi = _mm512_ternarylogic_epi64(_mm512_srli_epi16(c, 4), nibble, row_b, 0xEA);
        const __m512 values = _mm512_load_ps(fp4_value_x2);
        const uint8_t* sa = p.sa + sc;
        const uint8_t* sb = p.sb + sc;
#pragma GCC unroll 4
        for (int q = 0; q < 4; ++q) {
            // The weights of block q of row a (entries 0-15) and row b (16-31).
            const __m512 wa = _mm512_mul_ps(values, _mm512_set1_ps(h[sa[q]]));
            const __m512 wb = _mm512_mul_ps(values, _mm512_set1_ps(h[sb[q]]));
#pragma GCC unroll 2
            for (int half = 0; half < 2; ++half) {
                const __m512i code =
                    _mm512_permutex2var_epi8(lo, _mm512_load_si512(fp4_idx.codes[HF][2 * q + half]), hi);
                w[2 * q + half] = _mm512_permutex2var_ps(wa, code, wb);
            }
        }
    }
    void decode_part(const pair&, int64_t, int, __m512*) const {}  // never called

    float dot(__m256 lanes, int64_t, const float*, int64_t, int64_t) const { return hsum8(lanes); }
};

template <bool HF>
void fp4_chunk(const chunk_operands& op, int64_t r0, int64_t r1, void* scratch) {
    const fp4_source<HF> src{op.weights + r0 * op.row_bytes, op.block_scales, r0, op.K, fp4_half_scales};
    chunk_dots(src, r1 - r0, op.x, op.K, op.M, chunk_output(op, r0, r1), scratch);
}

}  // namespace
}  // namespace avx512

// The tiles fetch their own next rows and scales: pf_rows is not used.
void fp4_low_first_chunk_avx512(const chunk_operands& op, int64_t r0, int64_t r1, int64_t, void* scratch) {
    avx512::fp4_chunk<false>(op, r0, r1, scratch);
}
void fp4_high_first_chunk_avx512(const chunk_operands& op, int64_t r0, int64_t r1, int64_t, void* scratch) {
    avx512::fp4_chunk<true>(op, r0, r1, scratch);
}

}  // namespace cpulinear
