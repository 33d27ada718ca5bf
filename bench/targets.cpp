/*
 * Turns the results of a benchmark run into a list of goals with the figure that decides each of
 * them. A table pairs a row filter with a figure function, and evaluate_targets walks the run's
 * rows through it, keeping the weakest figure per goal and a text of the figures that counted. A
 * second part handles overheads, which are lower-is-better, by turning them into "limit /
 * measured" ratios so that larger is better throughout. Goals without a measurement stay in the
 * list. Nothing is printed or stored here; the run is read and a new vector is returned.
 */
#include "targets.h"

#include <algorithm>
#include <cstdio>
#include <functional>
#include <optional>

#include "layer_shapes.h"

namespace bench {

namespace {

// A figure of a row; nullopt when the row has none.  `unsound` is set when
// the row has ggml figures for the comparison but none of them sound.
using figure_fn =
    std::function<std::optional<double>(const projection_result&, const machine_record&, bool& unsound)>;

// The ceiling is asked for at the row's own thread count, so a 1-thread row is held against
// 1-thread bandwidth. The result is a fraction: 45 GB/s of weights under a ceiling of 50 gives
// 0.9.
figure_fn bandwidth_fraction() {
    return [](const projection_result& p, const machine_record& m, bool&) -> std::optional<double> {
        return p.weight_gbps() / m.read_gbps(p.threads);
    };
}
// The same scheme as bandwidth_fraction with arithmetic as the ceiling, which suits the M = 256
// goals, where a weight is used many times per read.
figure_fn peak_fraction() {
    return [](const projection_result& p, const machine_record& m, bool&) -> std::optional<double> {
        return p.gflops() / m.fma_gflops(p.threads);
    };
}
// Speed-up over the fastest sound ggml figure of `type` ("" = the row's own
// ggml type or nearest types).
figure_fn versus_ggml(std::string type) {
    // The lambda owns its copy of `type`, because the std::function outlives the argument. The
    // pointer taken from it below lives just as long as the call needs it.
    return [type](const projection_result& p, const machine_record&, bool& unsound) -> std::optional<double> {
        std::vector<const char*> types;
        // With "" there may be several counterparts, and the fastest sound figure among all of
        // them is the one to beat.
        if (type.empty()) types = ggml_counterparts(p.encoding.c_str());
        else types = {type.c_str()};
        const ggml_figure* best = nullptr;
        bool any = false;
        for (const char* t : types) {
            // Remembers that a timed ggml figure exists, sound or not. This is what later tells
            // "ggml ran but its figures are unsound" from "ggml was not run for this row".
            for (const ggml_figure& g : p.ggml) any = any || (g.type == t && g.t.repetitions);
            const ggml_figure* f = p.fastest_sound_ggml(t);
            if (f && (!best || f->t.median < best->t.median)) best = f;
        }
        if (!best) {
            // Without a timed figure `unsound` stays false and the caller drops the row silently;
            // with one, the caller counts and lists it.
            unsound = any;
            return std::nullopt;
        }
        // Time over time with ggml on top, so above 1 means this row is faster: 3 ms for ggml and
        // 2 ms here give 1.5.
        return best->t.median / p.t.median;
    };
}
figure_fn versus_openblas() {
    return [](const projection_result& p, const machine_record&, bool&) -> std::optional<double> {
        // A row without sgemm timings yields no figure, and `unsound` is left untouched, so it is
        // not reported as left out.
        if (!p.openblas.repetitions) return std::nullopt;
        return p.vs_openblas();
    };
}

// The same cell of another row: `isa` ("" the row's own) and `encoding`
// ("" the row's own).
const projection_result* sibling(const run_results& r, const projection_result& p, const std::string& isa,
                                 const std::string& encoding) {
    // Shape, M, thread count and warmth must all agree, so that the ratio reflects just the path
    // or encoding that was changed. The first match in row order wins.
    for (const projection_result& o : r.rows)
        if (o.encoding == (encoding.empty() ? p.encoding : encoding) && o.isa == (isa.empty() ? p.isa : isa) &&
            o.projections == p.projections && o.M == p.M && o.threads == p.threads && o.warm == p.warm)
            return &o;
    return nullptr;
}
// Speed-up over the same cell on another path or of another encoding.
figure_fn versus_row(const run_results& r, std::string isa, std::string encoding) {
    // Holds the run by reference, so the function must not outlive `r`. Within evaluate_targets it
    // doesn't, since the goal table is local to that call.
    return [&r, isa, encoding](const projection_result& p, const machine_record&, bool&) -> std::optional<double> {
        const projection_result* o = sibling(r, p, isa, encoding);
        // A row can be its own sibling, for instance an avx2 row asked for its avx2 counterpart.
        // It would score a meaningless 1.0, so it gives no figure.
        if (!o || o == &p) return std::nullopt;
        return o->t.median / p.t.median;
    };
}

// `f` must take exactly one double. Text beyond 63 characters is cut off.
std::string fmt(const char* f, double v) {
    char buf[64];
    std::snprintf(buf, sizeof buf, f, v);
    return buf;
}

// Filled by position in the table below, so the field order matters: an entry that sets `isa` has
// to spell out `shape` and `report_only` before it.
struct goal {
    const char* text;
    std::vector<const char*> encodings;
    int64_t M;
    bool all_cores;
    figure_fn figure;
    // In the unit the figure function returns, so a percentage goal of 90% is 0.9 here.
    double threshold;
    bool percent;                    // shown as a percentage, else as a ratio
    const char* shape = nullptr;     // only this shape
    bool report_only = false;
    // The rows of this kernel path only; null: the path the library picks
    // (AVX-512 where the processor has it).
    const char* isa = nullptr;
};

}  // namespace

std::vector<target_result> evaluate_targets(const run_results& r) {
    const std::vector<const char*> dense = {"int8", "e4m3", "e5m2"};
    const std::vector<const char*> fp4 = {"fp4", "fp4_hi"};
    const std::vector<const char*> fp8 = {"e4m3", "e5m2"};
    const std::vector<const char*> dense_fp4 = {"int8", "e4m3", "e5m2", "fp4", "fp4_hi"};
    const std::vector<const char*> ggml_types = {"q8_0", "q4_k", "q5_k", "q6_k", "iq3_s", "iq2_s"};
    const std::vector<const char*> dense_and_ggml = {"int8", "e4m3", "e5m2", "q8_0", "q4_k",
                                                     "q5_k", "q6_k", "iq3_s", "iq2_s"};
    // The text is a mere label; the encodings, M, thread flag, figure and threshold beside it do
    // the judging. Changing a limit means changing both.
    const goal goals[] = {
        {"M = 1, all cores: int8, FP8 >= 90% of the read bandwidth", dense, 1, true, bandwidth_fraction(), 0.9, true},
        {"M = 1, all cores: FP4 >= 90% of the read bandwidth", fp4, 1, true, bandwidth_fraction(), 0.9, true},
        {"M = 1, all cores: int8, FP8 and the ggml types >= 1.0x ggml's same or nearest type", dense_and_ggml, 1,
         true, versus_ggml(""), 1.0, false},
        {"M = 1, all cores, k,v: int8, FP8 >= 1.5x ggml Q8_0", dense, 1, true, versus_ggml("q8_0"), 1.5, false, "k,v"},
        {"M = 1, all cores: int8, FP8 >= 1.2x ggml Q8_0", dense, 1, true, versus_ggml("q8_0"), 1.2, false},
        {"M = 1, all cores: FP4 >= 1.25x ggml NVFP4", fp4, 1, true, versus_ggml("nvfp4"), 1.25, false},
        {"M = 1, all cores: FP4 against ggml NVFP4 (kernel-bound)", fp4, 1, true, versus_ggml("nvfp4"), 0, false,
         nullptr, true},
        {"M = 1, all cores: t128 against ggml TQ2_0/TQ1_0 (kernel-bound)", {"t128"}, 1, true, versus_ggml(""), 0,
         false, nullptr, true},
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
        {"M = 256, 1 thread: the AVX-512 path >= 1.5x the AVX2 path", dense_fp4, 256, false,
         versus_row(r, "avx2", ""), 1.5, false, nullptr, false, "avx512"},
        {"M = 256, 1 thread: the AVX-512 path faster than OpenBLAS sgemm", dense_fp4, 256, false, versus_openblas(),
         1.0, false, nullptr, false, "avx512"},
        {"M = 1, 1 thread, AVX-512 path: FP4 >= 60% of the read bandwidth", fp4, 1, false, bandwidth_fraction(), 0.6,
         true, nullptr, false, "avx512"},
        {"M = 1, 1 thread, AVX-512 path: E4M3, E5M2 >= 75% of the read bandwidth", fp8, 1, false,
         bandwidth_fraction(), 0.75, true, nullptr, false, "avx512"},
        {"M = 1, 1 thread, AVX2 path: FP4 >= 30% of the read bandwidth", fp4, 1, false, bandwidth_fraction(), 0.3,
         true, nullptr, false, "avx2"},
        {"M = 1, 1 thread, AVX2 path: E4M3 >= 0.85x E5M2's speed", {"e4m3"}, 1, false, versus_row(r, "", "e5m2"),
         0.85, false, nullptr, false, "avx2"},
        {"M = 1, all cores: the layer in one call >= 1.0x ggml's one graph", {"layer"}, 1, true,
         versus_ggml("one graph"), 1.0, false},
        {"M = 1, all cores: the layer in one call >= 1.2x ggml's one graph", {"layer"}, 1, true,
         versus_ggml("one graph"), 1.2, false},
    };
    const machine_record& m = r.machine;
    std::vector<target_result> out;
    for (const goal& g : goals) {
        target_result t;
        t.goal = g.text;
        t.threshold = g.threshold;
        t.report_only = g.report_only;
        // Encodings form the outer loop, so the figures are listed in the goal's order and not in
        // the order the rows were measured.
        for (const char* e : g.encodings)
            for (const projection_result& p : r.rows) {
                if (p.warm || p.encoding != e || p.M != g.M || (p.threads > 1) != g.all_cores) continue;
                // The test above accepts more than one thread; this one drops intermediate counts.
                // With 16 as the machine's full count, an 8-thread row belongs to no goal of the
                // table.
                if (g.all_cores && p.threads != m.all_threads) continue;
                if (g.shape && p.projections != g.shape) continue;
                // A goal that names a path takes that path's rows whether or not the library would
                // pick it; the others take the default path, so a row of a forced path can't lower
                // their result.
                if (g.isa ? p.isa != g.isa : !p.default_path) continue;
                bool unsound = false;
                const std::optional<double> v = g.figure(p, m, unsound);
                std::string where = p.encoding + (is_layer_case(p.encoding) ? "" : " " + p.projections);
                if (p.isa != "avx2") where += " (" + p.isa + ")";
                if (!v) {
                    if (unsound) {
                        // Named in the text but kept out of `worst`, so a disturbed ggml run can
                        // neither meet nor miss the goal.
                        ++t.unsound_left_out;
                        t.figures += (t.figures.empty() ? "" : ", ") + where + " unsound";
                    }
                    continue;
                }
                t.figures += (t.figures.empty() ? "" : ", ") + where + " " +
                             (g.percent ? fmt("%.0f%%", 100 * *v) : fmt("%.2fx", *v));
                // The goal is decided by its weakest row: of 1.31x and 1.08x, 1.08x stays. On a
                // tie the earlier row keeps its place.
                if (!t.measured() || *v < t.worst) {
                    t.worst = *v;
                    t.where = where;
                }
            }
        if (t.unsound_left_out && !t.measured()) t.figures += " (no sound ggml figure)";
        out.push_back(t);
    }

    // The call overheads, stated as ratios "limit / measured" so that >= 1
    // is met, like the rest.
    auto add = [&](const std::string& text, double limit_over_measured, bool measured, const std::string& figures) {
        target_result t;
        t.goal = text;
        t.threshold = 1.0;
        // The arguments are computed by the callers even when the case did not run, so ratios
        // built from empty timings are discarded here. The goal itself is still listed, as
        // unmeasured.
        if (measured) {
            t.worst = limit_over_measured;
            t.where = "-";
            t.figures = figures;
        }
        out.push_back(t);
    };
    // A limit of 2 us gives 1.25 for a measured 1.6 us and 0.8 for 2.5 us. A measured 0 can't be
    // divided by and counts as met by a wide margin.
    auto at_most = [](double limit, double v) { return v > 0 ? limit / v : limit >= 0 ? 1e9 : 0; };
    const tiny_result& tiny = r.tiny;
    // The back-to-back and idle halves have separate call counts, so one can be reported without
    // the other.
    const bool tiny_ran = r.ran("tiny") && tiny.calls > 0, idle_ran = r.ran("tiny") && tiny.idle_calls > 0;
    add("tiny call, back to back, n_threads = 1 (fits the caller): <= 1 us",
        at_most(1e-6, tiny.cpu_linear_one_thread.median), tiny_ran,
        fmt("%.2f us", tiny.cpu_linear_one_thread.median * 1e6));
    add("tiny call, back to back, n_threads = 8: <= 2 us", at_most(2e-6, tiny.cpu_linear.median), tiny_ran,
        fmt("%.2f us", tiny.cpu_linear.median * 1e6));
    add("tiny call after 20 ms idle (fits the caller): <= 10 us", at_most(10e-6, tiny.cpu_linear_idle.t.median),
        idle_ran, fmt("%.1f us", tiny.cpu_linear_idle.t.median * 1e6));
    const wake_result& w = r.wake;
    const bool wake_ran = r.ran("wake") && w.measured;
    add("a call that needs " + std::to_string(std::max(w.helpers, 0)) + " sleeping helpers, after 20 ms idle: <= 100 us",
        at_most(100e-6, w.cpu_linear_idle.t.median), wake_ran,
        fmt("%.1f us", w.cpu_linear_idle.t.median * 1e6) +
            fmt(", %.0f threads woken", w.cpu_linear_idle.threads_woken_median));
    // "0" within what the clocks can tell: 0.05 ms of CPU per 17 ms.
    double after_spin = -1;
    // The worse of the two idle cases counts. The start value -1 means neither ran, which has to
    // differ from 0, a valid and ideal measurement.
    if (idle_ran) after_spin = std::max(after_spin, tiny.cpu_linear_idle.cpu.after_spin);
    if (wake_ran) after_spin = std::max(after_spin, w.cpu_linear_idle.cpu.after_spin);
    add("idle pool: 0 CPU burned after the 2 ms spin (<= 0.05 ms per 20 ms pause, from 3 ms on)",
        at_most(0.05e-3, after_spin), after_spin >= 0,
        fmt("%.3f ms per pause", std::max(after_spin, 0.0) * 1e3) +
            (idle_ran ? fmt("; ggml %.1f ms", tiny.ggml_idle.cpu.after_spin * 1e3) : std::string()));
    double worst_ratio = 0;
    std::string pool_figures;
    bool pool_measured = false;
    for (const one_thread_on_pool_result& o : r.one_thread_on_pool) {
        if (!o.measured) continue;
        pool_measured = true;
        // The slowest workload decides: ratios of 1.02 and 1.07 give 1.05 / 1.07 = 0.98, a miss,
        // though the text lists both.
        worst_ratio = std::max(worst_ratio, o.ratio());
        pool_figures += (pool_figures.empty() ? "" : ", ") + o.workload + fmt(" %.3fx", o.ratio());
    }
    add("n_threads = 1 on a pool of all cores: <= 1.05x the same call on a pool of 1", at_most(1.05, worst_ratio),
        pool_measured, pool_figures);
    const noisy_result& n = r.noisy;
    // ggml's slowdown is shown for comparison and has no part in the verdict.
    add("noisy neighbours (2 busy processes): the layer's slowdown <= 2x", at_most(2.0, n.slowdown()),
        r.ran("noisy") && n.measured, fmt("%.2fx", n.slowdown()) + fmt(" (ggml %.2fx)", n.ggml_slowdown()));
    const oversubscribed_result& o = r.oversubscribed;
    // The two medians are divided first and the limit is then applied to their ratio: 1.1 ms
    // against 1.0 ms gives 0.91, below the threshold of 1.
    add("pool of 8 on 2 cores: <= 1.0x the 2-thread call",
        at_most(1.0, o.pool_threads_call.median / o.two_threads_call.median), r.ran("oversubscribed") && o.measured,
        fmt("%.2fx", o.pool_threads_call.median / o.two_threads_call.median));
    // Starts at -1 so that a run without matching entries stays unmeasured instead of passing with
    // 0. The rfind test at position 0 accepts names that begin with "cpu_linear".
    double worst_allocations = -1;
    for (const allocation_result& a : r.allocations)
        if (a.call.rfind("cpu_linear", 0) == 0) worst_allocations = std::max(worst_allocations, a.per_call);
    // A limit of 0 leaves no ratio to form, so the result is simply 1 or 0. An average of 0.001
    // misses the goal even though the text rounds it to 0.00.
    add("heap allocations per call: 0", worst_allocations == 0 ? 1.0 : 0.0, worst_allocations >= 0,
        fmt("%.2f per call", worst_allocations));
    return out;
}

}  // namespace bench
