// Tiles of ggml's IQ4_NL and MXFP4 against Q8_0: 4-bit codes that index a
// table of 16 signed values, through the block32 tile (block32_tile.h).
// Built with -mavx2 -mfma -mf16c and -ffp-contract=off.
//
// The float steps, as ggml's compiled routines have them: blocks 2i and
// 2i + 1 go to two accumulators, acc1 = fma(d, float(lanes), acc1) and acc2
// likewise, with d = d_w * d_a (GCC swaps the product written d_a * d_w);
// then hsum(acc1 + acc2); a last block of an odd count adds its integer sum
// in a scalar step, sum = fma(float(sum_i), d, sum).  MXFP4's d_w is ggml's
// E8M0 table entry, half the block's power of two (never NaN).
// No 16-bit sum can saturate: |value| <= 127 (IQ4_NL) or 12 (MXFP4), made
// unsigned by the sign trick, times |a| <= 128: at most 2 * 127 * 128 = 32512.
#include "kernels/avx2/block32_tiles.h"

#include "kernels/avx2/block32_tile.h"

#define GGML_COMMON_DECL_CPP
#define GGML_COMMON_IMPL_CPP
#include "ggml-common.h"

namespace cpulinear {

namespace {

using block32::first;
using block32::table_values;

// d (half), 16 bytes of codes.
struct iq4_nl_format {
    using act = block32::q8_0_act;
    static constexpr int64_t BYTES = sizeof(block_iq4_nl);
    static constexpr bool SIGNED = true, PAIRED = true;
    static constexpr first ORDER = first::weight;
    static float scale(const uint8_t* x) { return block32::half_at(x); }
    static __m256i values(const uint8_t* x) { return table_values(kvalues_iq4nl, x + 2); }
};

// e (E8M0), 16 bytes of codes.
struct mxfp4_format {
    using act = block32::q8_0_act;
    static constexpr int64_t BYTES = sizeof(block_mxfp4);
    static constexpr bool SIGNED = true, PAIRED = true;
    static constexpr first ORDER = first::weight;
    static float scale(const uint8_t* x) { return ggml_table_f32_e8m0_half[x[0]]; }
    static __m256i values(const uint8_t* x) { return table_values(kvalues_mxfp4, x + 1); }
};

static_assert(iq4_nl_format::BYTES == 18 && mxfp4_format::BYTES == 17);

}  // namespace

CPU_LINEAR_BLOCK_TILE(iq4_nl_tile) { block32::tile<iq4_nl_format>(K, w, row_bytes, nrows, act, act_row_bytes, M, out, ldo, scratch); }
CPU_LINEAR_BLOCK_TILE(mxfp4_tile) { block32::tile<mxfp4_format>(K, w, row_bytes, nrows, act, act_row_bytes, M, out, ldo, scratch); }

}  // namespace cpulinear
