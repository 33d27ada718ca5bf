/*
 * Loads two JSON Lines files, pairs their records by key and prints the pairs as text. Both files
 * are read completely before anything is printed, and from then on the lookup maps hold pointers
 * into the two record vectors, which therefore must not change. Projection records are paired by a
 * composite key, the other cases by a name or number, and goals by their text. Fields are mostly
 * read through small helpers that turn a missing or mistyped value into a default, so records with
 * fewer fields still compare.
 */
#include "compare.h"

#include <cmath>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <tuple>
#include <vector>

namespace bench {

namespace {

using json = nlohmann::json;

// One run's file: its header and its records.
struct run_file {
    // Starts as an empty object, not null: value() throws on null, and describe() takes an empty
    // header to mean that the file had none.
    json header = json::object();
    std::vector<json> records;
    // 0 without a header. key_of() asks for more than one thread before it compares with this, so
    // such a run gets no "all" rows.
    int all_threads() const { return header.value("all_threads", 0); }
};

// Loads one file into `run`. One malformed line, such as a last line cut short, rejects the whole
// file, while a file without any lines is accepted. On failure `run` may already hold the records
// before the bad line, so callers must not use it.
bool read_run(const std::string& path, run_file& run) {
    std::ifstream f(path);
    if (!f) {
        std::fprintf(stderr, "cpu_linear_bench: --compare: cannot read %s\n", path.c_str());
        return false;
    }
    std::string line;
    for (int n = 1; std::getline(f, line); ++n) {
        // Blank lines are skipped but still counted, so the number in the error message is the one
        // an editor shows.
        if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
        // The false turns parse exceptions off; bad input comes back as a discarded value, tested
        // next.
        json v = json::parse(line, nullptr, false);
        if (v.is_discarded() || !v.is_object()) {
            std::fprintf(stderr, "cpu_linear_bench: --compare: %s line %d: not a JSON object\n", path.c_str(), n);
            return false;
        }
        // The header may stand anywhere in the file; with several, the last one wins.
        if (v.value("case", "") == "machine") run.header = v;
        else run.records.push_back(std::move(v));
    }
    return true;
}

// Returns `otherwise` both when the key is absent and when its value is not a string, so a null or
// a number never throws here.
std::string text(const json& j, const char* key, const std::string& otherwise = "") {
    auto it = j.find(key);
    return it != j.end() && it->is_string() ? it->get<std::string>() : otherwise;
}
bool is_number(const json& j, const char* key) {
    auto it = j.find(key);
    return it != j.end() && it->is_number();
}
// A missing figure reads as 0, the same as a measured 0; callers that must tell them apart ask
// is_number() first. That check also guards j[key], which on a const object requires the key to
// exist.
double num(const json& j, const char* key) { return is_number(j, key) ? j[key].get<double>() : 0; }
bool yes(const json& j, const char* key) {
    auto it = j.find(key);
    return it != j.end() && it->is_boolean() && it->get<bool>();
}

// A row of either run: its encoding, shape, M, warmth, kernel path and
// threads, "all" for the run's all-core count, so that two machines'
// all-core rows meet.
using row_key = std::tuple<std::string, std::string, int64_t, bool, std::string, std::string>;

// With 16 threads in a run whose all-core count is 16, the key says "all" and meets a 32-thread
// row of a 32-thread run. A 16-thread row of that second run keeps "16" and does not match. One
// thread stays "1" even on a single-core machine. A record without an "isa" field counts as avx2.
row_key key_of(const json& p, const run_file& run) {
    const int threads = int(num(p, "threads"));
    const std::string t = threads > 1 && threads == run.all_threads() ? "all" : std::to_string(threads);
    return {text(p, "encoding"), text(p, "projections"), int64_t(num(p, "M")), yes(p, "warm"), text(p, "isa", "avx2"),
            t};
}

// Seconds in, milliseconds out: 0.0123456 gives "12.346".
std::string ms(const json& p) {
    char buf[32];
    if (!is_number(p, "seconds_median")) return "-";
    std::snprintf(buf, sizeof buf, "%.3f", num(p, "seconds_median") * 1e3);
    return buf;
}

std::string ratio(double a, double b) {
    char buf[32];
    // Written as !(a > 0) so that NaN is refused along with zero and negative values. A figure
    // missing from a record arrives here as 0 and prints "-".
    if (!(a > 0) || !(b > 0)) return "-";
    std::snprintf(buf, sizeof buf, "%.2fx", a / b);
    return buf;
}

// Prints the ratio stored in the record and computes nothing. Without one, "unsound" needs a
// ggml_sound field that is present and not true; a record lacking the field gives "-".
std::string vs(const json& p) {
    char buf[32];
    if (!is_number(p, "vs_ggml")) return p.contains("ggml_sound") && !yes(p, "ggml_sound") ? "unsound" : "-";
    std::snprintf(buf, sizeof buf, "%.2fx", num(p, "vs_ggml"));
    return buf;
}

void describe(FILE* out, const char* which, const std::string& path, const run_file& run) {
    const json& h = run.header;
    if (h.empty()) {
        std::fprintf(out, "%s: %s (no header record)\n", which, path.c_str());
        return;
    }
    std::fprintf(out, "%s: %s: %s run of %s, commit %s, %s, %d threads for all cores, %s\n", which, path.c_str(),
                 text(h, "mode", "?").c_str(), text(h, "date", "an unknown date").c_str(),
                 text(h, "git_commit", "unknown").c_str(), text(h, "cpu_model", "?").c_str(), run.all_threads(),
                 text(h, "library_version").c_str());
}

// Where the two runs' machines differ, so that a speed-up is not read as
// the code's when it is the machine's.
void warn_if_machines_differ(FILE* out, const run_file& a, const run_file& b) {
    // Header fields are compared only where both runs have them, so an absent field raises no
    // warning. The thread count is the exception: a run without it counts as 0.
    std::vector<std::string> notes;
    if (a.all_threads() != b.all_threads())
        notes.push_back("\"all cores\" is " + std::to_string(a.all_threads()) + " threads before and " +
                        std::to_string(b.all_threads()) + " after");
    // contains() has to come first, since operator[] on a const object must not be given a missing
    // key. dump() prints the values as JSON, so strings appear in quotes.
    for (const char* key : {"cpu_model", "cores"})
        if (a.header.contains(key) && b.header.contains(key) && a.header[key] != b.header[key])
            notes.push_back(std::string(key) + " differs: " + a.header[key].dump() + " before, " +
                            b.header[key].dump() + " after");
    if (a.header.contains("kernel_isas") && b.header.contains("kernel_isas") &&
        a.header["kernel_isas"] != b.header["kernel_isas"])
        notes.push_back("kernel paths differ: " + a.header["kernel_isas"].dump() + " before, " +
                        b.header["kernel_isas"].dump() + " after");
    for (const std::string& n : notes) std::fprintf(out, "warning: the machines differ: %s\n", n.c_str());
}

// The figures of the other cases: (case, the field that tells its records
// apart, the figures compared).
struct case_figures {
    const char* name;
    // Null when the case has no distinguishing field: all its records then share the empty key,
    // and the last one in the before file is the one compared.
    const char* key;
    std::vector<const char*> fields;
};
// A field must be spelled as in the records; a misspelt one is silently left out of the output,
// because neither run has a number under it.
const case_figures other_cases[] = {
    {"tiny", nullptr,
     {"microseconds_median", "one_thread_microseconds_median", "idle_microseconds_median", "idle_cpu_milliseconds",
      "ggml_microseconds_median", "ggml_idle_microseconds_median", "ggml_idle_cpu_milliseconds"}},
    {"wake", nullptr,
     {"microseconds_median", "idle_microseconds_median", "idle_cpu_milliseconds", "threads_woken_median",
      "ggml_idle_microseconds_median", "ggml_idle_cpu_milliseconds"}},
    {"one_thread_on_pool", "name", {"microseconds_median", "pool_of_one_microseconds_median", "ratio"}},
    {"noisy", nullptr, {"quiet_milliseconds", "slowdown", "ggml_quiet_milliseconds", "ggml_slowdown"}},
    {"oversubscribed", nullptr, {"slowdown"}},
    {"multi_item", "M", {"speedup"}},
};

// Serves as both the lookup key and the printed label: the number 8 becomes "M = 8", whatever the
// field is called, and a string is used as it is.
std::string key_text(const json& r, const char* key) {
    if (!key || !r.contains(key)) return "";
    const json& v = r[key];
    if (v.is_string()) return v.get<std::string>();
    if (v.is_number()) return "M = " + std::to_string(v.get<int64_t>());
    return "";
}

std::string threads_text(const row_key& k) { return std::get<5>(k); }

}  // namespace

int compare_runs(const std::string& before_path, const std::string& after_path, FILE* out) {
    run_file before, after;
    // The || stops at the first file that fails, and nothing has been written to `out` by then.
    if (!read_run(before_path, before) || !read_run(after_path, after)) return 2;
    describe(out, "before", before_path, before);
    describe(out, "after ", after_path, after);
    warn_if_machines_differ(out, before, after);

    // For records with equal keys the last one in the before file replaces the earlier ones.
    std::map<row_key, const json*> old_rows;
    for (const json& r : before.records)
        if (text(r, "case") == "projection") old_rows[key_of(r, before)] = &r;
    std::fprintf(out, "\nprojection rows (medians; speed-up = before / after, above 1 when the after run is faster; "
                      "thr \"all\": each run's all cores):\n");
    // The column widths repeat those of the row format below; change both together.
    std::fprintf(out, "  %-7s %-20s %4s %3s %-4s %-6s | %10s %10s %8s | %9s %9s | %s\n", "enc", "projections", "M",
                 "thr", "wts", "isa", "before ms", "after ms", "speed-up", "vs ggml<", "vs ggml>", "kernels");
    std::set<row_key> matched;
    std::vector<const json*> only_after;
    // Matched rows come out in the order of the after file, whereas the rows found only in the
    // before run are listed in key order, as the map holds them.
    for (const json& r : after.records) {
        if (text(r, "case") != "projection") continue;
        const row_key k = key_of(r, after);
        auto it = old_rows.find(k);
        if (it == old_rows.end()) {
            only_after.push_back(&r);
            continue;
        }
        // Matches are noted in a set rather than erased from old_rows, so a second after row with
        // the same key still finds its before row.
        matched.insert(k);
        const json& b = *it->second;
        // When the kernels differ, both are shown as "old -> new", so a change of speed can be
        // seen beside a change of kernel.
        const std::string kb = text(b, "kernels", "?"), ka = text(r, "kernels", "?");
        std::fprintf(out, "  %-7s %-20s %4lld %3s %-4s %-6s | %10s %10s %8s | %9s %9s | %s\n", std::get<0>(k).c_str(),
                     std::get<1>(k).c_str(), (long long)std::get<2>(k), threads_text(k).c_str(),
                     std::get<3>(k) ? "warm" : "cold", std::get<4>(k).c_str(), ms(b).c_str(), ms(r).c_str(),
                     ratio(num(b, "seconds_median"), num(r, "seconds_median")).c_str(), vs(b).c_str(), vs(r).c_str(),
                     (kb == ka ? ka : kb + " -> " + ka).c_str());
    }
    // Prints nothing for an empty list. Only warm rows are marked; an unmarked one is cold.
    auto list = [&](const char* what, const std::vector<std::pair<row_key, const json*>>& rows) {
        if (rows.empty()) return;
        std::fprintf(out, "rows only in the %s run:", what);
        for (const auto& [k, r] : rows)
            std::fprintf(out, " %s %s M=%lld t=%s %s%s;", std::get<0>(k).c_str(), std::get<1>(k).c_str(),
                         (long long)std::get<2>(k), threads_text(k).c_str(), std::get<4>(k).c_str(),
                         std::get<3>(k) ? " warm" : "");
        std::fprintf(out, "\n");
    };
    std::vector<std::pair<row_key, const json*>> only_before_rows, only_after_rows;
    for (const auto& [k, r] : old_rows)
        if (!matched.count(k)) only_before_rows.emplace_back(k, r);
    for (const json* r : only_after) only_after_rows.emplace_back(key_of(*r, after), r);
    list("before", only_before_rows);
    list("after", only_after_rows);

    // The heading is held back until the first figure is found, and is printed once for all the
    // cases together.
    bool heading = false;
    for (const case_figures& c : other_cases) {
        std::map<std::string, const json*> old;
        for (const json& r : before.records)
            if (text(r, "case") == c.name) old[key_text(r, c.key)] = &r;
        for (const json& r : after.records) {
            if (text(r, "case") != c.name) continue;
            const std::string key = key_text(r, c.key);
            auto it = old.find(key);
            for (const char* field : c.fields) {
                const json* b = it == old.end() ? nullptr : it->second;
                const bool has_b = b && is_number(*b, field), has_a = is_number(r, field);
                // A figure that only one run has is still printed, with "-" for the other and no
                // ratio.
                if (!has_a && !has_b) continue;
                if (!heading) std::fprintf(out, "\nother cases (before -> after, and after / before):\n");
                heading = true;
                char before_text[32] = "-", after_text[32] = "-";
                if (has_b) std::snprintf(before_text, sizeof before_text, "%.4g", num(*b, field));
                if (has_a) std::snprintf(after_text, sizeof after_text, "%.4g", num(r, field));
                // The ratio is after / before here, the reverse of the projection rows: 20 -> 10
                // microseconds prints 0.50x.
                std::fprintf(out, "  %-18s %-8s %-32s %10s -> %-10s %s\n", c.name, key.c_str(), field, before_text,
                             after_text, has_a && has_b ? ratio(num(r, field), num(*b, field)).c_str() : "");
            }
        }
    }

    // The goals, where either run evaluated them (--targets).
    auto verdict = [](const json& t) {
        // The order of the tests matters: a report-only goal is never called met or missed, and
        // "met" is consulted only once the goal was measured.
        if (yes(t, "report_only")) return std::string("reported");
        if (!yes(t, "measured")) return std::string(num(t, "unsound_left_out") > 0 ? "unsound" : "not measured");
        return std::string(yes(t, "met") ? "met" : "missed");
    };
    std::map<std::string, std::string> old_goals, new_goals;
    std::vector<std::string> order;
    for (const json& r : before.records)
        if (text(r, "case") == "target") old_goals[text(r, "goal")] = verdict(r);
    for (const json& r : after.records)
        if (text(r, "case") == "target") {
            new_goals[text(r, "goal")] = verdict(r);
            order.push_back(text(r, "goal"));
        }
    // Goals of the after run keep their file order; those only the before run has follow, sorted
    // by name.
    for (const auto& [goal, v] : old_goals)
        if (!new_goals.count(goal)) order.push_back(goal);
    if (!order.empty()) std::fprintf(out, "\ngoals (before -> after):\n");
    for (const std::string& goal : order) {
        // find() rather than operator[], which would insert an empty verdict for a goal that one
        // run lacks and lose the "-".
        auto b = old_goals.find(goal), a = new_goals.find(goal);
        std::fprintf(out, "  %-12s -> %-12s %s\n", b == old_goals.end() ? "-" : b->second.c_str(),
                     a == new_goals.end() ? "-" : a->second.c_str(), goal.c_str());
    }
    // Slower rows and missed goals do not change the result; only a failed read does.
    return 0;
}

}  // namespace bench
