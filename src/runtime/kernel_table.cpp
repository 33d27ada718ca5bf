// Compiled for baseline x86-64: cpu_linear_supported and the plans read it
// before anything AVX2 may run.  Constant-initialised, so loading runs no code.
#include "runtime/kernel_table.h"

#include <array>
#include <utility>

#include "cpu_linear.h"

#include "formats/block_formats.h"
#include "kernels/avx2/iq_tiles.h"
#include "kernels/dense_kernels.h"
#include "kernels/avx2/k_tiles.h"
#include "kernels/avx2/t128.h"

namespace cpulinear {

// The Q8_0 and K-type tiles from M = 2: at M = 1 a tile and vec_dot take the
// same time (4096 x 4096, one thread: 0.97x to 1.09x), from M = 2 on the tile
// is faster (1.6x to 2.5x on one thread).  IQ3_S's tile beats vec_dot from
// M = 1 (1.58 against 1.75 ms), IQ2_S's from M = 2.  t128 has only its tile.
// The types without a row here take ggml's vec_dot for every pair.
namespace {

struct tile_row {
    int32_t id;
    block_tile_fn tile;
    int32_t min_m;
};
constexpr tile_row TILES[] = {
    {formats::BLOCK_Q8_0, &q8_0_tile, 2},  {formats::BLOCK_Q4_K, &q4_k_tile, 2},   {formats::BLOCK_Q5_K, &q5_k_tile, 2},
    {formats::BLOCK_Q6_K, &q6_k_tile, 2},  {formats::BLOCK_IQ3_S, &iq3_s_tile, 1}, {formats::BLOCK_IQ2_S, &iq2_s_tile, 2},
    {formats::BLOCK_T128, &t128_tile, 1},
};

// A row from the format list: its id and block shape, and which activation
// rows it takes, are the list's; the tile and from which M it is used are
// TILES'.
constexpr block_type_info row(const formats::block_format& f) {
    block_type_info r{f.id, f.block_elems, f.block_bytes, uint8_t(f.activations), nullptr, nullptr, 0};
    for (const tile_row& t : TILES)
        if (t.id == f.id) {
            r.tile = t.tile;
            r.tile_min_m = t.min_m;
        }
    return r;
}

template <size_t... I>
constexpr std::array<block_type_info, sizeof...(I)> rows(std::index_sequence<I...>) {
    return {row(formats::BLOCK_FORMATS[I])...};
}

}  // namespace

static_assert(T128_TYPE_ID == formats::BLOCK_T128);

// In the order of the format list.
constinit std::array<block_type_info, BLOCK_TYPE_COUNT> block_type_table =
    rows(std::make_index_sequence<BLOCK_TYPE_COUNT>());

// The dense encodings, in the order of the format list.  E4M3's kernel
// yields the weight / 256; its factor gives the scale back.  FP4 keeps block
// scales in `scales` and applies global_scale to every row.
namespace {

constexpr dense_kernel_entry dense(int i, float scale_factor, chunk_kernel_fn avx2, chunk_kernel_fn avx512) {
    const formats::dense_format& f = formats::DENSE_FORMATS[i];
    return {f.key, f.kind, f.format == formats::ANY_FORMAT ? 0 : f.format, !f.block_scales, scale_factor, avx2, avx512};
}

}  // namespace

constinit const dense_kernel_entry dense_kernel_table[DENSE_KERNEL_COUNT] = {
    dense(0, 1.0f, &int8_chunk, &int8_chunk_avx512),
    dense(1, E4M3_DOT_FACTOR, &e4m3_chunk, &e4m3_chunk_avx512),
    dense(2, 1.0f, &e5m2_chunk, &e5m2_chunk_avx512),
    dense(3, 1.0f, &fp4_low_first_chunk, &fp4_low_first_chunk_avx512),
    dense(4, 1.0f, &fp4_high_first_chunk, &fp4_high_first_chunk_avx512),
};

const dense_kernel_entry* find_dense_kernel(int32_t kind, int32_t format) {
    const formats::dense_format* f = formats::find_dense_format(kind, format);
    return f ? &dense_kernel_table[f - formats::DENSE_FORMATS] : nullptr;
}

const block_type_info* find_block_type(int32_t id) {
    for (const block_type_info& row : block_type_table)
        if (row.type_id == id) return &row;
    return nullptr;
}

}  // namespace cpulinear
