// Compiled for baseline x86-64: validation and cpu_linear_supported read it
// before anything AVX2 may run.  Constant-initialised, so loading runs no code.
#include "block_types.h"
#include "iq_tiles.h"

#include "quant/k_tiles.h"

namespace cpulinear {

// The Q8_0 and K-type tiles from M = 2: at M = 1 a tile and vec_dot take the
// same time (4096 x 4096, one thread: 0.97x to 1.09x), from M = 2 on the tile
// is faster (1.6x to 2.5x on one thread).
constinit block_type_info block_type_table[BLOCK_TYPE_COUNT] = {
    {8, 32, 34, 1, nullptr, &q8_0_tile, 2},           // Q8_0
    {12, 256, 144, 0, nullptr, &q4_k_tile, 2},        // Q4_K
    {13, 256, 176, 0, nullptr, &q5_k_tile, 2},        // Q5_K
    {14, 256, 210, 0, nullptr, &q6_k_tile, 2},        // Q6_K
    {21, 256, 110, 0, nullptr, &iq3_s_tile, 1},       // IQ3_S
    {22, 256, 82, 0, nullptr, &iq2_s_tile, 2},        // IQ2_S
    {T128_TYPE_ID, 128, 28, 0, nullptr, nullptr, 0},  // t128
};

const block_type_info* find_block_type(int32_t id) {
    for (const block_type_info& row : block_type_table)
        if (row.type_id == id) return &row;
    return nullptr;
}

}  // namespace cpulinear
