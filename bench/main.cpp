// cpu_linear_bench: the library on the projections of a real transformer
// layer, against the machine's measured bandwidth and FMA peak, ggml's own
// mul_mat (as the library links it and built for this machine) and
// OpenBLAS, all in one run.  See parse_options() (options.cpp) for the
// command line.
//
// The tables go to stdout, progress to stderr.
#include <time.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>

#include "bench_setup.h"
#include "child_process.h"
#include "compare.h"
#include "cpu_linear.h"
#include "openblas_sgemm.h"
#include "options.h"
#include "results.h"
#include "roofline.h"
#include "soundness.h"
#include "weights.h"

namespace {

using namespace bench;

std::string utc_now() {
    const time_t t = time(nullptr);
    tm u{};
    gmtime_r(&t, &u);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &u);
    return buf;
}

// Creates (or empties) the file, or says why it cannot.
bool writable(const std::string& path) {
    FILE* f = std::fopen(path.c_str(), "w");
    if (!f) {
        std::fprintf(stderr, "cpu_linear_bench: cannot write %s: %s\n", path.c_str(), std::strerror(errno));
        return false;
    }
    std::fclose(f);
    return true;
}

bool contains(const std::vector<std::string>& v, const std::string& x) {
    return std::find(v.begin(), v.end(), x) != v.end();
}

// The mode's sizes and repetitions, then the filters over them.
void configure(const options& o, run_results& r, bench_setup& s) {
    const std::vector<projection_shape>& shapes = layer_shapes();  // q,o  k,v  gate,up  down
    const int cores = r.machine.cores;
    s.thread_counts = cores > 1 ? std::vector<int>{1, cores} : std::vector<int>{1};
    std::vector<std::string> cases = case_names();
    switch (o.mode) {
        case run_mode::quick:
            // K and V, the smallest (a 1-thread call at M = 256 on Q takes
            // half a second).
            s.shapes = {shapes[1]};
            s.warm_shape = "k,v";
            s.Ms = {1, 256};
            s.policy = {3, 15, 0.03, 0.1, 0.3};
            s.tiny_idle_calls = 25;
            break;
        case run_mode::square4096:
            s.shapes = {shapes[0]};
            s.Ms = {1, 16};
            s.policy = {3, 25, 0.03, 0.1, 0.3};
            cases = {"projection"};
            break;
        case run_mode::smoke:
            s.shapes = {shapes[1]};
            s.warm_shape = "k,v";
            s.Ms = {1, 16};
            s.policy = {1, 2, 0.0, 0.1, 0.3};
            s.tiny_calls = 200;
            s.tiny_idle_calls = 5;
            break;
        default:
            s.shapes = shapes;
            s.warm_shape = "k,v";  // the smallest, the one a last-level cache can hold
            // 2 to 8: speculative decoding verifies a few tokens at once.
            s.Ms = {1, 2, 4, 8, 16, 64, 256};
            s.policy = {3, 25, 0.06, 0.1, 0.45};
            break;
    }
    s.quick = o.mode == run_mode::quick || o.mode == run_mode::smoke;
    s.smoke = o.mode == run_mode::smoke;
    for (const weight_format* f : library_encodings()) s.encodings.push_back(f->name);

    const run_filters& f = o.filters;
    if (!f.encodings.empty()) {
        s.encodings.clear();
        for (const weight_format* e : library_encodings())
            if (contains(f.encodings, e->name)) s.encodings.push_back(e->name);
    }
    if (!f.shapes.empty()) {
        s.shapes.clear();
        for (const projection_shape& sh : shapes) {
            bool named = false;
            for (const std::string& p : f.shapes) named = named || ("," + std::string(sh.projections) + ",").find("," + p + ",") != std::string::npos;
            if (named) s.shapes.push_back(sh);
        }
    }
    if (!f.Ms.empty()) {
        s.Ms = f.Ms;
        std::sort(s.Ms.begin(), s.Ms.end());
        s.Ms.erase(std::unique(s.Ms.begin(), s.Ms.end()), s.Ms.end());
    }
    if (!f.threads.empty()) {
        s.thread_counts = f.threads;
        std::sort(s.thread_counts.begin(), s.thread_counts.end());
        s.thread_counts.erase(std::unique(s.thread_counts.begin(), s.thread_counts.end()), s.thread_counts.end());
    }
    s.all_threads = s.thread_counts.back();
    s.layer_Ms = s.Ms;
    if (!f.cases.empty()) {
        cases.clear();
        for (const std::string& c : case_names())
            if (contains(f.cases, c)) cases.push_back(c);
    } else if (!f.encodings.empty() || !f.shapes.empty() || !f.Ms.empty()) {
        // A cell filter alone: the main table, and the layer cases unless
        // the filters leave them out.
        bool layer = f.encodings.empty() && f.shapes.empty();
        for (const char* name : layer_case_names()) layer = layer || contains(f.encodings, name);
        cases = {"projection"};
        if (layer && o.mode != run_mode::square4096) cases.push_back("layer");
    }
    for (const char* name : layer_case_names())
        if (f.encodings.empty() || contains(f.encodings, name)) s.layer_cases.push_back(name);
    if (s.layer_cases.empty()) cases.erase(std::remove(cases.begin(), cases.end(), "layer"), cases.end());
    if (s.encodings.empty() || s.shapes.empty()) cases.erase(std::remove(cases.begin(), cases.end(), "projection"), cases.end());
    r.cases = cases;
}

// --list: the rows of the main table the run would measure, one a line
// ("q4_k k,v M=1 threads=15 cold avx2"), nothing measured.
int list_rows(const options& o) {
    run_results r;
    bench_setup s;
    r.machine = describe_machine();
    configure(o, r, s);
    s.isas = available_isas();
    s.default_isa = default_isa();
    std::vector<planned_row> rows;
    if (r.ran("projection")) list_projections(s, rows);
    if (r.ran("layer")) list_layers(s, rows);
    for (const planned_row& p : rows)
        std::printf("%s %s M=%lld threads=%d %s %s\n", p.encoding.c_str(), p.projections.c_str(), (long long)p.M,
                    p.threads, p.warm ? "warm" : "cold", p.isa.c_str());
    return 0;
}

// The ggml copies: each build as ggml runs and without its IQ panel path.
// Loaded before anything else starts threads: setting ggml up changes the
// environment for a moment.
void load_ggml(run_results& r, std::vector<std::unique_ptr<ggml_matmul>>& copies, bench_setup& s) {
    for (const char* build : {"avx2", "native"}) {
        ggml_matmul* as_run = nullptr;
        for (bool panel : {true, false}) {
            auto g = std::make_unique<ggml_matmul>(build, panel, ggml_module_path(build, panel));
            ggml_build_record rec{build, panel, g->loaded(), g->features(), g->error()};
            if (g->loaded() && !panel && as_run && g->iq_probe_work_size() >= as_run->iq_probe_work_size()) {
                rec.loaded = false;
                rec.error = "GGML_NO_IQ_PANEL made no difference to ggml's plan";
            }
            r.ggml_builds.push_back(rec);
            if (!rec.loaded) {
                std::fprintf(stderr, "ggml %s%s: %s\n", build, panel ? "" : " without its IQ panel", rec.error.c_str());
                continue;
            }
            (panel ? s.ggml_as_run : s.ggml_no_iq_panel).push_back(g.get());
            if (panel) as_run = g.get();
            copies.push_back(std::move(g));
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    options o;
    if (const int status = parse_options(argc, argv, o); status >= 0) return status;
    switch (o.child) {
        case child_mode::oversubscribed: return oversubscribed_child(o.child_quick);
        case child_mode::pool: return pool_child(o.child_pool_threads);
        case child_mode::busy: return busy_child();
        default: break;
    }
    if (o.mode == run_mode::compare) return compare_runs(o.compare_before, o.compare_after, stdout);
    // Every output must be writable before minutes of measuring.
    for (const std::string* path : {&o.json_path, &o.markdown_path, &o.plot_path})
        if (!path->empty() && !writable(*path)) return 2;

    if (!cpu_linear_supported(WEIGHT_KIND_INT8, 0)) {
        std::fprintf(stderr, "cpu_linear: this processor lacks AVX2, FMA or F16C\n");
        return 1;
    }
    if (o.list) return list_rows(o);
    const double start = now_seconds();
    const cpu_clock clock_start = read_cpu_clock();
    run_results r;
    bench_setup s;
    std::vector<std::unique_ptr<ggml_matmul>> ggml_copies;
    load_ggml(r, ggml_copies, s);
    if (s.ggml_as_run.empty() || s.ggml_as_run.front()->build() != "avx2") {
        std::fprintf(stderr, "cpu_linear_bench: the ggml runner for the AVX2 build did not load\n");
        return 1;
    }
    r.quick = o.mode == run_mode::quick || o.mode == run_mode::smoke;
    r.mode = mode_name(o.mode);
    r.filters = o.filters;
    r.targets = o.targets;
    r.date = utc_now();
    r.openblas = openblas_available();
    r.machine = describe_machine();
    configure(o, r, s);
    s.isas = r.isas = available_isas();
    s.default_isa = r.default_isa = default_isa();
    r.machine.fma_isa = r.isas.back();
    r.machine.all_threads = s.all_threads;
    const int all = s.all_threads;
    progress("%s, %d cores (%d threads for \"all\"), last-level cache %d x %lld KiB, %s run\n",
             r.machine.cpu_model.c_str(), r.machine.cores, all, r.machine.llc_instances,
             (long long)(r.machine.llc_instance_bytes >> 10), r.mode.c_str());
    if (const double slice = measure_scheduler_slice(r.machine.cpus); slice > 0) {
        r.machine.scheduler_slice = slice;
        r.machine.scheduler_slice_measured = true;
    }
    scheduler_slice_seconds() = r.machine.scheduler_slice;
    progress("kernel paths: %s%s (the library picks %s)\n", s.isas.front().c_str(),
             s.isas.size() > 1 ? (", " + s.isas.back()).c_str() : "", s.default_isa.c_str());
    progress("scheduler slice: %.3g ms%s\n", r.machine.scheduler_slice * 1e3,
             r.machine.scheduler_slice_measured ? "" : " (not measured: the default)");
    measure_machine(r.machine, o.mode == run_mode::smoke);

    library_handover handover;
    run_progress plan;
    s.machine = r.machine;
    s.handover = &handover;
    s.progress = &plan;
    s.self = self_path();
    // The pool's size is fixed by the first call: the largest thread count.
    // A call asking for fewer threads uses that many of them.
    {
        handover.to(library_handover::cpu_linear);
        matrix_ring w(format_named("int8"), 16, 64, 1, 1);
        std::vector<float> x(64, 1.0f), out(16);
        const linear_item item = w.item(w.copy(0), out.data());
        call_cpu_linear(x.data(), 1, 64, 1, &item, all);
    }

    struct phase {
        const char* name;
        void (*plan)(const bench_setup&, run_progress&);
        void (*run)(const bench_setup&, run_results&);
    };
    const phase phases[] = {
        {"projection", plan_projections, measure_projections},
        {"layer", plan_layer, measure_layer},
        {"tiny", plan_tiny, measure_tiny},
        {"wake", plan_wake, measure_wake},
        {"allocations", plan_allocations, measure_allocations},
        {"oversubscribed", plan_oversubscribed, measure_oversubscribed},
        {"one_thread_on_pool", plan_one_thread_on_pool, measure_one_thread_on_pool},
        {"noisy", plan_noisy, measure_noisy},
    };
    for (const phase& p : phases)
        if (r.ran(p.name)) p.plan(s, plan);
    plan.start();
    for (const phase& p : phases)
        if (r.ran(p.name)) p.run(s, r);

    // The ceilings once more: the ratios use the best of both rounds, so that
    // a busy moment at the start does not flatter the library.
    if (o.mode != run_mode::smoke) {
        handover.to(library_handover::none);
        measure_machine(r.machine, false);
    }
    judge_ggml_figures(r);
    r.wall_seconds = now_seconds() - start;
    r.machine.load_end = load_average();
    r.machine.other_busy_cores = other_busy_cores(clock_start, read_cpu_clock());

    print_results(r);
    std::fflush(stdout);
    int status = 0;
    if (!o.json_path.empty() && !write_json_lines(r, o.json_path)) {
        std::fprintf(stderr, "cannot write %s\n", o.json_path.c_str());
        status = 1;
    }
    if (!o.markdown_path.empty() && !write_markdown(r, o.markdown_path)) {
        std::fprintf(stderr, "cannot write %s\n", o.markdown_path.c_str());
        status = 1;
    }
    if (!o.plot_path.empty() && !write_roofline_svg(r, o.plot_path)) {
        std::fprintf(stderr, "cannot write %s\n", o.plot_path.c_str());
        status = 1;
    }
    progress("done in %.1f s\n", now_seconds() - start);
    return status;
}
