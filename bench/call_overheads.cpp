// What a call costs beyond its arithmetic: the time of a tiny call (back to
// back, and after the pool has been idle, with the CPU time the pool burned
// meanwhile), a call that needs 8 threads after idle, and the heap
// allocations per call.
#include <time.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "bench_setup.h"
#include "cpu_linear.h"
#include "ggml.h"
#include "malloc_count.h"
#include "soundness.h"
#include "thread_clock.h"
#include "weights.h"

namespace bench {

namespace {

constexpr int TINY_WARMUP = 1'000;
// A call after the pool has been idle this long: its threads have stopped
// spinning and sleep.
constexpr double IDLE_SECONDS = 0.020;
// The idle CPU "after the spin" is counted from this long after a call: the
// library's threads spin 2 ms.
constexpr double SPIN_SECONDS = 0.003;

// Times every call separately: the median of many short calls, at most
// `calls` of them and, after the first 100, none started once BUDGET_SECONDS
// have passed (the warm-up likewise, after its first 10).  A short call takes microseconds; only a peer whose spinning
// threads stall on a busy machine (ggml's, whole scheduler slices a call)
// reaches the budget, which keeps the run's length bounded there.
constexpr double BUDGET_SECONDS = 2.0;
template <class Call>
timing time_each(int warmup, int calls, Call&& call) {
    const double warm_start = now_seconds();
    for (int i = 0; i < warmup && (i < 10 || now_seconds() - warm_start < BUDGET_SECONDS); ++i) call();
    std::vector<double> samples;
    samples.reserve(static_cast<size_t>(calls));
    const double start = now_seconds();
    for (int i = 0; i < calls && (i < 100 || now_seconds() - start < BUDGET_SECONDS); ++i) {
        const double t0 = now_seconds();
        call();
        samples.push_back(now_seconds() - t0);
    }
    return summarize(std::move(samples));
}

void sleep_until(double t) {
    timespec ts;
    ts.tv_sec = time_t(t);
    ts.tv_nsec = long((t - double(ts.tv_sec)) * 1e9);
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) != 0) {
    }
}

// Times calls that each follow an idle pause, and reads the CPU time the
// other threads of the process used during each pause: the threads of the
// library that ran last, the others being asleep.
template <class Call>
idle_timing time_after_idle(int calls, Call&& call) {
    idle_timing r;
    std::vector<double> samples, woken;
    thread_times last = other_threads_times();
    double last_end = now_seconds();
    double whole = 0, tail = 0;
    for (int i = 0; i < calls; ++i) {
        sleep_until(last_end + SPIN_SECONDS);
        const thread_times spun = other_threads_times();
        sleep_until(last_end + IDLE_SECONDS);
        const thread_times rested = other_threads_times();
        const double t0 = now_seconds();
        call();
        const double t1 = now_seconds();
        const thread_times after = other_threads_times();
        samples.push_back(t1 - t0);
        woken.push_back(threads_that_ran(rested, after));
        whole += cpu_seconds_between(last, rested);
        tail += cpu_seconds_between(spun, rested);
        last = after;
        last_end = now_seconds();
    }
    r.t = summarize(samples);
    r.threads_woken_median = summarize(woken).median;
    if (calls > 0) {
        r.cpu.per_pause = whole / calls;
        r.cpu.after_spin = tail / calls;
    }
    return r;
}

template <class Call>
double allocations_per_call(int warmup, int calls, Call&& call) {
    for (int i = 0; i < warmup; ++i) call();
    const uint64_t before = bench_heap_allocations();
    for (int i = 0; i < calls; ++i) call();
    return double(bench_heap_allocations() - before) / calls;
}

// The tiny request: one int8 item of 16 rows (one chunk), K = 64, M = 1.
struct tiny_request {
    matrix_ring weights{format_named("int8"), 16, 64, 1, 31};
    matrix_ring ggml_weights{format_named("q8_0"), 16, 64, 1, 32};
    std::vector<float> x = random_activations(64, 33);
    std::vector<float> out = std::vector<float>(16);
    linear_item item = weights.item(weights.copy(0), out.data());
};

// A request that needs 8 threads but little time: int8 512 x 4096 (32
// chunks of 16 rows), its 2 MB of weights in the cache.
constexpr int64_t WAKE_ROWS = 512, WAKE_K = 4096;

int wake_threads(const bench_setup& s) { return std::min(8, s.all_threads); }

// A ggml figure of a call of `threads` threads whose samples sit on whole
// scheduler slices is a stall of ggml's spinning barrier.
bool looks_sound(const timing& t, int threads) { return threads <= 1 || !on_whole_slices(t); }

}  // namespace

void plan_tiny(const bench_setup& s, run_progress& p) {
    p.plan(3, (s.tiny_calls + TINY_WARMUP) * 5e-6);
    p.plan(2, s.tiny_idle_calls * (IDLE_SECONDS + 1e-4));
}

void measure_tiny(const bench_setup& s, run_results& r) {
    tiny_request q;
    tiny_result& t = r.tiny;
    t.threads_requested = 8;
    t.threads_used = std::min(8, s.all_threads);
    t.calls = s.tiny_calls;
    t.idle_calls = s.tiny_idle_calls;
    t.idle_seconds = IDLE_SECONDS;
    ggml_matmul& g = *s.ggml_avx2();
    auto ours = [&] { call_cpu_linear(q.x.data(), 1, 64, 1, &q.item, 8); };
    auto ours_one = [&] { call_cpu_linear(q.x.data(), 1, 64, 1, &q.item, 1); };
    auto theirs = [&] { g.run(q.ggml_weights.copy(0).weights); };
    s.handover->to(library_handover::cpu_linear);
    t.cpu_linear = time_each(TINY_WARMUP, t.calls, ours);
    s.progress->step("tiny: cpu_linear %.2f us per call back to back (n_threads = 8)", t.cpu_linear.median * 1e6);
    t.cpu_linear_one_thread = time_each(TINY_WARMUP, t.calls, ours_one);
    s.progress->step("tiny: cpu_linear %.2f us per call back to back (n_threads = 1)",
                     t.cpu_linear_one_thread.median * 1e6);
    t.cpu_linear_idle = time_after_idle(t.idle_calls, ours);
    s.progress->step("tiny: cpu_linear %.1f us after %.0f ms idle; its threads burned %.3f ms of CPU per pause",
                     t.cpu_linear_idle.t.median * 1e6, IDLE_SECONDS * 1e3, t.cpu_linear_idle.cpu.per_pause * 1e3);
    s.handover->to(library_handover::ggml, &g);
    g.prepare(GGML_TYPE_Q8_0, 16, 64, 1, t.threads_used, q.x.data(), q.out.data());
    t.ggml = time_each(TINY_WARMUP, t.calls, theirs);
    s.progress->step("tiny: ggml %.2f us per call back to back (%d threads)", t.ggml.median * 1e6, t.threads_used);
    t.ggml_idle = time_after_idle(t.idle_calls, theirs);
    t.ggml_sound = looks_sound(t.ggml, t.threads_used) && looks_sound(t.ggml_idle.t, t.threads_used);
    s.progress->step("tiny: ggml %.1f us after %.0f ms idle; its threads burned %.3f ms of CPU per pause",
                     t.ggml_idle.t.median * 1e6, IDLE_SECONDS * 1e3, t.ggml_idle.cpu.per_pause * 1e3);
}

void plan_wake(const bench_setup& s, run_progress& p) {
    p.plan(2, s.tiny_idle_calls * (IDLE_SECONDS + 2e-4) + 0.1);
}

void measure_wake(const bench_setup& s, run_results& r) {
    wake_result& w = r.wake;
    w.rows = WAKE_ROWS;
    w.K = WAKE_K;
    w.threads = wake_threads(s);
    w.helpers = w.threads - 1;
    w.calls = s.tiny_idle_calls;
    w.workload = "int8 512 x 4096 (32 chunks of 16 rows), M = 1, weights in the cache";
    matrix_ring ours_w(format_named("int8"), WAKE_ROWS, WAKE_K, 1, 71);
    matrix_ring theirs_w(format_named("q8_0"), WAKE_ROWS, WAKE_K, 1, 72);
    const std::vector<float> x = random_activations(WAKE_K, 73);
    std::vector<float> out(static_cast<size_t>(WAKE_ROWS));
    const linear_item item = ours_w.item(ours_w.copy(0), out.data());
    ggml_matmul& g = *s.ggml_avx2();
    auto ours = [&] { call_cpu_linear(x.data(), 1, WAKE_K, 1, &item, w.threads); };
    auto theirs = [&] { g.run(theirs_w.copy(0).weights); };
    const int back_to_back = s.smoke ? 50 : 1000;

    s.handover->to(library_handover::cpu_linear);
    w.cpu_linear = time_each(100, back_to_back, ours);
    w.cpu_linear_idle = time_after_idle(w.calls, ours);
    s.progress->step("wake: cpu_linear %.1f us after %.0f ms idle (%.1f us back to back), %.0f threads woken, "
                     "%.3f ms CPU per pause",
                     w.cpu_linear_idle.t.median * 1e6, IDLE_SECONDS * 1e3, w.cpu_linear.median * 1e6,
                     w.cpu_linear_idle.threads_woken_median, w.cpu_linear_idle.cpu.per_pause * 1e3);
    s.handover->to(library_handover::ggml, &g);
    g.prepare(GGML_TYPE_Q8_0, WAKE_ROWS, WAKE_K, 1, w.threads, x.data(), out.data());
    w.ggml = time_each(100, back_to_back, theirs);
    w.ggml_idle = time_after_idle(w.calls, theirs);
    w.ggml_sound = looks_sound(w.ggml, w.threads) && looks_sound(w.ggml_idle.t, w.threads);
    s.progress->step("wake: ggml %.1f us after %.0f ms idle (%.1f us back to back), %.3f ms CPU per pause",
                     w.ggml_idle.t.median * 1e6, IDLE_SECONDS * 1e3, w.ggml.median * 1e6,
                     w.ggml_idle.cpu.per_pause * 1e3);
    w.measured = true;
}

void plan_allocations(const bench_setup& s, run_progress& p) { p.plan(3, s.quick ? 0.05 : 0.2); }

void measure_allocations(const bench_setup& s, run_results& r) {
    const int calls = s.quick ? 200 : 1000;
    const int all = s.all_threads;
    tiny_request q;
    s.handover->to(library_handover::cpu_linear);
    r.allocations.push_back({"cpu_linear, tiny int8 call (16 x 64, M = 1, 8 threads)", calls,
                             allocations_per_call(100, calls, [&] { call_cpu_linear(q.x.data(), 1, 64, 1, &q.item, 8); })});
    s.progress->step("allocations: %.3f per call: %s", r.allocations.back().per_call, r.allocations.back().call.c_str());

    // Every encoding in one call: both activation forms, the t128 scratch.
    const int64_t N = 64, K = 512, M = 4;
    std::vector<std::unique_ptr<matrix_ring>> rings;
    std::vector<std::vector<float>> outs;
    std::vector<linear_item> items;
    for (const weight_format* f : library_encodings()) {
        rings.push_back(std::make_unique<matrix_ring>(*f, N, K, 1, 40 + rings.size()));
        outs.emplace_back(size_t(M * N));
    }
    for (size_t i = 0; i < rings.size(); ++i) items.push_back(rings[i]->item(rings[i]->copy(0), outs[i].data()));
    const std::vector<float> x = random_activations(M * K, 41);
    r.allocations.push_back(
        {"cpu_linear, every encoding in one call (12 items of 64 x 512, M = 4, all cores)", calls,
         allocations_per_call(100, calls, [&] { call_cpu_linear(x.data(), M, K, int32_t(items.size()), items.data(), all); })});
    s.progress->step("allocations: %.3f per call: %s", r.allocations.back().per_call, r.allocations.back().call.c_str());

    ggml_matmul& g = *s.ggml_avx2();
    s.handover->to(library_handover::ggml, &g);
    g.prepare(GGML_TYPE_Q8_0, 16, 64, 1, std::min(8, all), q.x.data(), q.out.data());
    r.allocations.push_back({"ggml_graph_compute, the tiny mul_mat (Q8_0, 8 threads)", calls,
                             allocations_per_call(100, calls, [&] { g.run(q.ggml_weights.copy(0).weights); })});
    s.progress->step("allocations: %.3f per call: %s", r.allocations.back().per_call, r.allocations.back().call.c_str());
}

}  // namespace bench
