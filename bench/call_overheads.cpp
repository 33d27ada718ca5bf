// What a call costs beyond its arithmetic: the time of a tiny call (back to
// back, and after the pool has been idle), the heap allocations per call, and
// a pool larger than the cores it may run on.
#include <sched.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

#include "bench_setup.h"
#include "cpu_linear.h"
#include "malloc_count.h"
#include "weights.h"

extern char** environ;

namespace bench {

namespace {

constexpr int TINY_WARMUP = 1'000;
// A call after the pool has been idle this long: its threads have stopped
// spinning and sleep.
constexpr double IDLE_SECONDS = 0.020;

// Times every call separately: the median of many short calls.
template <class Call>
timing time_each(int warmup, int calls, Call&& call) {
    for (int i = 0; i < warmup; ++i) call();
    std::vector<double> samples(static_cast<size_t>(calls));
    for (int i = 0; i < calls; ++i) {
        const double t0 = now_seconds();
        call();
        samples[size_t(i)] = now_seconds() - t0;
    }
    return summarize(std::move(samples));
}

// Times calls that each follow an idle pause.
template <class Call>
timing time_after_idle(int calls, Call&& call) {
    std::vector<double> samples(static_cast<size_t>(calls));
    for (int i = 0; i < calls; ++i) {
        std::this_thread::sleep_for(std::chrono::duration<double>(IDLE_SECONDS));
        const double t0 = now_seconds();
        call();
        samples[size_t(i)] = now_seconds() - t0;
    }
    return summarize(std::move(samples));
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

}  // namespace

void measure_tiny(const bench_setup& s, run_results& r) {
    tiny_request q;
    tiny_result& t = r.tiny;
    t.threads_requested = 8;
    t.threads_used = std::min(8, s.machine.cores);
    t.calls = s.tiny_calls;
    t.idle_calls = s.tiny_idle_calls;
    t.idle_seconds = IDLE_SECONDS;
    auto ours = [&] { call_cpu_linear(q.x.data(), 1, 64, 1, &q.item, 8); };
    auto theirs = [&] { s.ggml->run(q.ggml_weights.copy(0).weights); };
    s.handover->to(library_handover::cpu_linear);
    t.cpu_linear = time_each(TINY_WARMUP, t.calls, ours);
    t.cpu_linear_idle = time_after_idle(t.idle_calls, ours);
    s.handover->to(library_handover::ggml);
    s.ggml->prepare(GGML_TYPE_Q8_0, 16, 64, 1, t.threads_used, q.x.data(), q.out.data());
    t.ggml = time_each(TINY_WARMUP, t.calls, theirs);
    t.ggml_idle = time_after_idle(t.idle_calls, theirs);
    progress("tiny: cpu_linear %.2f us, ggml %.2f us per call (%d threads); after %.0f ms idle: "
                         "cpu_linear %.1f us, ggml %.1f us\n",
                 t.cpu_linear.median * 1e6, t.ggml.median * 1e6, t.threads_used, IDLE_SECONDS * 1e3,
                 t.cpu_linear_idle.median * 1e6, t.ggml_idle.median * 1e6);
}

void measure_allocations(const bench_setup& s, run_results& r) {
    const int calls = s.quick ? 200 : 1000;
    const int all = s.machine.all_threads;
    tiny_request q;
    s.handover->to(library_handover::cpu_linear);
    r.allocations.push_back({"cpu_linear, tiny int8 call (16 x 64, M = 1, 8 threads)", calls,
                             allocations_per_call(100, calls, [&] { call_cpu_linear(q.x.data(), 1, 64, 1, &q.item, 8); })});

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

    s.handover->to(library_handover::ggml);
    s.ggml->prepare(GGML_TYPE_Q8_0, 16, 64, 1, std::min(8, all), q.x.data(), q.out.data());
    r.allocations.push_back({"ggml_graph_compute, the tiny mul_mat (Q8_0, 8 threads)", calls,
                             allocations_per_call(100, calls, [&] { s.ggml->run(q.ggml_weights.copy(0).weights); })});
    for (const allocation_result& a : r.allocations)
        progress("allocations: %.3f per call: %s\n", a.per_call, a.call.c_str());
}

// The child: confined to two cores before the library's first call, which
// then makes a pool of 8 threads there.
int oversubscribed_child(bool quick) {
    std::vector<int> cpus = affinity_cpus();
    if (cpus.size() > 2) cpus.resize(2);
    cpu_set_t set;
    CPU_ZERO(&set);
    for (int c : cpus) CPU_SET(c, &set);
    if (sched_setaffinity(0, sizeof(set), &set) != 0) {
        std::printf("error sched_setaffinity failed\n");
        return 1;
    }
    // Q, K and V: dense and block types, so the call has the barrier after
    // the activation quantization, where a descheduled thread hurts most.
    const int64_t K = 4096, M = 4;
    matrix_ring q(format_named("int8"), 4096, K, 1, 51), k(format_named("q4_k"), 1024, K, 1, 52),
        v(format_named("q6_k"), 1024, K, 1, 53);
    std::vector<float> oq(size_t(M * 4096)), ok(size_t(M * 1024)), ov(size_t(M * 1024));
    const linear_item items[3] = {q.item(q.copy(0), oq.data()), k.item(k.copy(0), ok.data()),
                                  v.item(v.copy(0), ov.data())};
    const std::vector<float> x = random_activations(M * K, 54);
    call_cpu_linear(x.data(), M, K, 3, items, 8);  // the pool: 8 threads

    repeat_policy policy;
    policy.min_samples = 10;
    policy.max_samples = 400;
    policy.budget = quick ? 0.3 : 1.0;
    const timing t8 = measure([&] { call_cpu_linear(x.data(), M, K, 3, items, 8); }, policy);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const timing t2 = measure([&] { call_cpu_linear(x.data(), M, K, 3, items, 2); }, policy);
    std::printf("cpus");
    for (int c : cpus) std::printf(" %d", c);
    std::printf("\nM %lld\n", (long long)M);
    std::printf("pool %.9g %.9g %.9g %d\n", t8.median, t8.min, t8.max, t8.repetitions);
    std::printf("two %.9g %.9g %.9g %d\n", t2.median, t2.min, t2.max, t2.repetitions);
    return 0;
}

void measure_oversubscribed(const bench_setup& s, run_results& r, const char* self) {
    oversubscribed_result& o = r.oversubscribed;
    o.workload = "q int8 4096 x 4096, k q4_k 1024 x 4096, v q6_k 1024 x 4096 in one call, K = 4096";
    s.handover->to(library_handover::none);
    int fds[2];
    if (pipe(fds) != 0) {
        o.note = "pipe failed";
        return;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    posix_spawn_file_actions_addclose(&actions, fds[1]);
    std::string flag = "--oversubscribed-child";
    std::string quick = "--quick";
    std::vector<char*> argv = {const_cast<char*>(self), flag.data()};
    if (s.quick) argv.push_back(quick.data());
    argv.push_back(nullptr);
    pid_t pid;
    const int rc = posix_spawn(&pid, self, &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(fds[1]);
    if (rc != 0) {
        close(fds[0]);
        o.note = std::string("posix_spawn failed: ") + std::strerror(rc);
        return;
    }
    std::string text;
    char buf[4096];
    for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;) text.append(buf, size_t(n));
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    std::istringstream in(text);
    std::string line;
    int found = 0;
    while (std::getline(in, line)) {
        std::istringstream ls(line);
        std::string key;
        ls >> key;
        if (key == "cpus") {
            for (int c; ls >> c;) o.cpus.push_back(c);
        } else if (key == "M") {
            ls >> o.M;
        } else if (key == "pool" || key == "two") {
            timing& t = key == "pool" ? o.pool_threads_call : o.two_threads_call;
            ls >> t.median >> t.min >> t.max >> t.repetitions;
            ++found;
        } else if (key == "error") {
            o.note = line;
        }
    }
    o.measured = found == 2 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    if (!o.measured && o.note.empty()) o.note = "the child process failed";
    if (o.measured)
        progress("oversubscribed: pool of 8 on %zu cores %.3f ms, 2 threads %.3f ms\n", o.cpus.size(),
                     o.pool_threads_call.median * 1e3, o.two_threads_call.median * 1e3);
}

}  // namespace bench
