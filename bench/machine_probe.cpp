#include "machine_probe.h"

#include <immintrin.h>
#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <barrier>
#include <cmath>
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

// Runs body(t) on `threads` threads that start together; returns the time
// from the first thread's start to the last one's finish, each taken by the
// thread itself, so that a late wake-up of the caller does not shorten it.
template <class Body>
double run_together(int threads, Body&& body) {
    std::barrier start(threads);
    std::vector<double> starts(static_cast<size_t>(threads)), ends(static_cast<size_t>(threads));
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t)
        pool.emplace_back([&, t] {
            start.arrive_and_wait();
            starts[size_t(t)] = now_seconds();
            body(t);
            ends[size_t(t)] = now_seconds();
        });
    for (auto& th : pool) th.join();
    return *std::max_element(ends.begin(), ends.end()) - *std::min_element(starts.begin(), starts.end());
}

// Four independent 256-bit accumulators so that the loads, not the adds,
// limit the loop.
__attribute__((noipa)) uint64_t read_slice(const uint8_t* p, int64_t bytes) {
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
__attribute__((noipa)) float fma_chains(int64_t iterations) {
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

// The same with 512-bit vectors, for the peak of a processor with AVX-512:
// 16 lanes a chain, twelve chains.  Called only where the library's AVX-512
// path runs (the processor and the operating system support it).
__attribute__((noipa, target("avx512f"))) float fma_chains_512(int64_t iterations) {
    const __m512 m = _mm512_set1_ps(0.9999999f), a = _mm512_set1_ps(1e-7f);
    __m512 c[12];
    for (int k = 0; k < 12; ++k) c[k] = _mm512_set1_ps(0.10f + 0.01f * float(k));
    for (int64_t i = 0; i < iterations; ++i) {
#pragma GCC unroll 12
        for (int k = 0; k < 12; ++k) c[k] = _mm512_fmadd_ps(c[k], m, a);
    }
    __m512 sum = c[0];
    for (int k = 1; k < 12; ++k) sum = _mm512_add_ps(sum, c[k]);
    alignas(64) float lanes[16];
    _mm512_store_ps(lanes, sum);
    return lanes[0];
}

// One dependent chain: the FMA latency, what a single 8-lane sum of one
// weight row and one activation row runs at.
__attribute__((noipa)) float fma_chain(int64_t iterations) {
    const __m256 m = _mm256_set1_ps(0.9999999f), a = _mm256_set1_ps(1e-7f);
    __m256 c = _mm256_set1_ps(0.1f);
    for (int64_t i = 0; i < iterations; ++i) c = _mm256_fmadd_ps(c, m, a);
    alignas(32) float lanes[8];
    _mm256_store_ps(lanes, c);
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

cpu_clock read_cpu_clock() {
    cpu_clock c;
    c.wall = now_seconds();
    std::ifstream f("/proc/stat");
    std::string cpu;
    double user, nice, system, idle, iowait, irq, softirq, steal;
    if (f >> cpu >> user >> nice >> system >> idle >> iowait >> irq >> softirq >> steal && cpu == "cpu") {
        const double tick = double(sysconf(_SC_CLK_TCK));
        c.machine_busy = (user + nice + system + irq + softirq + steal) / tick;
    }
    rusage self{}, children{};
    if (getrusage(RUSAGE_SELF, &self) == 0 && getrusage(RUSAGE_CHILDREN, &children) == 0) {
        auto seconds = [](const timeval& t) { return double(t.tv_sec) + 1e-6 * double(t.tv_usec); };
        c.own = seconds(self.ru_utime) + seconds(self.ru_stime) + seconds(children.ru_utime) +
                seconds(children.ru_stime);
    }
    return c;
}

double other_busy_cores(const cpu_clock& a, const cpu_clock& b) {
    if (a.machine_busy < 0 || b.machine_busy < 0 || a.own < 0 || b.own < 0 || b.wall <= a.wall) return -1;
    return std::max(0.0, ((b.machine_busy - a.machine_busy) - (b.own - a.own)) / (b.wall - a.wall));
}

machine_record describe_machine() {
    machine_record m;
    m.load_start = load_average();
    m.cpus = affinity_cpus();
    m.cores = int(m.cpus.size());
    m.all_threads = m.cores;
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

// The work of a pass is cut into chunks that the threads take from a shared
// counter, as the library hands out its rows: a thread that the system
// delays for a while then leaves its share to the others instead of holding
// up the pass.
constexpr int64_t READ_CHUNK = 1 << 20;
constexpr int64_t FMA_CHUNK = 250'000;  // iterations

double read_bandwidth_gbps(int threads, int64_t buffer_bytes, int passes) {
    const int64_t chunks = std::max<int64_t>(buffer_bytes / READ_CHUNK, threads);
    big_buffer buf(chunks * READ_CHUNK);
    std::memset(buf.data(), 1, size_t(chunks * READ_CHUNK));
    double best = 0;
    // Each pass reads the buffer twice, so that the threads' staggered
    // starts and ends weigh little.
    for (int pass = 0; pass < passes; ++pass) {
        std::atomic<int64_t> next{0};
        const double s = run_together(threads, [&](int) {
            uint64_t sum = 0;
            for (int64_t c = next.fetch_add(1, std::memory_order_relaxed); c < 2 * chunks;
                 c = next.fetch_add(1, std::memory_order_relaxed))
                sum += read_slice(buf.data() + (c % chunks) * READ_CHUNK, READ_CHUNK);
            probe_sink = sum;
        });
        best = std::max(best, 2.0 * double(chunks * READ_CHUNK) / s * 1e-9);
    }
    return best;
}

double fma_peak_gflops(int threads, int64_t iterations, int runs, bool wide) {
    const int64_t chunks = std::max<int64_t>(1, threads * iterations / FMA_CHUNK);
    const int lanes = wide ? 16 : 8;
    double best = 0;
    for (int run = 0; run < runs; ++run) {
        std::atomic<int64_t> next{0};
        const double s = run_together(threads, [&](int) {
            float sum = 0;
            for (int64_t c = next.fetch_add(1, std::memory_order_relaxed); c < chunks;
                 c = next.fetch_add(1, std::memory_order_relaxed))
                sum += wide ? fma_chains_512(FMA_CHUNK) : fma_chains(FMA_CHUNK);
            probe_fsink = sum;
        });
        best = std::max(best, double(chunks) * double(FMA_CHUNK) * 12 * lanes * 2 / s * 1e-9);
    }
    return best;
}

double fma_chain_gflops() {
    const int64_t iterations = 10'000'000;
    double best = 0;
    for (int run = 0; run < 3; ++run) {
        const double t0 = now_seconds();
        probe_fsink = fma_chain(iterations);
        best = std::max(best, double(iterations) * 8 * 2 / (now_seconds() - t0) * 1e-9);
    }
    return best;
}

double measure_scheduler_slice(const std::vector<int>& cpus) {
    if (cpus.empty()) return 0;
    const int cpu = cpus.back();
    std::vector<double> gaps[2];
    std::atomic<int> pinned{0};
    bool failed = false;
    auto body = [&](int t) {
        cpu_set_t set;
        CPU_ZERO(&set);
        CPU_SET(cpu, &set);
        if (pthread_setaffinity_np(pthread_self(), sizeof set, &set) != 0) failed = true;
        pinned.fetch_add(1);
        while (pinned.load() < 2) {
        }
        double last = now_seconds();
        const double end = last + 0.15;
        while (last < end) {
            const double t1 = now_seconds();
            if (t1 - last > 200e-6) gaps[t].push_back(t1 - last);
            last = t1;
        }
    };
    std::thread a(body, 0), b(body, 1);
    a.join();
    b.join();
    std::vector<double> all = gaps[0];
    all.insert(all.end(), gaps[1].begin(), gaps[1].end());
    if (failed || all.size() < 6) return 0;
    // A thread gets its processor back on a timer tick, so the gaps are
    // whole numbers of ticks (more than one when other work shares the
    // processor too): the longest tick length of the usual kernel
    // configurations that most gaps are multiples of.
    for (double tick : {0.010, 0.004, 1.0 / 300, 0.002, 0.001}) {
        int fits = 0;
        for (double g : all) {
            const double k = std::round(g / tick);
            fits += k >= 1 && std::abs(g - k * tick) <= 0.03 * tick;
        }
        if (fits >= 0.7 * double(all.size())) return tick;
    }
    return 0;
}

void measure_machine(machine_record& m, bool brief) {
    // Far larger than the cache, yet modest enough for a small CI machine.
    m.read_buffer_bytes = brief ? std::max<int64_t>(4 * m.llc_bytes, 64ll << 20)
                                : std::max<int64_t>(16 * m.llc_bytes, 512ll << 20);
    m.read_buffer_bytes = std::min<int64_t>(m.read_buffer_bytes, 2ll << 30);
    // Best of several short runs: on a busy machine some catch a quiet moment.
    const int passes = brief ? 2 : 8;
    const int64_t iterations = brief ? 5'000'000 : 10'000'000;
    progress("machine: read bandwidth over %lld MiB, FMA peak (%s, round %zu)...\n",
                 (long long)(m.read_buffer_bytes >> 20), m.fma_isa.c_str(), m.rounds.size() + 1);
    machine_round r;
    r.read_gbps_1 = read_bandwidth_gbps(1, m.read_buffer_bytes, passes);
    const int all = m.all_threads;
    r.read_gbps_all = all > 1 ? read_bandwidth_gbps(all, m.read_buffer_bytes, passes) : r.read_gbps_1;
    const bool wide = m.fma_isa == "avx512";
    r.fma_gflops_1 = fma_peak_gflops(1, iterations, passes, wide);
    r.fma_gflops_all = all > 1 ? fma_peak_gflops(all, iterations, passes, wide) : r.fma_gflops_1;
    r.fma_chain_gflops = fma_chain_gflops();
    m.rounds.push_back(r);
    // The ceilings: the best of the rounds.
    m.read_gbps_1 = std::max(m.read_gbps_1, r.read_gbps_1);
    m.read_gbps_all = std::max(m.read_gbps_all, r.read_gbps_all);
    m.fma_gflops_1 = std::max(m.fma_gflops_1, r.fma_gflops_1);
    m.fma_gflops_all = std::max(m.fma_gflops_all, r.fma_gflops_all);
    m.fma_chain_gflops = std::max(m.fma_chain_gflops, r.fma_chain_gflops);
    progress("machine: read %.1f / %.1f GB/s, FMA %.1f / %.1f GFLOP/s (1 thread / %d), one chain %.1f\n",
                 r.read_gbps_1, r.read_gbps_all, r.fma_gflops_1, r.fma_gflops_all, all, r.fma_chain_gflops);
}

}  // namespace bench
