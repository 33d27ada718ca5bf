#include "targets.h"

#include <cstdio>
#include <functional>
#include <optional>

#include "layer_shapes.h"

namespace bench {

namespace {

using figure_fn = std::function<std::optional<double>(const projection_result&, const machine_record&)>;

// The ggml time of one type in a row; nullopt when not measured.
std::optional<double> ggml_seconds(const projection_result& p, const std::string& type) {
    for (const auto& [t, timing] : p.ggml)
        if (t == type && timing.repetitions) return timing.median;
    return std::nullopt;
}

figure_fn bandwidth_fraction() {
    return [](const projection_result& p, const machine_record& m) -> std::optional<double> {
        return p.weight_gbps() / m.read_gbps(p.threads);
    };
}
figure_fn peak_fraction() {
    return [](const projection_result& p, const machine_record& m) -> std::optional<double> {
        return p.gflops() / m.fma_gflops(p.threads);
    };
}
// Speed-up over ggml's mul_mat of `type` ("" = the row's own ggml type).
figure_fn versus_ggml(std::string type) {
    return [type](const projection_result& p, const machine_record&) -> std::optional<double> {
        const auto g = ggml_seconds(p, type.empty() ? p.encoding : type);
        if (!g) return std::nullopt;
        return *g / p.t.median;
    };
}
figure_fn versus_openblas() {
    return [](const projection_result& p, const machine_record&) -> std::optional<double> {
        if (!p.openblas.repetitions) return std::nullopt;
        return p.vs_openblas();
    };
}

std::string fmt(const char* f, double v) {
    char buf[64];
    std::snprintf(buf, sizeof buf, f, v);
    return buf;
}

struct goal {
    const char* text;
    std::vector<const char*> encodings;
    int64_t M;
    bool all_cores;
    figure_fn figure;
    double threshold;
    bool percent;  // shown as a percentage, else as a ratio
};

}  // namespace

std::vector<target_result> evaluate_targets(const run_results& r) {
    const std::vector<const char*> dense = {"int8", "e4m3", "e5m2"};
    const std::vector<const char*> fp4 = {"fp4", "fp4_hi"};
    const std::vector<const char*> dense_fp4 = {"int8", "e4m3", "e5m2", "fp4", "fp4_hi"};
    const std::vector<const char*> ggml_types = {"q8_0", "q4_k", "q5_k", "q6_k", "iq3_s", "iq2_s"};
    const goal goals[] = {
        {"M = 1, all cores: int8, FP8 >= 90% of the read bandwidth", dense, 1, true, bandwidth_fraction(), 0.9, true},
        {"M = 1, all cores: FP4 >= 90% of the read bandwidth", fp4, 1, true, bandwidth_fraction(), 0.9, true},
        {"M = 1, all cores: int8, FP8 >= 1.2x ggml Q8_0", dense, 1, true, versus_ggml("q8_0"), 1.2, false},
        {"M = 1, all cores: FP4 >= 1.25x ggml NVFP4", fp4, 1, true, versus_ggml("nvfp4"), 1.25, false},
        {"M = 1, all cores: ggml types >= 1.0x ggml, same type", ggml_types, 1, true, versus_ggml(""), 1.0, false},
        {"M = 1, all cores: t128 >= 1.0x ggml TQ1_0", {"t128"}, 1, true, versus_ggml("tq1_0"), 1.0, false},
        {"M = 1, 1 thread: int8, FP8 >= 75% of the read bandwidth", dense, 1, false, bandwidth_fraction(), 0.75, true},
        {"M = 1, 1 thread: FP4 >= 60% of the read bandwidth", fp4, 1, false, bandwidth_fraction(), 0.6, true},
        {"M = 1, 1 thread: ggml types >= 1.0x ggml, same type", ggml_types, 1, false, versus_ggml(""), 1.0, false},
        {"M = 256, 1 thread: int8, FP8, FP4 >= 70% of the FMA peak", dense_fp4, 256, false, peak_fraction(), 0.7, true},
        {"M = 256, all cores: int8, FP8, FP4 >= 65% of the FMA peak", dense_fp4, 256, true, peak_fraction(), 0.65, true},
        {"M = 256, 1 thread: int8, FP8, FP4 faster than OpenBLAS sgemm", dense_fp4, 256, false, versus_openblas(), 1.0,
         false},
        {"M = 256, all cores: int8, FP8, FP4 faster than OpenBLAS sgemm", dense_fp4, 256, true, versus_openblas(), 1.0,
         false},
        {"M = 256, 1 thread: FP4 >= 1.5x ggml NVFP4", fp4, 256, false, versus_ggml("nvfp4"), 1.5, false},
        {"M = 256, all cores: FP4 >= 1.5x ggml NVFP4", fp4, 256, true, versus_ggml("nvfp4"), 1.5, false},
        {"M = 1, all cores: the layer in one call >= 1.2x ggml's one graph", {"layer"}, 1, true,
         versus_ggml("one graph"), 1.2, false},
    };
    const machine_record& m = r.machine;
    std::vector<target_result> out;
    for (const goal& g : goals) {
        target_result t;
        t.goal = g.text;
        t.threshold = g.threshold;
        for (const char* e : g.encodings)
            for (const projection_result& p : r.rows) {
                if (p.warm || p.encoding != e || p.M != g.M || (p.threads > 1) != g.all_cores) continue;
                if (g.all_cores && p.threads != m.all_threads) continue;
                const std::optional<double> v = g.figure(p, m);
                if (!v) continue;
                const std::string where = p.encoding + (p.encoding == "layer" ? "" : " " + p.projections);
                t.figures += (t.figures.empty() ? "" : ", ") + where + " " +
                             (g.percent ? fmt("%.0f%%", 100 * *v) : fmt("%.2fx", *v));
                if (!t.measured() || *v < t.worst) {
                    t.worst = *v;
                    t.where = where;
                }
            }
        out.push_back(t);
    }

    // The call overheads.
    auto add = [&](const char* text, double threshold, double value, bool measured, const std::string& figures) {
        target_result t;
        t.goal = text;
        t.threshold = threshold;
        if (measured) {
            t.worst = value;
            t.where = "-";
            t.figures = figures;
        }
        out.push_back(t);
    };
    const tiny_result& tiny = r.tiny;
    // Stated as ratios "limit / measured" so that >= 1 is met, like the rest.
    add("tiny call, back to back, 8 threads: <= 2 us", 1.0, 2e-6 / tiny.cpu_linear.median, tiny.calls > 0,
        fmt("%.2f us", tiny.cpu_linear.median * 1e6));
    add("tiny call after 20 ms idle: <= 0.5 ms", 1.0, 0.5e-3 / tiny.cpu_linear_idle.median, tiny.idle_calls > 0,
        fmt("%.1f us", tiny.cpu_linear_idle.median * 1e6));
    double worst_allocations = -1;
    for (const allocation_result& a : r.allocations)
        if (a.call.rfind("cpu_linear", 0) == 0) worst_allocations = std::max(worst_allocations, a.per_call);
    add("heap allocations per call: 0 (1 allowed for the chunk table)", 1.0, worst_allocations <= 1 ? 1.0 : 0.0,
        worst_allocations >= 0, fmt("%.2f per call", worst_allocations));
    const oversubscribed_result& o = r.oversubscribed;
    add("pool of 8 on 2 cores: <= 1.5x the 2-thread call", 1.0,
        1.5 * o.two_threads_call.median / o.pool_threads_call.median, o.measured,
        fmt("%.2fx", o.pool_threads_call.median / o.two_threads_call.median));
    return out;
}

}  // namespace bench
