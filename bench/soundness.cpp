/*
 * Decides which ggml timings may stand as comparisons and writes the verdicts into the run's
 * results in place. judge_ggml_figures holds a multi-thread figure against its 1-thread
 * counterpart first, then against the count of whole-slice samples. It needs r.rows complete,
 * since the counterpart may be anywhere in it.
 */
#include "soundness.h"

#include <algorithm>
#include <cstdio>

namespace bench {

// Half or more is enough: 4 of 7 samples give true, 3 of 7 false. Without the first test an
// unmeasured timing would pass as 0 >= 0.
bool on_whole_slices(const timing& t) {
    return t.repetitions > 0 && 2 * t.whole_slice_samples >= t.repetitions;
}

namespace {

const ggml_figure* same_figure(const projection_result& row, const ggml_figure& f) {
    for (const ggml_figure& g : row.ggml)
        if (g.type == f.type && g.build == f.build && g.iq_panel == f.iq_panel) return &g;
    return nullptr;
}

}  // namespace

void judge_ggml_figures(run_results& r) {
    for (projection_result& row : r.rows) {
        if (row.threads <= 1) continue;
        const projection_result* one = nullptr;
        for (const projection_result& o : r.rows)
            if (o.threads == 1 && o.encoding == row.encoding && o.projections == row.projections && o.M == row.M &&
                o.warm == row.warm && o.isa == row.isa)
                one = &o;
        for (ggml_figure& f : row.ggml) {
            // Cleared first, so judging the same results again does not keep an old verdict.
            f.sound = true;
            f.unsound_reason.clear();
            if (!f.t.repetitions) continue;
            char why[160];
            const ggml_figure* single = one ? same_figure(*one, f) : nullptr;
            // The least speedup expected: 1.6 on 8 threads, capped at 3 from 15 on. If one thread
            // takes 16 ms, a median above 10 ms on 8 threads is unsound.
            const double speedup = std::min(3.0, row.threads / 5.0);
            if (single && single->t.repetitions && f.t.median > single->t.median / speedup) {
                std::snprintf(why, sizeof why, "%.3f ms on %d threads, above the 1-thread %.3f ms / %.2g", f.t.median * 1e3,
                              row.threads, single->t.median * 1e3, speedup);
                f.sound = false;
                f.unsound_reason = why;
            } else if (on_whole_slices(f.t)) {
                std::snprintf(why, sizeof why, "%d of %d samples on whole %.3g ms scheduler slices",
                              f.t.whole_slice_samples, f.t.repetitions, scheduler_slice_seconds() * 1e3);
                f.sound = false;
                f.unsound_reason = why;
            }
        }
    }
    noisy_result& n = r.noisy;
    if (n.measured) {
        n.ggml_quiet_sound = !on_whole_slices(n.ggml_quiet);
        // The same speedup limit for the quiet layer time; it can only turn the flag false, never
        // undo the slice verdict.
        for (const projection_result& row : r.rows)
            if (row.encoding == "layer" && row.threads == 1 && row.M == n.M)
                for (const ggml_figure& f : row.ggml)
                    if (f.build == "avx2" && f.t.repetitions &&
                        n.ggml_quiet.median > f.t.median / std::min(3.0, n.threads / 5.0))
                        n.ggml_quiet_sound = false;
    }
}

}  // namespace bench
