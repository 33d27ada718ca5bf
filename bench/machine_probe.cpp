#include "machine_probe.h"

#include <immintrin.h>
#include <sched.h>

#include <barrier>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <set>
#include <thread>

#include "big_buffer.h"
#include "measure.h"

namespace bench {

namespace {

std::string read_line(const std::string& path) {
    std::ifstream f(path);
    std::string s;
    std::getline(f, s);
    return s;
}

// "8192K", "32M" -> bytes.
int64_t parse_size(const std::string& s) {
    if (s.empty()) return 0;
    char* end = nullptr;
    int64_t v = std::strtoll(s.c_str(), &end, 10);
    if (end && (*end == 'K' || *end == 'k')) v *= 1024;
    if (end && (*end == 'M' || *end == 'm')) v *= 1024 * 1024;
    return v;
}

// Runs body(t) on `threads` threads that start together; returns the wall
// time from the common start to the last finish.
template <class Body>
double run_together(int threads, Body&& body) {
    std::barrier start(threads + 1), finish(threads + 1);
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t)
        pool.emplace_back([&, t] {
            start.arrive_and_wait();
            body(t);
            finish.arrive_and_wait();
        });
    start.arrive_and_wait();
    const double t0 = now_seconds();
    finish.arrive_and_wait();
    const double seconds = now_seconds() - t0;
    for (auto& th : pool) th.join();
    return seconds;
}

// Four independent 256-bit accumulators so that the loads, not the adds,
// limit the loop.
__attribute__((noinline)) uint64_t read_slice(const uint8_t* p, int64_t bytes) {
    __m256i a0 = _mm256_setzero_si256(), a1 = a0, a2 = a0, a3 = a0;
    for (int64_t i = 0; i + 128 <= bytes; i += 128) {
        a0 = _mm256_add_epi64(a0, _mm256_load_si256(reinterpret_cast<const __m256i*>(p + i)));
        a1 = _mm256_add_epi64(a1, _mm256_load_si256(reinterpret_cast<const __m256i*>(p + i + 32)));
        a2 = _mm256_add_epi64(a2, _mm256_load_si256(reinterpret_cast<const __m256i*>(p + i + 64)));
        a3 = _mm256_add_epi64(a3, _mm256_load_si256(reinterpret_cast<const __m256i*>(p + i + 96)));
    }
    const __m256i s = _mm256_add_epi64(_mm256_add_epi64(a0, a1), _mm256_add_epi64(a2, a3));
    alignas(32) uint64_t lanes[4];
    _mm256_store_si256(reinterpret_cast<__m256i*>(lanes), s);
    return lanes[0] + lanes[1] + lanes[2] + lanes[3];
}

// Twelve independent chains: more than latency x throughput of the FMA units
// of current x86 cores (4-5 cycles x 1-2 per cycle), so the units never wait.
__attribute__((noinline)) float fma_chains(int64_t iterations) {
    const __m256 m = _mm256_set1_ps(0.9999999f), a = _mm256_set1_ps(1e-7f);
    __m256 c0 = _mm256_set1_ps(0.10f), c1 = _mm256_set1_ps(0.11f), c2 = _mm256_set1_ps(0.12f),
           c3 = _mm256_set1_ps(0.13f), c4 = _mm256_set1_ps(0.14f), c5 = _mm256_set1_ps(0.15f),
           c6 = _mm256_set1_ps(0.16f), c7 = _mm256_set1_ps(0.17f), c8 = _mm256_set1_ps(0.18f),
           c9 = _mm256_set1_ps(0.19f), c10 = _mm256_set1_ps(0.20f), c11 = _mm256_set1_ps(0.21f);
    for (int64_t i = 0; i < iterations; ++i) {
        c0 = _mm256_fmadd_ps(c0, m, a);
        c1 = _mm256_fmadd_ps(c1, m, a);
        c2 = _mm256_fmadd_ps(c2, m, a);
        c3 = _mm256_fmadd_ps(c3, m, a);
        c4 = _mm256_fmadd_ps(c4, m, a);
        c5 = _mm256_fmadd_ps(c5, m, a);
        c6 = _mm256_fmadd_ps(c6, m, a);
        c7 = _mm256_fmadd_ps(c7, m, a);
        c8 = _mm256_fmadd_ps(c8, m, a);
        c9 = _mm256_fmadd_ps(c9, m, a);
        c10 = _mm256_fmadd_ps(c10, m, a);
        c11 = _mm256_fmadd_ps(c11, m, a);
    }
    __m256 s = _mm256_add_ps(_mm256_add_ps(_mm256_add_ps(c0, c1), _mm256_add_ps(c2, c3)),
                             _mm256_add_ps(_mm256_add_ps(c4, c5), _mm256_add_ps(c6, c7)));
    s = _mm256_add_ps(s, _mm256_add_ps(_mm256_add_ps(c8, c9), _mm256_add_ps(c10, c11)));
    alignas(32) float lanes[8];
    _mm256_store_ps(lanes, s);
    return lanes[0];
}

volatile uint64_t probe_sink;
volatile float probe_fsink;

}  // namespace

std::vector<int> affinity_cpus() {
    cpu_set_t set;
    CPU_ZERO(&set);
    std::vector<int> cpus;
    if (sched_getaffinity(0, sizeof(set), &set) == 0) {
        for (int c = 0; c < CPU_SETSIZE; ++c)
            if (CPU_ISSET(c, &set)) cpus.push_back(c);
    }
    if (cpus.empty()) {
        for (unsigned c = 0; c < std::max(1u, std::thread::hardware_concurrency()); ++c) cpus.push_back(int(c));
    }
    return cpus;
}

double load_average() {
    const std::string s = read_line("/proc/loadavg");
    return s.empty() ? -1 : std::atof(s.c_str());
}

machine_record describe_machine() {
    machine_record m;
    m.load_start = load_average();
    m.cpus = affinity_cpus();
    m.cores = int(m.cpus.size());
    {
        std::ifstream f("/proc/cpuinfo");
        std::string line;
        while (std::getline(f, line)) {
            if (line.rfind("model name", 0) == 0) {
                const size_t colon = line.find(':');
                if (colon != std::string::npos) m.cpu_model = line.substr(colon + 2);
                break;
            }
        }
    }
    // The highest cache level of each of our CPUs; instances told apart by
    // the CPUs that share them.
    std::set<std::string> instances;
    for (int cpu : m.cpus) {
        const std::string base = "/sys/devices/system/cpu/cpu" + std::to_string(cpu) + "/cache/";
        int best_level = 0;
        int64_t best_size = 0;
        std::string best_shared;
        for (int index = 0; index < 16; ++index) {
            const std::string dir = base + "index" + std::to_string(index) + "/";
            const std::string level = read_line(dir + "level");
            if (level.empty()) break;
            const std::string type = read_line(dir + "type");
            if (type == "Instruction") continue;
            const int lv = std::atoi(level.c_str());
            if (lv > best_level) {
                best_level = lv;
                best_size = parse_size(read_line(dir + "size"));
                best_shared = read_line(dir + "shared_cpu_list");
            }
        }
        if (best_level == 0) continue;
        if (best_level > m.llc_level) {
            m.llc_level = best_level;
            instances.clear();
        }
        if (best_level == m.llc_level && instances.insert(best_shared).second) {
            m.llc_instance_bytes = best_size;
            m.llc_bytes += best_size;
        }
    }
    m.llc_instances = int(instances.size());
    if (m.llc_bytes == 0) {  // no sysfs: assume a generous cache
        m.llc_level = 3;
        m.llc_instances = 1;
        m.llc_instance_bytes = m.llc_bytes = 32ll << 20;
    }
    return m;
}

double read_bandwidth_gbps(int threads, int64_t buffer_bytes) {
    const int64_t slice = (buffer_bytes / threads) & ~int64_t(4095);
    big_buffer buf(slice * threads);
    // Each thread touches its own slice first, as it will read it.
    run_together(threads, [&](int t) { std::memset(buf.data() + slice * t, t + 1, size_t(slice)); });
    double best = 0;
    for (int pass = 0; pass < 5; ++pass) {
        const double s = run_together(threads, [&](int t) { probe_sink = read_slice(buf.data() + slice * t, slice); });
        best = std::max(best, double(slice * threads) / s * 1e-9);
    }
    return best;
}

double fma_peak_gflops(int threads) {
    const int64_t iterations = 20'000'000;
    double best = 0;
    for (int run = 0; run < 3; ++run) {
        const double s = run_together(threads, [&](int) { probe_fsink = fma_chains(iterations); });
        best = std::max(best, double(threads) * double(iterations) * 12 * 8 * 2 / s * 1e-9);
    }
    return best;
}

void measure_machine(machine_record& m, bool quick) {
    // Far larger than the cache, yet modest enough for a small CI machine.
    m.read_buffer_bytes = std::max<int64_t>(16 * m.llc_bytes, quick ? (256ll << 20) : (512ll << 20));
    m.read_buffer_bytes = std::min<int64_t>(m.read_buffer_bytes, 2ll << 30);
    std::fprintf(stderr, "machine: read bandwidth over %lld MiB...\n", (long long)(m.read_buffer_bytes >> 20));
    m.read_gbps_1 = read_bandwidth_gbps(1, m.read_buffer_bytes);
    m.read_gbps_all = m.cores > 1 ? read_bandwidth_gbps(m.cores, m.read_buffer_bytes) : m.read_gbps_1;
    std::fprintf(stderr, "machine: FMA peak...\n");
    m.fma_gflops_1 = fma_peak_gflops(1);
    m.fma_gflops_all = m.cores > 1 ? fma_peak_gflops(m.cores) : m.fma_gflops_1;
}

}  // namespace bench
