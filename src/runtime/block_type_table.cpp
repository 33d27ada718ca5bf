// Compiled for baseline x86-64: validation and cpu_linear_supported read it
// before anything AVX2 may run.  Constant-initialised, so loading runs no code.
#include "kernels/block_types.h"

#include "formats/block_formats.h"
#include "kernels/avx2/iq_tiles.h"
#include "kernels/avx2/k_tiles.h"
#include "kernels/avx2/t128.h"

namespace cpulinear {

// The Q8_0 and K-type tiles from M = 2: at M = 1 a tile and vec_dot take the
// same time (4096 x 4096, one thread: 0.97x to 1.09x), from M = 2 on the tile
// is faster (1.6x to 2.5x on one thread).  IQ3_S's tile beats vec_dot from
// M = 1 (1.58 against 1.75 ms), IQ2_S's from M = 2.  t128 has only its tile.
namespace {

// A row from the format list: its id and block shape, and which activation
// blocks it takes, are the list's; the tile and from which M it is used are
// this table's.
constexpr block_type_info row(int i, block_tile_fn tile, int32_t tile_min_m) {
    const formats::block_format& f = formats::BLOCK_FORMATS[i];
    return {f.id, f.block_elems, f.block_bytes, uint8_t(f.activations == formats::activation_form::q8_0),
            nullptr, tile, tile_min_m};
}

}  // namespace

static_assert(BLOCK_TYPE_COUNT == formats::BLOCK_FORMAT_COUNT);
static_assert(T128_TYPE_ID == formats::BLOCK_T128);

// In the order of the format list (Q8_0, Q4_K, Q5_K, Q6_K, IQ3_S, IQ2_S, t128).
constinit block_type_info block_type_table[BLOCK_TYPE_COUNT] = {
    row(0, &q8_0_tile, 2),  row(1, &q4_k_tile, 2),   row(2, &q5_k_tile, 2), row(3, &q6_k_tile, 2),
    row(4, &iq3_s_tile, 1), row(5, &iq2_s_tile, 2), row(6, &t128_tile, 1),
};

const block_type_info* find_block_type(int32_t id) {
    for (const block_type_info& row : block_type_table)
        if (row.type_id == id) return &row;
    return nullptr;
}

}  // namespace cpulinear
