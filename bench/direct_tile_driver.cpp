// cpu_linear_direct_tile_driver: tile routines called directly, before the
// library's table takes them, against ggml's vec_dot per pair and ggml's own
// mul_mat, on one N x K matrix at several M, one thread.
//
//   cpu_linear_direct_tile_driver [--types 11,23,1,30] [--m 1,16,256] [--reps R] [--n N] [--k K]
//
// The tile and the per-pair dot run the way the library's chunk kernel
// runs them: chunks of 16 weight rows in turn, the activation rows already
// in the type's form (their conversion is not timed; ggml's mul_mat times its
// own).  Each repetition runs tile, dot and mul_mat in turn; the figures are
// medians, and the tile's outputs are compared with the dot's bit for bit.
#include <algorithm>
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
#include "kernels/avx2/half_tiles.h"
#include "kernels/avx2/q3_k_iq4_xs_tiles.h"
#include "kernels/block_tiles.h"
#include "kernels/chunk_kernel.h"

namespace {

struct tile_entry {
    const char* name;
    ggml_type type;
    cpulinear::block_tile_fn tile;
};

const tile_entry TILES[] = {
    {"q3_K", GGML_TYPE_Q3_K, &cpulinear::q3_k_tile},
    {"iq4_xs", GGML_TYPE_IQ4_XS, &cpulinear::iq4_xs_tile},
    {"f16", GGML_TYPE_F16, &cpulinear::f16_tile},
    {"bf16", GGML_TYPE_BF16, &cpulinear::bf16_tile},
};

constexpr int64_t CHUNK_ROWS = 16;

}  // namespace

int main(int argc, char** argv) {
    std::vector<int64_t> types = {11, 23, 1, 30};
    std::vector<int64_t> Ms = {1, 16, 256};
    int reps = 7;
    int64_t N = 4096, K = 4096;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        const bool has_value = i + 1 < argc;
        if (a == "--types" && has_value) types = bench::parse_int_list(argv[++i]);
        else if (a == "--m" && has_value) Ms = bench::parse_int_list(argv[++i]);
        else if (a == "--reps" && has_value) reps = std::atoi(argv[++i]);
        else if (a == "--n" && has_value) N = std::atoll(argv[++i]);
        else if (a == "--k" && has_value) K = std::atoll(argv[++i]);
        else {
            std::fprintf(stderr, "usage: %s [--types 11,23,1,30] [--m 1,16,256] [--reps R] [--n N] [--k K]\n", argv[0]);
            return 2;
        }
    }
    ggml_cpu_init();
    // The thread's kernel scratch, as the library gives it to a tile.
    alignas(64) static unsigned char scratch_bytes[cpulinear::KERNEL_SCRATCH_BYTES];
    void* const scratch = scratch_bytes;
    const int64_t max_M = *std::max_element(Ms.begin(), Ms.end());
    bench::ggml_matmul ggml("avx2", true, bench::ggml_module_path("avx2", true));
    if (!ggml.loaded()) {
        std::fprintf(stderr, "ggml module: %s\n", ggml.error().c_str());
        return 1;
    }
    std::mt19937 rng(1);
    std::uniform_real_distribution<float> uniform(-1.0f, 1.0f);
    std::vector<float> x(size_t(max_M * K));
    for (float& v : x) v = uniform(rng);
    std::vector<float> out(size_t(max_M * N)), dot_out(size_t(max_M * N)), ggml_out(size_t(max_M * N));
    std::printf("%dx%d, 1 thread, warm weights; medians of %d, ms\n", int(N), int(K), reps);
    std::printf("type    M     tile     dot      ggml     tile/dot  ggml/tile\n");
    for (int64_t id : types) {
        const tile_entry* t = nullptr;
        for (const tile_entry& e : TILES)
            if (id == e.type) t = &e;
        if (!t || K % ggml_blck_size(t->type) != 0) {
            std::fprintf(stderr, "type %d: no tile here, or K not a multiple of its block\n", int(id));
            continue;
        }
        const ggml_type_traits_cpu* traits = ggml_get_type_traits_cpu(t->type);
        const ggml_type at = traits->vec_dot_type;
        const int64_t rb = int64_t(ggml_row_size(t->type, K)), ab = int64_t(ggml_row_size(at, K));
        std::vector<float> src(size_t(N * K));
        for (float& v : src) v = uniform(rng);
        std::vector<uint8_t> w(size_t(N * rb)), act(size_t(max_M * ab));
        ggml_quantize_chunk(t->type, src.data(), w.data(), 0, N, K, nullptr);
        for (int64_t m = 0; m < max_M; ++m) ggml_get_type_traits_cpu(at)->from_float(x.data() + m * K, act.data() + m * ab, K);
        for (int64_t M : Ms) {
            ggml.prepare(int(t->type), N, K, M, 1, x.data(), ggml_out.data());
            std::vector<double> t_tile, t_dot, t_ggml;
            for (int r = 0; r < reps + 1; ++r) {
                const double t0 = bench::now_seconds();
                for (int64_t r0 = 0; r0 < N; r0 += CHUNK_ROWS)
                    t->tile(K, w.data() + r0 * rb, rb, std::min(CHUNK_ROWS, N - r0), act.data(), ab, M, out.data() + r0, N, scratch);
                const double t1 = bench::now_seconds();
                for (int64_t r0 = 0; r0 < N; r0 += CHUNK_ROWS)
                    for (int64_t m = 0; m < M; ++m)
                        for (int64_t row = r0; row < std::min(r0 + CHUNK_ROWS, N); ++row)
                            traits->vec_dot(int(K), &dot_out[size_t(m * N + row)], 0, w.data() + row * rb, 0,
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
            const bool same = std::memcmp(out.data(), dot_out.data(), size_t(M * N) * sizeof(float)) == 0;
            const double a = bench::median_ms(t_tile), b = bench::median_ms(t_dot), c = bench::median_ms(t_ggml);
            std::printf("%-7s %-5d %-8.3f %-8.3f %-8.3f %-9.2f %-9.2f%s\n", t->name, int(M), a, b, c, b / a, c / a,
                        same ? "" : "  TILE AND DOT DIFFER");
            std::fflush(stdout);
        }
    }
    return 0;
}
