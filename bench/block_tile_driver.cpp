// One block type, one N x K matrix, several M: ggml's mul_mat beside the
// library's call with the type's tile routine at every M (its threshold set to
// 1) and with vec_dot for every pair (the tile taken out of the table for that
// call), measured in turns in one
// run, each call on the next copy of a ring of weights larger than the
// caches.  Prints the medians and their ratios.
//
//   block_tile_driver TYPE N K THREADS M...      (TYPE: ggml's type number)
#include <time.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <vector>

#include "cpu_linear.h"
#include "ggml.h"
#include "ggml_matmul.h"
#include "quant/block_types.h"

namespace {

double now() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return double(ts.tv_sec) + 1e-9 * double(ts.tv_nsec);
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.size() % 2 ? v[v.size() / 2] : 0.5 * (v[v.size() / 2 - 1] + v[v.size() / 2]);
}

void pause_ms(double ms) {
    const timespec ts{0, long(ms * 1e6)};
    nanosleep(&ts, nullptr);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 6) {
        std::fprintf(stderr, "usage: %s TYPE N K THREADS M...\n", argv[0]);
        return 2;
    }
    const int type = std::atoi(argv[1]);
    const int64_t N = std::atoll(argv[2]), K = std::atoll(argv[3]);
    const int threads = std::atoi(argv[4]);
    std::vector<int64_t> ms;
    for (int i = 5; i < argc; ++i) ms.push_back(std::atoll(argv[i]));

    // ggml as the project links it, in its own module.
    bench::ggml_matmul ggml("avx2", true, bench::ggml_module_path("avx2", true));
    if (!ggml.loaded()) {
        std::fprintf(stderr, "ggml module: %s\n", ggml.error().c_str());
        return 1;
    }
    const int64_t row_bytes = int64_t(ggml_row_size(ggml_type(type), K));
    const int64_t bytes = N * row_bytes;
    // At least 128 MiB of copies: 4 x this machine's 32 MiB L3.
    const int copies = int(std::max<int64_t>(2, (int64_t(128) << 20) / bytes + 1));
    std::vector<uint8_t> ring(size_t(bytes * copies));
    {
        std::mt19937 rng(1);
        std::normal_distribution<float> bell(0.0f, 1.0f);
        std::vector<float> src(size_t(N * K));
        for (float& f : src) f = bell(rng);
        ggml_quantize_chunk(ggml_type(type), src.data(), ring.data(), 0, N, K, nullptr);
        for (int c = 1; c < copies; ++c) std::memcpy(ring.data() + c * bytes, ring.data(), size_t(bytes));
    }
    int next = 0;
    auto weights = [&] {
        const uint8_t* w = ring.data() + next * bytes;
        next = (next + 1) % copies;
        return w;
    };

    cpulinear::block_type_info* row = nullptr;
    for (cpulinear::block_type_info& r : cpulinear::block_type_table)
        if (r.type_id == type) row = &r;
    if (!row) {
        std::fprintf(stderr, "type %d is not in the block type table\n", type);
        return 2;
    }
    const cpulinear::block_tile_fn tile = row->tile;
    const int32_t tile_min_m = row->tile_min_m;

    std::printf("type %d  N %lld  K %lld  threads %d  (%d weight copies of %.1f MiB)\n", type, (long long)N,
                (long long)K, threads, copies, double(bytes) / (1 << 20));
    // Speeds: ggml's time over the tile's, ggml's over vec_dot's, vec_dot's
    // over the tile's.
    std::printf("%6s %12s %12s %12s %10s %10s %10s\n", "M", "ggml ms", "tile ms", "vec_dot ms", "tile:ggml",
                "vdot:ggml", "tile:vdot");
    for (int64_t M : ms) {
        std::mt19937 rng{uint32_t(M)};
        std::uniform_real_distribution<float> u(-1.0f, 1.0f);
        std::vector<float> x(size_t(M * K));
        for (float& f : x) f = u(rng);
        std::vector<float> out_ggml(size_t(M * N)), out_lib(size_t(M * N));
        ggml.prepare(type, N, K, M, threads, x.data(), out_ggml.data());
        auto lib = [&](bool with_tile) {
            // The tile at every M, whatever the table's threshold.
            row->tile = with_tile ? tile : nullptr;
            row->tile_min_m = 1;
            linear_item it{};
            it.weights = weights();
            it.out = out_lib.data();
            it.rows = N;
            it.kind = WEIGHT_KIND_QUANT;
            it.format = type;
            if (cpu_linear(x.data(), M, K, 1, &it, threads) != 0) std::abort();
        };
        // Rounds of a few calls of each in turn: the first call of each
        // variant in a round wakes its threads and is not kept; between
        // variants the other pool sleeps.
        std::vector<double> tg, tt, tv;
        auto timed = [&](std::vector<double>& into, auto&& call) {
            for (int k = 0; k < 4; ++k) {
                const double t0 = now();
                call();
                if (k) into.push_back(now() - t0);
            }
            pause_ms(3);
        };
        const double start = now();
        for (int round = 0; round < 15 && (round < 3 || now() - start < 6.0); ++round) {
            timed(tg, [&] { ggml.run(weights()); });
            ggml.pause();
            timed(tt, [&] { lib(true); });
            timed(tv, [&] { lib(false); });
        }
        // ggml's mul_mat calls vec_dot per pair, on activations quantized by
        // its own CPU quantizer: equal bits where that quantizer gives the
        // library's blocks.
        lib(true);
        std::vector<float> tiled = out_lib;
        ggml.run(weights());
        ggml.pause();
        const bool same = std::memcmp(tiled.data(), out_ggml.data(), tiled.size() * sizeof(float)) == 0;
        const double g = median(tg) * 1e3, t = median(tt) * 1e3, v = median(tv) * 1e3;
        std::printf("%6lld %12.3f %12.3f %12.3f %10.2f %10.2f %10.2f%s\n", (long long)M, g, t, v, g / t, g / v, v / t,
                    same ? "" : "  (bits differ from ggml's mul_mat)");
        std::fflush(stdout);
    }
    row->tile = tile;
    row->tile_min_m = tile_min_m;
    return 0;
}
