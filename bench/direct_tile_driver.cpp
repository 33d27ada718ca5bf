// cpu_linear_direct_tile_driver: the tiles that no registry entry names yet
// (the 32-weight block types; Q3_K, IQ4_XS, F16, BF16), called directly,
// against ggml's vec_dot per pair and ggml's own mul_mat, on one N x K matrix
// at several M, on one thread.
//
//   cpu_linear_direct_tile_driver [--types 2,6,3,7,20,39,11,23,1,30] [--m 1,16,256] [--reps R] [--n N] [--k K]
//
// The weights come from ggml's quantizer (or converter), the activation rows
// from ggml's CPU quantizer of the type's vec_dot_type.  Each repetition
// runs, in turn: the tile over the matrix in chunks of 16 weight rows (as the
// library's chunks are); vec_dot for every pair over the same chunks (as the
// library runs it below a tile's M: every activation row against the
// chunk's rows, whose weights come from cache after the first); and ggml's
// mul_mat (which also quantizes its activations).  The figures are medians;
// the tile's outputs are compared bit for bit with vec_dot's.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "ggml-cpu.h"
#include "ggml.h"
#include "driver_args.h"
#include "ggml_matmul.h"
#include "measure.h"
#include "kernels/avx2/block32_tiles.h"
#include "kernels/avx2/half_tiles.h"
#include "kernels/avx2/q3_k_iq4_xs_tiles.h"
#include "kernels/chunk_kernel.h"

namespace {

struct tile_row {
    int type;
    const char* name;
    cpulinear::block_tile_fn tile;
};

const tile_row TILES[] = {
    {GGML_TYPE_Q4_0, "q4_0", &cpulinear::q4_0_tile},     {GGML_TYPE_Q5_0, "q5_0", &cpulinear::q5_0_tile},
    {GGML_TYPE_Q4_1, "q4_1", &cpulinear::q4_1_tile},     {GGML_TYPE_Q5_1, "q5_1", &cpulinear::q5_1_tile},
    {GGML_TYPE_IQ4_NL, "iq4_nl", &cpulinear::iq4_nl_tile}, {GGML_TYPE_MXFP4, "mxfp4", &cpulinear::mxfp4_tile},
    {GGML_TYPE_Q3_K, "q3_K", &cpulinear::q3_k_tile},     {GGML_TYPE_IQ4_XS, "iq4_xs", &cpulinear::iq4_xs_tile},
    {GGML_TYPE_F16, "f16", &cpulinear::f16_tile},        {GGML_TYPE_BF16, "bf16", &cpulinear::bf16_tile},
};
}  // namespace

int main(int argc, char** argv) {
    std::vector<int64_t> types, Ms = {1, 16, 256};
    for (const tile_row& t : TILES) types.push_back(t.type);
    int reps = 7;
    int64_t N = 4096, K = 4096;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        const bool has_value = i + 1 < argc;
        if (a == "--types" && has_value) types = bench::parse_list(argv[++i]);
        else if (a == "--m" && has_value) Ms = bench::parse_list(argv[++i]);
        else if (a == "--reps" && has_value) reps = std::max(1, std::atoi(argv[++i]));
        else if (a == "--n" && has_value) N = std::atoll(argv[++i]);
        else if (a == "--k" && has_value) K = std::atoll(argv[++i]);
        else {
            std::fprintf(stderr, "usage: %s [--types 2,6,3,7,20,39,11,23,1,30] [--m 1,16,256] [--reps R] [--n N] [--k K]\n",
                         argv[0]);
            return 2;
        }
    }
    if (N <= 0 || K <= 0) {
        std::fprintf(stderr, "N and K must be positive\n");
        return 2;
    }
    ggml_cpu_init();
    bench::ggml_matmul ggml("avx2", true, bench::ggml_module_path("avx2", true));
    if (!ggml.loaded()) {
        std::fprintf(stderr, "ggml module: %s\n", ggml.error().c_str());
        return 1;
    }
    const int64_t max_M = *std::max_element(Ms.begin(), Ms.end());
    alignas(64) static unsigned char scratch[cpulinear::KERNEL_SCRATCH_BYTES];
    std::mt19937 rng(1);
    std::uniform_real_distribution<float> uniform(-1.0f, 1.0f);
    std::vector<float> x(size_t(max_M * K));
    for (float& v : x) v = uniform(rng);
    std::vector<float> tile_out(size_t(max_M * N)), dot_out(size_t(max_M * N)), ggml_out(size_t(max_M * N));
    std::printf("%dx%d, 1 thread, medians of %d, ms\n", int(N), int(K), reps);
    std::printf("type    M     tile      dot       ggml      dot/tile  ggml/tile\n");
    for (int64_t id : types) {
        const tile_row* row = nullptr;
        for (const tile_row& t : TILES)
            if (t.type == id) row = &t;
        if (!row || K % ggml_blck_size(ggml_type(id)) != 0) {
            std::fprintf(stderr, "type %d: no tile here, or K not a multiple of its block\n", int(id));
            continue;
        }
        const ggml_type type = ggml_type(id);
        const ggml_type_traits_cpu& traits = *ggml_get_type_traits_cpu(type);
        const int64_t wb = int64_t(ggml_row_size(type, K)), ab = int64_t(ggml_row_size(traits.vec_dot_type, K));
        std::vector<float> src(size_t(N * K));
        for (float& v : src) v = uniform(rng);
        std::vector<uint8_t> w(size_t(N * wb)), act(size_t(max_M * ab));
        ggml_quantize_chunk(type, src.data(), w.data(), 0, N, K, nullptr);
        for (int64_t m = 0; m < max_M; ++m)
            ggml_get_type_traits_cpu(traits.vec_dot_type)->from_float(x.data() + m * K, act.data() + m * ab, K);
        for (int64_t M : Ms) {
            ggml.prepare(int(id), N, K, M, 1, x.data(), ggml_out.data());
            std::vector<double> t_tile, t_dot, t_ggml;
            for (int r = 0; r < reps + 1; ++r) {
                const double t0 = bench::now_seconds();
                for (int64_t r0 = 0; r0 < N; r0 += 16)
                    row->tile(K, w.data() + r0 * wb, wb, std::min<int64_t>(16, N - r0), act.data(), ab, M,
                              tile_out.data() + r0, N, scratch);
                const double t1 = bench::now_seconds();
                for (int64_t r0 = 0; r0 < N; r0 += 16)
                    for (int64_t m = 0; m < M; ++m)
                        for (int64_t n = r0; n < std::min<int64_t>(r0 + 16, N); ++n)
                            traits.vec_dot(int(K), &dot_out[size_t(m * N + n)], 0, w.data() + n * wb, 0,
                                           act.data() + m * ab, 0, 1);
                const double t2 = bench::now_seconds();
                ggml.run(w.data());
                const double t3 = bench::now_seconds();
                ggml.pause();
                if (r == 0) continue;  // warm-up
                t_tile.push_back(t1 - t0);
                t_dot.push_back(t2 - t1);
                t_ggml.push_back(t3 - t2);
            }
            const bool same = std::memcmp(tile_out.data(), dot_out.data(), size_t(M * N) * sizeof(float)) == 0;
            const double a = bench::median_ms(t_tile), b = bench::median_ms(t_dot), c = bench::median_ms(t_ggml);
            std::printf("%-7s %-5d %-9.3f %-9.3f %-9.3f %-9.2f %-9.2f%s\n", row->name, int(M), a, b, c, b / a, c / a,
                        same ? "" : "  TILE AND DOT DIFFER");
            std::fflush(stdout);
        }
    }
    return 0;
}
