// What the machine can do, measured in the same run as the kernels so that
// the ratios against it are not spoiled by a different clock or load.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace bench {

struct machine_record {
    std::string cpu_model;
    int cores = 1;                  // CPUs this process may run on
    std::vector<int> cpus;          // their numbers
    int llc_level = 0;
    int64_t llc_instance_bytes = 0; // one last-level cache
    int llc_instances = 0;          // distinct ones shared by our CPUs
    int64_t llc_bytes = 0;          // all of them together
    int64_t read_buffer_bytes = 0;
    double read_gbps_1 = 0, read_gbps_all = 0;
    double fma_gflops_1 = 0, fma_gflops_all = 0;
    // /proc/loadavg (1 minute) at the start and the end of the run: other
    // work on the machine spoils the all-core figures most.
    double load_start = -1, load_end = -1;

    double read_gbps(int threads) const { return threads <= 1 ? read_gbps_1 : read_gbps_all; }
    double fma_gflops(int threads) const { return threads <= 1 ? fma_gflops_1 : fma_gflops_all; }
};

// The CPUs of the process's affinity mask, in increasing order.
std::vector<int> affinity_cpus();

// Model name, cores and the last-level caches from /proc and sysfs.
machine_record describe_machine();

// Read bandwidth: every thread streams its slice of a buffer much larger than
// the last-level cache with 256-bit loads; best of several passes, in GB/s.
double read_bandwidth_gbps(int threads, int64_t buffer_bytes);

// Float32 FMA throughput with independent accumulators, in GFLOP/s (two
// operations per lane and fused multiply-add); best of several runs.
double fma_peak_gflops(int threads);

// The 1-minute load average, -1 when unknown.
double load_average();

// Fills the measured fields of the record; progress goes to stderr.
void measure_machine(machine_record& m, bool quick);

}  // namespace bench
