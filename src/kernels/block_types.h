// The block types of kind-0 weights: a constant table of plain records.
//
// Validation reads type_id, block_elems and takes_q8_0 (compiled for baseline
// x86-64, like the table itself); `dot` is filled once, at first use after the
// processor check, from ggml's CPU type traits.
#pragma once

#include <cstddef>
#include <cstdint>

#include "kernels/block_tiles.h"

namespace cpulinear {

// ggml's vec_dot signature: (n, s, bs, vx, bx, vy, by, nrc), always nrc = 1.
using quant_dot_fn = void (*)(int n, float* s, size_t bs, const void* vx, size_t bx, const void* vy,
                              size_t by, int nrc);

struct block_type_info {
    int32_t type_id;      // the format value that selects this row
    int32_t block_elems;  // weights per block
    int32_t block_bytes;  // bytes per block
    uint8_t takes_q8_0;   // 1: activations as Q8_0 blocks; 0: as Q8_K blocks
    quant_dot_fn dot;     // the type's dot product; null for t128, whose tile takes every M
    // Several activation rows per weight block, same bits as `dot`; used when
    // M >= tile_min_m.  Null: `dot` for every pair.
    block_tile_fn tile;
    int32_t tile_min_m;
};

inline constexpr int BLOCK_TYPE_COUNT = 7;
inline constexpr int32_t T128_TYPE_ID = 143;

// 8 Q8_0, 12 Q4_K, 13 Q5_K, 14 Q6_K, 21 IQ3_S, 22 IQ2_S (ggml's numbers and
// block formats), 143 t128.
extern block_type_info block_type_table[BLOCK_TYPE_COUNT];

// The first row whose type_id is id, or null.
const block_type_info* find_block_type(int32_t id);

}  // namespace cpulinear
