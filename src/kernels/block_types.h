// The block types of kind-0 weights: a constant table of plain records.
//
// Validation reads type_id, block_elems and activations (compiled for baseline
// x86-64, like the table itself); `dot` is filled once, at first use after the
// processor check, from ggml's CPU type traits.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "formats/block_formats.h"
#include "kernels/block_tiles.h"

namespace cpulinear {

// ggml's vec_dot signature: (n, s, bs, vx, bx, vy, by, nrc), always nrc = 1.
using quant_dot_fn = void (*)(int n, float* s, size_t bs, const void* vx, size_t bx, const void* vy,
                              size_t by, int nrc);

struct block_type_info {
    int32_t type_id;      // the format value that selects this row
    int32_t block_elems;  // weights per block
    int32_t block_bytes;  // bytes per block
    uint8_t activations;  // the formats::activation_form of its activation rows
    quant_dot_fn dot;     // the type's dot product; null for t128, whose tile takes every M
    // Several activation rows per weight block, same bits as `dot`; used when
    // M >= tile_min_m.  Null: `dot` for every pair.
    block_tile_fn tile;
    int32_t tile_min_m;
};

inline constexpr int BLOCK_TYPE_COUNT = formats::BLOCK_FORMAT_COUNT;
inline constexpr int32_t T128_TYPE_ID = 143;

// One row per entry of the format list, in its order: ggml's types by their
// numbers and block formats, and 143 t128.
extern std::array<block_type_info, BLOCK_TYPE_COUNT> block_type_table;

// The first row whose type_id is id, or null.
const block_type_info* find_block_type(int32_t id);

}  // namespace cpulinear
