// Tiles of ggml's Q4_0 and Q5_0 (against Q8_0) and Q4_1 and Q5_1 (against
// Q8_1), through the block32 tile (block32_tile.h).  Built with -mavx2 -mfma
// -mf16c and -ffp-contract=off.
//
// The float steps, as ggml's compiled routines have them (GCC swaps the
// operands of some products written the other way):
//   Q4_0, Q5_0  d = d_a * d_w; acc = fma(d, float(lanes), acc); hsum(acc).
//   Q4_1        d = d_a * d_w; summs = fma(m_w, s_a, summs) (GCC contracts
//               `summs += m * s`); acc = fma(d, float(lanes), acc);
//               hsum(acc) + summs.
//   Q5_1        d = d_w * d_a; summs = fma(s_a, m_w, summs); as Q4_1.
// No 16-bit sum can saturate: the maddubs pairs are |q| <= 16 (Q4_0's -8 ...
// 7 and Q5_0's -16 ... 15, made unsigned by the sign trick, which leaves an
// activation of -128 at -128) or 0 <= q <= 31 (Q4_1, Q5_1), times |a| <= 128:
// at most 2 * 31 * 128 = 7936.
#include "kernels/avx2/block32_tiles.h"

#include "kernels/avx2/block32_tile.h"

namespace cpulinear {

namespace {

using block32::first;

// The fields the two families share: Q4_0 and Q5_0 start with d (half) and
// hold signed values against Q8_0; Q4_1 and Q5_1 start with d and m (halves)
// and hold unsigned values against Q8_1.
struct offset_fields {
    using act = block32::q8_0_act;
    static constexpr bool SIGNED = true, PAIRED = false;
    static float scale(const uint8_t* x) { return block32::half_at(x); }
};
struct min_fields {
    using act = block32::q8_1_act;
    static constexpr bool SIGNED = false, PAIRED = false;
    static float scale(const uint8_t* x) { return block32::half_at(x); }
    static float min(const uint8_t* x) { return block32::half_at(x + 2); }
};

// d, 16 bytes of nibbles: q = nibble - 8.
struct q4_0_format : offset_fields {
    static constexpr int64_t BYTES = 18;
    static constexpr first ORDER = first::act;
    static __m256i values(const uint8_t* x) { return _mm256_sub_epi8(block32::nibbles(x + 2), _mm256_set1_epi8(8)); }
};

// d, 32 high bits, 16 bytes of nibbles: q = (nibble | high << 4) - 16, made
// as ggml makes it (0xF0 or-ed in where the high bit is clear).
struct q5_0_format : offset_fields {
    static constexpr int64_t BYTES = 22;
    static constexpr first ORDER = first::act;
    static __m256i values(const uint8_t* x) {
        const __m256i hi = _mm256_andnot_si256(block32::bytes_from_bits(x + 2), _mm256_set1_epi8(char(0xF0)));
        return _mm256_or_si256(block32::nibbles(x + 6), hi);
    }
};

// d, m, 16 bytes of nibbles: q = nibble.
struct q4_1_format : min_fields {
    static constexpr int64_t BYTES = 20;
    static constexpr first ORDER = first::act, MIN_ORDER = first::weight;
    static __m256i values(const uint8_t* x) { return block32::nibbles(x + 4); }
};

// d, m, 32 high bits, 16 bytes of nibbles: q = nibble | high << 4.
struct q5_1_format : min_fields {
    static constexpr int64_t BYTES = 24;
    static constexpr first ORDER = first::weight, MIN_ORDER = first::act;
    static __m256i values(const uint8_t* x) {
        const __m256i hi = _mm256_and_si256(block32::bytes_from_bits(x + 4), _mm256_set1_epi8(0x10));
        return _mm256_or_si256(block32::nibbles(x + 8), hi);
    }
};

}  // namespace

CPU_LINEAR_BLOCK_TILE(q4_0_tile) { block32::tile<q4_0_format>(K, w, row_bytes, nrows, act, act_row_bytes, M, out, ldo, scratch); }
CPU_LINEAR_BLOCK_TILE(q5_0_tile) { block32::tile<q5_0_format>(K, w, row_bytes, nrows, act, act_row_bytes, M, out, ldo, scratch); }
CPU_LINEAR_BLOCK_TILE(q4_1_tile) { block32::tile<q4_1_format>(K, w, row_bytes, nrows, act, act_row_bytes, M, out, ldo, scratch); }
CPU_LINEAR_BLOCK_TILE(q5_1_tile) { block32::tile<q5_1_format>(K, w, row_bytes, nrows, act, act_row_bytes, M, out, ldo, scratch); }

}  // namespace cpulinear
