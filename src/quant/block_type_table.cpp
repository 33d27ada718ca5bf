// Compiled for baseline x86-64: validation and cpu_linear_supported read it
// before anything AVX2 may run.  Constant-initialised, so loading runs no code.
#include "block_types.h"
#include "t128.h"

namespace cpulinear {

constinit block_type_info block_type_table[BLOCK_TYPE_COUNT] = {
    {8, 32, 34, 1, nullptr, nullptr, 0},    // Q8_0
    {12, 256, 144, 0, nullptr, nullptr, 0}, // Q4_K
    {13, 256, 176, 0, nullptr, nullptr, 0}, // Q5_K
    {14, 256, 210, 0, nullptr, nullptr, 0}, // Q6_K
    {21, 256, 110, 0, nullptr, nullptr, 0}, // IQ3_S
    {22, 256, 82, 0, nullptr, nullptr, 0},  // IQ2_S
    {T128_TYPE_ID, 128, 28, 0, nullptr, &t128_tile, 1},  // t128: every M
};

const block_type_info* find_block_type(int32_t id) {
    for (const block_type_info& row : block_type_table)
        if (row.type_id == id) return &row;
    return nullptr;
}

}  // namespace cpulinear
