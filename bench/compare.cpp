/*
 * Two benchmark runs are read whole into memory, and their records are paired and printed as text
 * tables. Projection rows pair on a composite key, the other cases on a case name plus an optional
 * field, and goals on their text. The lookup tables hold pointers into the vectors of parsed
 * records, so those vectors must stay unchanged once the first table is built. Small formatters
 * turn a figure that is absent or unusable into a dash, so a gap in one run does not stop the
 * comparison.
 */
#include "compare.h"

#include <cmath>
#include <fstream>
#include <map>
#include <set>
#include <tuple>
#include <vector>

#include "json_read.h"

namespace bench {

namespace {

// One bad line fails the whole file, and the records read before it stay in the vector, so the
// caller must drop them on false.
bool read_records(const std::string& path, std::vector<json_value>& records) {
    std::ifstream f(path);
    if (!f) {
        std::fprintf(stderr, "cpu_linear_bench: --compare: cannot read %s\n", path.c_str());
        return false;
    }
    std::string line, error;
    // Blank lines are skipped but still counted, so n in the error message matches the line number
    // in an editor.
    for (int n = 1; std::getline(f, line); ++n) {
        if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
        json_value v;
        // A line can be valid JSON and still be refused, for instance a bare number; error may
        // then be empty, hence the fallback text below.
        if (!parse_json(line, v, error) || v.kind != json_value::object) {
            std::fprintf(stderr, "cpu_linear_bench: --compare: %s line %d: %s\n", path.c_str(), n,
                         error.empty() ? "not an object" : error.c_str());
            return false;
        }
        records.push_back(std::move(v));
    }
    return true;
}

using row_key = std::tuple<std::string, std::string, int64_t, int64_t, bool, std::string>;

// Two rows are compared only if all six parts agree. A missing or non-boolean warm counts as cold,
// and a record without an isa is keyed as avx2, so it pairs with rows that name avx2.
row_key key_of(const json_value& p) {
    return {p["encoding"].str(), p["projections"].str(), int64_t(p["M"].num()), int64_t(p["threads"].num()),
            p["warm"].kind == json_value::boolean && p["warm"].b, p["isa"].str("avx2")};
}

// Takes seconds and prints milliseconds: 0.0125 becomes "12.500".
std::string ms(const json_value& v) {
    char buf[32];
    if (!v.is_number()) return "-";
    std::snprintf(buf, sizeof buf, "%.3f", v.n * 1e3);
    return buf;
}

std::string ratio(double a, double b) {
    char buf[32];
    // Written as a negated comparison so that NaN is refused along with zero and negative values;
    // a / b is then never a division by zero.
    if (!(a > 0) || !(b > 0)) return "-";
    std::snprintf(buf, sizeof buf, "%.2fx", a / b);
    return buf;
}

std::string vs(const json_value& p) {
    char buf[32];
    // "unsound" needs an explicit false in ggml_sound; when that flag is absent too, the cell is
    // just a dash.
    if (!p["vs_ggml"].is_number()) return p["ggml_sound"].kind == json_value::boolean && !p["ggml_sound"].b ? "unsound" : "-";
    std::snprintf(buf, sizeof buf, "%.2fx", p["vs_ggml"].n);
    return buf;
}

// Only the first machine record is used, and the search ends there.
void describe(FILE* out, const char* which, const std::string& path, const std::vector<json_value>& records) {
    for (const json_value& r : records)
        if (r["case"].str() == "machine") {
            std::fprintf(out, "%s: %s: %s run of %s, commit %s, %s, %s\n", which, path.c_str(), r["mode"].str("?").c_str(),
                         r["date"].str("an unknown date").c_str(), r["git_commit"].str("unknown").c_str(),
                         r["cpu_model"].str("?").c_str(), r["library_version"].str("").c_str());
            return;
        }
    std::fprintf(out, "%s: %s (no header record)\n", which, path.c_str());
}

// The figures of the other cases: (case, the field that tells its records
// apart, the figures compared).
struct case_figures {
    const char* name;
    // Null when the case is looked up by its name alone; the lookup then uses an empty string as
    // key.
    const char* key;
    std::vector<const char*> fields;
};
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

// Numbers get the "M = " prefix because the result is also printed as the row's label: 16 gives "M
// = 16".
std::string key_text(const json_value& v) {
    if (v.kind == json_value::string) return v.s;
    if (v.is_number()) return "M = " + std::to_string(int64_t(v.n));
    return "";
}

}  // namespace

int compare_runs(const std::string& before_path, const std::string& after_path, FILE* out) {
    std::vector<json_value> before, after;
    // Both files are read before anything goes to out, so a failure leaves no partial report
    // there.
    if (!read_records(before_path, before) || !read_records(after_path, after)) return 2;
    describe(out, "before", before_path, before);
    describe(out, "after ", after_path, after);

    // Holds pointers into before. If a key occurs twice in that run, the later record wins.
    std::map<row_key, const json_value*> old_rows;
    for (const json_value& r : before)
        if (r["case"].str() == "projection") old_rows[key_of(r)] = &r;
    std::fprintf(out, "\nprojection rows (medians; speed-up = before / after, above 1 when the after run is faster):\n");
    std::fprintf(out, "  %-7s %-20s %4s %3s %-4s %-6s | %10s %10s %8s | %9s %9s\n", "enc", "projections", "M", "thr",
                 "wts", "isa", "before ms", "after ms", "speed-up", "vs ggml<", "vs ggml>");
    // Keys found in both runs; what old_rows holds beyond these is listed as only in the before
    // run.
    std::set<row_key> matched;
    std::vector<const json_value*> only_after;
    for (const json_value& r : after) {
        if (r["case"].str() != "projection") continue;
        const row_key k = key_of(r);
        auto it = old_rows.find(k);
        if (it == old_rows.end()) {
            only_after.push_back(&r);
            continue;
        }
        matched.insert(k);
        const json_value& b = *it->second;
        std::fprintf(out, "  %-7s %-20s %4lld %3lld %-4s %-6s | %10s %10s %8s | %9s %9s\n", std::get<0>(k).c_str(),
                     std::get<1>(k).c_str(), (long long)std::get<2>(k), (long long)std::get<3>(k),
                     std::get<4>(k) ? "warm" : "cold", std::get<5>(k).c_str(), ms(b["seconds_median"]).c_str(),
                     ms(r["seconds_median"]).c_str(),
                     ratio(b["seconds_median"].num(), r["seconds_median"].num()).c_str(), vs(b).c_str(), vs(r).c_str());
    }
    auto list = [&](const char* what, const std::vector<const json_value*>& rows) {
        if (rows.empty()) return;
        std::fprintf(out, "rows only in the %s run:", what);
        for (const json_value* r : rows) {
            const row_key k = key_of(*r);
            std::fprintf(out, " %s %s M=%lld t=%lld%s;", std::get<0>(k).c_str(), std::get<1>(k).c_str(),
                         (long long)std::get<2>(k), (long long)std::get<3>(k), std::get<4>(k) ? " warm" : "");
        }
        std::fprintf(out, "\n");
    };
    std::vector<const json_value*> only_before;
    // Walks the map, so these rows come out in key order, while only_after keeps the order of its
    // file.
    for (const auto& [k, r] : old_rows)
        if (!matched.count(k)) only_before.push_back(r);
    list("before", only_before);
    list("after", only_after);

    std::fprintf(out, "\nother cases (before -> after, and after / before):\n");
    for (const case_figures& c : other_cases) {
        std::map<std::string, const json_value*> old;
        // As with the projection rows, a later record with the same key replaces the earlier one.
        for (const json_value& r : before)
            if (r["case"].str() == c.name) old[c.key ? key_text(r[c.key]) : ""] = &r;
        for (const json_value& r : after) {
            if (r["case"].str() != c.name) continue;
            const std::string key = c.key ? key_text(r[c.key]) : "";
            auto it = old.find(key);
            for (const char* field : c.fields) {
                const json_value& a = r[field];
                const json_value* b = it == old.end() ? nullptr : &(*it->second)[field];
                // A field is dropped only when neither run has a number for it; with one number,
                // the other side shows a dash and the ratio stays blank.
                if (!a.is_number() && !(b && b->is_number())) continue;
                char before_text[32] = "-", after_text[32] = "-";
                if (b && b->is_number()) std::snprintf(before_text, sizeof before_text, "%.4g", b->n);
                if (a.is_number()) std::snprintf(after_text, sizeof after_text, "%.4g", a.n);
                // The ratio here is after / before, the reverse of the projection table's
                // speed-up: 10 before and 8 after print 0.80x, which is an improvement for a time
                // but a loss for a speedup figure.
                std::fprintf(out, "  %-18s %-8s %-32s %10s -> %-10s %s\n", c.name, key.c_str(), field, before_text,
                             after_text, b && b->is_number() && a.is_number() ? ratio(a.n, b->n).c_str() : "");
            }
        }
    }

    std::fprintf(out, "\ngoals (before -> after):\n");
    std::map<std::string, std::string> old_goals;
    // The order of the tests matters: a report-only goal is never judged, and met is consulted
    // only for a goal that was measured, so an unmeasured one cannot show as MISSED.
    auto verdict = [](const json_value& t) {
        auto yes = [&](const char* k) { return t[k].kind == json_value::boolean && t[k].b; };
        if (yes("report_only")) return std::string("reported");
        if (!yes("measured")) return std::string(t["unsound_left_out"].num() > 0 ? "unsound" : "not measured");
        return std::string(yes("met") ? "met" : "MISSED");
    };
    // Goals pair on their exact text, so one that is reworded between the runs shows a dash on the
    // before side.
    for (const json_value& r : before)
        if (r["case"].str() == "target") old_goals[r["goal"].str()] = verdict(r);
    for (const json_value& r : after)
        if (r["case"].str() == "target") {
            auto it = old_goals.find(r["goal"].str());
            std::fprintf(out, "  %-12s -> %-12s %s\n", it == old_goals.end() ? "-" : it->second.c_str(),
                         verdict(r).c_str(), r["goal"].str().c_str());
        }
    return 0;
}

}  // namespace bench
