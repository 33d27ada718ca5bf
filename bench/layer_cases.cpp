// The whole layer in two cases: with a different encoding per matrix, as a
// mixed-precision checkpoint stores it, and as a Q4_K_M GGUF model stores it.
// The six projections that read the layer's 4096-wide activations go in one
// call, down (14336-wide activations) in a second, beside ggml computing the
// same seven matrices (the same tensors for its types, the nearest types
// otherwise) in one graph.  The mixed layer also runs as one multi-item call
// against one call per matrix, and with busy processes on the same
// processors.
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench_setup.h"
#include "child_process.h"
#include "cpu_linear.h"
#include "layer_shapes.h"
#include "weights.h"

namespace bench {

namespace {

struct layer_matrix {
    const char* projection;
    const char* encoding;
    const char* shape;  // projections of layer_shapes() with its size
    int64_t rows, K;
};

constexpr int LAYER_MATRICES = 7;
struct layer_case {
    const char* name;  // of layer_case_names(), the rows' "encoding"
    layer_matrix matrices[LAYER_MATRICES];
};

const layer_case layer_cases[] = {
    // One matrix per encoding family, both activation forms of the block
    // types (Q8_K and Q8_0) among them.
    {"layer",
     {{"q", "e4m3", "q,o", 4096, 4096},
      {"k", "int8", "k,v", 1024, 4096},
      {"v", "q6_k", "k,v", 1024, 4096},
      {"o", "fp4", "q,o", 4096, 4096},
      {"gate", "q4_k", "gate,up", 14336, 4096},
      {"up", "q8_0", "gate,up", 14336, 4096},
      {"down", "t128", "down", 4096, 14336}}},
    // llama.cpp's Q4_K_M: Q4_K everywhere but V and down, which keep Q6_K.
    {"q4_k_m",
     {{"q", "q4_k", "q,o", 4096, 4096},
      {"k", "q4_k", "k,v", 1024, 4096},
      {"v", "q6_k", "k,v", 1024, 4096},
      {"o", "q4_k", "q,o", 4096, 4096},
      {"gate", "q4_k", "gate,up", 14336, 4096},
      {"up", "q4_k", "gate,up", 14336, 4096},
      {"down", "q6_k", "down", 4096, 14336}}},
};
constexpr int FIRST_CALL_ITEMS = 6;  // q ... up: K = 4096

const layer_case& layer_named(const std::string& name) {
    for (const layer_case& c : layer_cases)
        if (name == c.name) return c;
    std::fprintf(stderr, "cpu_linear_bench: no layer case '%s'\n", name.c_str());
    std::abort();
}
const layer_case& mixed_layer() { return layer_named("layer"); }

// ggml's type for each matrix of the layer in its graph: its own for the ggml
// types, the nearest otherwise (TQ2_0, the faster of the two, for t128).
const char* ggml_type_for(const char* encoding) { return ggml_counterparts(encoding).front(); }

int64_t layer_bytes(const layer_case& lc) {
    int64_t bytes = 0;
    for (const layer_matrix& lm : lc.matrices) bytes += matrix_bytes(format_named(lm.encoding), lm.rows, lm.K);
    return bytes;
}

// Whether ggml's graph reads the library's own weights: every matrix in a
// ggml type.
bool ggml_reads_the_same_bytes(const layer_case& lc) {
    for (const layer_matrix& lm : lc.matrices)
        if (std::string(ggml_type_for(lm.encoding)) != lm.encoding) return false;
    return true;
}

// Rings of copies of the whole layer, for the library and for ggml, and
// the calls that run it.
class layer_fixture {
public:
    layer_fixture(const bench_setup& s, const layer_case& lc, int64_t max_M) {
        int64_t ggml_bytes = 0;
        for (const layer_matrix& lm : lc.matrices)
            ggml_bytes += matrix_bytes(format_named(ggml_type_for(lm.encoding)), lm.rows, lm.K);
        bytes_ = layer_bytes(lc);
        copies_ = streaming_copies(bytes_, s.machine.llc_bytes);
        const bool shared = ggml_reads_the_same_bytes(lc);
        ggml_copies_ = shared ? copies_ : streaming_copies(ggml_bytes, s.machine.llc_bytes);
        progress("%s: %d cop%s of %.1f MB (ggml: %s)\n", lc.name, copies_, copies_ == 1 ? "y" : "ies",
                 double(bytes_) * 1e-6,
                 shared ? "the same tensors"
                        : (std::to_string(ggml_copies_) + " of " + std::to_string(int(ggml_bytes * 1e-6)) + " MB")
                              .c_str());
        for (const layer_matrix& lm : lc.matrices) {
            rings_.push_back(std::make_unique<matrix_ring>(format_named(lm.encoding), lm.rows, lm.K, copies_,
                                                           2000 + rings_.size()));
            if (!shared)
                own_ggml_rings_.push_back(std::make_unique<matrix_ring>(
                    format_named(ggml_type_for(lm.encoding)), lm.rows, lm.K, ggml_copies_, 2100 + own_ggml_rings_.size()));
            ggml_rings_.push_back(shared ? rings_.back().get() : own_ggml_rings_.back().get());
            outs_.emplace_back(size_t(max_M * lm.rows));
        }
        x_ = random_activations(max_M * 4096, 21);
        x_down_ = random_activations(max_M * 14336, 22);
        // The items of each copy of the layer, built before any timing.
        items_.resize(size_t(copies_));
        for (int c = 0; c < copies_; ++c)
            for (size_t i = 0; i < rings_.size(); ++i)
                items_[size_t(c)].push_back(rings_[i]->item(rings_[i]->copy(c), outs_[i].data()));
        ggml_weights_.resize(size_t(ggml_copies_));
        for (int c = 0; c < ggml_copies_; ++c)
            for (const auto& ring : ggml_rings_) ggml_weights_[size_t(c)].push_back(ring->copy(c).weights);
        for (size_t i = 0; i < ggml_rings_.size(); ++i) {
            const layer_matrix& lm = lc.matrices[i];
            products_.push_back({ggml_rings_[i]->format().ggml_type, lm.rows, lm.K,
                                 lm.K == 4096 ? x_.data() : x_down_.data(), outs_[i].data()});
        }
    }

    int64_t bytes() const { return bytes_; }
    const std::vector<ggml_product>& products() const { return products_; }
    const std::vector<linear_item>& next_layer() {
        const std::vector<linear_item>& items = items_[size_t(turn_)];
        turn_ = (turn_ + 1) % copies_;
        return items;
    }
    // The six with K = 4096 in one call, down in a second.
    void run_library(int64_t M, int threads) {
        const std::vector<linear_item>& items = next_layer();
        call_cpu_linear(x_.data(), M, 4096, FIRST_CALL_ITEMS, items.data(), threads);
        call_cpu_linear(x_down_.data(), M, 14336, 1, &items[FIRST_CALL_ITEMS], threads);
    }
    // The six items, in one call or one call each.
    void run_six(int64_t M, int threads, bool one_call) {
        const std::vector<linear_item>& items = next_layer();
        if (one_call) call_cpu_linear(x_.data(), M, 4096, FIRST_CALL_ITEMS, items.data(), threads);
        else
            for (int i = 0; i < FIRST_CALL_ITEMS; ++i) call_cpu_linear(x_.data(), M, 4096, 1, &items[i], threads);
    }
    // ggml's graph as prepared, on the next copy.
    void run_ggml(ggml_matmul& g) {
        g.run(ggml_weights_[size_t(ggml_turn_)].data());
        ggml_turn_ = (ggml_turn_ + 1) % ggml_copies_;
    }

private:
    int64_t bytes_ = 0;
    int copies_ = 1, ggml_copies_ = 1, turn_ = 0, ggml_turn_ = 0;
    std::vector<std::unique_ptr<matrix_ring>> rings_, own_ggml_rings_;
    std::vector<matrix_ring*> ggml_rings_;  // the library's rings, or ggml's own
    std::vector<std::vector<float>> outs_;
    std::vector<float> x_, x_down_;
    std::vector<std::vector<linear_item>> items_;
    std::vector<std::vector<const void*>> ggml_weights_;
    std::vector<ggml_product> products_;
};

bool blas_layer_time(const run_results& r, const layer_case& lc, int64_t M, int threads, timing& sum) {
    sum = timing{};
    for (const layer_matrix& lm : lc.matrices) {
        auto it = r.blas_times_by_shape.find({lm.shape, M, threads});
        if (it == r.blas_times_by_shape.end()) return false;
        sum.median += it->second.median;
        sum.min += it->second.min;
        sum.max += it->second.max;
        sum.repetitions = it->second.repetitions;
    }
    return true;
}

// The layer's (M, threads) pairs: the quick run keeps to M = 1 (at M = 256
// the layer takes seconds per call on a small machine); its 1-thread ggml
// figure is what tells whether the all-core one is sound.
std::vector<std::pair<int64_t, int>> layer_cells(const bench_setup& s) {
    std::vector<std::pair<int64_t, int>> cells;
    for (int64_t M : s.layer_Ms)
        for (int threads : s.thread_counts)
            if (!s.quick || M == 1) cells.emplace_back(M, threads);
    return cells;
}

// The multi-item comparison's M, all cores.
std::vector<int64_t> multi_item_Ms(const bench_setup& s) {
    std::vector<int64_t> Ms;
    for (int64_t M : s.layer_Ms)
        if (!s.quick || M == 1) Ms.push_back(M);
    return Ms;
}

double layer_call_estimate(const bench_setup& s, const layer_case& lc, int64_t M, int threads) {
    double flops = 0;
    for (const layer_matrix& lm : lc.matrices) flops += 2.0 * double(M) * double(lm.rows) * double(lm.K);
    const double bw = s.machine.read_gbps(threads) * 1e9, peak = s.machine.fma_gflops(threads) * 1e9 * 0.3;
    return std::max(double(layer_bytes(lc)) / std::max(bw, 1e9), flops / std::max(peak, 1e9));
}

bool runs_mixed_layer(const bench_setup& s) {
    return std::find(s.layer_cases.begin(), s.layer_cases.end(), "layer") != s.layer_cases.end();
}

// One row: the layer at (M, threads), ggml's graph of the same matrices in
// each build beside it.
void measure_layer_cell(const bench_setup& s, run_results& r, const layer_case& lc, layer_fixture& layer, int64_t M,
                        int threads) {
    projection_result row;
    for (ggml_matmul* g : s.ggml_as_run) {
        s.handover->to(library_handover::ggml, g);
        g->prepare(layer.products(), M, threads);
        ggml_figure fig;
        fig.type = "one graph";
        fig.build = g->build();
        fig.t = measure([&] { layer.run_ggml(*g); }, s.policy);
        row.ggml.push_back(fig);
        s.progress->step("ggml-%-5s  graph   %-7s M=%-3lld t=%-2d      %9.3f ms", g->build().c_str(), lc.name,
                         (long long)M, threads, fig.t.median * 1e3);
    }
    s.handover->to(library_handover::cpu_linear);
    const timing t = measure([&] { layer.run_library(M, threads); }, s.policy);
    row.encoding = lc.name;
    row.projections = "q,k,v,o,gate,up,down";
    // The layer runs the default path; its kernels, each named once.
    row.isa = s.default_isa;
    for (const layer_matrix& lm : lc.matrices) {
        const std::string k = kernels_text(lm.encoding, M, s.default_isa);
        if (row.kernels.find(k) == std::string::npos) row.kernels += (row.kernels.empty() ? "" : ", ") + k;
        row.rows += lm.rows;
        row.flops += 2.0 * double(M) * double(lm.rows) * double(lm.K);
    }
    row.K = 4096;
    row.M = M;
    row.threads = threads;
    row.weight_bytes = layer.bytes();
    row.t = t;
    timing b;
    if (blas_layer_time(r, lc, M, threads, b)) row.openblas = b;
    r.rows.push_back(row);
    s.progress->step("cpu_linear %-7s 7 items M=%-3lld t=%-2d      %9.3f ms %6.1f GB/s", lc.name, (long long)M, threads,
                     t.median * 1e3, double(layer.bytes()) / t.median * 1e-9);
}

// The six items with K = 4096 in one call against one call each, all cores.
void measure_multi_item(const bench_setup& s, run_results& r, layer_fixture& layer) {
    const int all = s.all_threads;
    for (int64_t M : multi_item_Ms(s)) {
        multi_item_result mi;
        mi.M = M;
        mi.threads = all;
        mi.items = FIRST_CALL_ITEMS;
        s.handover->to(library_handover::cpu_linear);
        mi.one_call = measure([&] { layer.run_six(M, all, true); }, s.policy);
        s.progress->step("cpu_linear 6 items in one call   M=%-3lld t=%-2d      %9.3f ms", (long long)M, all,
                         mi.one_call.median * 1e3);
        mi.per_matrix = measure([&] { layer.run_six(M, all, false); }, s.policy);
        s.progress->step("cpu_linear 6 items, one call each M=%-3lld t=%-2d     %9.3f ms", (long long)M, all,
                         mi.per_matrix.median * 1e3);
        r.multi_item.push_back(mi);
    }
}

}  // namespace

void plan_layer(const bench_setup& s, run_progress& p) {
    for (const std::string& name : s.layer_cases)
        for (const auto& [M, threads] : layer_cells(s))
            p.plan(int(s.ggml_as_run.size()) + 1,
                   estimated_case_seconds(layer_call_estimate(s, layer_named(name), M, threads), s.policy));
    if (runs_mixed_layer(s))
        for (int64_t M : multi_item_Ms(s))
            p.plan(2, estimated_case_seconds(layer_call_estimate(s, mixed_layer(), M, s.all_threads), s.policy));
}

void list_layers(const bench_setup& s, std::vector<planned_row>& rows) {
    for (const std::string& name : s.layer_cases)
        for (const auto& [M, threads] : layer_cells(s))
            rows.push_back({name, "q,k,v,o,gate,up,down", M, threads, false, s.default_isa});
}

void measure_layer(const bench_setup& s, run_results& r) {
    int64_t max_M = 1;
    for (int64_t M : s.layer_Ms) max_M = std::max(max_M, M);
    for (const std::string& name : s.layer_cases) {
        const layer_case& lc = layer_named(name);
        layer_fixture layer(s, lc, max_M);
        for (const auto& [M, threads] : layer_cells(s)) measure_layer_cell(s, r, lc, layer, M, threads);
        if (&lc == &mixed_layer()) measure_multi_item(s, r, layer);
    }
}

namespace {

constexpr int BUSY_PROCESSES = 2;

int noisy_rounds(const bench_setup& s) { return s.smoke ? 1 : s.quick ? 3 : 5; }

// Calls in turn until `count` samples or `seconds` have passed.
template <class Call>
void collect(std::vector<double>& samples, int count, double seconds, Call&& call) {
    call();  // untimed: the library's threads and the cache settle
    const double start = now_seconds();
    for (int i = 0; i < count && (i == 0 || now_seconds() - start < seconds); ++i) {
        const double t0 = now_seconds();
        call();
        samples.push_back(now_seconds() - t0);
    }
}

}  // namespace

void plan_noisy(const bench_setup& s, run_progress& p) { p.plan(1, 0.4 + noisy_rounds(s) * 4 * 0.2); }

// The layer at M = 1 on all cores, each library in turns quiet and with
// busy processes spinning on the same processors (stopped with SIGSTOP
// between the noisy turns, so that the quiet ones are quiet).
void measure_noisy(const bench_setup& s, run_results& r) {
    noisy_result& n = r.noisy;
    n.busy_processes = BUSY_PROCESSES;
    n.threads = s.all_threads;
    n.M = 1;
    layer_fixture layer(s, mixed_layer(), 1);
    ggml_matmul& g = *s.ggml_avx2();
    s.handover->to(library_handover::none);
    std::vector<std::unique_ptr<child_process>> busy;
    for (int i = 0; i < BUSY_PROCESSES; ++i) {
        busy.push_back(std::make_unique<child_process>());
        if (!busy.back()->start(s.self, {"--busy-child"})) {
            n.note = busy.back()->error();
            s.progress->step("noisy: not measured (%s)", n.note.c_str());
            return;
        }
        kill(busy.back()->pid(), SIGSTOP);
    }
    auto set_busy = [&](bool on) {
        for (auto& b : busy) kill(b->pid(), on ? SIGCONT : SIGSTOP);
        // Let them take their processors (or give them back).
        std::this_thread::sleep_for(std::chrono::milliseconds(on ? 20 : 5));
    };
    const int count = s.smoke ? 2 : 15;
    const double seconds = s.smoke ? 0.05 : 0.25;
    std::vector<double> ours[2], theirs[2];  // [quiet, noisy]
    for (int round = 0; round < noisy_rounds(s); ++round)
        for (int noisy = 0; noisy < 2; ++noisy) {
            set_busy(noisy == 1);
            s.handover->to(library_handover::cpu_linear);
            collect(ours[noisy], count, seconds, [&] { layer.run_library(1, n.threads); });
            s.handover->to(library_handover::ggml, &g);
            g.prepare(layer.products(), 1, n.threads);
            collect(theirs[noisy], count, seconds, [&] { layer.run_ggml(g); });
            s.handover->to(library_handover::none);
        }
    for (auto& b : busy) b->kill_now();
    n.cpu_linear_quiet = summarize(ours[0]);
    n.cpu_linear_noisy = summarize(ours[1]);
    n.ggml_quiet = summarize(theirs[0]);
    n.ggml_noisy = summarize(theirs[1]);
    n.measured = true;
    s.progress->step("noisy (%d busy processes): the layer on %d threads, cpu_linear %.3f -> %.3f ms (%.2fx), ggml "
                     "%.3f -> %.3f ms (%.2fx)",
                     BUSY_PROCESSES, n.threads, n.cpu_linear_quiet.median * 1e3, n.cpu_linear_noisy.median * 1e3,
                     n.slowdown(), n.ggml_quiet.median * 1e3, n.ggml_noisy.median * 1e3, n.ggml_slowdown());
}

}  // namespace bench
