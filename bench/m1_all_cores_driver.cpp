// cpu_linear_m1_driver: every block type at M = 1 on all cores, weights
// streaming from memory, against ggml's graph of the same product and, for
// the half types, against the machine's read bandwidth.
//
//   cpu_linear_m1_driver [--types 1,2,30] [--threads N] [--reps R] [--shapes 4096x4096,14336x4096]
//
// Four rounds alternate a block of R library calls with a block of R runs of
// ggml's graph (its threads polling from run to run, as in a model's
// layers, and put to sleep after the block); every call takes the next copy
// from a ring of at least 512 MiB, so that each reads its weights from
// memory.  The figures are medians of all the rounds' calls after each
// block's first, and the ratio is ggml's median over the library's.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "cpu_linear.h"
#include "driver_args.h"
#include "ggml-cpu.h"
#include "ggml.h"
#include "ggml_matmul.h"
#include "machine_probe.h"
#include "runtime/encoding_registry.h"

namespace {

double seconds() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<int64_t> types = {1, 2, 3, 6, 7, 10, 11, 16, 17, 18, 19, 20, 23, 29, 30, 34, 35, 39, 40, 41, 42};
    std::vector<std::pair<int64_t, int64_t>> shapes = {{4096, 4096}, {14336, 4096}};
    int threads = int(std::max(1u, std::thread::hardware_concurrency())), reps = 15;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        const bool has_value = i + 1 < argc;
        if (a == "--types" && has_value) types = bench::parse_list(argv[++i]);
        else if (a == "--threads" && has_value) threads = std::atoi(argv[++i]);
        else if (a == "--reps" && has_value) reps = std::atoi(argv[++i]);
        else if (a == "--shapes" && has_value) {
            shapes.clear();
            for (std::string s = argv[++i]; !s.empty();) {
                const size_t comma = s.find(',');
                const std::string one = s.substr(0, comma);
                const size_t x = one.find('x');
                shapes.push_back({std::atoll(one.c_str()), std::atoll(one.c_str() + x + 1)});
                s = comma == std::string::npos ? "" : s.substr(comma + 1);
            }
        } else {
            std::fprintf(stderr, "usage: %s [--types 1,2] [--threads N] [--reps R] [--shapes NxK,...]\n", argv[0]);
            return 2;
        }
    }
    bench::ggml_matmul ggml("avx2", true, bench::ggml_module_path("avx2", true));
    if (!ggml.loaded()) {
        std::fprintf(stderr, "ggml module: %s\n", ggml.error().c_str());
        return 1;
    }
    const double read_gbps = bench::read_bandwidth_gbps(threads, int64_t(1) << 30, 5);
    std::printf("M = 1, %d threads, weights streaming, medians of %d; read bandwidth %.1f GB/s, FMA peak of one thread "
                "%.1f GFLOP/s\n",
                threads, reps, read_gbps, bench::fma_peak_gflops(1, int64_t(1) << 24, 5, false));
    std::printf("type  N      K      lib ms   ggml ms  ggml/lib  lib GB/s  read %%  best lib best ggml ratio\n");
    std::mt19937 rng(1);
    std::uniform_real_distribution<float> uniform(-1.0f, 1.0f);
    for (const auto& [N, K] : shapes) {
        std::vector<float> x(static_cast<size_t>(K)), out(static_cast<size_t>(N)), ggml_out(static_cast<size_t>(N));
        for (float& v : x) v = uniform(rng);
        std::vector<float> src(size_t(N * K));
        for (float& v : src) v = uniform(rng);
        for (int64_t id : types) {
            const cpulinear::encoding_entry* entry = cpulinear::find_encoding(WEIGHT_KIND_QUANT, int32_t(id));
            if (!entry || K % entry->format.k_multiple != 0) {
                std::fprintf(stderr, "type %d: not a block type, or K not a multiple of its block\n", int(id));
                continue;
            }
            const size_t bytes = size_t(N) * size_t(cpulinear::formats::row_bytes(entry->format, K));
            std::vector<uint8_t> w(bytes);
            // The types that need an importance matrix get a flat one.
            const std::vector<float> importance(static_cast<size_t>(K), 1.0f);
            ggml_quantize_chunk(ggml_type(id), src.data(), w.data(), 0, N, K,
                                ggml_quantize_requires_imatrix(ggml_type(id)) ? importance.data() : nullptr);
            const size_t copies = std::max<size_t>(2, (size_t(512) << 20) / bytes + 1);
            std::vector<std::vector<uint8_t>> ring(copies, w);
            size_t next = 0;
            linear_item item{};
            item.rows = N;
            item.kind = WEIGHT_KIND_QUANT;
            item.format = int32_t(id);
            item.out = out.data();
            ggml.prepare(int(id), N, K, 1, threads, x.data(), ggml_out.data());
            std::vector<double> t_lib, t_ggml;
            bool ok = true;
            for (int round = 0; round < 4; ++round) {
                for (int r = 0; r < reps + 1; ++r) {
                    item.weights = ring[next++ % copies].data();
                    const double t0 = seconds();
                    ok = ok && cpu_linear(x.data(), 1, K, 1, &item, threads) == 0;
                    if (r > 0) t_lib.push_back(seconds() - t0);
                }
                for (int r = 0; r < reps + 1; ++r) {
                    const void* wr = ring[next++ % copies].data();
                    const double t0 = seconds();
                    ggml.run(wr);
                    if (r > 0) t_ggml.push_back(seconds() - t0);
                }
                ggml.pause();
            }
            const double a = bench::median_ms(t_lib), b = bench::median_ms(t_ggml);
            // The fastest calls too: on a loaded machine ggml's spinning
            // barrier stalls many of its runs, and the medians show the load.
            const double a_best = 1e3 * *std::min_element(t_lib.begin(), t_lib.end());
            const double b_best = 1e3 * *std::min_element(t_ggml.begin(), t_ggml.end());
            const double gbps = double(bytes) / (a * 1e6);
            std::printf("%-5d %-6d %-6d %-8.3f %-8.3f %-9.2f %-9.1f %-7.0f %-8.3f %-8.3f %.2f%s\n", int(id), int(N), int(K), a,
                        b, b / a, gbps, 100.0 * gbps / read_gbps, a_best, b_best, b_best / a_best,
                        ok ? "" : "  REFUSED");
            std::fflush(stdout);
        }
    }
    return 0;
}
