// cpu_linear_small_call: the time of one small call on all cores, call by
// call, for one or more builds of the library and for ggml's own graph of the
// same shape, as histograms.
//
//   cpu_linear_small_call [--calls N] [--threads T] [--rows N] [--k K] [--formats q4_k,q6_k,int8]
//                         [--weights warm|stream|both] [--ggml avx2,native|none] [--bins] [--budget S] [--block N] [--skip N] LIB...
//
// Every LIB is a build of the shared library, loaded RTLD_LOCAL (each keeps
// its own pool).  For each format and weight placement the implementations
// take turns in blocks of --block calls (100): before a block the others'
// threads are put to sleep (ggml's paused, the library's left idle past their
// spin), the block's first --skip calls (1), which wake them and let the
// scheduler spread them over the processors, are not counted, and the rest are
// timed one by one, back to back, as a decoder's calls come.  A first round
// of blocks is not counted.  "warm" reuses
// one weight matrix, so it stays in the cache; "stream" cycles through a ring
// of copies of 4 x the last-level cache, so each call reads its weights from
// memory.  The report gives, per implementation, percentiles of --calls
// timed calls, the median's ratio against the faster ggml build, and with
// --bins the histogram in 1 us bins.  The library builds' outputs are compared
// bit for bit with the first one's, the block types' also with ggml's.  An
// implementation that has spent --budget seconds (20) of timed calls on a
// case takes no more turns in it (on a machine so loaded that its calls wait
// for scheduler slices); the report gives the calls each one had.
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "ggml.h"
#include "ggml_matmul.h"
#include "side_by_side.h"

namespace {

// Longer than the library's 2 ms spin: the resting builds' threads sleep.
constexpr long REST_NS = 5'000'000;

struct format_case {
    const char* name;
    int32_t kind, format;
    int ggml_type;  // -1: ggml has no such weights
};

const format_case FORMATS[] = {
    {"q4_k", WEIGHT_KIND_QUANT, CPU_LINEAR_Q4_K, GGML_TYPE_Q4_K},
    {"q6_k", WEIGHT_KIND_QUANT, CPU_LINEAR_Q6_K, GGML_TYPE_Q6_K},
    {"q8_0", WEIGHT_KIND_QUANT, CPU_LINEAR_Q8_0, GGML_TYPE_Q8_0},
    {"q5_k", WEIGHT_KIND_QUANT, CPU_LINEAR_Q5_K, GGML_TYPE_Q5_K},
    {"int8", WEIGHT_KIND_INT8, 0, -1},
};

std::vector<std::string> split(const std::string& s) {
    std::vector<std::string> v;
    size_t p = 0;
    while (p <= s.size()) {
        const size_t q = s.find(',', p);
        v.push_back(s.substr(p, q == std::string::npos ? std::string::npos : q - p));
        if (q == std::string::npos) break;
        p = q + 1;
    }
    return v;
}

double now_us() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return double(ts.tv_sec) * 1e6 + double(ts.tv_nsec) * 1e-3;
}

void rest() {
    const timespec ts{0, REST_NS};
    nanosleep(&ts, nullptr);
}

int64_t llc_bytes() {
    const long l3 = sysconf(_SC_LEVEL3_CACHE_SIZE);
    return l3 > 0 ? l3 : int64_t(32) << 20;
}

struct implementation {
    std::string name;
    cpu_linear_fn lib = nullptr;         // a build of the library, or
    bench::ggml_matmul* ggml = nullptr;  // ggml's graph
    std::vector<double> us;
    double spent_us = 0;  // timed in this case
    std::vector<float> out;
};

double percentile(const std::vector<double>& sorted, double p) {
    const size_t i = size_t(std::lround(p * double(sorted.size() - 1)));
    return sorted[std::min(i, sorted.size() - 1)];
}

}  // namespace

int main(int argc, char** argv) {
    int calls = 10'000, threads = 15;
    int64_t N = 1024, K = 4096;
    std::vector<std::string> formats = {"q4_k", "q6_k", "int8"}, placements = {"warm", "stream"},
                             ggml_builds = {"avx2", "native"}, libs;
    bool bins = false;
    int block_calls = 100, skip_calls = 1;
    double budget_s = 20;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        const bool v = i + 1 < argc;
        if (a == "--calls" && v) calls = std::atoi(argv[++i]);
        else if (a == "--threads" && v) threads = std::atoi(argv[++i]);
        else if (a == "--rows" && v) N = std::atoll(argv[++i]);
        else if (a == "--k" && v) K = std::atoll(argv[++i]);
        else if (a == "--formats" && v) formats = split(argv[++i]);
        else if (a == "--weights" && v) {
            const std::string w = argv[++i];
            placements = w == "both" ? std::vector<std::string>{"warm", "stream"} : std::vector<std::string>{w};
        } else if (a == "--ggml" && v) {
            const std::string g = argv[++i];
            ggml_builds = g == "none" ? std::vector<std::string>{} : split(g);
        } else if (a == "--bins") bins = true;
        else if (a == "--budget" && v) budget_s = std::atof(argv[++i]);
        else if (a == "--block" && v) block_calls = std::atoi(argv[++i]);
        else if (a == "--skip" && v) skip_calls = std::atoi(argv[++i]);
        else if (a[0] != '-') libs.push_back(a);
        else {
            std::fprintf(stderr,
                         "usage: %s [--calls N] [--threads T] [--rows N] [--k K] [--formats q4_k,q6_k,int8] "
                         "[--weights warm|stream|both] [--ggml avx2,native|none] [--bins] [--budget S] [--block N] [--skip N] LIB...\n",
                         argv[0]);
            return 2;
        }
    }
    if (calls < 1 || threads < 1 || N < 1 || K < 1 || block_calls < 1 || skip_calls < 0 || libs.empty()) {
        std::fprintf(stderr, "cpu_linear_small_call: give at least one library build, and positive sizes\n");
        return 2;
    }
    std::vector<implementation> impls;
    for (size_t i = 0; i < libs.size(); ++i) {
        implementation im;
        im.lib = load_build("cpu_linear_small_call", libs[i].c_str());
        if (!im.lib) return 2;
        im.name = libs.size() == 1 ? "library" : std::string(1, char('A' + i));
        impls.push_back(std::move(im));
    }
    std::vector<std::unique_ptr<bench::ggml_matmul>> ggmls;
    for (const std::string& b : ggml_builds) {
        auto g = std::make_unique<bench::ggml_matmul>(b, true, bench::ggml_module_path(b, true));
        if (!g->loaded()) {
            std::fprintf(stderr, "ggml %s: %s (left out)\n", b.c_str(), g->error().c_str());
            continue;
        }
        implementation im;
        im.name = "ggml " + b;
        im.ggml = g.get();
        impls.push_back(std::move(im));
        ggmls.push_back(std::move(g));
    }
    for (size_t i = 0; i < libs.size(); ++i) std::printf("%s = %s\n", impls[i].name.c_str(), libs[i].c_str());
    double load[3] = {0, 0, 0};
    if (getloadavg(load, 3) > 0) std::printf("load average at start: %.2f %.2f %.2f\n", load[0], load[1], load[2]);
    std::printf("%lld x %lld, M = 1, %d threads, %d timed calls each, blocks of %d after %d not counted; times in us\n",
                (long long)N, (long long)K, threads, calls, block_calls, skip_calls);
    std::fflush(stdout);

    std::mt19937 rng(1);
    std::uniform_real_distribution<float> uniform(-1.0f, 1.0f);
    std::vector<float> x(static_cast<size_t>(K));
    for (float& v : x) v = uniform(rng);

    for (const std::string& fname : formats) {
        const format_case* fc = nullptr;
        for (const format_case& f : FORMATS)
            if (fname == f.name) fc = &f;
        const int64_t row_bytes = fc ? encoding_row_bytes(fc->kind, fc->format, K) : 0;
        if (!fc || row_bytes <= 0) {
            std::fprintf(stderr, "%s: not a format of this driver, or K does not suit it\n", fname.c_str());
            continue;
        }
        // One matrix: the block types quantized by ggml from random floats,
        // int8 random codes with row scales.
        const size_t bytes = size_t(N * row_bytes);
        std::vector<uint8_t> w(bytes);
        if (fc->ggml_type >= 0) {
            std::vector<float> src(size_t(N * K));
            for (float& v : src) v = uniform(rng);
            ggml_quantize_chunk(ggml_type(fc->ggml_type), src.data(), w.data(), 0, N, K, nullptr);
        } else {
            for (uint8_t& b : w) b = uint8_t(rng());
        }
        std::vector<float> row_scales(static_cast<size_t>(N));
        for (float& s : row_scales) s = 0.01f + 0.001f * float(rng() % 100);

        for (const std::string& placement : placements) {
            const bool stream = placement == "stream";
            const size_t copies = stream ? size_t(4 * llc_bytes()) / bytes + 1 : 1;
            std::vector<std::vector<uint8_t>> ring(copies, w);
            size_t next = 0;
            for (implementation& im : impls) {
                im.us.clear();
                im.spent_us = 0;
                im.out.assign(size_t(N), 0.0f);
            }
            for (implementation& im : impls)
                if (im.ggml) {
                    if (fc->ggml_type < 0) continue;
                    im.ggml->prepare(fc->ggml_type, N, K, 1, threads, x.data(), im.out.data());
                }
            linear_item item{};
            item.rows = N;
            item.kind = fc->kind;
            item.format = fc->format;
            item.scales = fc->kind == WEIGHT_KIND_INT8 ? row_scales.data() : nullptr;
            item.global_scale = 1.0f;
            bool refused = false;
            // A first round of blocks is not counted: it makes ggml's graph
            // and wakes every pool for the first time.
            for (int timed = -block_calls; timed < calls && !refused;) {
                const int block = timed < 0 ? block_calls : std::min(block_calls, calls - timed);
                for (implementation& im : impls) {
                    if (im.ggml && fc->ggml_type < 0) continue;
                    if (im.spent_us > budget_s * 1e6) continue;
                    for (auto& g : ggmls) g->pause();
                    rest();
                    for (int c = 0; c < skip_calls + block; ++c) {
                        const uint8_t* wp = ring[next].data();
                        if (stream) next = next + 1 == copies ? 0 : next + 1;
                        const double t0 = now_us();
                        if (im.lib) {
                            item.weights = wp;
                            item.out = im.out.data();
                            if (im.lib(x.data(), 1, K, 1, &item, threads) != 0) refused = true;
                        } else {
                            im.ggml->run(wp);
                        }
                        const double t1 = now_us();
                        if (c >= skip_calls && timed >= 0) {
                            im.us.push_back(t1 - t0);
                            im.spent_us += t1 - t0;
                        }
                    }
                }
                timed += block;
            }
            for (auto& g : ggmls) g->pause();
            if (refused) {
                std::fprintf(stderr, "%s: a library build refused the request\n", fc->name);
                continue;
            }
            std::printf("\n%s, weights %s (%zu cop%s of %.2f MB)\n", fc->name, placement.c_str(), copies,
                        copies == 1 ? "y" : "ies", double(bytes) / 1e6);
            std::printf("  %-12s %6s %7s %7s %7s %7s %7s %7s %7s %9s  %s\n", "", "calls", "p1", "p10", "p25", "median",
                        "p75", "p90", "p99", "ggml/this", "output");
            double best_ggml = 0;
            for (implementation& im : impls)
                if (im.ggml && !im.us.empty()) {
                    std::vector<double> s = im.us;
                    std::sort(s.begin(), s.end());
                    const double m = percentile(s, 0.5);
                    if (best_ggml == 0 || m < best_ggml) best_ggml = m;
                }
            for (implementation& im : impls) {
                if (im.us.empty()) continue;
                std::vector<double> s = im.us;
                std::sort(s.begin(), s.end());
                const double med = percentile(s, 0.5);
                const char* same = "";
                if (&im != &impls[0] && (im.lib || fc->ggml_type >= 0))
                    same = std::memcmp(im.out.data(), impls[0].out.data(), size_t(N) * sizeof(float)) == 0
                               ? "same bits as " : "DIFFERS from ";
                std::printf("  %-12s %6zu %7.1f %7.1f %7.1f %7.1f %7.1f %7.1f %7.1f %9.3f  %s%s\n", im.name.c_str(),
                            s.size(), percentile(s, 0.01), percentile(s, 0.10), percentile(s, 0.25), med, percentile(s, 0.75),
                            percentile(s, 0.90), percentile(s, 0.99), best_ggml > 0 ? best_ggml / med : 0.0, same,
                            *same ? impls[0].name.c_str() : "");
                if (!bins) continue;
                // 1 us bins from the first to the 99.9th percentile; the rest
                // beyond in one.
                const double hi = percentile(s, 0.999);
                const int lo_bin = int(s.front()), hi_bin = int(hi);
                std::vector<int> count(size_t(hi_bin - lo_bin + 2), 0);
                for (double t : s) ++count[t > hi ? count.size() - 1 : size_t(int(t) - lo_bin)];
                const int peak = *std::max_element(count.begin(), count.end());
                for (size_t b = 0; b < count.size(); ++b) {
                    if (count[b] == 0) continue;
                    const bool tail = b + 1 == count.size();
                    std::printf("    %s%4d us %6d %s\n", tail ? ">" : " ", tail ? hi_bin + 1 : lo_bin + int(b),
                                count[b], std::string(size_t((60 * count[b] + peak - 1) / peak), '#').c_str());
                }
            }
            std::fflush(stdout);
        }
    }
    return 0;
}
