// cpu_linear_ab: two builds of the library side by side in one process, for
// before/after figures on a machine too noisy for two separate runs.  Both
// shared libraries are loaded with dlopen (RTLD_LOCAL: each keeps its own
// pool and buffers) and called in alternating blocks of calls on the same
// inputs; the report gives each one's median and minimum and the ratios.
//
//   cpu_linear_ab LIB_A LIB_B KIND FORMAT ROWS K M THREADS [ROUNDS]
//
// The weights are random codes (FP8 without the largest exponents, FP4 with
// moderate block scales); the block types take random bytes, whose values
// do not change the work.  Before each block the other build's pool threads
// are given time to fall asleep, and the block's first call, which wakes this
// build's, is not counted.
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <vector>

#include "cpu_linear.h"
#include "formats/fp4_layout.h"
#include "side_by_side.h"

namespace {

constexpr int CALLS_PER_BLOCK = 10;

}  // namespace

int main(int argc, char** argv) {
    if (argc < 9) {
        fprintf(stderr, "usage: cpu_linear_ab LIB_A LIB_B KIND FORMAT ROWS K M THREADS [ROUNDS]\n");
        return 2;
    }
    const cpu_linear_fn fa = load_build("cpu_linear_ab", argv[1]), fb = load_build("cpu_linear_ab", argv[2]);
    if (!fa || !fb) return 2;
    const int32_t kind = atoi(argv[3]), format = atoi(argv[4]);
    const int64_t rows = atoll(argv[5]), K = atoll(argv[6]), M = atoll(argv[7]);
    const int32_t threads = atoi(argv[8]);
    const int rounds = argc > 9 ? atoi(argv[9]) : 20;
    if (rows < 1 || K < 1 || M < 1 || threads < 1 || rounds < 1) {
        fprintf(stderr, "cpu_linear_ab: ROWS, K, M, THREADS and ROUNDS must be positive\n");
        return 2;
    }
    const int64_t bytes = rows * encoding_row_bytes(kind, format, K);
    if (bytes <= 0) {
        fprintf(stderr, "cpu_linear_ab: kind %d format %d is not an encoding, or K does not suit it\n", kind, format);
        return 2;
    }
    std::mt19937 rng(1);
    std::vector<uint8_t> w(static_cast<size_t>(bytes));
    for (uint8_t& b : w) b = uint8_t(rng() & (kind == WEIGHT_KIND_FP8 ? 0xB7 : 0xFF));
    std::vector<uint8_t> block_scales(size_t(cpulinear::formats::fp4_scale_bytes(rows, K) + 1));
    for (uint8_t& b : block_scales) b = uint8_t(0x30 + rng() % 16);
    std::vector<float> row_scales(size_t(rows), 1.0f), x(size_t(M * K)), out(size_t(M * rows));
    for (float& v : x) v = float(int(rng() % 2001) - 1000) / 500.0f;
    linear_item it{};
    it.weights = w.data();
    it.scales = kind == WEIGHT_KIND_FP4 ? static_cast<const void*>(block_scales.data()) : row_scales.data();
    it.out = out.data();
    it.rows = rows;
    it.kind = kind;
    it.format = format;
    it.global_scale = 1.0f;
    if (fa(x.data(), M, K, 1, &it, threads) != 0 || fb(x.data(), M, K, 1, &it, threads) != 0) {
        fprintf(stderr, "cpu_linear_ab: the request was refused\n");
        return 1;
    }
    std::vector<double> times[2];
    for (int r = 0; r < rounds; ++r)
        for (int side = 0; side < 2; ++side) {
            const cpu_linear_fn f = side ? fb : fa;
            if (threads > 1) {
                const timespec pause{0, 5000000};  // the other pool spins 2 ms, then sleeps
                nanosleep(&pause, nullptr);
            }
            f(x.data(), M, K, 1, &it, threads);
            for (int i = 0; i < CALLS_PER_BLOCK; ++i) {
                const auto t0 = std::chrono::steady_clock::now();
                f(x.data(), M, K, 1, &it, threads);
                times[side].push_back(
                    std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
            }
        }
    for (auto& t : times) std::sort(t.begin(), t.end());
    const double ma = times[0][times[0].size() / 2], mb = times[1][times[1].size() / 2];
    printf("kind %d format %d, %lld x %lld, M = %lld, %d threads, %zu calls each: A median %.1f us (min %.1f), "
           "B median %.1f us (min %.1f), B / A %.3f (minima %.3f)\n",
           kind, format, (long long)rows, (long long)K, (long long)M, threads, times[0].size(), ma, times[0][0], mb,
           times[1][0], mb / ma, times[1][0] / times[0][0]);
    return 0;
}
