// The readable table, the JSON Lines and the Markdown of one run.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>

#include <nlohmann/json.hpp>

#include "bench_build_info.h"
#include "columns.h"
#include "layer_shapes.h"
#include "results.h"
#include "targets.h"
#include "weights.h"

namespace bench {

// Scans the row's ggml figures once and keeps the lowest median among those that are sound and
// have at least one repetition. An empty type accepts any type; otherwise the name must match
// exactly. The comparison is strict, so of two equal medians the one stored first wins. The result
// points into this row's own ggml vector: it is null when nothing qualifies, and it dangles once
// that vector grows or the row goes away.
const ggml_figure* projection_result::fastest_sound_ggml(const std::string& type) const {
    const ggml_figure* best = nullptr;
    for (const ggml_figure& g : ggml)
        if (g.sound && g.t.repetitions && (type.empty() || g.type == type) && (!best || g.t.median < best->t.median))
            best = &g;
    return best;
}

// Above 1 means cpu_linear is faster: a ggml median of 3 ms against 2 ms here gives 1.5. Zero
// stands for "no sound figure to compare with" and is no real ratio; ratio_text turns it into "-"
// and projection_json into null, so a new caller has to treat it the same way.
double projection_result::vs_ggml() const {
    const ggml_figure* g = fastest_sound_ggml();
    return g ? g->t.median / t.median : 0;
}

namespace {

// The format must take exactly one double, since v is the sole argument passed. The result is cut
// to 63 characters, which is why longer sentences are built by joining several short calls rather
// than by one long format.
std::string fmt(const char* f, double v) {
    char buf[64];
    std::snprintf(buf, sizeof buf, f, v);
    return buf;
}

// The test also sends NaN to "-", because a comparison with NaN is false.
std::string ratio_text(double v) { return v > 0 ? fmt("%.2fx", v) : "-"; }

std::string ms_text(const timing& t) {
    char buf[96];
    std::snprintf(buf, sizeof buf, "%.3f (%.3f-%.3f)", t.median * 1e3, t.min * 1e3, t.max * 1e3);
    return buf;
}

// The figure's milliseconds, "!" after an unsound one.
std::string figure_ms(const ggml_figure& g) { return fmt("%.3f", g.t.median * 1e3) + (g.sound ? "" : "!"); }

// The fastest figure of one build: "0.123 q8_0"; for the IQ types with both
// modes measured, "as run|without the panel": "1.234|2.345 iq3_s".
std::string build_text(const projection_result& p, const std::string& build, bool with_type) {
    // The search skips figures taken with the panel switched off (iq_panel 0) but accepts both 1,
    // panel on, and -1, a type to which the panel does not apply. Unlike fastest_sound_ggml it
    // keeps unsound figures, so the fastest one may carry the "!" of figure_ms and differ from the
    // figure behind the vs ggml column.
    const ggml_figure* best = nullptr;
    for (const ggml_figure& g : p.ggml)
        if (g.build == build && g.iq_panel != 0 && g.t.repetitions && (!best || g.t.median < best->t.median)) best = &g;
    if (!best) return "-";
    std::string s = figure_ms(*best);
    // Adds the panel-off time of the same type that won above, so the two numbers around "|"
    // compare one type in two modes. For a type whose figures carry -1 nothing matches and the
    // single number stands.
    for (const ggml_figure& g : p.ggml)
        if (g.build == build && g.iq_panel == 0 && g.type == best->type && g.t.repetitions) s += "|" + figure_ms(g);
    if (with_type) s += " " + best->type;
    return s;
}

// Tells apart two reasons for having no ratio: "-" when ggml was not measured for this row,
// "unsound" when it was measured but the row's figures do not count as sound.
std::string vs_ggml_text(const projection_result& p) {
    if (p.ggml.empty()) return "-";
    return p.ggml_sound() ? ratio_text(p.vs_ggml()) : "unsound";
}

// Table order: the library's encodings as listed, then the layer; shapes in
// layer order; cold before warm; M; threads; kernel path.
int encoding_rank(const std::string& e) {
    const auto& list = library_encodings();
    for (size_t i = 0; i < list.size(); ++i)
        if (e == list[i]->name) return int(i);
    // A name that is not in the list ranks one past the last entry and so sorts behind every
    // listed encoding. This is how rows that are no single encoding end up at the bottom without a
    // special case.
    return int(list.size());
}

int shape_rank(const std::string& p) {
    const auto& shapes = layer_shapes();
    for (size_t i = 0; i < shapes.size(); ++i)
        if (p == shapes[i].projections) return int(i);
    // As in encoding_rank, an unlisted shape goes behind the listed ones.
    return int(shapes.size());
}

// Returns pointers into r.rows rather than copies, so the results must outlive the returned vector
// and no row may be added or removed while it is in use.
std::vector<const projection_result*> ordered_rows(const run_results& r) {
    std::vector<const projection_result*> rows;
    for (const projection_result& p : r.rows) rows.push_back(&p);
    // Tuples compare member by member, so a later member matters only when all earlier ones are
    // equal. False sorts before true, which puts cold rows first, and the path compares as text,
    // which puts "avx2" before "avx512". Rows with fully equal keys stay in the order they were
    // measured.
    std::stable_sort(rows.begin(), rows.end(), [](const projection_result* a, const projection_result* b) {
        auto key = [](const projection_result* p) {
            return std::make_tuple(encoding_rank(p->encoding), shape_rank(p->projections), p->warm, p->M, p->threads,
                                   p->isa);
        };
        return key(a) < key(b);
    });
    return rows;
}

// A layer row covers several matrices of different sizes, so no single rows x K would describe it.
std::string shape_text(const projection_result& p) {
    if (is_layer_case(p.encoding)) return "7 matrices";
    return std::to_string(p.rows) + "x" + std::to_string(p.K);
}

using json = nlohmann::ordered_json;

// A figure that was not measured (or is not finite) is null.
json maybe(bool measured, double v) { return measured && std::isfinite(v) ? json(v) : json(nullptr); }
// For values that exist whenever their record does, leaving finiteness as the one thing to check.
// A ratio with a zero divisor comes out as infinity or NaN, which JSON cannot express, and becomes
// null here.
json number(double v) { return maybe(true, v); }

// The braces build an object because each inner pair starts with a string; the json library would
// make an array of them otherwise. ggml_json merges these keys into its own record, so a key added
// here must not clash with one used there.
json timing_json(const timing& t) {
    return {{"seconds_median", number(t.median)},
            {"seconds_min", number(t.min)},
            {"seconds_max", number(t.max)},
            {"repetitions", t.repetitions}};
}

// Keeps every probe round beside the summary values of machine_json, so a reader of the file can
// see how much the machine's ceilings varied between rounds.
json rounds_json(const machine_record& m) {
    json rounds = json::array();
    for (const machine_round& r : m.rounds)
        rounds.push_back({{"read_gbps_1_thread", number(r.read_gbps_1)},
                          {"read_gbps_all_threads", number(r.read_gbps_all)},
                          {"fma_gflops_1_thread", number(r.fma_gflops_1)},
                          {"fma_gflops_all_threads", number(r.fma_gflops_all)},
                          {"fma_chain_gflops_1_thread", number(r.fma_chain_gflops)}});
    return rounds;
}

// One record per line; every number at full precision.
void put(FILE* f, const json& j) { std::fprintf(f, "%s\n", j.dump(-1, ' ', false, json::error_handler_t::replace).c_str()); }

// Joins the numbers with commas and no spaces, {0, 2, 4} giving "0,2,4"; an empty list gives an
// empty string.
std::string cpu_list(const std::vector<int>& cpus) {
    std::string s;
    for (int c : cpus) s += (s.empty() ? "" : ",") + std::to_string(c);
    return s;
}

// Writes one row either as a Markdown table line or as padded text. The two percentages divide the
// row's rates by the machine's ceilings for the same number of threads, so a 1-thread row is held
// against the 1-thread ceiling: 10 GB/s of weights on a machine that reads 20 GB/s shows "50%".
void print_row(FILE* out, const projection_result& p, const machine_record& m, bool markdown) {
    // These texts must stand in the order of table_columns(), with one for each column: the loop
    // below runs over the columns and uses the same index here. Adding, removing or moving a
    // column therefore needs the same change in this array, or values appear under the wrong
    // heading.
    const std::string cells[] = {
        p.encoding,
        p.projections,
        shape_text(p),
        std::to_string(p.M),
        std::to_string(p.threads),
        p.warm ? "warm" : "cold",
        p.isa,
        ms_text(p.t),
        fmt("%.1f", p.weight_gbps()),
        fmt("%.0f%%", 100 * p.weight_gbps() / m.read_gbps(p.threads)),
        fmt("%.1f", p.gflops()),
        fmt("%.0f%%", 100 * p.gflops() / m.fma_gflops(p.threads)),
        build_text(p, "avx2", true),
        build_text(p, "native", false),
        vs_ggml_text(p),
        ratio_text(p.vs_openblas()),
        p.kernels,
    };
    static_assert(std::size(cells) > 0);
    const std::vector<table_column>& columns = table_columns();
    // For "%*s" the width is an argument, and a negative one aligns the text to the left. A cell
    // longer than its width is printed whole and pushes the rest of its line to the right.
    for (size_t i = 0; i < columns.size(); ++i) {
        if (markdown) std::fprintf(out, "| %s ", cells[i].c_str());
        else std::fprintf(out, "%s%*s", i ? " " : "", columns[i].width, cells[i].c_str());
    }
    std::fprintf(out, markdown ? "|\n" : "\n");
}

// Uses the same widths and separators as print_row, which keeps headings and values aligned; a
// change to the layout of one has to be made in the other.
void print_headings(FILE* out, bool markdown) {
    const std::vector<table_column>& columns = table_columns();
    for (size_t i = 0; i < columns.size(); ++i) {
        if (markdown) std::fprintf(out, "| %s ", columns[i].heading);
        else std::fprintf(out, "%s%*s", i ? " " : "", columns[i].width, columns[i].heading);
    }
    std::fprintf(out, markdown ? "|\n" : "\n");
    if (!markdown) return;
    // Markdown needs a delimiter row under the headings with as many cells as the heading row, or
    // the lines are not recognised as a table.
    for (size_t i = 0; i < columns.size(); ++i) std::fprintf(out, "|---");
    std::fprintf(out, "|\n");
}

// Writes the filters back in the form of command-line options, such as "--enc q8_0,e4m3 --M 1,16",
// so that the report shows how the run was narrowed.
std::string filters_text(const run_filters& f) {
    std::string s;
    // An empty filter adds nothing, and the space goes in front of an option only when text is
    // already there, so the result never starts or ends with a blank.
    auto list = [&](const char* opt, const std::vector<std::string>& v) {
        if (v.empty()) return;
        std::string j;
        for (const std::string& x : v) j += (j.empty() ? "" : ",") + x;
        s += std::string(s.empty() ? "" : " ") + opt + " " + j;
    };
    // Takes a vector of any integer type, as the Ms and the thread counts may differ in theirs,
    // and hands the converted texts to list.
    auto nums = [&](const char* opt, auto const& v) {
        std::vector<std::string> t;
        for (auto x : v) t.push_back(std::to_string(x));
        list(opt, t);
    };
    list("--enc", f.encodings);
    list("--shape", f.shapes);
    nums("--M", f.Ms);
    nums("--threads", f.threads);
    list("--cases", f.cases);
    return s;
}

// Prints each fact as a name and a value through one shared format. The values are temporary
// strings whose c_str() is passed straight to fprintf; they live until the end of that full
// statement, so the pointer must not be stored and used later.
void print_machine(FILE* out, const run_results& r, bool markdown) {
    const machine_record& m = r.machine;
    // Both forms take exactly two strings, name then value, so every call below works for either
    // output.
    const char* f = markdown ? "- %s: %s\n" : "  %-22s %s\n";
    std::fprintf(out, f, "processor", m.cpu_model.c_str());
    // The remark about threads appears when the thread count used for "all cores" differs from the
    // number of cores, since that phrase in the later lines would mislead without it.
    std::fprintf(out, f, "cores", (std::to_string(m.cores) + " (CPUs " + cpu_list(m.cpus) + ")" +
                                   (m.all_threads != m.cores ? "; \"all cores\" here means " +
                                                                   std::to_string(m.all_threads) + " threads"
                                                             : std::string()))
                                      .c_str());
    // The shift by 20 divides by 1048576 and drops the remainder: 33554432 bytes print as 32 MiB.
    // This is the size of one cache instance, with the number of instances in front; no total is
    // shown.
    std::fprintf(out, f, "last-level cache",
                 (std::to_string(m.llc_instances) + " x " + std::to_string(m.llc_instance_bytes >> 20) + " MiB (L" +
                  std::to_string(m.llc_level) + ")")
                     .c_str());
    std::fprintf(out, f, "read bandwidth",
                 (fmt("%.1f GB/s 1 thread, ", m.read_gbps_1) + fmt("%.1f GB/s all cores", m.read_gbps_all)).c_str());
    // The vector width is derived from the name of the path that reached the peak: "avx512" gives
    // 512, any other name gives 256. A wider or narrower path would need its own case here.
    std::fprintf(out, f, "FMA peak",
                 (fmt("%.1f GFLOP/s 1 thread, ", m.fma_gflops_1) + fmt("%.1f GFLOP/s all cores", m.fma_gflops_all) +
                 " (" + (m.fma_isa == "avx512" ? "512" : "256") + "-bit FMAs, the widest path here)" +
                  fmt("; one dependent chain %.1f GFLOP/s", m.fma_chain_gflops))
                     .c_str());
    // Each round becomes one entry with the 1-thread value before the slash and the all-threads
    // value after it, such as "read 12.0/80.0 GB/s, FMA 100.0/700.0 GFLOP/s", and entries are
    // separated by semicolons.
    std::string rounds;
    for (const machine_round& mr : m.rounds)
        rounds += (rounds.empty() ? "" : "; ") + fmt("read %.1f/", mr.read_gbps_1) + fmt("%.1f GB/s, ", mr.read_gbps_all) +
                  fmt("FMA %.1f/", mr.fma_gflops_1) + fmt("%.1f GFLOP/s", mr.fma_gflops_all);
    std::fprintf(out, f, "probe rounds (1/all)", (rounds + " (the best of each is used)").c_str());
    std::string paths;
    for (const std::string& isa : r.isas) paths += (paths.empty() ? "" : ", ") + isa;
    // The closing words depend on how many paths the run has: with more than one, rows exist for
    // each path; with one, the text says that AVX-512 is absent.
    std::fprintf(out, f, "kernel paths",
                 (paths + "; the library picks " + r.default_isa +
                  (r.isas.size() > 1 ? " (every encoding's rows measured on each path)"
                                     : " (no AVX-512 here: avx2 rows only)"))
                     .c_str());
    std::fprintf(out, f, "scheduler slice",
                 (fmt("%.3g ms", m.scheduler_slice * 1e3) +
                  (m.scheduler_slice_measured ? " (two spinning threads on one CPU)" : " (not measured: the default)"))
                     .c_str());
    // A build that failed to load still gets its line, with the error in place of its features, so
    // that its missing figures in the table are explained.
    for (const ggml_build_record& b : r.ggml_builds)
        std::fprintf(out, f, ("ggml " + b.build + (b.iq_panel ? "" : ", no IQ panel")).c_str(),
                     (b.loaded ? b.features : "not loaded: " + b.error).c_str());
    // The BENCH_ names are joined with the neighbouring text by the compiler, which works only
    // while each of them expands to a string literal.
    std::fprintf(out, f, "build",
                 "cpu_linear " BENCH_LIBRARY_VERSION ", commit " BENCH_GIT_COMMIT ", " BENCH_COMPILER ", "
                 BENCH_LIBRARY_FLAGS);
    // A negative other_busy_cores means that the load of other processes is unknown, and the
    // remark is dropped rather than printed as a number; machine_json writes null for the same
    // case. The explicit empty std::string gives both branches of each choice the same type.
    std::fprintf(out, f, "run",
                 (r.mode + (r.filters.any() ? " (" + filters_text(r.filters) + ")" : std::string()) + ", " + r.date +
                  fmt(", %.0f s", r.wall_seconds) + fmt(", load average %.2f at the start, ", m.load_start) +
                  fmt("%.2f at the end", m.load_end) +
                  (m.other_busy_cores >= 0 ? fmt("; other processes kept %.2f processors busy", m.other_busy_cores)
                                           : std::string()))
                     .c_str());
}

// The wake-up times are shown in microseconds and the CPU time in milliseconds, all from seconds:
// a median of 0.00005 prints as "50.0 us". The text starts with the median and has no closing
// stop, because print_extras puts it in the middle of its sentences.
std::string idle_text(const idle_timing& i) {
    return fmt("%.1f us", i.t.median * 1e6) + fmt(" (max %.1f)", i.t.max * 1e6) +
           fmt(", its threads burned %.3f ms CPU per pause", i.cpu.per_pause * 1e3) +
           fmt(" (%.3f ms after the first 3 ms)", i.cpu.after_spin * 1e3);
}

// Prints the cases outside the main table, one line each. A case that did not run prints nothing,
// so the whole text may be empty, and print_sections then leaves out the heading too.
void print_extras(FILE* out, const run_results& r, bool markdown) {
    const char* item = markdown ? "- " : "  ";
    // Counts figures, not rows: a row measured against several ggml builds or modes adds each of
    // them. Figures without repetitions are left out of both counts, and 1-thread rows do not
    // enter because the barrier stalls need more than one thread.
    int many = 0, unsound = 0;
    for (const projection_result& p : r.rows)
        for (const ggml_figure& g : p.ggml)
            if (p.threads > 1 && g.t.repetitions) {
                ++many;
                unsound += !g.sound;
            }
    if (many)
        std::fprintf(out, "%sggml's many-thread figures: %d of %d unsound (stalls of its spinning barrier; the more "
                          "the busier the machine)\n",
                     item, unsound, many);
    // The default values of r.tiny would look like real zeros, so the lines depend on whether the
    // case ran and not on its contents.
    if (r.ran("tiny")) {
        const tiny_result& t = r.tiny;
        std::fprintf(out,
                     "%stiny call (one int8 item 16 x 64, M = 1), median of %d calls back to back: cpu_linear %.2f us "
                     "with n_threads = 8, %.2f us with n_threads = 1; ggml graph compute (Q8_0, %d threads) %.2f us "
                     "(%d calls)%s\n",
                     item, t.cpu_linear.repetitions, t.cpu_linear.median * 1e6, t.cpu_linear_one_thread.median * 1e6,
                     t.threads_used, t.ggml.median * 1e6, t.ggml.repetitions,
                     t.ggml_sound ? "" : " (unsound: on whole scheduler slices)");
        std::fprintf(out, "%stiny call after %.0f ms idle, median of %d calls: cpu_linear %s; ggml %s\n", item,
                     t.idle_seconds * 1e3, t.idle_calls, idle_text(t.cpu_linear_idle).c_str(),
                     idle_text(t.ggml_idle).c_str());
    }
    // Needs the case to have run and to have been measured. Unlike the noisy and oversubscribed
    // cases, a wake case without a measurement gets no line here; its JSON record still says so.
    if (r.ran("wake") && r.wake.measured) {
        const wake_result& w = r.wake;
        std::fprintf(out,
                     "%sa call that needs %d sleeping helpers (%s, n_threads = %d) after 20 ms idle, median of %d: "
                     "cpu_linear %s, %.0f threads woken (%.1f us back to back); ggml %s (%.1f us back to back)%s\n",
                     item, w.helpers, w.workload.c_str(), w.threads, w.calls, idle_text(w.cpu_linear_idle).c_str(),
                     w.cpu_linear_idle.threads_woken_median, w.cpu_linear.median * 1e6, idle_text(w.ggml_idle).c_str(),
                     w.ggml.median * 1e6, w.ggml_sound ? "" : " (ggml unsound: on whole scheduler slices)");
    }
    // No check of ran() is needed for results kept in a vector, because a case that did not run
    // leaves it empty. The same holds for the multi-item and allocation lines below.
    for (const one_thread_on_pool_result& o : r.one_thread_on_pool) {
        if (o.measured)
            std::fprintf(out,
                         "%sn_threads = 1 on a pool of %d against a pool of 1 (%s): %.2f us against %.2f us (%.3fx), "
                         "%.0f pool threads woken per call\n",
                         item, o.pool_threads, o.workload.c_str(), o.big_pool.median * 1e6, o.pool_of_one.median * 1e6,
                         o.ratio(), o.threads_woken_median);
        else
            std::fprintf(out, "%sn_threads = 1 on a pool of %d (%s): not measured (%s)\n", item, o.pool_threads,
                         o.workload.c_str(), o.note.c_str());
    }
    // Both libraries are shown quiet and noisy with their own slowdown, so each is compared with
    // itself and not with the other. The quiet ggml time is marked when it was already unsound,
    // since the slowdown beside it then rests on a doubtful base.
    if (r.ran("noisy")) {
        const noisy_result& n = r.noisy;
        if (n.measured)
            std::fprintf(out,
                         "%snoisy neighbours (%d processes spinning on the same processors; the layer at M = 1, %d "
                         "threads): cpu_linear %.3f ms quiet, %.3f ms noisy (%.2fx); ggml's graph %.3f ms quiet%s, %.3f "
                         "ms noisy (%.2fx)\n",
                         item, n.busy_processes, n.threads, n.cpu_linear_quiet.median * 1e3,
                         n.cpu_linear_noisy.median * 1e3, n.slowdown(), n.ggml_quiet.median * 1e3,
                         n.ggml_quiet_sound ? "" : " (unsound: stalled even without the neighbours)",
                         n.ggml_noisy.median * 1e3, n.ggml_slowdown());
        else
            std::fprintf(out, "%snoisy neighbours: not measured (%s)\n", item, n.note.c_str());
    }
    // The ratio divides the separate calls by the joint one, so above 1 means that one call is
    // faster: 3 ms against 2 ms prints "1.50x".
    for (const multi_item_result& mi : r.multi_item)
        std::fprintf(out, "%smulti-item, M = %lld, %d threads: %d items in one call %.3f ms, one call per matrix %.3f ms "
                          "(%.2fx)\n",
                     item, (long long)mi.M, mi.threads, mi.items, mi.one_call.median * 1e3, mi.per_matrix.median * 1e3,
                     mi.per_matrix.median / mi.one_call.median);
    for (const allocation_result& a : r.allocations)
        std::fprintf(out, "%sheap allocations per call (steady state, %d calls): %.3f  %s\n", item, a.calls, a.per_call,
                     a.call.c_str());
    // Here the larger thread count is on top of the ratio, so above 1 means that asking for more
    // threads than the confined process has processors costs time: 6 ms against 4 ms prints
    // "1.50x".
    if (r.ran("oversubscribed")) {
        const oversubscribed_result& o = r.oversubscribed;
        if (o.measured)
            std::fprintf(out, "%soversubscribed (process confined to CPUs %s, M = %lld, %s): pool of %d threads, "
                              "n_threads = 8: %.3f ms; n_threads = 2: %.3f ms (%.2fx)\n",
                         item, cpu_list(o.cpus).c_str(), (long long)o.M, o.workload.c_str(), o.pool_threads,
                         o.pool_threads_call.median * 1e3, o.two_threads_call.median * 1e3,
                         o.pool_threads_call.median / o.two_threads_call.median);
        else
            std::fprintf(out, "%soversubscribed: not measured (%s)\n", item, o.note.c_str());
    }
}

// Looks at cold rows alone and returns the first full match, or null when that combination was
// filtered out or not measured. The pointer refers to an element of r.rows and is valid as long as
// that vector is unchanged.
const projection_result* find_row(const run_results& r, const std::string& encoding, const std::string& shape,
                                  int64_t M, int threads, const std::string& isa) {
    for (const projection_result& p : r.rows)
        if (!p.warm && p.encoding == encoding && p.projections == shape && p.M == M && p.threads == threads &&
            p.isa == isa)
            return &p;
    return nullptr;
}

// The fastest sound ggml figure: "0.123 q8_0 native".
std::string best_ggml_text(const projection_result& p) {
    // The panel remark is added for exactly 0; the value -1 means that the type has no panel path,
    // and "no-panel" would be misleading there. Without a sound figure the text follows
    // vs_ggml_text: "-" for nothing measured, "unsound" otherwise.
    const ggml_figure* g = p.fastest_sound_ggml();
    if (!g) return p.ggml.empty() ? "-" : "unsound";
    return fmt("%.3f ", g->t.median * 1e3) + g->type + " " + g->build + (g->iq_panel == 0 ? " no-panel" : "");
}

// The 4096 x 4096 matrix (Q, O) at M = 1 and 16 beside ggml, 1 thread and
// all cores: the figures most often asked for.
void print_square_summary(FILE* out, const run_results& r, bool markdown) {
    const int all = r.machine.all_threads;
    // Writes nothing at all unless some row has the "q,o" shape. That silence matters:
    // print_sections sees the empty text and drops the heading with it. The check includes warm
    // rows although the table shows cold ones.
    bool any = false;
    for (const projection_result& p : r.rows) any = any || p.projections == "q,o";
    if (!any) return;
    if (markdown) {
        std::fprintf(out, "| encoding | isa | M | 1 thread ms | fastest sound ggml ms | vs ggml | %d threads ms | "
                          "fastest sound ggml ms | vs ggml |\n|---|---|---|---|---|---|---|---|---|\n",
                     all);
    } else {
        std::fprintf(out, "4096 x 4096 (q, o), cold, medians beside the fastest sound ggml figure (either build):\n");
        // The widths and bars repeat those of the plain-text row format at the end of the loop,
        // and both have to change together.
        std::fprintf(out, "  %-7s %-6s %4s | %10s %-29s %8s | %10s %-29s %8s\n", "enc", "isa", "M", "1 thr ms",
                     "ggml ms (type build)", "vs ggml", (std::to_string(all) + " thr ms").c_str(),
                     "ggml ms (type build)", "vs ggml");
    }
    for (const weight_format* e : library_encodings())
        for (int64_t M : {int64_t(1), int64_t(16)})
        for (const std::string& isa : r.isas) {
            // The two halves of a line are separate rows of the results, one per thread count.
            // When the machine offers a single thread, both searches find the same row and the
            // halves are equal.
            const projection_result* one = find_row(r, e->name, "q,o", M, 1, isa);
            const projection_result* many = find_row(r, e->name, "q,o", M, all, isa);
            // A combination is left out when neither half exists. With one half present, the other
            // is filled with "-", which is why the helpers below accept a null pointer.
            if (!one && !many) continue;
            auto ms = [](const projection_result* p) { return p ? fmt("%.3f", p->t.median * 1e3) : std::string("-"); };
            auto g = [](const projection_result* p) { return p ? best_ggml_text(*p) : std::string("-"); };
            auto v = [](const projection_result* p) { return p ? vs_ggml_text(*p) : std::string("-"); };
            if (markdown)
                std::fprintf(out, "| %s | %s | %lld | %s | %s | %s | %s | %s | %s |\n", e->name, isa.c_str(),
                             (long long)M, ms(one).c_str(), g(one).c_str(), v(one).c_str(), ms(many).c_str(),
                             g(many).c_str(), v(many).c_str());
            else
                std::fprintf(out, "  %-7s %-6s %4lld | %10s %-29s %8s | %10s %-29s %8s\n", e->name, isa.c_str(),
                             (long long)M, ms(one).c_str(), g(one).c_str(), v(one).c_str(), ms(many).c_str(),
                             g(many).c_str(), v(many).c_str());
        }
}

void print_targets(FILE* out, const run_results& r, bool markdown) {
    // The goals are evaluated from the results at the time of printing and are not stored;
    // case_records evaluates them again for the JSON, so both outputs follow the same rules as
    // long as the results are not changed in between.
    const std::vector<target_result> targets = evaluate_targets(r);
    if (markdown) std::fprintf(out, "| goal | result | worst | all figures |\n|---|---|---|---|\n");
    else std::fprintf(out, "goals (cold weights; the worst figure over the shapes measured; unsound ggml figures left out):\n");
    for (const target_result& t : targets) {
        // The order of the tests matters. A goal that is only reported never shows as met or
        // missed, whatever its figures. One that is not measured is then split by cause: with
        // unsound figures left out it reads "unsound", without any it reads "not measured".
        const char* verdict = t.report_only               ? "reported"
                              : t.measured()              ? (t.met() ? "met" : "MISSED")
                              : t.unsound_left_out > 0    ? "unsound"
                                                          : "not measured";
        // The Markdown table has a fixed column for the worst case and prints it as it is; the
        // plain text names it only for a measured goal whose place is not "-".
        if (markdown)
            std::fprintf(out, "| %s | %s | %s | %s |\n", t.goal.c_str(), verdict, t.where.c_str(), t.figures.c_str());
        else
            std::fprintf(out, "  %-12s %s%s\n      %s\n", verdict, t.goal.c_str(),
                         t.measured() && t.where != "-" ? ("; worst: " + t.where).c_str() : "", t.figures.c_str());
    }
}

// What a printer writes, as text: a section is printed only when it has
// something in it.
template <class Print>
std::string captured(Print&& print) {
    // open_memstream keeps these two variables up to date itself, so they must stay in scope and
    // untouched until the stream is closed.
    char* buf = nullptr;
    size_t size = 0;
    FILE* f = open_memstream(&buf, &size);
    // A failure to open the stream looks like an empty section, which the caller leaves out of the
    // report.
    if (!f) return "";
    print(f);
    // The pointer and the size are reliable only after a flush or a close, and the buffer may have
    // moved while it grew, so the stream is closed before the text is copied.
    std::fclose(f);
    std::string text(buf, size);
    // The stream allocates the buffer with malloc and leaves it to the caller, even when nothing
    // was written.
    std::free(buf);
    return text;
}

// Shared by the plain and the Markdown report. It only describes the rule for unsound figures; the
// code here reads the sound flag and does not work it out, so a change of the rule where the flag
// is set needs a change of this text.
const char* const WEIGHTS_NOTE =
    "cold: a ring of copies of at least 4 x the last-level cache, cycled call after call; warm: one matrix reused "
    "(it may sit in the cache). Unsound ggml figures (marked '!') are a many-thread time above a third of its "
    "1-thread time, or on whole scheduler slices; they are left out of vs ggml.";

json ggml_json(const projection_result& p) {
    json figures = json::array();
    for (const ggml_figure& g : p.ggml) {
        json j = {{"type", g.type}, {"build", g.build}};
        // The key is absent for types without a panel path (-1), so a reader can tell "switched
        // off" from "does not apply". The conversion to bool makes it true or false instead of 1
        // or 0.
        if (g.iq_panel >= 0) j["iq_panel"] = bool(g.iq_panel);
        j["sound"] = g.sound;
        // Merges the timing keys into this figure directly instead of nesting them in an object of
        // their own.
        j.update(timing_json(g.t));
        j["whole_slice_samples"] = g.t.whole_slice_samples;
        // Computed for unsound figures too, unlike vs_ggml, so anyone who reads the file must look
        // at "sound" before using it. The direction is the same: above 1, cpu_linear is faster.
        j["speedup"] = number(g.t.median / p.t.median);
        if (!g.sound) j["unsound_reason"] = g.unsound_reason;
        figures.push_back(j);
    }
    return figures;
}

// Gathers what is needed to judge or repeat the run: hardware, measured ceilings, load, filters
// and build. It becomes the first line of the JSON file. The ordered json type keeps the keys as
// listed here instead of sorting them.
json machine_json(const run_results& r) {
    const machine_record& m = r.machine;
    json builds = json::array();
    for (const ggml_build_record& b : r.ggml_builds) {
        // The flags are chosen by name: "native" gets the native ones and any other build the AVX2
        // ones, so a third kind of build would need its own case.
        json j = {{"build", b.build},
                  {"iq_panel", b.iq_panel},
                  {"loaded", b.loaded},
                  {"features", b.features},
                  {"flags", b.build == "native" ? BENCH_GGML_NATIVE_FLAGS : BENCH_GGML_AVX2_FLAGS}};
        if (!b.loaded) j["error"] = b.error;
        builds.push_back(j);
    }
    // Rates and times pass through number, which writes null for a value that is not finite, while
    // counts, names and flags are written directly.
    return {{"case", "machine"},
            {"cpu_model", m.cpu_model},
            {"cores", m.cores},
            {"all_threads", m.all_threads},
            {"cpus", cpu_list(m.cpus)},
            {"llc_level", m.llc_level},
            {"llc_instance_bytes", m.llc_instance_bytes},
            {"llc_instances", m.llc_instances},
            {"llc_bytes", m.llc_bytes},
            {"read_buffer_bytes", m.read_buffer_bytes},
            {"read_gbps_1_thread", number(m.read_gbps_1)},
            {"read_gbps_all_threads", number(m.read_gbps_all)},
            {"fma_gflops_1_thread", number(m.fma_gflops_1)},
            {"fma_gflops_all_threads", number(m.fma_gflops_all)},
            {"fma_peak_isa", m.fma_isa},
            {"fma_chain_gflops_1_thread", number(m.fma_chain_gflops)},
            {"rounds", rounds_json(m)},
            {"scheduler_slice_milliseconds", number(m.scheduler_slice * 1e3)},
            {"scheduler_slice_measured", m.scheduler_slice_measured},
            {"load_average_start", number(m.load_start)},
            {"load_average_end", number(m.load_end)},
            {"other_busy_cores", maybe(m.other_busy_cores >= 0, m.other_busy_cores)},
            {"mode", r.mode},
            {"cases", r.cases},
            {"filters",
             {{"enc", r.filters.encodings},
              {"shape", r.filters.shapes},
              {"M", r.filters.Ms},
              {"threads", r.filters.threads},
              {"cases", r.filters.cases}}},
            {"targets", r.targets},
            {"date", r.date},
            {"library_version", BENCH_LIBRARY_VERSION},
            {"git_commit", BENCH_GIT_COMMIT},
            {"compiler", BENCH_COMPILER},
            {"compiler_flags", BENCH_LIBRARY_FLAGS},
            {"ggml_builds", builds},
            {"kernel_isas", r.isas},
            {"default_isa", r.default_isa},
            {"wall_seconds", number(r.wall_seconds)},
            {"openblas", r.openblas}};
}

// One record for a row of the main table. Fractions are plain ratios here, so 0.5 stands for what
// print_row shows as "50%". The zeros that mean "no comparison" in vs_ggml and vs_openblas become
// null, and the OpenBLAS time is null when it has no repetitions, so that a reader does not take
// them for measured values.
json projection_json(const projection_result& p, const machine_record& m) {
    return {{"case", "projection"},
            {"encoding", p.encoding},
            {"projections", p.projections},
            {"isa", p.isa},
            {"kernels", p.kernels},
            {"default_path", p.default_path},
            {"shape", shape_text(p)},
            {"rows", p.rows},
            {"K", p.K},
            {"M", p.M},
            {"threads", p.threads},
            {"warm", p.warm},
            {"weight_bytes", p.weight_bytes},
            {"flops", number(p.flops)},
            {"repetitions", p.t.repetitions},
            {"seconds_median", number(p.t.median)},
            {"seconds_min", number(p.t.min)},
            {"seconds_max", number(p.t.max)},
            {"weight_gbps", number(p.weight_gbps())},
            {"bandwidth_fraction", number(p.weight_gbps() / m.read_gbps(p.threads))},
            {"gflops", number(p.gflops())},
            {"peak_fraction", number(p.gflops() / m.fma_gflops(p.threads))},
            {"vs_ggml", maybe(p.vs_ggml() > 0, p.vs_ggml())},
            {"ggml_sound", p.ggml_sound()},
            {"vs_openblas", maybe(p.vs_openblas() > 0, p.vs_openblas())},
            {"ggml", ggml_json(p)},
            {"openblas_seconds_median", maybe(p.openblas.repetitions > 0, p.openblas.median)}};
}

// The records of every case but the machine and the rows, in file order.
std::vector<json> case_records(const run_results& r) {
    // Records differ in how they show a missing result. Several keep all their keys with null
    // values, so their layout is the same in each run, while others add a "note" with the reason.
    std::vector<json> out;
    if (r.ran("tiny")) {
        const tiny_result& t = r.tiny;
        // The calls back to back and the calls after a pause are counted separately, so one half
        // can be null while the other holds figures.
        const bool tm = t.calls > 0, im = t.idle_calls > 0;
        out.push_back({{"case", "tiny"},
                       {"rows", 16},
                       {"K", 64},
                       {"M", 1},
                       {"threads", t.threads_requested},
                       {"threads_used", t.threads_used},
                       {"calls", t.calls},
                       {"ggml_calls", t.ggml.repetitions},
                       {"microseconds_median", maybe(tm, t.cpu_linear.median * 1e6)},
                       {"microseconds_min", maybe(tm, t.cpu_linear.min * 1e6)},
                       {"one_thread_microseconds_median", maybe(tm, t.cpu_linear_one_thread.median * 1e6)},
                       {"ggml_type", "q8_0"},
                       {"ggml_microseconds_median", maybe(tm, t.ggml.median * 1e6)},
                       {"ggml_microseconds_min", maybe(tm, t.ggml.min * 1e6)},
                       {"ggml_sound", t.ggml_sound},
                       {"idle_milliseconds", number(t.idle_seconds * 1e3)},
                       {"idle_calls", t.idle_calls},
                       {"idle_microseconds_median", maybe(im, t.cpu_linear_idle.t.median * 1e6)},
                       {"idle_microseconds_max", maybe(im, t.cpu_linear_idle.t.max * 1e6)},
                       {"idle_cpu_milliseconds", maybe(im, t.cpu_linear_idle.cpu.per_pause * 1e3)},
                       {"idle_cpu_milliseconds_after_spin", maybe(im, t.cpu_linear_idle.cpu.after_spin * 1e3)},
                       {"idle_threads_woken_median", maybe(im, t.cpu_linear_idle.threads_woken_median)},
                       {"ggml_idle_microseconds_median", maybe(im, t.ggml_idle.t.median * 1e6)},
                       {"ggml_idle_microseconds_max", maybe(im, t.ggml_idle.t.max * 1e6)},
                       {"ggml_idle_cpu_milliseconds", maybe(im, t.ggml_idle.cpu.per_pause * 1e3)},
                       {"ggml_idle_cpu_milliseconds_after_spin", maybe(im, t.ggml_idle.cpu.after_spin * 1e3)}});
    }
    if (r.ran("wake")) {
        // The record is written even when the measurement was not possible, with "measured" false
        // and null times; the printed report shows nothing in that case.
        const wake_result& w = r.wake;
        const bool wm = w.measured;
        out.push_back({{"case", "wake"},
                       {"measured", wm},
                       {"workload", w.workload},
                       {"rows", w.rows},
                       {"K", w.K},
                       {"M", 1},
                       {"threads", w.threads},
                       {"helpers", w.helpers},
                       {"idle_milliseconds", 20.0},
                       {"idle_calls", w.calls},
                       {"microseconds_median", maybe(wm, w.cpu_linear.median * 1e6)},
                       {"idle_microseconds_median", maybe(wm, w.cpu_linear_idle.t.median * 1e6)},
                       {"idle_microseconds_max", maybe(wm, w.cpu_linear_idle.t.max * 1e6)},
                       {"idle_cpu_milliseconds", maybe(wm, w.cpu_linear_idle.cpu.per_pause * 1e3)},
                       {"idle_cpu_milliseconds_after_spin", maybe(wm, w.cpu_linear_idle.cpu.after_spin * 1e3)},
                       {"threads_woken_median", maybe(wm, w.cpu_linear_idle.threads_woken_median)},
                       {"ggml_type", "q8_0"},
                       {"ggml_sound", w.ggml_sound},
                       {"ggml_microseconds_median", maybe(wm, w.ggml.median * 1e6)},
                       {"ggml_idle_microseconds_median", maybe(wm, w.ggml_idle.t.median * 1e6)},
                       {"ggml_idle_cpu_milliseconds", maybe(wm, w.ggml_idle.cpu.per_pause * 1e3)},
                       {"ggml_idle_cpu_milliseconds_after_spin", maybe(wm, w.ggml_idle.cpu.after_spin * 1e3)}});
    }
    // One record for each workload. The note is present only without a measurement, and then
    // explains the nulls.
    for (const one_thread_on_pool_result& o : r.one_thread_on_pool) {
        json j = {{"case", "one_thread_on_pool"},
                  {"name", o.name},
                  {"workload", o.workload},
                  {"threads", 1},
                  {"pool_threads", o.pool_threads},
                  {"measured", o.measured},
                  {"microseconds_median", maybe(o.measured, o.big_pool.median * 1e6)},
                  {"pool_of_one_microseconds_median", maybe(o.measured, o.pool_of_one.median * 1e6)},
                  {"samples", o.big_pool.repetitions},
                  {"ratio", maybe(o.measured, o.ratio())},
                  {"threads_woken_median", maybe(o.measured, o.threads_woken_median)}};
        if (!o.measured) j["note"] = o.note;
        out.push_back(j);
    }
    if (r.ran("noisy")) {
        const noisy_result& n = r.noisy;
        json j = {{"case", "noisy"},
                  {"measured", n.measured},
                  {"busy_processes", n.busy_processes},
                  {"workload", "the layer in one call (7 matrices), as in the layer rows"},
                  {"M", n.M},
                  {"threads", n.threads},
                  {"quiet_milliseconds", maybe(n.measured, n.cpu_linear_quiet.median * 1e3)},
                  {"noisy_milliseconds", maybe(n.measured, n.cpu_linear_noisy.median * 1e3)},
                  {"slowdown", maybe(n.measured, n.slowdown())},
                  {"ggml_quiet_milliseconds", maybe(n.measured, n.ggml_quiet.median * 1e3)},
                  {"ggml_noisy_milliseconds", maybe(n.measured, n.ggml_noisy.median * 1e3)},
                  {"ggml_slowdown", maybe(n.measured, n.ggml_slowdown())},
                  {"ggml_quiet_sound", n.ggml_quiet_sound}};
        if (!n.measured) j["note"] = n.note;
        out.push_back(j);
    }
    for (const multi_item_result& mi : r.multi_item)
        out.push_back({{"case", "multi_item"},
                       {"M", mi.M},
                       {"threads", mi.threads},
                       {"items", mi.items},
                       {"K", 4096},
                       {"one_call", timing_json(mi.one_call)},
                       {"one_call_per_matrix", timing_json(mi.per_matrix)},
                       {"speedup", number(mi.per_matrix.median / mi.one_call.median)}});
    // All the calls go into one record as a list. A run of the case that gave no results still
    // leaves a record with an empty list, which differs from the case not having run.
    if (r.ran("allocations")) {
        json calls = json::array();
        for (const allocation_result& a : r.allocations)
            calls.push_back({{"call", a.call}, {"calls", a.calls}, {"allocations_per_call", number(a.per_call)}});
        out.push_back({{"case", "allocations"}, {"measured", calls}});
    }
    // Goals depend on their own switch and not on ran(), as they are drawn from the rows of other
    // cases. The flags "measured", "met" and "report_only" are written side by side, so a reader
    // has to combine them in the order that print_targets does.
    if (r.targets)
        for (const target_result& t : evaluate_targets(r))
            out.push_back({{"case", "target"},
                           {"goal", t.goal},
                           {"measured", t.measured()},
                           {"met", t.met()},
                           {"report_only", t.report_only},
                           {"worst", t.where},
                           {"figures", t.figures},
                           {"unsound_left_out", t.unsound_left_out}});
    if (r.ran("oversubscribed")) {
        const oversubscribed_result& o = r.oversubscribed;
        json j = {{"case", "oversubscribed"},
                  {"measured", o.measured},
                  {"cpus", cpu_list(o.cpus)},
                  {"pool_threads", o.pool_threads},
                  {"M", o.M},
                  {"workload", o.workload}};
        // This record changes its keys: the two timings and the slowdown exist only when measured,
        // and "note" only otherwise. A reader must check "measured" before reaching for them.
        if (o.measured) {
            j["n_threads_8"] = timing_json(o.pool_threads_call);
            j["n_threads_2"] = timing_json(o.two_threads_call);
            j["slowdown"] = number(o.pool_threads_call.median / o.two_threads_call.median);
        } else {
            j["note"] = o.note;
        }
        out.push_back(j);
    }
    return out;
}

// The sections after the machine, each only when it has something to show.
void print_sections(FILE* out, const run_results& r, bool markdown) {
    // The text is made in full before the heading is written, because a heading cannot be taken
    // back once it is in the stream. An empty text ends the section without a trace; plain output
    // has no headings and is set apart by a blank line.
    auto section = [&](const char* heading, const std::string& text) {
        if (text.empty()) return;
        if (markdown) std::fprintf(out, "\n## %s\n\n%s", heading, text.c_str());
        else std::fprintf(out, "\n%s", text.c_str());
    };
    section("4096 x 4096 (Q, O), weights streaming from memory, beside ggml",
            captured([&](FILE* f) { print_square_summary(f, r, markdown); }));
    if (r.targets) section("Goals", captured([&](FILE* f) { print_targets(f, r, markdown); }));
    section("Other figures", captured([&](FILE* f) {
                print_extras(f, r, markdown);
                // Written inside the captured text, so this line alone is enough to make the
                // section appear. It is left out when there are no rows, as there is then no vs
                // BLAS column to explain.
                if (!r.openblas && !r.rows.empty())
                    std::fprintf(f, "%sOpenBLAS: not built in (vs BLAS not measured)\n", markdown ? "- " : "  ");
            }));
    // A run limited to other cases has no main table, and the legend and headings would stand over
    // nothing.
    if (r.rows.empty()) return;
    if (markdown) {
        std::fprintf(out, "\n## All rows\n\n%s\n\nColumns:\n\n", WEIGHTS_NOTE);
        for (const table_column& c : table_columns()) std::fprintf(out, "- `%s`: %s\n", c.heading, c.meaning);
        std::fprintf(out, "\n");
        print_headings(out, true);
        for (const projection_result* p : ordered_rows(r)) print_row(out, *p, r.machine, true);
        return;
    }
    std::fprintf(out, "\nthe main table; columns:\n%s%s\n\n", column_legend(110).c_str(), WEIGHTS_NOTE);
    print_headings(out, false);
    std::string last;
    for (const projection_result* p : ordered_rows(r)) {
        // Sets a blank line between encodings but not before the first one, where last is still
        // empty. This relies on ordered_rows placing the rows of a listed encoding next to each
        // other.
        if (p->encoding != last && !last.empty()) std::fprintf(out, "\n");
        last = p->encoding;
        print_row(out, *p, r.machine, false);
    }
}

}  // namespace

// Sends the same sections to the terminal that write_markdown puts in its file, with the plain
// layout selected by the last argument.
void print_results(const run_results& r) {
    std::printf("cpu_linear_bench (%s run)\n", r.mode.c_str());
    print_machine(stdout, r, false);
    print_sections(stdout, r, false);
}

// Replaces an existing file of that name. The order is fixed: the machine, then the rows in table
// order, then the other cases, so a reader knows the machine's ceilings before the first row that
// is compared with them.
bool write_json_lines(const run_results& r, const std::string& path) {
    FILE* f = std::fopen(path.c_str(), "w");
    if (!f) return false;
    put(f, machine_json(r));
    for (const projection_result* p : ordered_rows(r)) put(f, projection_json(*p, r.machine));
    for (const json& j : case_records(r)) put(f, j);
    // Output is buffered, so the last part may reach the disk only while closing. Returning the
    // result of fclose lets the caller learn of a failure at that point, such as a full disk.
    return std::fclose(f) == 0;
}

// Like write_json_lines, replaces the file and returns false when it cannot be opened or closed
// properly. The title and the sentence about the machine are its own; everything after them comes
// from the printers shared with print_results.
bool write_markdown(const run_results& r, const std::string& path) {
    FILE* f = std::fopen(path.c_str(), "w");
    if (!f) return false;
    const machine_record& m = r.machine;
    std::fprintf(f, "# cpu_linear_bench results\n\n");
    std::fprintf(f, "Machine: %s, %d cores. Produced by a %s run of `cpu_linear_bench --markdown`.\n\n",
                 m.cpu_model.c_str(), m.cores, r.mode.c_str());
    print_machine(f, r, true);
    print_sections(f, r, true);
    return std::fclose(f) == 0;
}

}  // namespace bench
