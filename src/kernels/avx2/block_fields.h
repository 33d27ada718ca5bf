// What the block-type tiles share to read their blocks: ggml's conversion of
// half-precision scales, unaligned loads of block fields, the distance at
// which weight rows are fetched ahead, and a barrier that keeps integer sums
// in order.
#pragma once

#include <immintrin.h>

#include <cstdint>
#include <cstring>

// ggml's half-to-float table, filled by ggml_cpu_init; ggml's dot routines
// convert every block scale (and F16's tail) through it.
extern "C" float ggml_table_f32_f16[1 << 16];

namespace cpulinear {

// How far ahead of its use a weight row is fetched.  With several activation
// rows per block the hardware prefetcher alone leaves the loads exposed: from
// memory, one thread at M = 4 took about the sum of its compute and memory
// times.  Fetching 2 KiB ahead took Q8_0 4096 x 4096 at M = 4 on one thread
// from 1.0x to 2.0x ggml and Q4_K from 1.3x to 2.0x (1 KiB: 1.7x, 4 KiB: as
// 2 KiB).
inline constexpr int64_t PREFETCH_BYTES = 2048;

// The half-precision value at p, through ggml's table.
static inline float half_at(const void* p) {
    uint16_t h;
    std::memcpy(&h, p, sizeof h);
    return ggml_table_f32_f16[h];
}

static inline __m256i load256(const void* p) { return _mm256_loadu_si256(static_cast<const __m256i*>(p)); }
static inline __m128i load128(const void* p) { return _mm_loadu_si128(static_cast<const __m128i*>(p)); }

// Integer sums the compiler would otherwise regroup into one tree per block,
// keeping every product live until the end (and spilling them).
static inline void keep_sum(__m256i& v) { asm("" : "+x"(v)); }

}  // namespace cpulinear
