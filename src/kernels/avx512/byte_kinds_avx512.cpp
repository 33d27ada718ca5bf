// Int8, FP8 E4M3 and E5M2 weights on AVX-512: one family over the conversion
// of the weight byte, as on AVX2, with two weight rows per vector.
//
// A unit is 32 codes of each of the two rows, loaded as one 64-byte vector
// (row a in bytes 0-31, row b in 32-63).  One byte permute (vpermb) puts the
// codes of one step of both rows where the conversion wants them: int8 in
// the top byte of each 32-bit lane (an arithmetic shift sign-extends it), FP8
// in the top byte of each 16-bit lane (two steps per permute), from where the
// same half patterns as on AVX2 are converted exactly by F16C.
#include "kernels/avx512/avx512_tiles.h"
#include "kernels/dense_kernels.h"

namespace cpulinear {

namespace avx512 {
namespace {

// Index vectors of the permutes, built once at compile time.
struct byte_indices {
    alignas(64) uint8_t to_dwords[4][64];  // step s: lane l's top byte
    alignas(64) uint8_t to_words[2][64];   // steps 2t, 2t + 1: word w's bytes
    constexpr byte_indices() : to_dwords(), to_words() {
        for (int s = 0; s < 4; ++s)
            for (int j = 0; j < 64; ++j) {
                const int l = j / 4;
                to_dwords[s][j] = uint8_t((l < 8 ? 0 : 32) + 8 * s + l % 8);
            }
        for (int t = 0; t < 2; ++t)
            for (int j = 0; j < 64; ++j) {
                const int w = j / 2, s = 2 * t + w / 16, l = w % 16;
                to_words[t][j] = uint8_t((l < 8 ? 0 : 32) + 8 * s + l % 8);
            }
    }
};
constexpr byte_indices byte_idx{};

inline __m512i load_index(const uint8_t* p) { return _mm512_load_si512(p); }

// Rows a and b, 32 codes each from k0.
inline __m512i load_unit(const uint8_t* a, const uint8_t* b) {
    return _mm512_inserti64x4(_mm512_castsi256_si512(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(a))),
                              _mm256_loadu_si256(reinterpret_cast<const __m256i*>(b)), 1);
}

// The first n steps (8n bytes) of each row; the bytes past them are not read.
inline __m512i load_part(const uint8_t* a, const uint8_t* b, int n) {
    const __mmask32 m = __mmask32((uint64_t(1) << (8 * n)) - 1);
    return _mm512_inserti64x4(_mm512_castsi256_si512(_mm256_maskz_loadu_epi8(m, a)), _mm256_maskz_loadu_epi8(m, b),
                              1);
}

// Signed byte, exactly its integer value.
struct int8_conv {
    static void convert(__m512i c, __m512* w) {
#pragma GCC unroll 4
        for (int s = 0; s < 4; ++s) {
            const __m512i d = _mm512_permutexvar_epi8(load_index(byte_idx.to_dwords[s]), c);
            w[s] = _mm512_cvtepi32_ps(_mm512_srai_epi32(d, 24));
        }
    }
    static float convert1(uint8_t c) { return float(int8_t(c)); }
};

// E4M3 as the half of value / 256: the code in the top byte of a 16-bit lane,
// shifted right by one arithmetically, holds the sign in bits 15 and 14 and
// the other seven bits in 13 .. 7; clearing bit 14 and bits 6 .. 0 leaves the
// half pattern ((c & 0x7F) << 7) | ((c & 0x80) << 8).  The half exponent never
// reaches 31: no code is infinite or NaN (0x7F is 1.875, i.e. 480 / 256).
struct e4m3_conv {
    static void convert(__m512i c, __m512* w) {
        const __m512i keep = _mm512_set1_epi16(int16_t(0xBF80));
#pragma GCC unroll 2
        for (int t = 0; t < 2; ++t) {
            const __m512i h = _mm512_and_si512(
                _mm512_srai_epi16(_mm512_permutexvar_epi8(load_index(byte_idx.to_words[t]), c), 1), keep);
            w[2 * t] = _mm512_cvtph_ps(_mm512_castsi512_si256(h));
            w[2 * t + 1] = _mm512_cvtph_ps(_mm512_extracti64x4_epi64(h, 1));
        }
    }
    static float convert1(uint8_t c) { return _cvtsh_ss(uint16_t(((c & 0x7F) << 7) | ((c & 0x80) << 8))); }
};

// E5M2: the upper byte of a half, with a zero byte below it (infinities, NaNs
// and subnormals as they are).
struct e5m2_conv {
    static void convert(__m512i c, __m512* w) {
#pragma GCC unroll 2
        for (int t = 0; t < 2; ++t) {
            const __m512i h =
                _mm512_maskz_permutexvar_epi8(__mmask64(0xAAAAAAAAAAAAAAAAull), load_index(byte_idx.to_words[t]), c);
            w[2 * t] = _mm512_cvtph_ps(_mm512_castsi512_si256(h));
            w[2 * t + 1] = _mm512_cvtph_ps(_mm512_extracti64x4_epi64(h, 1));
        }
    }
    static float convert1(uint8_t c) { return _cvtsh_ss(uint16_t(c << 8)); }
};

// One-byte codes, K bytes per row.
template <class Conv>
struct byte_source {
    const uint8_t* w;  // chunk row 0
    int64_t K;

    struct pair {
        const uint8_t* a;
        const uint8_t* b;
    };
    static constexpr int UNIT = 4;
    static constexpr bool PARTIAL_UNITS = true;

    pair rows(int64_t ia, int64_t ib) const { return {w + ia * K, w + ib * K}; }
    static int64_t vector_part(int64_t K) { return K - K % STEP; }

    [[gnu::always_inline]] static void decode(const pair& p, int64_t k0, __m512* out) {
        Conv::convert(load_unit(p.a + k0, p.b + k0), out);
    }
    // Row a of a pair is its first code; the chunk's rows lie back to back.
    static const uint8_t* first_code(const pair& p) { return p.a; }
    static int64_t row_bytes(int64_t K) { return K; }
    static void prefetch_unit(const pair*, int, int64_t) {}
    [[gnu::always_inline]] static void decode_part(const pair& p, int64_t k0, int n, __m512* out) {
        Conv::convert(load_part(p.a + k0, p.b + k0, n), out);
    }

    // hsum8 of the lanes, then the tail elements [kv, K) rounded and added
    // one by one, unfused, as on AVX2.
    float dot(__m256 lanes, int64_t i, const float* xr, int64_t kv, int64_t K) const {
        const uint8_t* wi = w + i * K;
        float s = hsum8(lanes);
        for (int64_t k = kv; k < K; ++k) {
            const float prod = mul_ss(Conv::convert1(wi[k]), xr[k]);
            s = add_ss(s, prod);
        }
        return s;
    }
};

template <class Conv>
void byte_chunk(const chunk_operands& op, int64_t r0, int64_t r1, void* scratch) {
    const byte_source<Conv> src{op.weights + r0 * op.row_bytes, op.K};
    chunk_dots(src, r1 - r0, op.x, op.K, op.M, chunk_output(op, r0, r1), scratch);
}

}  // namespace
}  // namespace avx512

// The tiles fetch their own next rows, within the chunk: pf_rows is not used.
void int8_chunk_avx512(const chunk_operands& op, int64_t r0, int64_t r1, int64_t, void* scratch) {
    avx512::byte_chunk<avx512::int8_conv>(op, r0, r1, scratch);
}
void e4m3_chunk_avx512(const chunk_operands& op, int64_t r0, int64_t r1, int64_t, void* scratch) {
    avx512::byte_chunk<avx512::e4m3_conv>(op, r0, r1, scratch);
}
void e5m2_chunk_avx512(const chunk_operands& op, int64_t r0, int64_t r1, int64_t, void* scratch) {
    avx512::byte_chunk<avx512::e5m2_conv>(op, r0, r1, scratch);
}

}  // namespace cpulinear
