// cpu_linear_tile_driver: the block-type tiles against the per-pair dot and
// ggml's own mul_mat, on one N x K matrix at several M, side by side.
//
//   cpu_linear_tile_driver [--types 21,22] [--m 1,2,4,16,64] [--threads N] [--reps R] [--no-panel]
//                          [--cold] [--n N] [--k K]
//
// Each repetition runs, in turn: the type's tile for every M and ggml's
// vec_dot per pair (the chunk kernels as one thread of the worker runs them,
// activation quantization included), and ggml's mul_mat on the same weights
// and activations (on --threads threads); the figures are medians.  --no-panel sets GGML_NO_IQ_PANEL, so that ggml's
// IQ types run its vec_dot at every M instead of its batched path.  The tile
// and dot outputs are compared bit for bit.  --cold cycles every run through a
// ring of weight copies of at least 128 MiB, so that each run reads its
// weights from memory.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "cpu_linear.h"
#include "ggml-cpu.h"
#include "ggml.h"
#include "driver_args.h"
#include "ggml_matmul.h"
#include "binding/ggml_binding.h"
#include "runtime/encoding_registry.h"

namespace {

using bench::median_ms;
using bench::parse_list;

double seconds() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<int64_t> types = {21, 22}, Ms = {1, 2, 4, 8, 16, 32, 64, 128, 256};
    int threads = 1, reps = 9;
    bool cold = false;
    int64_t N = 4096, K = 4096;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        const bool has_value = i + 1 < argc;
        if (a == "--types" && has_value) types = parse_list(argv[++i]);
        else if (a == "--m" && has_value) Ms = parse_list(argv[++i]);
        else if (a == "--threads" && has_value) threads = std::atoi(argv[++i]);
        else if (a == "--reps" && has_value) reps = std::atoi(argv[++i]);
        else if (a == "--n" && has_value) N = std::atoll(argv[++i]);
        else if (a == "--k" && has_value) K = std::atoll(argv[++i]);
        else if (a == "--no-panel") setenv("GGML_NO_IQ_PANEL", "1", 1);
        else if (a == "--cold") cold = true;
        else {
            std::fprintf(stderr, "usage: %s [--types 21,22] [--m 1,2,4] [--threads N] [--reps R] [--no-panel] [--cold] [--n N] [--k K]\n",
                         argv[0]);
            return 2;
        }
    }
    const int64_t max_M = *std::max_element(Ms.begin(), Ms.end());
    // ggml as the project links it, in its own module; its IQ panel path as
    // it runs, or off (--no-panel).
    const bool iq_panel = std::getenv("GGML_NO_IQ_PANEL") == nullptr;
    bench::ggml_matmul ggml("avx2", iq_panel, bench::ggml_module_path("avx2", iq_panel));
    if (!ggml.loaded()) {
        std::fprintf(stderr, "ggml module: %s\n", ggml.error().c_str());
        return 1;
    }
    std::mt19937 rng(1);
    std::uniform_real_distribution<float> uniform(-1.0f, 1.0f);
    std::vector<float> x(size_t(max_M * K));
    for (float& v : x) v = uniform(rng);
    std::vector<float> out(size_t(max_M * N)), dot_out(size_t(max_M * N)), ggml_out(size_t(max_M * N));
    std::printf("%dx%d, %d thread(s), %s weights, ggml IQ panel %s; medians of %d, ms\n", int(N), int(K), threads,
                cold ? "cold" : "warm", std::getenv("GGML_NO_IQ_PANEL") ? "off" : "as it runs", reps);
    std::printf("type  M     tile     dot      ggml     tile/dot  ggml/tile\n");
    for (int64_t id : types) {
        const cpulinear::encoding_entry* entry = cpulinear::find_encoding(WEIGHT_KIND_QUANT, int32_t(id));
        const cpulinear::formats::encoding_format* row = entry ? &entry->format : nullptr;
        if (!row || K % row->k_multiple != 0) {
            std::fprintf(stderr, "type %d: not a block type of the library, or K not a multiple of its block\n", int(id));
            continue;
        }
        std::vector<float> src(size_t(N * K));
        for (float& v : src) v = uniform(rng);
        std::vector<uint8_t> w(size_t(N * (K / row->block_elems) * row->block_bytes));
        ggml_quantize_chunk(ggml_type(id), src.data(), w.data(), 0, N, K, nullptr);
        const size_t copies = cold ? size_t(128 << 20) / w.size() + 1 : 1;
        std::vector<std::vector<uint8_t>> ring(copies, w);
        size_t next_copy = 0;
        auto weights = [&] { return ring[next_copy++ % copies].data(); };
        linear_item item{};
        item.weights = w.data();
        item.rows = N;
        item.kind = WEIGHT_KIND_QUANT;
        item.format = int32_t(id);
        item.out = out.data();
        // The first call binds the table's dot routines (and sizes the pool).
        if (cpu_linear(x.data(), 1, K, 1, &item, threads) != 0) {
            std::fprintf(stderr, "type %d refused\n", int(id));
            continue;
        }
        // The type's tile at any M, and ggml's dot per pair, each run over the
        // chunks as one thread of the worker runs them.
        const cpulinear::kernel_isa isa = cpulinear::active_kernel_isa();
        const cpulinear::chunk_kernel_fn tile = cpulinear::choose_kernel(*entry, isa, INT64_MAX).kernel;
        const bool has_tile = tile != &cpulinear::ggml_dot_chunk;
        alignas(64) static unsigned char scratch[cpulinear::KERNEL_SCRATCH_BYTES];
        auto run = [&](cpulinear::chunk_kernel_fn kernel, int64_t M, float* o) {
            const cpulinear::activation_runs act = cpulinear::prepare_activation_buffers(
                x.data(), M, K, cpulinear::formats::form_bit(row->activations), isa);
            for (int64_t r = 0; r < act.runs; ++r) cpulinear::quantize_activation_run(act, r);
            cpulinear::chunk_operands op;
            op.weights = weights();
            op.row_bytes = cpulinear::formats::row_bytes(*row, K);
            op.K = K;
            op.M = M;
            op.act = act.rows(row->activations);
            op.act_row_bytes = act.row_bytes(row->activations);
            op.dot = row->ggml_type >= 0 ? cpulinear::bound_ggml().dot[row->ggml_type] : nullptr;
            op.out = o;
            op.ldo = N;
            for (int64_t r0 = 0; r0 < N; r0 += cpulinear::ROWS_PER_CHUNK)
                kernel(op, r0, std::min(N, r0 + cpulinear::ROWS_PER_CHUNK), N - r0, scratch);
        };
        for (int64_t M : Ms) {
            ggml.prepare(int(id), N, K, M, threads, x.data(), ggml_out.data());
            std::vector<double> t_tile, t_dot, t_ggml;
            for (int r = 0; r < reps + 1; ++r) {
                const double t0 = seconds();
                run(tile, M, out.data());
                const double t1 = seconds();
                if (has_tile) run(&cpulinear::ggml_dot_chunk, M, dot_out.data());
                const double t2 = seconds();
                ggml.run(weights());
                const double t3 = seconds();
                ggml.pause();
                if (r == 0) continue;  // warm-up
                t_tile.push_back(t1 - t0);
                t_dot.push_back(t2 - t1);
                t_ggml.push_back(t3 - t2);
            }
            const bool same = std::memcmp(out.data(), dot_out.data(), size_t(M * N) * sizeof(float)) == 0;
            const double a = median_ms(t_tile), b = median_ms(t_dot), c = median_ms(t_ggml);
            std::printf("%-5d %-5d %-8.3f %-8.3f %-8.3f %-9.2f %-9.2f%s\n", int(id), int(M), a, b, c, b / a, c / a,
                        has_tile ? (same ? "" : "  TILE AND DOT DIFFER") : "  (no tile)");
            std::fflush(stdout);
        }
    }
    return 0;
}
