// dense_isa_driver: the dense kinds on both kernel paths, AVX2 and AVX-512,
// side by side in one run, on one thread, beside the machine's 1-thread read
// bandwidth and OpenBLAS's sgemm.  Linked with the internal library, whose
// switch (force_isa) chooses the path; the two calls of a sample follow each
// other, so that both see the same machine.
//
//   dense_isa_driver [--n N] [--k K] [--samples S] [--m M[,M...]] [--warm]
//
// Cold (the default): each call reads a different copy of the weights from a
// ring of at least 4 x the last-level cache, and each sample also times a
// plain linear read of another copy, so that "% of read BW" compares with
// the bandwidth of the same moments (the machine is shared).  --warm: one
// copy, reused, to see the kernels' own speed when the matrix fits a cache.
#include <immintrin.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "cpu_check.h"
#include "cpu_linear.h"
#include "machine_probe.h"
#include "measure.h"
#include "openblas_sgemm.h"
#include "weights.h"

namespace {

using namespace bench;

struct figures {
    timing avx2, avx512, read;
};

volatile uint64_t read_sink;

// Every byte of [p, p + n) with 256-bit loads, four independent sums.
__attribute__((noipa)) uint64_t read_linear(const uint8_t* p, int64_t n) {
    __m256i a0 = _mm256_setzero_si256(), a1 = a0, a2 = a0, a3 = a0;
    for (int64_t i = 0; i + 128 <= n; i += 128) {
        a0 = _mm256_add_epi64(a0, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + i)));
        a1 = _mm256_add_epi64(a1, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + i + 32)));
        a2 = _mm256_add_epi64(a2, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + i + 64)));
        a3 = _mm256_add_epi64(a3, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + i + 96)));
    }
    const __m256i s = _mm256_add_epi64(_mm256_add_epi64(a0, a1), _mm256_add_epi64(a2, a3));
    return uint64_t(_mm256_extract_epi64(s, 0) + _mm256_extract_epi64(s, 1));
}

figures time_both(matrix_ring& ring, const std::vector<float>& x, int64_t M, int64_t K, int samples,
                  int64_t weight_bytes, bool with_read) {
    std::vector<float> out(size_t(M * ring.rows()));
    std::vector<double> t2, t5, tr;
    for (int s = -1; s < samples; ++s) {  // one call of each first, untimed
        for (cpulinear::kernel_isa isa : {cpulinear::kernel_isa::avx2, cpulinear::kernel_isa::avx512}) {
            if (!cpulinear::force_isa(isa)) std::abort();
            linear_item it = ring.item(ring.next(), out.data());
            const double t0 = now_seconds();
            if (cpu_linear(x.data(), M, K, 1, &it, 1) != 0) std::abort();
            const double t = now_seconds() - t0;
            if (s >= 0) (isa == cpulinear::kernel_isa::avx2 ? t2 : t5).push_back(t);
        }
        if (with_read) {
            const double t0 = now_seconds();
            read_sink = read_linear(ring.next().weights, weight_bytes);
            if (s >= 0) tr.push_back(now_seconds() - t0);
        }
    }
    return {summarize(t2), summarize(t5), summarize(tr)};
}

std::vector<int64_t> parse_list(const char* s) {
    std::vector<int64_t> v;
    for (const char* p = s; *p;) {
        char* end = nullptr;
        v.push_back(std::strtoll(p, &end, 10));
        p = *end == ',' ? end + 1 : end;
        if (end == p && *p) break;
    }
    return v;
}

}  // namespace

int main(int argc, char** argv) {
    int64_t N = 4096, K = 4096;
    int samples = 15;
    std::vector<int64_t> ms = {1, 16, 256};
    bool warm = false;
    for (int i = 1; i < argc; i += 2) {
        if (!std::strcmp(argv[i], "--warm")) {
            warm = true;
            --i;
        } else if (i + 1 >= argc) {
            std::fprintf(stderr, "%s needs a value\n", argv[i]);
            return 2;
        } else if (!std::strcmp(argv[i], "--n")) N = std::atoll(argv[i + 1]);
        else if (!std::strcmp(argv[i], "--k")) K = std::atoll(argv[i + 1]);
        else if (!std::strcmp(argv[i], "--samples")) samples = std::atoi(argv[i + 1]);
        else if (!std::strcmp(argv[i], "--m")) ms = parse_list(argv[i + 1]);
        else {
            std::fprintf(stderr, "usage: %s [--n N] [--k K] [--samples S] [--m M[,M...]] [--warm]\n", argv[0]);
            return 2;
        }
    }
    if (!cpulinear::cpu_has_avx512()) {
        std::fprintf(stderr, "this processor has no AVX-512 path: nothing to compare\n");
        return 1;
    }
    machine_record machine = describe_machine();
    const double read1 = read_bandwidth_gbps(1, std::max<int64_t>(4 * machine.llc_bytes, 256ll << 20), 3);
    const double fma1 = fma_peak_gflops(1, 20'000'000, 3);
    std::printf("%s, 1 thread: read %.1f GB/s, 256-bit FMA peak %.1f GFLOP/s; N = %lld, K = %lld, %s, %d samples\n",
                machine.cpu_model.c_str(), read1, fma1, (long long)N, (long long)K, warm ? "warm" : "cold",
                samples);
    std::printf("%-7s %4s | %9s %9s | %6s %6s | %6s %6s | %7s\n", "kind", "M", "avx2 ms", "avx512 ms", "avx2",
                "avx512", "avx2", "avx512", "512/2");
    std::printf("%-7s %4s | %9s %9s | %13s | %13s | %7s\n", "", "", "(median)", "(median)", "% of read BW",
                "GFLOP/s", "speed");
    std::printf("(%% of read BW: against the probe above; for M = 1 cold, against the linear read timed\n"
                " in the same samples, shown as \"read\" in GB/s)\n");
    for (const char* name : {"int8", "e4m3", "e5m2", "fp4", "fp4_hi"}) {
        const weight_format& f = format_named(name);
        const int64_t bytes = matrix_bytes(f, N, K);
        matrix_ring ring(f, N, K, warm ? 1 : streaming_copies(bytes, machine.llc_bytes), 7);
        for (int64_t M : ms) {
            const std::vector<float> x = random_activations(M * K, 11);
            const int n = M >= 256 ? std::max(3, samples / 3) : samples;
            // The linear read covers the codes; the scales (FP4) are counted
            // at the same rate.
            const int64_t code_bytes = N * weight_row_bytes(f, K);
            const bool with_read = M == 1 && !warm;
            const figures fg = time_both(ring, x, M, K, n, code_bytes, with_read);
            const double flop = 2.0 * double(M) * double(N) * double(K);
            const double read_gbps =
                with_read ? double(code_bytes) / fg.read.median * 1e-9 : read1;
            std::printf("%-7s %4lld | %9.3f %9.3f | %5.0f%% %5.0f%% | %6.1f %6.1f | %6.2fx", name, (long long)M,
                        fg.avx2.median * 1e3, fg.avx512.median * 1e3,
                        100.0 * double(bytes) / fg.avx2.median * 1e-9 / read_gbps,
                        100.0 * double(bytes) / fg.avx512.median * 1e-9 / read_gbps, flop / fg.avx2.median * 1e-9,
                        flop / fg.avx512.median * 1e-9, fg.avx2.median / fg.avx512.median);
            if (with_read) std::printf("  read %.1f GB/s", read_gbps);
            std::printf("\n");
            std::fflush(stdout);
        }
    }
    if (openblas_available()) {
        openblas_set_threads(1);
        for (int64_t M : ms) {
            if (M < 16) continue;
            std::vector<float> w = random_activations(N * K, 5), x = random_activations(M * K, 11);
            std::vector<float> out(size_t(M * N));
            std::vector<double> t;
            for (int s = -1; s < std::max(3, samples / 3); ++s) {
                const double t0 = now_seconds();
                openblas_multiply(x.data(), w.data(), out.data(), M, N, K);
                if (s >= 0) t.push_back(now_seconds() - t0);
            }
            const timing tm = summarize(t);
            std::printf("openblas sgemm M = %lld: %.3f ms, %.1f GFLOP/s\n", (long long)M, tm.median * 1e3,
                        2.0 * double(M) * double(N) * double(K) / tm.median * 1e-9);
        }
    }
    return 0;
}
