// The readable table, the JSON Lines and the Markdown of one run.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>

#include "bench_build_info.h"
#include "layer_shapes.h"
#include "results.h"
#include "targets.h"
#include "weights.h"

namespace bench {

// Scans every figure and keeps the lowest median, so the figures need no order. A figure counts
// only if it is sound and has at least one repetition; without the second test, a figure that was
// not timed could win with whatever median it holds. An empty type accepts all types. The strict <
// keeps the first of two equal medians. Returns null when nothing qualifies, so callers must test
// it; otherwise the pointer points into this row's own ggml list and lasts only as long as that
// list is unchanged.
const ggml_figure* projection_result::fastest_sound_ggml(const std::string& type) const {
    const ggml_figure* best = nullptr;
    for (const ggml_figure& g : ggml)
        if (g.sound && g.t.repetitions && (type.empty() || g.type == type) && (!best || g.t.median < best->t.median))
            best = &g;
    return best;
}

// ggml's time over this row's time, so above 1 means this row is faster: 3.0 ms against 1.5 ms
// gives 2. The 0 for "no sound figure" is a marker, not a ratio: ratio_text prints it as "-" and
// the JSON writer turns it into null.
double projection_result::vs_ggml() const {
    const ggml_figure* g = fastest_sound_ggml();
    return g ? g->t.median / t.median : 0;
}

namespace {

// The format must hold exactly one conversion, and it must take a double; text with several
// numbers is built by joining several calls. snprintf cuts the result at 63 characters, so long
// fixed wording belongs outside the format.
std::string fmt(const char* f, double v) {
    char buf[64];
    std::snprintf(buf, sizeof buf, f, v);
    return buf;
}

// Zero stands for "not measured" in the ratios passed here. A NaN also fails v > 0 and prints "-".
std::string ratio_text(double v) { return v > 0 ? fmt("%.2fx", v) : "-"; }

// Timings are held in seconds and scaled only when printed: a median of 0.0015 with extremes
// 0.0014 and 0.002 gives "1.500 (1.400-2.000)".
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
    // Picks the fastest figure of this build, leaving out those taken without the IQ panel
    // (iq_panel 0), which may only appear as the second half of the pair. Unlike
    // fastest_sound_ggml, this accepts unsound figures, so the cell can show a time marked "!"
    // that the "vs ggml" column does not use.
    const ggml_figure* best = nullptr;
    for (const ggml_figure& g : p.ggml)
        if (g.build == build && g.iq_panel != 0 && g.t.repetitions && (!best || g.t.median < best->t.median)) best = &g;
    // Also reached when the build has nothing but no-panel figures, since the loop above skips
    // them.
    if (!best) return "-";
    std::string s = figure_ms(*best);
    // The partner must have the same type as the winner, otherwise the two halves would compare
    // different formats. For a type without a no-panel figure nothing is added, and the cell keeps
    // its single number.
    for (const ggml_figure& g : p.ggml)
        if (g.build == build && g.iq_panel == 0 && g.type == best->type && g.t.repetitions) s += "|" + figure_ms(g);
    if (with_type) s += " " + best->type;
    return s;
}

// Separates two reasons for a missing ratio: "-" when the row has no ggml figures at all,
// "unsound" when it has some but ggml_sound() rejects them.
std::string vs_ggml_text(const projection_result& p) {
    if (p.ggml.empty()) return "-";
    return p.ggml_sound() ? ratio_text(p.vs_ggml()) : "unsound";
}

// Table order: the library's encodings as listed, then the layer; shapes in
// layer order; cold before warm; M; threads; kernel path.
int encoding_rank(const std::string& e) {
    // An encoding that is not in the library's list gets the list's size, one past the last valid
    // index, and so sorts after all listed ones. With five listed encodings the ranks are 0 to 4,
    // and "layer" gets 5.
    const auto& list = library_encodings();
    for (size_t i = 0; i < list.size(); ++i)
        if (e == list[i]->name) return int(i);
    return int(list.size());
}

// Uses the same rule as encoding_rank: projections that match no entry of layer_shapes() sort
// last.
int shape_rank(const std::string& p) {
    const auto& shapes = layer_shapes();
    for (size_t i = 0; i < shapes.size(); ++i)
        if (p == shapes[i].projections) return int(i);
    return int(shapes.size());
}

// Sorts pointers instead of copying rows, so the result is valid only while r.rows lives and is
// not resized. The console table, the JSON Lines and the Markdown all take their rows from here
// and therefore agree on the order.
std::vector<const projection_result*> ordered_rows(const run_results& r) {
    std::vector<const projection_result*> rows;
    // The loop variable has to be a reference: with a copy, &p would be the address of a temporary
    // loop object and not of the row.
    for (const projection_result& p : r.rows) rows.push_back(&p);
    std::stable_sort(rows.begin(), rows.end(), [](const projection_result* a, const projection_result* b) {
        // Tuples compare field by field from the left, so a later field matters only when all
        // earlier ones are equal. false sorts before true, which puts cold rows before warm ones.
        // Rows with equal keys keep the order in which they were run, because the sort is stable.
        auto key = [](const projection_result* p) {
            return std::make_tuple(encoding_rank(p->encoding), shape_rank(p->projections), p->warm, p->M, p->threads,
                                   p->isa);
        };
        return key(a) < key(b);
    });
    return rows;
}

std::string shape_text(const projection_result& p) {
    // The layer row covers several matrices of different shapes in one call, so a single rows x K
    // would be wrong for it. A plain matrix of 4096 rows and K = 4096 gives "4096x4096".
    if (p.encoding == "layer") return "7 matrices";
    return std::to_string(p.rows) + "x" + std::to_string(p.K);
}

// One JSON object on one line.
class json_line {
public:
    // Puts "case" first in every object, so a reader can tell the kind of record from the first
    // key. It also means text_ is not empty once construction ends, which str() relies on for the
    // opening brace.
    explicit json_line(const char* c) { add("case", c); }
    json_line& add(const char* key, const std::string& v) { return raw(key, quoted(v)); }
    // Needed beside the std::string overload: a string literal converts to bool by a built-in
    // conversion, which C++ prefers to building a std::string, so without this line
    // add("ggml_type", "q8_0") would write true.
    json_line& add(const char* key, const char* v) { return add(key, std::string(v)); }
    json_line& add(const char* key, double v) { return raw(key, number(v)); }
    json_line& add(const char* key, int64_t v) { return raw(key, std::to_string(v)); }
    // Without an overload for int, a plain int would convert equally well to double, int64_t and
    // bool, and the call would be ambiguous.
    json_line& add(const char* key, int v) { return raw(key, std::to_string(v)); }
    json_line& add(const char* key, bool v) { return raw(key, v ? "true" : "false"); }
    // A figure that was not measured is null.
    json_line& maybe(const char* key, bool measured, double v) { return measured ? add(key, v) : raw(key, "null"); }
    // Every field ends up here. The value is inserted as it stands, so it must already be valid
    // JSON: a quoted string, a number, true, false, null, or a finished array or object. Keys are
    // not escaped either and have to be plain text. Returning *this is what lets the calls be
    // chained.
    json_line& raw(const char* key, const std::string& v) {
        // The first field opens the object and each later one is preceded by a comma, so no
        // trailing comma has to be removed at the end.
        text_ += text_.empty() ? "{" : ",";
        text_ += "\"" + std::string(key) + "\":" + v;
        return *this;
    }
    // Adds the closing brace to a copy and leaves text_ open, so calling it does not end the
    // object.
    std::string str() const { return text_ + "}"; }

    // Puts a backslash before quotes and backslashes, and drops control characters instead of
    // escaping them. A line break in a value would split the record over two lines, which JSON
    // Lines does not allow; "a", newline, "b" is written as "ab".
    static std::string quoted(const std::string& v) {
        std::string esc;
        for (char c : v) {
            if (c == '"' || c == '\\') esc += '\\';
            // The cast matters where char is signed: the bytes of a UTF-8 character above 0x7F
            // would otherwise be negative, compare below 0x20 and be dropped.
            if (static_cast<unsigned char>(c) < 0x20) continue;
            esc += c;
        }
        return "\"" + esc + "\"";
    }
    // JSON has no infinity or NaN, so a ratio with a zero divisor becomes null. Finite values keep
    // six significant digits: 0.123456789 is written as 0.123457.
    static std::string number(double v) { return std::isfinite(v) ? fmt("%.6g", v) : "null"; }

private:
    std::string text_;
};

// Returns an object to be passed to raw(), not to add(), which would quote it. Times stay in
// seconds here, while many other fields are scaled and carry the unit in their key.
std::string timing_json(const timing& t) {
    return "{\"seconds_median\":" + fmt("%.6g", t.median) + ",\"seconds_min\":" + fmt("%.6g", t.min) +
           ",\"seconds_max\":" + fmt("%.6g", t.max) + ",\"repetitions\":" + std::to_string(t.repetitions) + "}";
}

std::string strings_json(const std::vector<std::string>& v) {
    std::string s = "[";
    // The string starts as "[", so a size above 1 means that an element is already there and a
    // comma is due. An empty list gives "[]".
    for (const std::string& x : v) s += (s.size() > 1 ? "," : "") + json_line::quoted(x);
    return s + "]";
}

// A template so that it serves both the M filter and the thread filter whatever integer type each
// holds. The comma test is the one from strings_json.
template <class T>
std::string numbers_json(const std::vector<T>& v) {
    std::string s = "[";
    for (const T& x : v) s += (s.size() > 1 ? "," : "") + std::to_string(x);
    return s + "]";
}

// Writes each probe round separately, so that a reader can see how far the rounds differ and not
// only the figures kept from them.
std::string rounds_json(const machine_record& m) {
    std::string s = "[";
    for (const machine_round& r : m.rounds) {
        if (s.size() > 1) s += ",";
        s += "{\"read_gbps_1_thread\":" + fmt("%.6g", r.read_gbps_1) + ",\"read_gbps_all_threads\":" +
             fmt("%.6g", r.read_gbps_all) + ",\"fma_gflops_1_thread\":" + fmt("%.6g", r.fma_gflops_1) +
             ",\"fma_gflops_all_threads\":" + fmt("%.6g", r.fma_gflops_all) + ",\"fma_chain_gflops_1_thread\":" +
             fmt("%.6g", r.fma_chain_gflops) + "}";
    }
    return s + "]";
}

// Gives "0,2,4" for CPUs 0, 2 and 4, and an empty string for no CPUs. The JSON records store this
// text as one string, not as an array.
std::string cpu_list(const std::vector<int>& cpus) {
    std::string s;
    for (int c : cpus) s += (s.empty() ? "" : ",") + std::to_string(c);
    return s;
}

// Headings of the Markdown table, in the order of the cells in print_row. The two lists must have
// the same length and order: the separator row is counted from this array, while the data rows are
// counted from the cells. The console table has its own shorter headings in print_results.
const char* const table_headings[] = {
    "encoding", "projections", "shape",   "M",       "threads",       "weights",        "isa", "ms median (min-max)",
    "GB/s",     "% of read BW", "GFLOP/s", "% of FMA peak", "ggml avx2 ms (type)", "ggml native ms", "vs ggml",
    "vs OpenBLAS"};

// Builds all cells as text first and then lays them out in one of two ways, so both tables show
// the same values. The two percentages divide by what the machine reached with the same number of
// threads as the row: 30 GB/s where the probe read 40 GB/s prints "75%".
void print_row(FILE* out, const projection_result& p, const machine_record& m, bool markdown) {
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
    };
    if (markdown) {
        for (const std::string& c : cells) std::fprintf(out, "| %s ", c.c_str());
        std::fprintf(out, "|\n");
    } else {
        // These widths are repeated in the heading line of print_results and have to be changed
        // together with it. They are minimum widths: a longer cell is printed whole and pushes the
        // rest of its line to the right. Adding a cell means adding both a conversion and an
        // argument here, while the Markdown branch adapts by itself.
        std::fprintf(out, "%-7s %-20s %-11s %4s %3s %-4s %-6s %-28s %7s %5s %8s %6s %-24s %-15s %8s %8s\n",
                     cells[0].c_str(), cells[1].c_str(), cells[2].c_str(), cells[3].c_str(), cells[4].c_str(),
                     cells[5].c_str(), cells[6].c_str(), cells[7].c_str(), cells[8].c_str(), cells[9].c_str(),
                     cells[10].c_str(), cells[11].c_str(), cells[12].c_str(), cells[13].c_str(), cells[14].c_str(),
                     cells[15].c_str());
    }
}

// Writes the filters back in the form of command-line options, for example "--enc int8,t128 --M
// 1,16", so the printed run shows how its rows were narrowed. A filter that was not set leaves no
// trace in the text.
std::string filters_text(const run_filters& f) {
    std::string s;
    // Captures s by reference and appends to it, so the options appear in the order of the calls
    // below. The separating space is added only when something is already there.
    auto list = [&](const char* opt, const std::vector<std::string>& v) {
        if (v.empty()) return;
        std::string j;
        for (const std::string& x : v) j += (j.empty() ? "" : ",") + x;
        s += std::string(s.empty() ? "" : " ") + opt + " " + j;
    };
    // Turns the numbers into strings and leaves the joining, and the skipping of an empty list, to
    // the lambda above.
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

void print_machine(FILE* out, const run_results& r, bool markdown) {
    const machine_record& m = r.machine;
    // Both formats take exactly two strings, a label and a value. That is why every value below is
    // first joined into one string, whatever numbers it holds.
    const char* f = markdown ? "- %s: %s\n" : "  %-22s %s\n";
    std::fprintf(out, f, "processor", m.cpu_model.c_str());
    // The joined string is a temporary, but it lives until the end of the whole statement, so its
    // c_str() is still valid while fprintf runs. The note on "all cores" appears only when the
    // thread count used for it differs from the number of cores.
    std::fprintf(out, f, "cores", (std::to_string(m.cores) + " (CPUs " + cpu_list(m.cpus) + ")" +
                                   (m.all_threads != m.cores ? "; \"all cores\" here means " +
                                                                   std::to_string(m.all_threads) + " threads"
                                                             : std::string()))
                                      .c_str());
    // The shift by 20 divides bytes by 1048576 and rounds down: 33554432 bytes print as 32 MiB.
    // The size is that of one cache instance, with the number of instances in front of it.
    std::fprintf(out, f, "last-level cache",
                 (std::to_string(m.llc_instances) + " x " + std::to_string(m.llc_instance_bytes >> 20) + " MiB (L" +
                  std::to_string(m.llc_level) + ")")
                     .c_str());
    std::fprintf(out, f, "read bandwidth",
                 (fmt("%.1f GB/s 1 thread, ", m.read_gbps_1) + fmt("%.1f GB/s all cores", m.read_gbps_all)).c_str());
    std::fprintf(out, f, "FMA peak",
                 (fmt("%.1f GFLOP/s 1 thread, ", m.fma_gflops_1) + fmt("%.1f GFLOP/s all cores", m.fma_gflops_all) +
                  fmt("; one dependent chain %.1f GFLOP/s", m.fma_chain_gflops))
                     .c_str());
    // One entry per probe round, one thread before the slash and all threads after it, joined by
    // "; ".
    std::string rounds;
    for (const machine_round& mr : m.rounds)
        rounds += (rounds.empty() ? "" : "; ") + fmt("read %.1f/", mr.read_gbps_1) + fmt("%.1f GB/s, ", mr.read_gbps_all) +
                  fmt("FMA %.1f/", mr.fma_gflops_1) + fmt("%.1f GFLOP/s", mr.fma_gflops_all);
    std::fprintf(out, f, "probe rounds (1/all)", (rounds + " (the best of each is used)").c_str());
    std::string paths;
    for (const std::string& isa : r.isas) paths += (paths.empty() ? "" : ", ") + isa;
    // More than one kernel path is taken to mean that AVX-512 is present beside avx2, and the
    // wording in brackets depends on that count alone.
    std::fprintf(out, f, "kernel paths",
                 (paths + "; the library picks " + r.default_isa +
                  (r.isas.size() > 1 ? " (dense rows measured on each path, block types on their one path, avx2)"
                                     : " (no AVX-512 here: avx2 rows only)"))
                     .c_str());
    std::fprintf(out, f, "scheduler slice",
                 (fmt("%.3g ms", m.scheduler_slice * 1e3) +
                  (m.scheduler_slice_measured ? " (two spinning threads on one CPU)" : " (not measured: the default)"))
                     .c_str());
    // One line per ggml build record. A build that did not load still gets its line, with the
    // error in place of the features, so that its missing figures in the tables are explained.
    for (const ggml_build_record& b : r.ggml_builds)
        std::fprintf(out, f, ("ggml " + b.build + (b.iq_panel ? "" : ", no IQ panel")).c_str(),
                     (b.loaded ? b.features : "not loaded: " + b.error).c_str());
    // The pieces are joined by the compiler as adjacent string literals, so each of these macros
    // must expand to a string literal and not to a number or a variable.
    std::fprintf(out, f, "build",
                 "cpu_linear " BENCH_LIBRARY_VERSION ", commit " BENCH_GIT_COMMIT ", " BENCH_COMPILER ", "
                 BENCH_LIBRARY_FLAGS);
    // The filters are shown only when at least one is set. A negative other_busy_cores means that
    // the value is not known; that part is then left out here and is null in the JSON.
    std::fprintf(out, f, "run",
                 (r.mode + (r.filters.any() ? " (" + filters_text(r.filters) + ")" : std::string()) + ", " + r.date +
                  fmt(", %.0f s", r.wall_seconds) + fmt(", load average %.2f at the start, ", m.load_start) +
                  fmt("%.2f at the end", m.load_end) +
                  (m.other_busy_cores >= 0 ? fmt("; other processes kept %.2f processors busy", m.other_busy_cores)
                                           : std::string()))
                     .c_str());
}

// Takes seconds and prints microseconds for the call but milliseconds for the processor time: a
// median of 0.00005 s gives "50.0 us", and 0.002 s of processor time per pause gives "2.000 ms".
std::string idle_text(const idle_timing& i) {
    return fmt("%.1f us", i.t.median * 1e6) + fmt(" (max %.1f)", i.t.max * 1e6) +
           fmt(", its threads burned %.3f ms CPU per pause", i.cpu.per_pause * 1e3) +
           fmt(" (%.3f ms after the first 3 ms)", i.cpu.after_spin * 1e3);
}

void print_extras(FILE* out, const run_results& r, bool markdown) {
    const char* item = markdown ? "- " : "  ";
    // Counts over all rows, warm and cold, how many ggml figures with more than one thread were
    // timed and how many of those are unsound. Single-thread figures are left out, because the
    // barrier named in the message matters only between threads.
    int many = 0, unsound = 0;
    for (const projection_result& p : r.rows)
        for (const ggml_figure& g : p.ggml)
            if (p.threads > 1 && g.t.repetitions) {
                ++many;
                // Adds the negated flag as 0 or 1, so twelve figures of which three are unsound
                // print as "3 of 12".
                unsound += !g.sound;
            }
    if (many)
        std::fprintf(out, "%sggml's many-thread figures: %d of %d unsound (stalls of its spinning barrier; the more "
                          "the busier the machine)\n",
                     item, unsound, many);
    // The result structs exist even when their case was not run, so ran() has to be asked before
    // their contents are printed.
    if (r.ran("tiny")) {
        const tiny_result& t = r.tiny;
        std::fprintf(out,
                     "%stiny call (one int8 item 16 x 64, M = 1), median of %d calls back to back: cpu_linear %.2f us "
                     "with n_threads = 8, %.2f us with n_threads = 1; ggml graph compute (Q8_0, %d threads) %.2f us%s\n",
                     item, t.calls, t.cpu_linear.median * 1e6, t.cpu_linear_one_thread.median * 1e6, t.threads_used,
                     t.ggml.median * 1e6, t.ggml_sound ? "" : " (unsound: on whole scheduler slices)");
        std::fprintf(out, "%stiny call after %.0f ms idle, median of %d calls: cpu_linear %s; ggml %s\n", item,
                     t.idle_seconds * 1e3, t.idle_calls, idle_text(t.cpu_linear_idle).c_str(),
                     idle_text(t.ggml_idle).c_str());
    }
    // A case that ran without giving a measurement prints nothing here. The JSON still gets a
    // "wake" record for it, with measured set to false.
    if (r.ran("wake") && r.wake.measured) {
        const wake_result& w = r.wake;
        std::fprintf(out,
                     "%sa call that needs %d sleeping helpers (%s, n_threads = %d) after 20 ms idle, median of %d: "
                     "cpu_linear %s, %.0f threads woken (%.1f us back to back); ggml %s (%.1f us back to back)%s\n",
                     item, w.helpers, w.workload.c_str(), w.threads, w.calls, idle_text(w.cpu_linear_idle).c_str(),
                     w.cpu_linear_idle.threads_woken_median, w.cpu_linear.median * 1e6, idle_text(w.ggml_idle).c_str(),
                     w.ggml.median * 1e6, w.ggml_sound ? "" : " (ggml unsound: on whole scheduler slices)");
    }
    // Lists need no ran() test: an empty one prints nothing. An entry that could not be measured
    // prints its note, so the reader sees why the figure is absent.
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
    // The cast to long long makes M match %lld, since int64_t is plain long on some platforms. The
    // ratio is separate calls over the joint call, so above 1 the joint call wins: 3 ms against 2
    // ms prints "1.50x".
    for (const multi_item_result& mi : r.multi_item)
        std::fprintf(out, "%smulti-item, M = %lld, %d threads: %d items in one call %.3f ms, one call per matrix %.3f ms "
                          "(%.2fx)\n",
                     item, (long long)mi.M, mi.threads, mi.items, mi.one_call.median * 1e3, mi.per_matrix.median * 1e3,
                     mi.per_matrix.median / mi.one_call.median);
    for (const allocation_result& a : r.allocations)
        std::fprintf(out, "%sheap allocations per call (steady state, %d calls): %.3f  %s\n", item, a.calls, a.per_call,
                     a.call.c_str());
    // Here the ratio is the call with n_threads = 8 over the one with n_threads = 2, so above 1
    // means that the larger thread count is slower on the confined CPUs: 6 ms against 4 ms prints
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

// Looks only at cold rows and needs an exact match in every argument. The projections are compared
// as text, so "q,o" does not find a row written in another order. Returns the first match, or null
// if the filters or the machine left that row out; the pointer points into r.rows.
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
    // Takes the same figure that vs_ggml divides by, so the time shown and the ratio beside it
    // belong together.
    const ggml_figure* g = p.fastest_sound_ggml();
    // A row without ggml figures gives "-", while a row whose figures were all rejected gives
    // "unsound".
    if (!g) return p.ggml.empty() ? "-" : "unsound";
    return fmt("%.3f ", g->t.median * 1e3) + g->type + " " + g->build + (g->iq_panel == 0 ? " no-panel" : "");
}

// The 4096 x 4096 matrix (Q, O) at M = 1 and 16 beside ggml, 1 thread and
// all cores: the figures most often asked for.
void print_square_summary(FILE* out, const run_results& r, bool markdown) {
    // This thread count is both the key for the "all cores" rows and the number in the headings.
    // If it is 1, both halves of each line show the same row.
    const int all = r.machine.all_threads;
    bool any = false;
    // Checks first whether any q,o row exists, so that a filtered run does not print headings over
    // an empty table.
    for (const projection_result& p : r.rows) any = any || p.projections == "q,o";
    if (!any) return;
    if (markdown) {
        std::fprintf(out, "| encoding | isa | M | 1 thread ms | fastest sound ggml ms | vs ggml | %d threads ms | "
                          "fastest sound ggml ms | vs ggml |\n|---|---|---|---|---|---|---|---|---|\n",
                     all);
    } else {
        std::fprintf(out, "4096 x 4096 (q, o), cold, medians beside the fastest sound ggml figure (either build):\n");
        std::fprintf(out, "  %-7s %-6s %4s | %10s %-29s %8s | %10s %-29s %8s\n", "enc", "isa", "M", "1 thr ms",
                     "ggml ms (type build)", "vs ggml", (std::to_string(all) + " thr ms").c_str(),
                     "ggml ms (type build)", "vs ggml");
    }
    // Walks fixed combinations and looks each one up, instead of going through the rows, because
    // one line joins two rows: the one with a single thread and the one with all threads.
    for (const weight_format* e : library_encodings())
        for (int64_t M : {int64_t(1), int64_t(16)})
        for (const std::string& isa : {std::string("avx2"), std::string("avx512")}) {
            const projection_result* one = find_row(r, e->name, "q,o", M, 1, isa);
            const projection_result* many = find_row(r, e->name, "q,o", M, all, isa);
            // Drops combinations that were not run, such as avx512 on a machine without it. If
            // only one of the two rows exists, the line is printed and the other half shows "-";
            // the three lambdas below accept null for that reason.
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
    // The goals are worked out from the rows each time this is called and are not stored in r, so
    // the console, the Markdown and the JSON each derive them from the same results.
    const std::vector<target_result> targets = evaluate_targets(r);
    if (markdown) std::fprintf(out, "| goal | result | worst | all figures |\n|---|---|---|---|\n");
    else std::fprintf(out, "goals (cold weights; the worst figure over the shapes measured; unsound ggml figures left out):\n");
    for (const target_result& t : targets) {
        // The order of the tests matters. A goal that is only reported gets no pass or fail even
        // if it was measured. "unsound" is chosen only when nothing was measured and at least one
        // figure was left out, so a goal with two rejected figures and no good one is not mistaken
        // for one that was not run.
        const char* verdict = t.report_only               ? "reported"
                              : t.measured()              ? (t.met() ? "met" : "MISSED")
                              : t.unsound_left_out > 0    ? "unsound"
                                                          : "not measured";
        if (markdown)
            std::fprintf(out, "| %s | %s | %s | %s |\n", t.goal.c_str(), verdict, t.where.c_str(), t.figures.c_str());
        else
            std::fprintf(out, "  %-12s %s%s\n      %s\n", verdict, t.goal.c_str(),
                         t.measured() && t.where != "-" ? ("; worst: " + t.where).c_str() : "", t.figures.c_str());
    }
}

// Shared by the console and the Markdown so that both explain the columns in the same words. It is
// printed as the argument of a %s and not as a format, so a percent sign in it would do no harm.
const char* const ROW_LEGEND =
    "ggml: ggml_mul_mat of the same type (ggml's types) or the nearest one (Q8_0 for int8 and FP8, NVFP4 for FP4, "
    "the faster of TQ2_0 and TQ1_0 for t128), same thread count, in the AVX2 build the library links and in a build "
    "for this machine (-march=native); a|b: the IQ types from M = 8 on, ggml as it runs (its IQ panel path) | with "
    "GGML_NO_IQ_PANEL set; '!': unsound (a stall of ggml's spinning barrier: a many-thread time above a third of "
    "its 1-thread time, or on whole scheduler slices); vs ggml: against the fastest sound figure of the row, "
    "'unsound' when there is none.";

}  // namespace

void print_results(const run_results& r) {
    std::printf("cpu_linear_bench (%s run)\n", r.mode.c_str());
    print_machine(stdout, r, false);
    // A run limited to the special cases has no rows; the table and its legend are then skipped,
    // while the sections below still print.
    if (!r.rows.empty()) {
        std::printf("\nweights: cold = a ring of copies of at least 4 x the last-level cache, cycled; warm = one matrix "
                    "reused. GB/s = weight bytes (with scales) per second.\n%s\n",
                    ROW_LEGEND);
        std::printf("%-7s %-20s %-11s %4s %3s %-4s %-6s %-28s %7s %5s %8s %6s %-24s %-15s %8s %8s\n", "enc",
                    "projections", "shape", "M", "thr", "wts", "isa", "ms median (min-max)", "GB/s", "%BW", "GFLOP/s", "%peak",
                    "ggml avx2 ms (type)", "ggml native ms", "vs ggml", "vs BLAS");
        // Remembers the previous row's encoding to put a blank line between groups. This works
        // because ordered_rows sorts by encoding first; the test for an empty string keeps a blank
        // line from appearing above the first group.
        std::string last;
        for (const projection_result* p : ordered_rows(r)) {
            if (p->encoding != last && !last.empty()) std::printf("\n");
            last = p->encoding;
            print_row(stdout, *p, r.machine, false);
        }
    }
    std::printf("\n");
    print_extras(stdout, r, false);
    if (!r.openblas) std::printf("  OpenBLAS: not built in (vs BLAS not measured)\n");
    std::printf("\n");
    print_square_summary(stdout, r, false);
    std::printf("\n");
    print_targets(stdout, r, false);
}

// Writes one object per line: the machine first, then the rows in table order, then the special
// cases and the goals. Returns false if the file cannot be opened. An existing file at the path is
// replaced, because "w" empties it on opening.
bool write_json_lines(const run_results& r, const std::string& path) {
    FILE* f = std::fopen(path.c_str(), "w");
    if (!f) return false;
    const machine_record& m = r.machine;
    // Built by hand and not with json_line, whose constructor would put a "case" key into each
    // element. Every string still passes through quoted(), and "error" is present only for a build
    // that did not load.
    std::string builds = "[";
    for (const ggml_build_record& b : r.ggml_builds) {
        if (builds.size() > 1) builds += ",";
        builds += "{\"build\":" + json_line::quoted(b.build) + ",\"iq_panel\":" + (b.iq_panel ? "true" : "false") +
                  ",\"loaded\":" + (b.loaded ? "true" : "false") + ",\"features\":" + json_line::quoted(b.features) +
                  ",\"flags\":" + json_line::quoted(b.build == "native" ? BENCH_GGML_NATIVE_FLAGS : BENCH_GGML_AVX2_FLAGS) +
                  (b.loaded ? "" : ",\"error\":" + json_line::quoted(b.error)) + "}";
    }
    builds += "]";
    // Holds what a reader needs to judge the other records, including the bandwidth and FMA
    // figures that the rows' fractions are divided by, and the filters, which explain rows that
    // are absent.
    json_line machine("machine");
    machine.add("cpu_model", m.cpu_model)
        .add("cores", m.cores)
        .add("all_threads", m.all_threads)
        .add("cpus", cpu_list(m.cpus))
        .add("llc_level", m.llc_level)
        .add("llc_instance_bytes", m.llc_instance_bytes)
        .add("llc_instances", m.llc_instances)
        .add("llc_bytes", m.llc_bytes)
        .add("read_buffer_bytes", m.read_buffer_bytes)
        .add("read_gbps_1_thread", m.read_gbps_1)
        .add("read_gbps_all_threads", m.read_gbps_all)
        .add("fma_gflops_1_thread", m.fma_gflops_1)
        .add("fma_gflops_all_threads", m.fma_gflops_all)
        .add("fma_chain_gflops_1_thread", m.fma_chain_gflops)
        .raw("rounds", rounds_json(m))
        .add("scheduler_slice_milliseconds", m.scheduler_slice * 1e3)
        .add("scheduler_slice_measured", m.scheduler_slice_measured)
        .add("load_average_start", m.load_start)
        .add("load_average_end", m.load_end)
        .maybe("other_busy_cores", m.other_busy_cores >= 0, m.other_busy_cores)
        .add("mode", r.mode)
        .raw("cases", strings_json(r.cases))
        .raw("filters", "{\"enc\":" + strings_json(r.filters.encodings) + ",\"shape\":" +
                            strings_json(r.filters.shapes) + ",\"M\":" + numbers_json(r.filters.Ms) +
                            ",\"threads\":" + numbers_json(r.filters.threads) + ",\"cases\":" +
                            strings_json(r.filters.cases) + "}")
        .add("date", r.date)
        .add("library_version", BENCH_LIBRARY_VERSION)
        .add("git_commit", BENCH_GIT_COMMIT)
        .add("compiler", BENCH_COMPILER)
        .add("compiler_flags", BENCH_LIBRARY_FLAGS)
        .raw("ggml_builds", builds)
        .raw("kernel_isas", strings_json(r.isas))
        .add("default_isa", r.default_isa)
        .add("wall_seconds", r.wall_seconds)
        .add("openblas", r.openblas);
    std::fprintf(f, "%s\n", machine.str().c_str());

    for (const projection_result* p : ordered_rows(r)) {
        // Carries the raw seconds beside the derived figures, so that they can be worked out
        // again. The two fractions are plain ratios, 0.75 where the table prints "75%". vs_ggml
        // and vs_openblas use 0 for "no figure", which maybe() turns into null so that no reader
        // takes it for a ratio.
        json_line j("projection");
        j.add("encoding", p->encoding)
            .add("projections", p->projections)
            .add("isa", p->isa)
            .add("kernels", p->kernels)
            .add("default_path", p->default_path)
            .add("shape", shape_text(*p))
            .add("rows", p->rows)
            .add("K", p->K)
            .add("M", p->M)
            .add("threads", p->threads)
            .add("warm", p->warm)
            .add("weight_bytes", p->weight_bytes)
            .add("flops", p->flops)
            .add("repetitions", p->t.repetitions)
            .add("seconds_median", p->t.median)
            .add("seconds_min", p->t.min)
            .add("seconds_max", p->t.max)
            .add("weight_gbps", p->weight_gbps())
            .add("bandwidth_fraction", p->weight_gbps() / m.read_gbps(p->threads))
            .add("gflops", p->gflops())
            .add("peak_fraction", p->gflops() / m.fma_gflops(p->threads))
            .maybe("vs_ggml", p->vs_ggml() > 0, p->vs_ggml())
            .add("ggml_sound", p->ggml_sound())
            .maybe("vs_openblas", p->vs_openblas() > 0, p->vs_openblas());
        // Lists every ggml figure of the row, unsound ones too, while the table shows just a
        // selection for each build.
        std::string ggml = "[";
        for (const ggml_figure& g : p->ggml) {
            if (ggml.size() > 1) ggml += ",";
            ggml += "{\"type\":" + json_line::quoted(g.type) + ",\"build\":" + json_line::quoted(g.build);
            // iq_panel has three states: negative means that the question does not apply and the
            // key is left out, 0 means without the panel, and a positive value means with it.
            if (g.iq_panel >= 0) ggml += std::string(",\"iq_panel\":") + (g.iq_panel ? "true" : "false");
            // The speedup is worked out for each figure, whether sound or not, so it must be read
            // together with "sound". The row's vs_ggml counts only sound figures.
            ggml += std::string(",\"sound\":") + (g.sound ? "true" : "false") +
                    ",\"seconds_median\":" + fmt("%.6g", g.t.median) + ",\"seconds_min\":" + fmt("%.6g", g.t.min) +
                    ",\"seconds_max\":" + fmt("%.6g", g.t.max) + ",\"repetitions\":" + std::to_string(g.t.repetitions) +
                    ",\"whole_slice_samples\":" + std::to_string(g.t.whole_slice_samples) +
                    ",\"speedup\":" + fmt("%.6g", g.t.median / p->t.median);
            if (!g.sound) ggml += ",\"unsound_reason\":" + json_line::quoted(g.unsound_reason);
            ggml += "}";
        }
        // The closing bracket is added here, so the array is complete when raw() inserts it
        // unchanged.
        j.raw("ggml", ggml + "]");
        j.maybe("openblas_seconds_median", p->openblas.repetitions > 0, p->openblas.median);
        std::fprintf(f, "%s\n", j.str().c_str());
    }

    if (r.ran("tiny")) {
        const tiny_result& t = r.tiny;
        // The back-to-back calls and the calls after a pause are counted separately, so one group
        // can have values while the other is null. Without these tests, results that were not
        // taken would be written as ordinary numbers.
        const bool tiny_measured = t.calls > 0, idle_measured = t.idle_calls > 0;
        json_line tiny("tiny");
        // The shape and M are constants here and in the sentence print_extras prints for this
        // case; they have to change together.
        tiny.add("rows", 16)
            .add("K", 64)
            .add("M", 1)
            .add("threads", t.threads_requested)
            .add("threads_used", t.threads_used)
            .add("calls", t.calls)
            .maybe("microseconds_median", tiny_measured, t.cpu_linear.median * 1e6)
            .maybe("microseconds_min", tiny_measured, t.cpu_linear.min * 1e6)
            .maybe("one_thread_microseconds_median", tiny_measured, t.cpu_linear_one_thread.median * 1e6)
            .add("ggml_type", "q8_0")
            .maybe("ggml_microseconds_median", tiny_measured, t.ggml.median * 1e6)
            .maybe("ggml_microseconds_min", tiny_measured, t.ggml.min * 1e6)
            .add("ggml_sound", t.ggml_sound)
            .add("idle_milliseconds", t.idle_seconds * 1e3)
            .add("idle_calls", t.idle_calls)
            .maybe("idle_microseconds_median", idle_measured, t.cpu_linear_idle.t.median * 1e6)
            .maybe("idle_microseconds_max", idle_measured, t.cpu_linear_idle.t.max * 1e6)
            .maybe("idle_cpu_milliseconds", idle_measured, t.cpu_linear_idle.cpu.per_pause * 1e3)
            .maybe("idle_cpu_milliseconds_after_spin", idle_measured, t.cpu_linear_idle.cpu.after_spin * 1e3)
            .maybe("idle_threads_woken_median", idle_measured, t.cpu_linear_idle.threads_woken_median)
            .maybe("ggml_idle_microseconds_median", idle_measured, t.ggml_idle.t.median * 1e6)
            .maybe("ggml_idle_microseconds_max", idle_measured, t.ggml_idle.t.max * 1e6)
            .maybe("ggml_idle_cpu_milliseconds", idle_measured, t.ggml_idle.cpu.per_pause * 1e3)
            .maybe("ggml_idle_cpu_milliseconds_after_spin", idle_measured, t.ggml_idle.cpu.after_spin * 1e3);
        std::fprintf(f, "%s\n", tiny.str().c_str());
    }

    if (r.ran("wake")) {
        const wake_result& w = r.wake;
        json_line j("wake");
        // The record is written whenever the case ran, even without a measurement, and then holds
        // null for the timings. The idle time is written as 20.0, a double, and matches the 20 ms
        // in the sentence of print_extras.
        j.add("measured", w.measured)
            .add("workload", w.workload)
            .add("rows", w.rows)
            .add("K", w.K)
            .add("M", 1)
            .add("threads", w.threads)
            .add("helpers", w.helpers)
            .add("idle_milliseconds", 20.0)
            .add("idle_calls", w.calls)
            .maybe("microseconds_median", w.measured, w.cpu_linear.median * 1e6)
            .maybe("idle_microseconds_median", w.measured, w.cpu_linear_idle.t.median * 1e6)
            .maybe("idle_microseconds_max", w.measured, w.cpu_linear_idle.t.max * 1e6)
            .maybe("idle_cpu_milliseconds", w.measured, w.cpu_linear_idle.cpu.per_pause * 1e3)
            .maybe("idle_cpu_milliseconds_after_spin", w.measured, w.cpu_linear_idle.cpu.after_spin * 1e3)
            .maybe("threads_woken_median", w.measured, w.cpu_linear_idle.threads_woken_median)
            .add("ggml_type", "q8_0")
            .add("ggml_sound", w.ggml_sound)
            .maybe("ggml_microseconds_median", w.measured, w.ggml.median * 1e6)
            .maybe("ggml_idle_microseconds_median", w.measured, w.ggml_idle.t.median * 1e6)
            .maybe("ggml_idle_cpu_milliseconds", w.measured, w.ggml_idle.cpu.per_pause * 1e3)
            .maybe("ggml_idle_cpu_milliseconds_after_spin", w.measured, w.ggml_idle.cpu.after_spin * 1e3);
        std::fprintf(f, "%s\n", j.str().c_str());
    }

    for (const one_thread_on_pool_result& o : r.one_thread_on_pool) {
        // One record per entry, told apart by "name". The timings and the ratio are null when the
        // entry was not measured, and a note with the reason is added in that case only.
        json_line j("one_thread_on_pool");
        j.add("name", o.name)
            .add("workload", o.workload)
            .add("threads", 1)
            .add("pool_threads", o.pool_threads)
            .add("measured", o.measured)
            .maybe("microseconds_median", o.measured, o.big_pool.median * 1e6)
            .maybe("pool_of_one_microseconds_median", o.measured, o.pool_of_one.median * 1e6)
            .add("samples", o.big_pool.repetitions)
            .maybe("ratio", o.measured, o.ratio())
            .maybe("threads_woken_median", o.measured, o.threads_woken_median);
        if (!o.measured) j.add("note", o.note);
        std::fprintf(f, "%s\n", j.str().c_str());
    }

    if (r.ran("noisy")) {
        const noisy_result& n = r.noisy;
        // The same plan as above: fixed keys with null for what was not measured, so every "noisy"
        // record has the same fields apart from the extra note.
        json_line j("noisy");
        j.add("measured", n.measured)
            .add("busy_processes", n.busy_processes)
            .add("workload", "the layer in one call (7 matrices), as in the layer rows")
            .add("M", n.M)
            .add("threads", n.threads)
            .maybe("quiet_milliseconds", n.measured, n.cpu_linear_quiet.median * 1e3)
            .maybe("noisy_milliseconds", n.measured, n.cpu_linear_noisy.median * 1e3)
            .maybe("slowdown", n.measured, n.slowdown())
            .maybe("ggml_quiet_milliseconds", n.measured, n.ggml_quiet.median * 1e3)
            .maybe("ggml_noisy_milliseconds", n.measured, n.ggml_noisy.median * 1e3)
            .maybe("ggml_slowdown", n.measured, n.ggml_slowdown())
            .add("ggml_quiet_sound", n.ggml_quiet_sound);
        if (!n.measured) j.add("note", n.note);
        std::fprintf(f, "%s\n", j.str().c_str());
    }

    for (const multi_item_result& mi : r.multi_item) {
        json_line j("multi_item");
        // The full timings go in through raw() because timing_json already returns an object;
        // add() would write them as quoted text. The speedup is the same ratio that print_extras
        // prints.
        j.add("M", mi.M)
            .add("threads", mi.threads)
            .add("items", mi.items)
            .add("K", 4096)
            .raw("one_call", timing_json(mi.one_call))
            .raw("one_call_per_matrix", timing_json(mi.per_matrix))
            .add("speedup", mi.per_matrix.median / mi.one_call.median);
        std::fprintf(f, "%s\n", j.str().c_str());
    }

    if (r.ran("allocations")) {
        // All calls go into one record as an array, unlike the cases above that write a line for
        // each entry. If the case ran but the list is empty, the record still appears, with an
        // empty array.
        json_line alloc("allocations");
        std::string calls = "[";
        for (const allocation_result& a : r.allocations) {
            if (calls.size() > 1) calls += ",";
            calls += "{\"call\":" + json_line::quoted(a.call) + ",\"calls\":" + std::to_string(a.calls) +
                     ",\"allocations_per_call\":" + fmt("%.6g", a.per_call) + "}";
        }
        alloc.raw("measured", calls + "]");
        std::fprintf(f, "%s\n", alloc.str().c_str());
    }

    // Written for every goal with no ran() test, so a goal that was not measured is recorded as
    // such. The separate flags keep what the printed verdict folds into one word, so a reader
    // should look at "measured" and "report_only" before "met".
    for (const target_result& t : evaluate_targets(r)) {
        json_line j("target");
        j.add("goal", t.goal)
            .add("measured", t.measured())
            .add("met", t.met())
            .add("report_only", t.report_only)
            .add("worst", t.where)
            .add("figures", t.figures)
            .add("unsound_left_out", t.unsound_left_out);
        std::fprintf(f, "%s\n", j.str().c_str());
    }

    if (r.ran("oversubscribed")) {
        const oversubscribed_result& o = r.oversubscribed;
        json_line over("oversubscribed");
        over.add("measured", o.measured).add("cpus", cpu_list(o.cpus)).add("pool_threads", o.pool_threads).add("M", o.M);
        // Each add() changes the object itself, so the record can be continued in separate
        // statements; the branch below adds either the timings or the reason they are absent.
        over.add("workload", o.workload);
        if (o.measured) {
            over.raw("n_threads_8", timing_json(o.pool_threads_call))
                .raw("n_threads_2", timing_json(o.two_threads_call))
                .add("slowdown", o.pool_threads_call.median / o.two_threads_call.median);
        } else {
            over.add("note", o.note);
        }
        std::fprintf(f, "%s\n", over.str().c_str());
    }
    // fclose writes out what is still buffered, so a failure at that point, such as a full disk,
    // shows up in its result and not earlier. It also frees the stream whatever it returns.
    return std::fclose(f) == 0;
}

// Puts the short summaries before the long table of all rows. The sections reuse the console's
// print functions with markdown set to true, so both reports show the same values. Opening and
// closing the file work as in write_json_lines.
bool write_markdown(const run_results& r, const std::string& path) {
    FILE* f = std::fopen(path.c_str(), "w");
    if (!f) return false;
    const machine_record& m = r.machine;
    std::fprintf(f, "# cpu_linear_bench results\n\n");
    std::fprintf(f, "Machine: %s, %d cores. Produced by a %s run of `cpu_linear_bench --markdown`.\n\n",
                 m.cpu_model.c_str(), m.cores, r.mode.c_str());
    print_machine(f, r, true);

    std::fprintf(f, "\n## 4096 x 4096 (Q, O), weights streaming from memory, beside ggml\n\n");
    print_square_summary(f, r, true);
    std::fprintf(f, "\n## Goals\n\n");
    print_targets(f, r, true);

    std::fprintf(f, "\n## Other figures\n\n");
    print_extras(f, r, true);

    std::fprintf(f, "\n## All rows\n\n");
    // Explains the columns again for readers who do not have the console output, and ends with the
    // legend shared with it. The blank line at its end is needed, since a Markdown table has to
    // start apart from the paragraph above it.
    std::fprintf(f, "cold: a ring of copies of at least 4 x the last-level cache, cycled call after call; warm: one "
                    "matrix reused (it may sit in the cache). GB/s counts the weight bytes with their scales. "
                    "vs OpenBLAS: cblas_sgemm on float32 weights, M >= 16. %s\n\n",
                 ROW_LEGEND);
    for (const char* h : table_headings) std::fprintf(f, "| %s ", h);
    std::fprintf(f, "|\n");
    // Markdown recognises a table only if this separator row has as many columns as the heading
    // row, so it is counted from the same array.
    for (size_t i = 0; i < std::size(table_headings); ++i) std::fprintf(f, "|---");
    std::fprintf(f, "|\n");
    // No blank line between encodings here, unlike on the console, because a blank line would end
    // the Markdown table.
    for (const projection_result* p : ordered_rows(r)) print_row(f, *p, m, true);
    return std::fclose(f) == 0;
}

}  // namespace bench
