// cpu_linear_bench: the library on the projections of a real transformer
// layer, against the machine's measured bandwidth and FMA peak, ggml's own
// mul_mat and OpenBLAS, all in one run.
//
//   cpu_linear_bench [--quick] [--json FILE] [--markdown FILE] [--plot FILE.svg]
//
// The table goes to stdout, progress to stderr.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "bench_setup.h"
#include "cpu_linear.h"
#include "openblas_sgemm.h"
#include "results.h"
#include "weights.h"

namespace {

void usage(FILE* out) {
    std::fprintf(out,
                 "usage: cpu_linear_bench [--quick] [--json FILE] [--markdown FILE] [--plot FILE.svg]\n"
                 "  --quick          M = 1 and 256 on K and V (1024 x 4096), in under a minute\n"
                 "  --json FILE      JSON Lines, one object per line, each with a \"case\"\n"
                 "  --markdown FILE  the tables in Markdown\n"
                 "  --plot FILE.svg  the roofline picture (python3)\n");
}

std::string self_path() {
    char buf[4096];
    const ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0) return "/proc/self/exe";
    buf[n] = 0;
    return buf;
}

std::string quoted(const std::string& s) {
    std::string q = "'";
    for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
}

}  // namespace

int main(int argc, char** argv) {
    bool quick = false, child = false;
    std::string json_path, markdown_path, plot_path;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        auto value = [&](std::string& into) {
            if (i + 1 >= argc) {
                usage(stderr);
                std::exit(2);
            }
            into = argv[++i];
        };
        if (a == "--quick") quick = true;
        else if (a == "--json") value(json_path);
        else if (a == "--markdown") value(markdown_path);
        else if (a == "--plot") value(plot_path);
        else if (a == "--oversubscribed-child") child = true;
        else if (a == "--help" || a == "-h") {
            usage(stdout);
            return 0;
        } else {
            usage(stderr);
            return 2;
        }
    }
    if (child) return bench::oversubscribed_child(quick);

    if (!cpu_linear_supported(WEIGHT_KIND_INT8, 0)) {
        std::fprintf(stderr, "cpu_linear: this processor lacks AVX2, FMA or F16C\n");
        return 1;
    }
    const double start = bench::now_seconds();
    bench::run_results r;
    r.quick = quick;
    r.openblas = bench::openblas_available();
    r.machine = bench::describe_machine();
    const int cores = r.machine.cores;
    std::fprintf(stderr, "%s, %d cores, last-level cache %d x %lld KiB\n", r.machine.cpu_model.c_str(), cores,
                 r.machine.llc_instances, (long long)(r.machine.llc_instance_bytes >> 10));
    bench::measure_machine(r.machine, quick);

    // The pool's size is fixed by the first call: all cores.  A call asking
    // for fewer threads uses that many of them.
    {
        bench::matrix_ring w(bench::format_named("int8"), 16, 64, 1, 1);
        std::vector<float> x(64, 1.0f), out(16);
        const linear_item item = w.item(w.copy(0), out.data());
        bench::call_cpu_linear(x.data(), 1, 64, 1, &item, cores);
    }

    bench::ggml_matmul ggml(cores);
    bench::library_handover handover(ggml);
    bench::bench_setup s;
    s.machine = r.machine;
    s.quick = quick;
    s.Ms = quick ? std::vector<int64_t>{1, 256} : std::vector<int64_t>{1, 4, 16, 64, 256};
    s.thread_counts = cores > 1 ? std::vector<int>{1, cores} : std::vector<int>{1};
    s.policy.budget = quick ? 0.03 : 0.06;
    s.policy.max_samples = quick ? 15 : 25;
    s.policy.case_cap = quick ? 0.3 : 0.45;
    s.ggml = &ggml;
    s.handover = &handover;

    bench::measure_projections(s, r);
    bench::measure_layer(s, r);
    bench::measure_tiny(s, r);
    bench::measure_allocations(s, r);
    bench::measure_oversubscribed(s, r, self_path().c_str());
    r.wall_seconds = bench::now_seconds() - start;
    r.machine.load_end = bench::load_average();

    bench::print_results(r);
    std::fflush(stdout);
    int status = 0;
    std::string json_for_plot = json_path;
    if (json_for_plot.empty() && !plot_path.empty()) json_for_plot = plot_path + ".jsonl";
    if (!json_for_plot.empty() && !bench::write_json_lines(r, json_for_plot)) {
        std::fprintf(stderr, "cannot write %s\n", json_for_plot.c_str());
        status = 1;
    }
    if (!markdown_path.empty() && !bench::write_markdown(r, markdown_path)) {
        std::fprintf(stderr, "cannot write %s\n", markdown_path.c_str());
        status = 1;
    }
    if (!plot_path.empty() && status == 0) {
        const std::string cmd = "python3 " + quoted(CPU_LINEAR_BENCH_PLOT_SCRIPT) + " " + quoted(json_for_plot) + " " +
                                quoted(plot_path);
        if (std::system(cmd.c_str()) != 0) {
            std::fprintf(stderr, "plotting failed: %s\n", cmd.c_str());
            status = 1;
        }
        if (json_path.empty()) std::remove(json_for_plot.c_str());
    }
    std::fprintf(stderr, "done in %.1f s\n", bench::now_seconds() - start);
    return status;
}
