// What the machine can do, measured in the same run as the kernels so that
// the ratios against it are not spoiled by a different clock or load.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace bench {

// One measurement of the ceilings.
struct machine_round {
    double read_gbps_1 = 0, read_gbps_all = 0;
    double fma_gflops_1 = 0, fma_gflops_all = 0;
    double fma_chain_gflops = 0;
};

struct machine_record {
    std::string cpu_model;
    int cores = 1;                  // CPUs this process may run on
    int all_threads = 1;            // the "all cores" thread count (cores unless asked)
    std::vector<int> cpus;          // their numbers
    int llc_level = 0;
    int64_t llc_instance_bytes = 0; // one last-level cache
    int llc_instances = 0;          // distinct ones shared by our CPUs
    int64_t llc_bytes = 0;          // all of them together
    int64_t read_buffer_bytes = 0;
    // The best of the rounds: at the start of the run and, but for the
    // shortest runs, again at its end.
    double read_gbps_1 = 0, read_gbps_all = 0;
    double fma_gflops_1 = 0, fma_gflops_all = 0;
    double fma_chain_gflops = 0;  // one dependent chain, 1 thread (256-bit)
    // The vectors of the FMA peak: those of the widest kernel path the
    // processor runs ("avx512": 512-bit, "avx2": 256-bit), so that no row
    // can pass 100 % of it.
    std::string fma_isa = "avx2";
    std::vector<machine_round> rounds;
    // /proc/loadavg (1 minute) at the start and the end of the run: other
    // work on the machine spoils the all-core figures most.
    double load_start = -1, load_end = -1;
    // Processors kept busy by everything but this run, on average over it
    // (from /proc/stat and the run's own CPU time); -1 when unknown.  Above
    // a few tenths, all-core figures suffer, ggml's spin barriers most.
    double other_busy_cores = -1;
    // How long a runnable thread waits for a processor another thread holds
    // (two spinning threads on one CPU); the default when it cannot be told.
    double scheduler_slice = 0.004;
    bool scheduler_slice_measured = false;

    double read_gbps(int threads) const { return threads <= 1 ? read_gbps_1 : read_gbps_all; }
    double fma_gflops(int threads) const { return threads <= 1 ? fma_gflops_1 : fma_gflops_all; }
};

// The CPUs of the process's affinity mask, in increasing order.
std::vector<int> affinity_cpus();

// Model name, cores and the last-level caches from /proc and sysfs.
machine_record describe_machine();

// Read bandwidth: the threads stream 1 MiB chunks of a buffer much larger
// than the last-level cache with 256-bit loads, taking chunks from a shared
// counter; best of several passes, in GB/s.
double read_bandwidth_gbps(int threads, int64_t buffer_bytes, int passes);

// Float32 FMA throughput with independent accumulators, in GFLOP/s (two
// operations per lane and fused multiply-add), the work handed out in chunks
// like the read probe's; `iterations` per thread; best of several runs.
// `wide`: 512-bit FMAs (AVX-512), else 256-bit.
double fma_peak_gflops(int threads, int64_t iterations, int runs, bool wide);

// The 1-minute load average, -1 when unknown.
double load_average();

// CPU seconds so far: all processors' busy time (/proc/stat) and this
// process's own (its children included); -1 when unknown.
struct cpu_clock {
    double machine_busy = -1, own = -1, wall = 0;
};
cpu_clock read_cpu_clock();
// Processors busy with other work between two readings.
double other_busy_cores(const cpu_clock& a, const cpu_clock& b);

// The scheduler slice: two threads spinning on one CPU of the process's
// mask, each timing the gaps while the other holds it; 0 when that cannot be
// arranged or the gaps show no timer tick.  About 0.15 s.
double measure_scheduler_slice(const std::vector<int>& cpus);

// Measures the ceilings once more and keeps the best figures; progress goes
// to stderr.  Brief: a smaller buffer and shorter runs, for a smoke test.
void measure_machine(machine_record& m, bool brief);

}  // namespace bench
