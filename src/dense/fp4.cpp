// FP4 weights: two E2M1 codes per byte, one E4M3 scale per block of 16
// weights in the 128 x 4 tiled layout, and a global scale applied by the
// worker.  The codes are decoded by one 16-entry byte shuffle of twice their
// values; the missing one half is folded into the block scale:
// h = 0.5 * e4m3(scale), weight = (2 * value) * h, both products exact.
#include "cpu_check.h"
#include "dense_kernels.h"

namespace cpulinear {

namespace {

inline constexpr int64_t FP4_BLOCK_ELEMS = 16;

// Twice the E2M1 value of each code; code 8 (negative zero) gives plain 0.
alignas(16) constexpr int8_t fp4_value_x2[16] = {0, 1, 2, 3, 4, 6, 8, 12, 0, -1, -2, -3, -4, -6, -8, -12};

// Decodes block i of a row: lo = weights 16i .. 16i+7, hi = 16i+8 .. 16i+15.
static inline void fp4_decode_block(const uint8_t* row, const uint8_t* scales, int64_t j, int64_t i,
                                    int64_t K, bool high_nibble_first, __m256& lo, __m256& hi) {
    const __m128i bytes = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(row + 8 * i));
    const __m128i low_mask = _mm_set1_epi8(0x0F);
    const __m128i low = _mm_and_si128(bytes, low_mask);
    const __m128i high = _mm_and_si128(_mm_srli_epi16(bytes, 4), low_mask);
    const __m128i codes = high_nibble_first ? _mm_unpacklo_epi8(high, low) : _mm_unpacklo_epi8(low, high);
    const __m128i v = _mm_shuffle_epi8(_mm_load_si128(reinterpret_cast<const __m128i*>(fp4_value_x2)), codes);
    const float h = 0.5f * fp8_e4m3_table[scales[fp4_scale_offset(j, i, K)]];
    const __m256 hv = _mm256_set1_ps(h);
    lo = _mm256_mul_ps(_mm256_cvtepi32_ps(_mm256_cvtepi8_epi32(v)), hv);
    hi = _mm256_mul_ps(_mm256_cvtepi32_ps(_mm256_cvtepi8_epi32(_mm_srli_si128(v, 8))), hv);
}

// Blocks [ib, ie) of NR weight rows (rows j0 .. j0+NR-1 at row, row + K/2, ...)
// against R activation rows; acc holds NR x R accumulators, row-major.  Each
// pair takes its lo step, then its hi step, block by block.
template <int NR, int R>
inline void fp4_tile(const uint8_t* row, const uint8_t* scales, int64_t j0, int64_t K, bool hf,
                     const float* xg, int64_t ib, int64_t ie, __m256* acc) {
    __m256 a[NR][R];
#pragma GCC unroll 8
    for (int i = 0; i < NR; ++i)
#pragma GCC unroll 8
        for (int r = 0; r < R; ++r) a[i][r] = acc[i * R + r];
    const int64_t row_bytes = K / 2;
    for (int64_t b = ib; b < ie; ++b) {
        const int64_t k0 = b * FP4_BLOCK_ELEMS;
        if constexpr (NR > R) {
            __m256 xlo[R], xhi[R];
#pragma GCC unroll 8
            for (int r = 0; r < R; ++r) {
                xlo[r] = _mm256_loadu_ps(xg + r * K + k0);
                xhi[r] = _mm256_loadu_ps(xg + r * K + k0 + 8);
            }
#pragma GCC unroll 8
            for (int i = 0; i < NR; ++i) {
                __m256 lo, hi;
                fp4_decode_block(row + i * row_bytes, scales, j0 + i, b, K, hf, lo, hi);
#pragma GCC unroll 8
                for (int r = 0; r < R; ++r) {
                    a[i][r] = _mm256_fmadd_ps(lo, xlo[r], a[i][r]);
                    a[i][r] = _mm256_fmadd_ps(hi, xhi[r], a[i][r]);
                }
            }
        } else {
            __m256 lo[NR], hi[NR];
#pragma GCC unroll 8
            for (int i = 0; i < NR; ++i) fp4_decode_block(row + i * row_bytes, scales, j0 + i, b, K, hf, lo[i], hi[i]);
#pragma GCC unroll 8
            for (int r = 0; r < R; ++r) {
                const __m256 xl = _mm256_loadu_ps(xg + r * K + k0);
#pragma GCC unroll 8
                for (int i = 0; i < NR; ++i) a[i][r] = _mm256_fmadd_ps(lo[i], xl, a[i][r]);
                const __m256 xh = _mm256_loadu_ps(xg + r * K + k0 + 8);
#pragma GCC unroll 8
                for (int i = 0; i < NR; ++i) a[i][r] = _mm256_fmadd_ps(hi[i], xh, a[i][r]);
            }
        }
    }
#pragma GCC unroll 8
    for (int i = 0; i < NR; ++i)
#pragma GCC unroll 8
        for (int r = 0; r < R; ++r) acc[i * R + r] = a[i][r];
}

// fp4_dot_rows_1 .. fp4_dot_rows_8.  The one-row member walks four blocks per
// turn (K is a multiple of 64, so four blocks always remain together); the
// arithmetic per block is the same in every member.
template <int R>
void fp4_dot_rows_member(const uint8_t* row, const uint8_t* scales, int64_t j, int64_t K,
                         bool high_nibble_first, const float* xg, float* out) {
    __m256 acc[R];
#pragma GCC unroll 8
    for (int r = 0; r < R; ++r) acc[r] = _mm256_setzero_ps();
    const int64_t nb = K / FP4_BLOCK_ELEMS;
    int64_t b = 0;
    if constexpr (R == 1) {
        for (; b + 4 <= nb; b += 4) fp4_tile<1, 1>(row, scales, j, K, high_nibble_first, xg, b, b + 4, acc);
    }
    for (; b < nb; ++b) fp4_tile<1, R>(row, scales, j, K, high_nibble_first, xg, b, b + 1, acc);
#pragma GCC unroll 8
    for (int r = 0; r < R; ++r) out[r] = hsum8(acc[r]);
}

// Weight rows per tile for R activation rows (register budget: NR x R
// accumulators, two decoded vectors per weight row, the activations).
constexpr int fp4_tile_weight_rows(int R) { return R == 1 ? 4 : R <= 4 ? 2 : 1; }
inline constexpr int FP4_TILE_MAX_ACT_ROWS = 6;
inline constexpr int64_t FP4_TILE_BLOCKS = 32;  // 512 weights per block of k

template <int R>
void fp4_group_blocks(const uint8_t* row, const uint8_t* scales, int64_t j0, int64_t nrows, int64_t K,
                      bool hf, const float* xg, __m256* acc) {
    constexpr int NR = fp4_tile_weight_rows(R);
    const int64_t nb = K / FP4_BLOCK_ELEMS, row_bytes = K / 2;
    for (int64_t ib = 0; ib < nb; ib += FP4_TILE_BLOCKS) {
        const int64_t ie = nb - ib < FP4_TILE_BLOCKS ? nb : ib + FP4_TILE_BLOCKS;
        int64_t i = 0;
        for (; i + NR <= nrows; i += NR)
            fp4_tile<NR, R>(row + i * row_bytes, scales, j0 + i, K, hf, xg, ib, ie, acc + i * R);
        for (; i < nrows; ++i) fp4_tile<1, R>(row + i * row_bytes, scales, j0 + i, K, hf, xg, ib, ie, acc + i * R);
    }
}

using fp4_group_fn = void (*)(const uint8_t*, const uint8_t*, int64_t, int64_t, int64_t, bool, const float*,
                              __m256*);
constexpr fp4_group_fn fp4_groups[FP4_TILE_MAX_ACT_ROWS + 1] = {
    nullptr, &fp4_group_blocks<1>, &fp4_group_blocks<2>, &fp4_group_blocks<3>,
    &fp4_group_blocks<4>, &fp4_group_blocks<5>, &fp4_group_blocks<6>};

}  // namespace

constinit const fp4_dot_rows_fn fp4_dot_rows[ACT_GROUP_ROWS + 1] = {
    nullptr,
    &fp4_dot_rows_member<1>,
    &fp4_dot_rows_member<2>,
    &fp4_dot_rows_member<3>,
    &fp4_dot_rows_member<4>,
    &fp4_dot_rows_member<5>,
    &fp4_dot_rows_member<6>,
    &fp4_dot_rows_member<7>,
    &fp4_dot_rows_member<8>};

void fp4_row_dot(const linear_item* item, int64_t j, const float* x, int64_t K, int64_t M, float* out) {
    const uint8_t* row = static_cast<const uint8_t*>(item->weights) + j * (K / 2);
    const auto* scales = static_cast<const uint8_t*>(item->scales);
    const bool hf = item->format == 1;
    for (int64_t g = 0; g < M; g += ACT_GROUP_ROWS) {
        const int64_t R = M - g < ACT_GROUP_ROWS ? M - g : ACT_GROUP_ROWS;
        fp4_dot_rows[R](row, scales, j, K, hf, x + g * K, out + g);
    }
}

void fp4_chunk_dots(const linear_item* item, int64_t j0, int64_t nrows, const float* x, int64_t K,
                    int64_t M, float* dots) {
    const uint8_t* row = static_cast<const uint8_t*>(item->weights) + j0 * (K / 2);
    const auto* scales = static_cast<const uint8_t*>(item->scales);
    const bool hf = item->format == 1;
    alignas(32) __m256 acc[16 * FP4_TILE_MAX_ACT_ROWS];
    for (int64_t g = 0; g < M; g += FP4_TILE_MAX_ACT_ROWS) {
        const int R = int(M - g < FP4_TILE_MAX_ACT_ROWS ? M - g : FP4_TILE_MAX_ACT_ROWS);
        for (int64_t i = 0; i < nrows * R; ++i) acc[i] = _mm256_setzero_ps();
        fp4_groups[R](row, scales, j0, nrows, K, hf, x + g * K, acc);
        for (int64_t i = 0; i < nrows; ++i)
            for (int r = 0; r < R; ++r) dots[i * M + g + r] = hsum8(acc[i * R + r]);
    }
}

}  // namespace cpulinear
