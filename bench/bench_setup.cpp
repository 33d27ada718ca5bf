#include "bench_setup.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "cpu_linear.h"

namespace bench {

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
