// The main table: every encoding of the library on every projection shape of
// the layer, at every M, with 1 thread and with all cores, beside ggml's
// mul_mat of the nearest type and OpenBLAS's sgemm on float32 weights.
#include <algorithm>
#include <cstdio>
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


using ggml_key = std::tuple<std::string, std::string, int64_t, int, bool>;  // type, shape, M, threads, warm
using blas_key = std::tuple<std::string, int64_t, int>;                     // shape, M, threads

void report_case(const char* who, const char* what, const projection_shape& sh, int64_t M, int threads, bool warm,
                 const timing& t, int64_t bytes) {
    progress("  %-10s %-7s %-7s M=%-3lld t=%-2d%s %9.3f ms  %6.1f GB/s\n", who, what, sh.projections,
                 (long long)M, threads, warm ? " warm" : "     ", t.median * 1e3, double(bytes) / t.median * 1e-9);
}

}  // namespace

void measure_projections(const bench_setup& s, run_results& r) {
    const std::vector<projection_shape>& shapes = s.shapes;
    const int64_t max_M = *std::max_element(s.Ms.begin(), s.Ms.end());
    std::map<ggml_key, timing> ggml_times;
    std::map<blas_key, timing> blas_times;

    // OpenBLAS first, in a phase of its own: its threads spin long after a
    // call and would take cores from the others.
    if (openblas_available()) {
        for (const projection_shape& sh : shapes) {
            const int64_t N = sh.rows, K = sh.K;
            const weight_format& f32 = format_named("f32");
            matrix_ring ring(f32, N, K, streaming_copies(matrix_bytes(f32, N, K), s.machine.llc_bytes), 7);
            const std::vector<float> x = random_activations(max_M * K, 11);
            std::vector<float> out(size_t(max_M * N));
            for (int64_t M : s.Ms) {
                if (M < 16) continue;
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
                    report_case("openblas", "f32", sh, M, threads, false, t, ring.bytes_per_copy());
                }
            }
        }
    }

    for (const projection_shape& sh : shapes) {
        const int64_t N = sh.rows, K = sh.K;
        const bool warm_shape = !s.warm_shape.empty() && s.warm_shape == sh.projections;
        const std::vector<float> x = random_activations(max_M * K, 11);
        std::vector<float> out(size_t(max_M * N));
        progress("%s %lldx%lld\n", sh.projections, (long long)N, (long long)K);
        for (const comparison_group& g : comparison_groups) {
            std::map<std::string, std::unique_ptr<matrix_ring>> rings;
            for (const auto* names : {&g.ggml, &g.library})
                for (const char* name : *names) {
                    if (rings.count(name)) continue;
                    const weight_format& f = format_named(name);
                    const int copies = streaming_copies(matrix_bytes(f, N, K), s.machine.llc_bytes);
                    rings[name] = std::make_unique<matrix_ring>(f, N, K, copies, 1000 + rings.size());
                }
            for (int64_t M : s.Ms)
                for (int threads : s.thread_counts)
                    for (bool warm : {false, true}) {
                        // The quick run measures the warm matrix at M = 1 only.
                        if (warm && (!warm_shape || (s.quick && M > 1))) continue;
                        for (const char* name : g.ggml) {
                            matrix_ring& ring = *rings[name];
                            s.handover->to(library_handover::ggml);
                            s.ggml->prepare(ring.format().ggml_type, N, K, M, threads, x.data(), out.data());
                            const timing t = measure(
                                [&] { s.ggml->run((warm ? ring.copy(0) : ring.next()).weights); }, s.policy);
                            ggml_times[{name, sh.projections, M, threads, warm}] = t;
                            report_case("ggml", name, sh, M, threads, warm, t, ring.bytes_per_copy());
                        }
                        for (const char* name : g.library) {
                            matrix_ring& ring = *rings[name];
                            s.handover->to(library_handover::cpu_linear);
                            const timing t = measure(
                                [&] {
                                    const linear_item item = ring.item(warm ? ring.copy(0) : ring.next(), out.data());
                                    call_cpu_linear(x.data(), M, K, 1, &item, threads);
                                },
                                s.policy);
                            projection_result row;
                            row.encoding = name;
                            row.projections = sh.projections;
                            row.rows = N;
                            row.K = K;
                            row.M = M;
                            row.threads = threads;
                            row.warm = warm;
                            row.weight_bytes = ring.bytes_per_copy();
                            row.flops = 2.0 * double(M) * double(N) * double(K);
                            row.t = t;
                            r.rows.push_back(row);
                            report_case("cpu_linear", name, sh, M, threads, warm, t, ring.bytes_per_copy());
                        }
                    }
        }
    }

    for (projection_result& row : r.rows) {
        if (row.encoding == "layer") continue;
        for (const char* type : ggml_counterparts(row.encoding.c_str())) {
            auto it = ggml_times.find({type, row.projections, row.M, row.threads, row.warm});
            if (it != ggml_times.end()) row.ggml.emplace_back(type, it->second);
        }
        auto b = blas_times.find({row.projections, row.M, row.threads});
        if (!row.warm && b != blas_times.end()) row.openblas = b->second;
    }
    // The layer's figures need the per-shape ggml and OpenBLAS times.
    r.ggml_times_by_shape.clear();
    for (const auto& [key, t] : ggml_times) {
        const auto& [type, shape, M, threads, warm] = key;
        if (!warm) r.ggml_times_by_shape[{type, shape, M, threads}] = t;
    }
    for (const auto& [key, t] : blas_times) {
        const auto& [shape, M, threads] = key;
        r.blas_times_by_shape[{shape, M, threads}] = t;
    }
}

}  // namespace bench
