// The Q, K and V projections of one transformer layer (hidden size 4096,
// grouped-query attention: Q 4096 x 4096, K and V 1024 x 4096) with int8
// weights and per-row scales, in one call.  Checks every output against a
// scalar computation of the same definition and prints the time per call.
//
//   transformer_qkv [M] [threads]
//
// M: activation rows, 1 to 65536 (default 4); threads: 1 to 4096 (default:
// every processor).  Anything else prints the usage line and exits with 2.
#include <algorithm>
#include <chrono>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <random>
#include <thread>
#include <vector>

#include "cpu_linear.h"

namespace {

// Owns the storage of one weight matrix, its row scales and its output. The linear_item records in
// main hold only pointers into these vectors, so the vectors must not be resized or destroyed
// while the records are in use.
struct projection {
    const char* name;
    int64_t rows;
    std::vector<int8_t> weights;
    std::vector<float> scales;
    std::vector<float> out;
};

// The library's definition of one output: eight lanes summed by fused steps,
// a fixed reduction, the tail added unfused, then the row scale.
float scalar_output(const int8_t* w, const float* x, int64_t K, float scale) {
    float lane[8] = {0, 0, 0, 0, 0, 0, 0, 0};
    const int64_t kv = K / 8 * 8;
    // Weight k goes to lane k % 8. std::fma rounds once per step; a separate multiply and add
    // could change the last bit.
    for (int64_t k = 0; k < kv; ++k) lane[k % 8] = std::fma(float(w[k]), x[k], lane[k % 8]);
    // Float addition is not associative, so this grouping is part of the definition and must stay
    // as written.
    float s = ((lane[0] + lane[4]) + (lane[2] + lane[6])) + ((lane[1] + lane[5]) + (lane[3] + lane[7]));
    // Does nothing when K is a multiple of 8, as in main; with K = 19, kv is 16 and weights 16 to
    // 18 are added here.
    for (int64_t k = kv; k < K; ++k) {
        const float p = float(w[k]) * x[k];
        s = s + p;
    }
    return scale * s;
}

const char* const USAGE = "usage: transformer_qkv [M: 1 to 65536, default 4] [threads: 1 to 4096, default all]\n";

// A whole decimal integer from lo to hi, or false: atoll would take "abc"
// for 0 and "4x" for 4.
bool parse_count(const char* text, long long lo, long long hi, long long& value) {
    char* end = nullptr;
    errno = 0;
    value = std::strtoll(text, &end, 10);
    return end != text && *end == '\0' && errno == 0 && value >= lo && value <= hi;
}

int run(int64_t M, int32_t threads) {
    const int64_t K = 4096;
    std::mt19937 rng(42);
    std::uniform_real_distribution<float> act(-1.0f, 1.0f), scale(0.001f, 0.01f);
    std::uniform_int_distribution<int> byte(-128, 127);

    std::vector<float> x(size_t(M * K));
    for (float& v : x) v = act(rng);
    projection ps[3] = {{"q_proj", 4096, {}, {}, {}}, {"k_proj", 1024, {}, {}, {}}, {"v_proj", 1024, {}, {}, {}}};
    std::vector<linear_item> items;
    for (projection& p : ps) {
        p.weights.resize(size_t(p.rows * K));
        for (int8_t& w : p.weights) w = int8_t(byte(rng));
        p.scales.resize(size_t(p.rows));
        for (float& s : p.scales) s = scale(rng);
        p.out.assign(size_t(M * p.rows), 0.0f);
        linear_item it;
        std::memset(&it, 0, sizeof it);
        it.weights = p.weights.data();
        it.scales = p.scales.data();
        it.out = p.out.data();
        it.rows = p.rows;
        it.kind = WEIGHT_KIND_INT8;
        items.push_back(it);
    }

    if (!cpu_linear_supported(WEIGHT_KIND_INT8, 0)) {
        std::fprintf(stderr, "this processor lacks AVX2, FMA or F16C\n");
        return 1;
    }
    const int reps = 50;
    std::vector<double> ms;
    for (int i = 0; i < reps + 3; ++i) {
        const auto t0 = std::chrono::steady_clock::now();
        if (cpu_linear(x.data(), M, K, int32_t(items.size()), items.data(), threads) != 0) {
            std::fprintf(stderr, "cpu_linear refused the request\n");
            return 1;
        }
        const auto t1 = std::chrono::steady_clock::now();
        if (i >= 3) ms.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
    }
    std::sort(ms.begin(), ms.end());

    int64_t mismatches = 0, checked = 0;
    for (const projection& p : ps)
        for (int64_t m = 0; m < M; ++m)
            for (int64_t r = 0; r < p.rows; ++r) {
                const float e = scalar_output(p.weights.data() + r * K, x.data() + m * K, K, p.scales[size_t(r)]);
                const float a = p.out[size_t(m * p.rows + r)];
                if (std::memcmp(&e, &a, sizeof e) != 0) ++mismatches;
                ++checked;
            }
    const double bytes = double(6144 * K);
    std::printf("Q, K, V projections, int8, K = %lld, M = %lld, %d threads\n", (long long)K, (long long)M, threads);
    std::printf("median %.3f ms per call (min %.3f, max %.3f), %.1f GB/s of weights\n", ms[ms.size() / 2], ms.front(),
                ms.back(), bytes / (ms[ms.size() / 2] * 1e-3) / 1e9);
    std::printf("%lld outputs checked against the scalar definition: %s\n", (long long)checked,
                mismatches ? "MISMATCH" : "all bit-identical");
    return mismatches ? 1 : 0;
}

}  // namespace

int main(int argc, char** argv) {
    long long M = 4;
    long long threads = std::max(1u, std::thread::hardware_concurrency());
    if (argc > 3 || (argc > 1 && !parse_count(argv[1], 1, 65536, M)) ||
        (argc > 2 && !parse_count(argv[2], 1, 4096, threads))) {
        std::fputs(USAGE, stderr);
        return 2;
    }
    // The vectors may fail to allocate: say so rather than abort.
    try {
        return run(M, int32_t(threads));
    } catch (const std::exception& e) {
        std::fprintf(stderr, "transformer_qkv: %s\n", e.what());
        return 1;
    }
}
