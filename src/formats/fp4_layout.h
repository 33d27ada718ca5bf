// FP4 (NVFP4-style) weights: two E2M1 codes per byte, one E4M3 scale byte per
// 16 weights, the scales in tiles of 128 rows x 4 blocks (the order cuBLAS
// uses).  Stated once for the library, the encoders and the Python package.
#pragma once

#include <cstdint>

namespace cpulinear::formats {

inline constexpr int64_t FP4_WEIGHTS_PER_BYTE = 2;
inline constexpr int64_t FP4_BLOCK_ELEMS = 16;      // weights per scale byte
inline constexpr int64_t FP4_K_MULTIPLE = 64;       // 4 blocks across a tile
inline constexpr int64_t FP4_TILE_ROWS = 128;
inline constexpr int64_t FP4_TILE_BLOCKS = 4;
inline constexpr int64_t FP4_TILE_BYTES = FP4_TILE_ROWS * FP4_TILE_BLOCKS;  // 512

// Byte offset of the scale of block i (weights 16 i ... 16 i + 15) of row j:
// tiles of 128 rows x 4 blocks, row-major over (row tile, block tile); in a
// tile, row j % 128 = 32 a + b sits at b * 16 + a * 4 and block i % 4 next.
constexpr int64_t fp4_scale_offset(int64_t j, int64_t i, int64_t K) {
    return ((j / FP4_TILE_ROWS) * (K / FP4_K_MULTIPLE) + (i / FP4_TILE_BLOCKS)) * FP4_TILE_BYTES +
           (j % 32) * 16 + ((j % FP4_TILE_ROWS) / 32) * 4 + (i % FP4_TILE_BLOCKS);
}

// Bytes of the scales of a rows x K matrix (K a multiple of 64).
constexpr int64_t fp4_scale_bytes(int64_t rows, int64_t K) {
    return (rows + FP4_TILE_ROWS - 1) / FP4_TILE_ROWS * (K / FP4_K_MULTIPLE) * FP4_TILE_BYTES;
}

static_assert(fp4_scale_offset(0, 0, 64) == 0 && fp4_scale_offset(1, 0, 64) == 16 &&
              fp4_scale_offset(32, 0, 64) == 4 && fp4_scale_offset(0, 1, 64) == 1 &&
              fp4_scale_offset(128, 0, 64) == 512 && fp4_scale_offset(0, 4, 128) == 512);

}  // namespace cpulinear::formats
