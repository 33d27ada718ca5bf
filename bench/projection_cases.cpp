// The main table: every encoding of the library on every projection shape of
// the layer, at every M, with 1 thread and with all cores, beside ggml's
// mul_mat of the nearest type (in each ggml build, and for the IQ types with
// and without ggml's IQ panel path) and OpenBLAS's sgemm on float32 weights.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <tuple>

#include "bench_setup.h"
#include "cpu_linear.h"
#include "layer_shapes.h"
#include "openblas_sgemm.h"
#include "weights.h"

namespace bench {

namespace {

// Encodings measured side by side with the ggml types they are compared with,
// call after call, so that drifts of the machine cancel in the ratios.  The
// ggml types of the library read the very same weight bytes.
struct comparison_group {
    std::vector<const char*> ggml;
    std::vector<const char*> library;
};
const comparison_group comparison_groups[] = {
    {{"q8_0"}, {"q8_0", "int8", "e4m3", "e5m2"}},
    {{"q4_k"}, {"q4_k"}},
    {{"q5_k"}, {"q5_k"}},
    {{"q6_k"}, {"q6_k"}},
    {{"iq3_s"}, {"iq3_s"}},
    {{"iq2_s"}, {"iq2_s"}},
    {{"nvfp4"}, {"fp4", "fp4_hi"}},
    {{"tq2_0", "tq1_0"}, {"t128"}},
};

// One (group, shape, M, threads, warmth) of the table: its ggml figures and
// its library rows are measured one after the other.
struct cell {
    const comparison_group* group;
    std::vector<const char*> library;  // the group's encodings this run measures
    const projection_shape* shape;
    int64_t M;
    int threads;
    bool warm;
};

// ggml's IQ panel path (its batched mul_mat for the grid types) runs from
// 8 activation rows on.
bool iq_panel_applies(const char* type, int64_t M) {
    return M >= 8 && (std::strcmp(type, "iq3_s") == 0 || std::strcmp(type, "iq2_s") == 0);
}
bool is_iq(const char* type) { return iq_panel_applies(type, 8); }

// The ggml copies a type is measured with at M.
std::vector<ggml_matmul*> ggml_runs(const bench_setup& s, const char* type, int64_t M) {
    std::vector<ggml_matmul*> runs = s.ggml_as_run;
    if (iq_panel_applies(type, M)) runs.insert(runs.end(), s.ggml_no_iq_panel.begin(), s.ggml_no_iq_panel.end());
    return runs;
}

std::vector<cell> table_cells(const bench_setup& s) {
    std::vector<cell> cells;
    for (const projection_shape& sh : s.shapes) {
        const bool warm_shape = !s.warm_shape.empty() && s.warm_shape == sh.projections;
        for (const comparison_group& g : comparison_groups) {
            std::vector<const char*> library;
            for (const char* e : g.library)
                if (std::find(s.encodings.begin(), s.encodings.end(), e) != s.encodings.end()) library.push_back(e);
            if (library.empty()) continue;
            for (int64_t M : s.Ms)
                for (int threads : s.thread_counts)
                    for (bool warm : {false, true}) {
                        // Warm weights matter where the call is short: the
                        // quick run measures them at M = 1, the others up
                        // to M = 16.
                        if (warm && (!warm_shape || M > (s.quick ? 1 : 16))) continue;
                        cells.push_back({&g, library, &sh, M, threads, warm});
                    }
        }
    }
    return cells;
}

// A rough time per call: the weights at the measured bandwidth or the
// arithmetic at a fraction of the FMA peak, whichever is longer.
double call_estimate(const machine_record& m, int64_t bytes, double flops, int threads, bool warm) {
    const double bw = m.read_gbps(threads) * 1e9 * (warm ? 3.0 : 1.0);
    const double peak = m.fma_gflops(threads) * 1e9 * 0.3;
    return std::max(double(bytes) / std::max(bw, 1e9), flops / std::max(peak, 1e9)) + 20e-6;
}

double step_estimate(const bench_setup& s, const char* format, const cell& c) {
    const weight_format& f = format_named(format);
    const double flops = 2.0 * double(c.M) * double(c.shape->rows) * double(c.shape->K);
    const double call = call_estimate(s.machine, matrix_bytes(f, c.shape->rows, c.shape->K), flops, c.threads, c.warm);
    return estimated_case_seconds(call, s.policy);
}

bool blas_cell(int64_t M) { return openblas_available() && M >= 16; }

using ggml_key = std::tuple<std::string, std::string, int64_t, int, bool>;  // type, shape, M, threads, warm
using blas_key = std::tuple<std::string, int64_t, int>;                     // shape, M, threads

std::string ggml_label(const ggml_matmul& g) {
    return "ggml-" + g.build() + (g.iq_panel() ? "" : "-no-iq-panel");
}

}  // namespace

void plan_projections(const bench_setup& s, run_progress& p) {
    for (const projection_shape& sh : s.shapes)
        for (int64_t M : s.Ms)
            if (blas_cell(M))
                for (int threads : s.thread_counts) {
                    const cell c{nullptr, {}, &sh, M, threads, false};
                    p.plan(1, step_estimate(s, "f32", c));
                }
    const comparison_group* last_group = nullptr;
    const projection_shape* last_shape = nullptr;
    for (const cell& c : table_cells(s)) {
        // The first step of a group on a shape also fills its rings of
        // weights, about 1.5 ns a byte.
        double setup = 0;
        if (c.group != last_group || c.shape != last_shape) {
            for (const auto* names : {&c.group->ggml, &c.library})
                for (const char* name : *names) {
                    const int64_t bytes = matrix_bytes(format_named(name), c.shape->rows, c.shape->K);
                    setup += 1.5e-9 * double(bytes) * streaming_copies(bytes, s.machine.llc_bytes);
                }
            last_group = c.group;
            last_shape = c.shape;
        }
        bool first = true;
        for (const char* type : c.group->ggml)
            for (size_t k = 0; k < ggml_runs(s, type, c.M).size(); ++k) {
                p.plan(1, step_estimate(s, type, c) + (first ? setup : 0));
                first = false;
            }
        for (const char* name : c.library) p.plan(int(row_isas(s, name).size()), step_estimate(s, name, c));
    }
}

void list_projections(const bench_setup& s, std::vector<planned_row>& rows) {
    for (const cell& c : table_cells(s))
        for (const char* name : c.library)
            for (const std::string& isa : row_isas(s, name))
                rows.push_back({name, c.shape->projections, c.M, c.threads, c.warm, isa});
}

void measure_projections(const bench_setup& s, run_results& r) {
    const int64_t max_M = *std::max_element(s.Ms.begin(), s.Ms.end());
    std::map<ggml_key, std::vector<ggml_figure>> ggml_times;
    std::map<blas_key, timing> blas_times;

    // OpenBLAS first, in a phase of its own: its threads spin long after a
    // call and would take cores from the others.
    if (openblas_available()) {
        for (const projection_shape& sh : s.shapes) {
            bool any = false;
            for (int64_t M : s.Ms) any = any || blas_cell(M);
            if (!any) continue;
            const int64_t N = sh.rows, K = sh.K;
            const weight_format& f32 = format_named("f32");
            matrix_ring ring(f32, N, K, streaming_copies(matrix_bytes(f32, N, K), s.machine.llc_bytes), 7);
            const std::vector<float> x = random_activations(max_M * K, 11);
            std::vector<float> out(size_t(max_M * N));
            for (int64_t M : s.Ms) {
                if (!blas_cell(M)) continue;
                for (int threads : s.thread_counts) {
                    s.handover->to(library_handover::openblas);
                    openblas_set_threads(threads);
                    const timing t = measure(
                        [&] {
                            const weight_matrix& m = ring.next();
                            openblas_multiply(x.data(), reinterpret_cast<const float*>(m.weights), out.data(), M, N,
                                              K);
                        },
                        s.policy);
                    blas_times[{sh.projections, M, threads}] = t;
                    s.progress->step("openblas   f32     %-7s M=%-3lld t=%-2d      %9.3f ms", sh.projections,
                                     (long long)M, threads, t.median * 1e3);
                }
            }
        }
    }

    const std::vector<cell> cells = table_cells(s);
    const comparison_group* rings_group = nullptr;
    const projection_shape* rings_shape = nullptr;
    std::map<std::string, std::unique_ptr<matrix_ring>> rings;
    std::vector<float> x, out;
    for (const cell& c : cells) {
        const int64_t N = c.shape->rows, K = c.shape->K;
        if (c.shape != rings_shape) {
            x = random_activations(max_M * K, 11);
            out.assign(size_t(max_M * N), 0.0f);
            progress("%s %lldx%lld\n", c.shape->projections, (long long)N, (long long)K);
        }
        if (c.group != rings_group || c.shape != rings_shape) {
            rings.clear();
            for (const auto* names : {&c.group->ggml, &c.library})
                for (const char* name : *names) {
                    if (rings.count(name)) continue;
                    const weight_format& f = format_named(name);
                    const int copies = streaming_copies(matrix_bytes(f, N, K), s.machine.llc_bytes);
                    rings[name] = std::make_unique<matrix_ring>(f, N, K, copies, 1000 + rings.size());
                }
            rings_group = c.group;
            rings_shape = c.shape;
        }
        const char* warmth = c.warm ? "warm" : "cold";
        for (const char* name : c.group->ggml) {
            matrix_ring& ring = *rings[name];
            for (ggml_matmul* g : ggml_runs(s, name, c.M)) {
                s.handover->to(library_handover::ggml, g);
                g->prepare(ring.format().ggml_type, N, K, c.M, c.threads, x.data(), out.data());
                ggml_figure fig;
                fig.type = name;
                fig.build = g->build();
                fig.iq_panel = is_iq(name) ? int(g->iq_panel()) : -1;
                fig.t = measure([&] { g->run((c.warm ? ring.copy(0) : ring.next()).weights); }, s.policy);
                ggml_times[{name, c.shape->projections, c.M, c.threads, c.warm}].push_back(fig);
                s.progress->step("%-10s %-7s %-7s M=%-3lld t=%-2d %s %9.3f ms %6.1f GB/s", ggml_label(*g).c_str(), name,
                                 c.shape->projections, (long long)c.M, c.threads, warmth, fig.t.median * 1e3,
                                 double(ring.bytes_per_copy()) / fig.t.median * 1e-9);
            }
        }
        for (const char* name : c.library) {
            matrix_ring& ring = *rings[name];
            // The paths one after the other, each on the same ring; the
            // default path is restored for the rest of the run.
            const std::vector<std::string> isas = row_isas(s, name);
            for (const std::string& isa : isas) {
                s.handover->to(library_handover::cpu_linear);
                if (isas.size() > 1) select_isa(isa);
                const timing t = measure(
                    [&] {
                        const linear_item item = ring.item(c.warm ? ring.copy(0) : ring.next(), out.data());
                        call_cpu_linear(x.data(), c.M, K, 1, &item, c.threads);
                    },
                    s.policy);
                projection_result row;
                row.encoding = name;
                row.projections = c.shape->projections;
                row.isa = isa;
                row.kernels = kernels_text(name, c.M, isa);
                row.default_path = isas.size() == 1 || isa == s.default_isa;
                row.rows = N;
                row.K = K;
                row.M = c.M;
                row.threads = c.threads;
                row.warm = c.warm;
                row.weight_bytes = ring.bytes_per_copy();
                row.flops = 2.0 * double(c.M) * double(N) * double(K);
                row.t = t;
                r.rows.push_back(row);
                s.progress->step("cpu_linear %-7s %-7s M=%-3lld t=%-2d %s %9.3f ms %6.1f GB/s %s", name,
                                 c.shape->projections, (long long)c.M, c.threads, warmth, t.median * 1e3,
                                 double(ring.bytes_per_copy()) / t.median * 1e-9, isa.c_str());
            }
            if (isas.size() > 1) select_isa(s.default_isa);
        }
    }

    for (projection_result& row : r.rows) {
        if (is_layer_case(row.encoding)) continue;
        for (const char* type : ggml_counterparts(row.encoding.c_str())) {
            auto it = ggml_times.find({type, row.projections, row.M, row.threads, row.warm});
            if (it != ggml_times.end()) row.ggml.insert(row.ggml.end(), it->second.begin(), it->second.end());
        }
        auto b = blas_times.find({row.projections, row.M, row.threads});
        if (!row.warm && b != blas_times.end()) row.openblas = b->second;
    }
    // The layer's OpenBLAS figure needs the per-shape times.
    for (const auto& [key, t] : blas_times) r.blas_times_by_shape[key] = t;
}

}  // namespace bench
