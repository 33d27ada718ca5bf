// The readable table, the JSON Lines and the Markdown of one run.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <string>

#include "bench_commit.h"
#include "cpu_linear.h"
#include "layer_shapes.h"
#include "results.h"
#include "targets.h"
#include "weights.h"

namespace bench {

double projection_result::vs_ggml() const {
    double best = 0;
    for (const auto& [type, t] : ggml)
        if (t.repetitions && (best == 0 || t.median < best)) best = t.median;
    return best > 0 ? best / t.median : 0;
}

namespace {

// The fastest ggml type of a row, null when none was measured.
const std::pair<std::string, timing>* fastest_ggml(const projection_result& p) {
    const std::pair<std::string, timing>* best = nullptr;
    for (const auto& g : p.ggml)
        if (g.second.repetitions && (!best || g.second.median < best->second.median)) best = &g;
    return best;
}

std::string ggml_text(const projection_result& p) {
    const auto* g = fastest_ggml(p);
    if (!g) return "-";
    char buf[96];
    std::snprintf(buf, sizeof buf, "%.3f %s", g->second.median * 1e3, g->first.c_str());
    return buf;
}

// Table order: the library's encodings as listed, then the layer; shapes in
// layer order; cold before warm; M; threads.
int encoding_rank(const std::string& e) {
    const auto& list = library_encodings();
    for (size_t i = 0; i < list.size(); ++i)
        if (e == list[i]->name) return int(i);
    return int(list.size());
}

int shape_rank(const std::string& p) {
    const auto& shapes = layer_shapes();
    for (size_t i = 0; i < shapes.size(); ++i)
        if (p == shapes[i].projections) return int(i);
    return int(shapes.size());
}

std::vector<const projection_result*> ordered_rows(const run_results& r) {
    std::vector<const projection_result*> rows;
    for (const projection_result& p : r.rows) rows.push_back(&p);
    std::stable_sort(rows.begin(), rows.end(), [](const projection_result* a, const projection_result* b) {
        auto key = [](const projection_result* p) {
            return std::make_tuple(encoding_rank(p->encoding), shape_rank(p->projections), p->warm, p->M, p->threads);
        };
        return key(a) < key(b);
    });
    return rows;
}

std::string shape_text(const projection_result& p) {
    if (p.encoding == "layer") return "7 matrices";
    return std::to_string(p.rows) + "x" + std::to_string(p.K);
}

std::string fmt(const char* f, double v) {
    char buf[64];
    std::snprintf(buf, sizeof buf, f, v);
    return buf;
}

std::string ratio_text(double v) { return v > 0 ? fmt("%.2fx", v) : "-"; }

std::string ms_text(const timing& t) {
    char buf[96];
    std::snprintf(buf, sizeof buf, "%.3f (%.3f-%.3f)", t.median * 1e3, t.min * 1e3, t.max * 1e3);
    return buf;
}

// One JSON object on one line.
class json_line {
public:
    explicit json_line(const char* c) { add("case", c); }
    json_line& add(const char* key, const std::string& v) {
        std::string esc;
        for (char c : v) {
            if (c == '"' || c == '\\') esc += '\\';
            if (static_cast<unsigned char>(c) < 0x20) continue;
            esc += c;
        }
        return raw(key, "\"" + esc + "\"");
    }
    json_line& add(const char* key, const char* v) { return add(key, std::string(v)); }
    json_line& add(const char* key, double v) { return raw(key, std::isfinite(v) ? fmt("%.6g", v) : "null"); }
    json_line& add(const char* key, int64_t v) { return raw(key, std::to_string(v)); }
    json_line& add(const char* key, int v) { return raw(key, std::to_string(v)); }
    json_line& add(const char* key, bool v) { return raw(key, v ? "true" : "false"); }
    // A figure that was not measured is null.
    json_line& maybe(const char* key, bool measured, double v) { return measured ? add(key, v) : raw(key, "null"); }
    json_line& raw(const char* key, const std::string& v) {
        text_ += text_.empty() ? "{" : ",";
        text_ += "\"" + std::string(key) + "\":" + v;
        return *this;
    }
    std::string str() const { return text_ + "}"; }

private:
    std::string text_;
};

// ISO 8601, UTC, to the second.
std::string utc_now() {
    const std::time_t now = std::time(nullptr);
    std::tm tm{};
    char buf[32] = "";
    if (gmtime_r(&now, &tm)) std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
    return buf;
}

std::string timing_json(const timing& t) {
    return "{\"seconds_median\":" + fmt("%.6g", t.median) + ",\"seconds_min\":" + fmt("%.6g", t.min) +
           ",\"seconds_max\":" + fmt("%.6g", t.max) + ",\"repetitions\":" + std::to_string(t.repetitions) + "}";
}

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

std::string cpu_list(const std::vector<int>& cpus) {
    std::string s;
    for (int c : cpus) s += (s.empty() ? "" : ",") + std::to_string(c);
    return s;
}

void print_row(FILE* out, const projection_result& p, const machine_record& m, bool markdown) {
    const std::string cells[] = {
        p.encoding,
        p.projections,
        shape_text(p),
        std::to_string(p.M),
        std::to_string(p.threads),
        p.warm ? "warm" : "cold",
        ms_text(p.t),
        fmt("%.1f", p.weight_gbps()),
        fmt("%.0f%%", 100 * p.weight_gbps() / m.read_gbps(p.threads)),
        fmt("%.1f", p.gflops()),
        fmt("%.0f%%", 100 * p.gflops() / m.fma_gflops(p.threads)),
        ggml_text(p),
        ratio_text(p.vs_ggml()),
        ratio_text(p.vs_openblas()),
    };
    if (markdown) {
        for (const std::string& c : cells) std::fprintf(out, "| %s ", c.c_str());
        std::fprintf(out, "|\n");
    } else {
        std::fprintf(out, "%-7s %-20s %-11s %4s %3s %-4s %-28s %7s %5s %8s %6s %-19s %8s %8s\n", cells[0].c_str(),
                     cells[1].c_str(), cells[2].c_str(), cells[3].c_str(), cells[4].c_str(), cells[5].c_str(),
                     cells[6].c_str(), cells[7].c_str(), cells[8].c_str(), cells[9].c_str(), cells[10].c_str(),
                     cells[11].c_str(), cells[12].c_str(), cells[13].c_str());
    }
}

const char* const table_headings[] = {"encoding", "projections", "shape",   "M",       "threads", "weights", "ms median (min-max)",
                                      "GB/s",     "% of read BW", "GFLOP/s", "% of FMA peak", "ggml ms (type)", "vs ggml", "vs OpenBLAS"};

void print_machine(FILE* out, const run_results& r, bool markdown) {
    const machine_record& m = r.machine;
    const char* f = markdown ? "- %s: %s\n" : "  %-22s %s\n";
    std::fprintf(out, f, "processor", m.cpu_model.c_str());
    std::fprintf(out, f, "cores", (std::to_string(m.cores) + " (CPUs " + cpu_list(m.cpus) + ")" +
                                   (m.all_threads != m.cores ? "; \"all cores\" here means " +
                                                                   std::to_string(m.all_threads) + " threads"
                                                             : std::string()))
                                      .c_str());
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
    std::string rounds;
    for (const machine_round& mr : m.rounds)
        rounds += (rounds.empty() ? "" : "; ") + fmt("read %.1f/", mr.read_gbps_1) + fmt("%.1f GB/s, ", mr.read_gbps_all) +
                  fmt("FMA %.1f/", mr.fma_gflops_1) + fmt("%.1f GFLOP/s", mr.fma_gflops_all);
    std::fprintf(out, f, "probe rounds (1/all)", (rounds + " (the best of each is used)").c_str());
    std::fprintf(out, f, "run",
                 (r.mode + fmt(", %.0f s", r.wall_seconds) +
                  fmt(", load average %.2f at the start, ", m.load_start) + fmt("%.2f at the end", m.load_end) +
                  (m.other_busy_cores >= 0 ? fmt("; other processes kept %.2f processors busy", m.other_busy_cores)
                                           : std::string()))
                     .c_str());
}

void print_extras(FILE* out, const run_results& r, bool markdown) {
    const char* item = markdown ? "- " : "  ";
    if (r.tiny.calls == 0) {
        std::fprintf(out, "%scall overheads: not measured in this mode\n", item);
        return;
    }
    const tiny_result& t = r.tiny;
    std::fprintf(out, "%stiny call (one int8 item 16 x 64, M = 1, %d threads requested, %d used), median of %d calls "
                      "back to back: cpu_linear %.2f us, ggml graph compute (Q8_0) %.2f us\n",
                 item, t.threads_requested, t.threads_used, t.calls, t.cpu_linear.median * 1e6, t.ggml.median * 1e6);
    std::fprintf(out, "%stiny call after %.0f ms idle, median of %d calls: cpu_linear %.1f us (max %.1f), ggml %.1f us "
                      "(max %.1f)\n",
                 item, t.idle_seconds * 1e3, t.idle_calls, t.cpu_linear_idle.median * 1e6,
                 t.cpu_linear_idle.max * 1e6, t.ggml_idle.median * 1e6, t.ggml_idle.max * 1e6);
    for (const multi_item_result& mi : r.multi_item)
        std::fprintf(out, "%smulti-item, M = %lld, %d threads: %d items in one call %.3f ms, one call per matrix %.3f ms "
                          "(%.2fx)\n",
                     item, (long long)mi.M, mi.threads, mi.items, mi.one_call.median * 1e3, mi.per_matrix.median * 1e3,
                     mi.per_matrix.median / mi.one_call.median);
    for (const allocation_result& a : r.allocations)
        std::fprintf(out, "%sheap allocations per call (steady state, %d calls): %.3f  %s\n", item, a.calls, a.per_call,
                     a.call.c_str());
    const oversubscribed_result& o = r.oversubscribed;
    if (o.measured)
        std::fprintf(out, "%soversubscribed (process confined to CPUs %s, M = %lld, %s): pool of %d threads, n_threads "
                          "= 8: %.3f ms; n_threads = 2: %.3f ms (%.2fx)\n",
                     item, cpu_list(o.cpus).c_str(), (long long)o.M, o.workload.c_str(), o.pool_threads,
                     o.pool_threads_call.median * 1e3, o.two_threads_call.median * 1e3,
                     o.pool_threads_call.median / o.two_threads_call.median);
    else
        std::fprintf(out, "%soversubscribed: not measured (%s)\n", item, o.note.c_str());
}

const projection_result* find_row(const run_results& r, const std::string& encoding, const std::string& shape,
                                  int64_t M, int threads) {
    for (const projection_result& p : r.rows)
        if (!p.warm && p.encoding == encoding && p.projections == shape && p.M == M && p.threads == threads) return &p;
    return nullptr;
}

// The 4096 x 4096 matrix (Q, O) at M = 1 and 16 beside ggml, 1 thread and
// all cores: the figures most often asked for.
void print_square_summary(FILE* out, const run_results& r, bool markdown) {
    const int all = r.machine.all_threads;
    bool any = false;
    for (const projection_result& p : r.rows) any = any || p.projections == "q,o";
    if (!any) return;
    if (markdown) {
        std::fprintf(out, "| encoding | M | 1 thread ms | ggml ms (type) | vs ggml | %d threads ms | ggml ms (type) | "
                          "vs ggml |\n|---|---|---|---|---|---|---|---|\n",
                     all);
    } else {
        std::fprintf(out, "4096 x 4096 (q, o), cold, medians beside ggml's mul_mat on the same activations:\n");
        std::fprintf(out, "  %-7s %4s | %10s %-19s %8s | %10s %-19s %8s\n", "enc", "M", "1 thr ms", "ggml ms (type)",
                     "vs ggml", (std::to_string(all) + " thr ms").c_str(), "ggml ms (type)", "vs ggml");
    }
    for (const weight_format* e : library_encodings())
        for (int64_t M : {int64_t(1), int64_t(16)}) {
            const projection_result* one = find_row(r, e->name, "q,o", M, 1);
            const projection_result* many = find_row(r, e->name, "q,o", M, all);
            if (!one && !many) continue;
            auto ms = [](const projection_result* p) { return p ? fmt("%.3f", p->t.median * 1e3) : std::string("-"); };
            auto g = [](const projection_result* p) { return p ? ggml_text(*p) : std::string("-"); };
            auto v = [](const projection_result* p) { return p ? ratio_text(p->vs_ggml()) : std::string("-"); };
            if (markdown)
                std::fprintf(out, "| %s | %lld | %s | %s | %s | %s | %s | %s |\n", e->name, (long long)M, ms(one).c_str(),
                             g(one).c_str(), v(one).c_str(), ms(many).c_str(), g(many).c_str(), v(many).c_str());
            else
                std::fprintf(out, "  %-7s %4lld | %10s %-19s %8s | %10s %-19s %8s\n", e->name, (long long)M,
                             ms(one).c_str(), g(one).c_str(), v(one).c_str(), ms(many).c_str(), g(many).c_str(),
                             v(many).c_str());
        }
}

void print_targets(FILE* out, const run_results& r, bool markdown) {
    const std::vector<target_result> targets = evaluate_targets(r);
    if (markdown) std::fprintf(out, "| goal | result | worst | all figures |\n|---|---|---|---|\n");
    else std::fprintf(out, "goals (cold weights; the worst figure over the shapes measured):\n");
    for (const target_result& t : targets) {
        const char* verdict = !t.measured() ? "not measured" : t.met() ? "met" : "MISSED";
        if (markdown)
            std::fprintf(out, "| %s | %s | %s | %s |\n", t.goal.c_str(), verdict, t.where.c_str(), t.figures.c_str());
        else
            std::fprintf(out, "  %-12s %s%s\n      %s\n", verdict, t.goal.c_str(),
                         t.measured() && t.where != "-" ? ("; worst: " + t.where).c_str() : "", t.figures.c_str());
    }
}

}  // namespace

void print_results(const run_results& r) {
    std::printf("cpu_linear_bench (%s run)\n", r.mode.c_str());
    print_machine(stdout, r, false);
    std::printf("\nweights: cold = a ring of copies of at least 4 x the last-level cache, cycled; warm = one matrix "
                "reused. GB/s = weight bytes (with scales) per second.\n");
    std::printf("%-7s %-20s %-11s %4s %3s %-4s %-28s %7s %5s %8s %6s %-19s %8s %8s\n", "enc", "projections", "shape",
                "M", "thr", "wts", "ms median (min-max)", "GB/s", "%BW", "GFLOP/s", "%peak", "ggml ms (type)", "vs ggml",
                "vs BLAS");
    std::string last;
    for (const projection_result* p : ordered_rows(r)) {
        if (p->encoding != last && !last.empty()) std::printf("\n");
        last = p->encoding;
        print_row(stdout, *p, r.machine, false);
    }
    std::printf("\n");
    print_extras(stdout, r, false);
    if (!r.openblas) std::printf("  OpenBLAS: not built in (vs BLAS not measured)\n");
    std::printf("\n");
    print_square_summary(stdout, r, false);
    std::printf("\n");
    print_targets(stdout, r, false);
}

bool write_json_lines(const run_results& r, const std::string& path) {
    FILE* f = std::fopen(path.c_str(), "w");
    if (!f) return false;
    const machine_record& m = r.machine;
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
        .add("load_average_start", m.load_start)
        .add("load_average_end", m.load_end)
        .maybe("other_busy_cores", m.other_busy_cores >= 0, m.other_busy_cores)
        .add("mode", r.mode)
        .add("wall_seconds", r.wall_seconds)
        .add("openblas", r.openblas)
        .add("library_version", CPU_LINEAR_VERSION_STRING)
        .add("git_commit", CPU_LINEAR_BENCH_COMMIT)
        .add("compiler", CPU_LINEAR_BENCH_COMPILER)
        .add("flags", CPU_LINEAR_BENCH_FLAGS)
        .add("date", utc_now());
    std::fprintf(f, "%s\n", machine.str().c_str());

    for (const projection_result* p : ordered_rows(r)) {
        json_line j("projection");
        j.add("encoding", p->encoding)
            .add("projections", p->projections)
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
            .maybe("vs_openblas", p->vs_openblas() > 0, p->vs_openblas());
        std::string ggml = "[";
        for (const auto& [type, t] : p->ggml) {
            if (ggml.size() > 1) ggml += ",";
            ggml += "{\"type\":\"" + type + "\",\"seconds_median\":" + fmt("%.6g", t.median) +
                    ",\"seconds_min\":" + fmt("%.6g", t.min) + ",\"seconds_max\":" + fmt("%.6g", t.max) +
                    ",\"speedup\":" + fmt("%.6g", t.median / p->t.median) + "}";
        }
        j.raw("ggml", ggml + "]");
        j.maybe("openblas_seconds_median", p->openblas.repetitions > 0, p->openblas.median);
        std::fprintf(f, "%s\n", j.str().c_str());
    }

    const tiny_result& t = r.tiny;
    const bool tiny_measured = t.calls > 0, idle_measured = t.idle_calls > 0;
    json_line tiny("tiny");
    tiny.add("rows", 16)
        .add("K", 64)
        .add("M", 1)
        .add("threads", t.threads_requested)
        .add("threads_used", t.threads_used)
        .add("calls", t.calls)
        .maybe("microseconds_median", tiny_measured, t.cpu_linear.median * 1e6)
        .maybe("microseconds_min", tiny_measured, t.cpu_linear.min * 1e6)
        .add("ggml_type", "q8_0")
        .maybe("ggml_microseconds_median", tiny_measured, t.ggml.median * 1e6)
        .maybe("ggml_microseconds_min", tiny_measured, t.ggml.min * 1e6)
        .add("idle_milliseconds", t.idle_seconds * 1e3)
        .add("idle_calls", t.idle_calls)
        .maybe("idle_microseconds_median", idle_measured, t.cpu_linear_idle.median * 1e6)
        .maybe("idle_microseconds_max", idle_measured, t.cpu_linear_idle.max * 1e6)
        .maybe("ggml_idle_microseconds_median", idle_measured, t.ggml_idle.median * 1e6)
        .maybe("ggml_idle_microseconds_max", idle_measured, t.ggml_idle.max * 1e6);
    std::fprintf(f, "%s\n", tiny.str().c_str());

    for (const multi_item_result& mi : r.multi_item) {
        json_line j("multi_item");
        j.add("M", mi.M)
            .add("threads", mi.threads)
            .add("items", mi.items)
            .add("K", 4096)
            .raw("one_call", timing_json(mi.one_call))
            .raw("one_call_per_matrix", timing_json(mi.per_matrix))
            .add("speedup", mi.per_matrix.median / mi.one_call.median);
        std::fprintf(f, "%s\n", j.str().c_str());
    }

    json_line alloc("allocations");
    std::string calls = "[";
    for (const allocation_result& a : r.allocations) {
        if (calls.size() > 1) calls += ",";
        calls += "{\"call\":\"" + a.call + "\",\"calls\":" + std::to_string(a.calls) +
                 ",\"allocations_per_call\":" + fmt("%.6g", a.per_call) + "}";
    }
    alloc.raw("measured", calls + "]");
    std::fprintf(f, "%s\n", alloc.str().c_str());

    for (const target_result& t : evaluate_targets(r)) {
        json_line j("target");
        j.add("goal", t.goal).add("measured", t.measured()).add("met", t.met()).add("worst", t.where).add("figures",
                                                                                                      t.figures);
        std::fprintf(f, "%s\n", j.str().c_str());
    }

    const oversubscribed_result& o = r.oversubscribed;
    json_line over("oversubscribed");
    over.add("measured", o.measured).add("cpus", cpu_list(o.cpus)).add("pool_threads", o.pool_threads).add("M", o.M);
    over.add("workload", o.workload);
    if (o.measured) {
        over.raw("n_threads_8", timing_json(o.pool_threads_call))
            .raw("n_threads_2", timing_json(o.two_threads_call))
            .add("slowdown", o.pool_threads_call.median / o.two_threads_call.median);
    } else {
        over.add("note", o.note);
    }
    std::fprintf(f, "%s\n", over.str().c_str());
    return std::fclose(f) == 0;
}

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
    std::fprintf(f, "cold: a ring of copies of at least 4 x the last-level cache, cycled call after call; warm: one "
                    "matrix reused (it may sit in the cache). GB/s counts the weight bytes with their scales. vs ggml: "
                    "ggml_mul_mat of the same type (ggml's types) or the nearest one (Q8_0 for int8 and FP8, NVFP4 for "
                    "FP4, the faster of TQ2_0 and TQ1_0 for t128), same thread count; vs OpenBLAS: cblas_sgemm on "
                    "float32 weights, M >= 16.\n\n");
    for (const char* h : table_headings) std::fprintf(f, "| %s ", h);
    std::fprintf(f, "|\n");
    for (size_t i = 0; i < std::size(table_headings); ++i) std::fprintf(f, "|---");
    std::fprintf(f, "|\n");
    for (const projection_result* p : ordered_rows(r)) print_row(f, *p, m, true);
    return std::fclose(f) == 0;
}

}  // namespace bench
