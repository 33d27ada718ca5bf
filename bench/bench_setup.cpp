#include "bench_setup.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "runtime/cpu_check.h"
#include "cpu_linear.h"
#include "runtime/encoding_registry.h"
#include "weights.h"

namespace bench {

std::vector<std::string> available_isas() {
    std::vector<std::string> isas = {"avx2"};
    if (cpulinear::cpu_check() && cpulinear::cpu_has_avx512()) isas.push_back("avx512");
    return isas;
}

// The library chooses AVX-512 wherever its processor check found it.
std::string default_isa() { return available_isas().back(); }

void select_isa(const std::string& isa) {
    const cpulinear::kernel_isa k = isa == "avx512" ? cpulinear::kernel_isa::avx512 : cpulinear::kernel_isa::avx2;
    if (!cpulinear::force_isa(k)) {
        std::fprintf(stderr, "cpu_linear_bench: this processor cannot run the %s kernels\n", isa.c_str());
        std::abort();
    }
}

std::vector<std::string> row_isas(const bench_setup& s, const char*) { return s.isas; }

// The one place that names what ran: the registry's choice for the
// encoding, M and path, the kernel's name, or "ggml vec_dot" per (weight
// row, activation row).
std::string kernels_text(const char* encoding, int64_t M, const std::string& isa) {
    const weight_format& f = format_named(encoding);
    const char* name = cpulinear::chosen_kernel_name(f.kind, f.format, M,
                                                     isa == "avx512" ? cpulinear::kernel_isa::avx512
                                                                     : cpulinear::kernel_isa::avx2);
    return name ? name : "unknown";
}

void library_handover::to(user next, ggml_matmul* g) {
    if (next == last_ && g == last_ggml_) return;
    using std::chrono::milliseconds;
    if (last_ == ggml && last_ggml_) last_ggml_->pause();  // its threads sleep at once
    // cpu_linear's idle pool threads spin for 2 ms, then sleep.
    if (last_ == cpu_linear) std::this_thread::sleep_for(milliseconds(3));
    // OpenBLAS's threads spin for up to 2^28 cycles after a call.
    if (last_ == openblas) std::this_thread::sleep_for(milliseconds(300));
    last_ = next;
    last_ggml_ = g;
}

void call_cpu_linear(const float* x, int64_t M, int64_t K, int32_t n_items, const linear_item* items,
                     int32_t threads) {
    if (cpu_linear(x, M, K, n_items, items, threads) != 0) {
        std::fprintf(stderr, "cpu_linear refused a request (M=%lld K=%lld items=%d kind=%d format=%d)\n",
                     (long long)M, (long long)K, n_items, items[0].kind, items[0].format);
        std::abort();
    }
}

}  // namespace bench
