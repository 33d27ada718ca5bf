// cpu_linear_bench: the library on the projections of a real transformer
// layer, against the machine's measured bandwidth and FMA peak, ggml's own
// mul_mat and OpenBLAS, all in one run.
//
//   cpu_linear_bench [--quick | --square4096 | --smoke] [--json FILE] [--markdown FILE] [--plot FILE.svg]
//                    [--threads N]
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
#include "roofline.h"
#include "weights.h"

namespace {

void usage(FILE* out) {
    std::fprintf(out,
                 "usage: cpu_linear_bench [--quick | --square4096 | --smoke] [--json FILE] [--markdown FILE]\n"
                 "                        [--plot FILE.svg] [--threads N]\n"
                 "  (no mode)        the full run: every projection shape of the layer, M = 1 ... 256\n"
                 "  --quick          M = 1 and 256 on K and V (1024 x 4096), in under a minute\n"
                 "  --square4096     only the 4096 x 4096 matrix (Q, O) at M = 1 and 16, beside ggml\n"
                 "  --smoke          every case once or twice at M = 1 and 16: checks that the program\n"
                 "                   works, its times mean little\n"
                 "  --json FILE      JSON Lines, one object per line, each with a \"case\"\n"
                 "  --markdown FILE  the tables in Markdown\n"
                 "  --plot FILE.svg  the roofline picture\n"
                 "  --threads N      the \"all cores\" thread count (default: every CPU the process may use)\n");
}

enum class run_mode { full, quick, square4096, smoke };

const char* mode_name(run_mode m) {
    switch (m) {
        case run_mode::quick: return "quick";
        case run_mode::square4096: return "square4096";
        case run_mode::smoke: return "smoke";
        default: return "full";
    }
}

std::string self_path() {
    char buf[4096];
    const ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0) return "/proc/self/exe";
    buf[n] = 0;
    return buf;
}

}  // namespace

int main(int argc, char** argv) {
    run_mode mode = run_mode::full;
    bool child = false;
    int all_threads = 0;  // 0: every CPU of the affinity mask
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
        if (a == "--quick") mode = run_mode::quick;
        else if (a == "--square4096") mode = run_mode::square4096;
        else if (a == "--smoke") mode = run_mode::smoke;
        else if (a == "--json") value(json_path);
        else if (a == "--markdown") value(markdown_path);
        else if (a == "--plot") value(plot_path);
        else if (a == "--threads") {
            std::string n;
            value(n);
            all_threads = std::atoi(n.c_str());
            if (all_threads < 1) {
                usage(stderr);
                return 2;
            }
        }
        else if (a == "--oversubscribed-child") child = true;
        else if (a == "--help" || a == "-h") {
            usage(stdout);
            return 0;
        } else {
            usage(stderr);
            return 2;
        }
    }
    const bool quick = mode == run_mode::quick || mode == run_mode::smoke;
    if (child) return bench::oversubscribed_child(quick);

    if (!cpu_linear_supported(WEIGHT_KIND_INT8, 0)) {
        std::fprintf(stderr, "cpu_linear: this processor lacks AVX2, FMA or F16C\n");
        return 1;
    }
    const double start = bench::now_seconds();
    const bench::cpu_clock clock_start = bench::read_cpu_clock();
    bench::run_results r;
    r.quick = quick;
    r.mode = mode_name(mode);
    r.openblas = bench::openblas_available();
    r.machine = bench::describe_machine();
    if (all_threads > 0) r.machine.all_threads = all_threads;
    const int all = r.machine.all_threads;
    bench::progress("%s, %d cores (%d threads for \"all\"), last-level cache %d x %lld KiB, %s run\n",
                    r.machine.cpu_model.c_str(), r.machine.cores, all, r.machine.llc_instances,
                    (long long)(r.machine.llc_instance_bytes >> 10), r.mode.c_str());
    bench::measure_machine(r.machine, mode == run_mode::smoke);

    bench::ggml_matmul ggml;
    bench::library_handover handover(ggml);
    // The pool's size is fixed by the first call: all threads.  A call asking
    // for fewer threads uses that many of them.
    {
        handover.to(bench::library_handover::cpu_linear);
        bench::matrix_ring w(bench::format_named("int8"), 16, 64, 1, 1);
        std::vector<float> x(64, 1.0f), out(16);
        const linear_item item = w.item(w.copy(0), out.data());
        bench::call_cpu_linear(x.data(), 1, 64, 1, &item, all);
    }

    bench::bench_setup s;
    s.machine = r.machine;
    s.quick = quick;
    const std::vector<bench::projection_shape>& shapes = bench::layer_shapes();  // q,o  k,v  gate,up  down
    s.thread_counts = all > 1 ? std::vector<int>{1, all} : std::vector<int>{1};
    switch (mode) {
        case run_mode::full:
            s.shapes = shapes;
            s.warm_shape = "k,v";  // the smallest, the one a last-level cache can hold
            s.Ms = {1, 4, 16, 64, 256};
            s.policy = {3, 25, 0.06, 0.1, 0.45};
            break;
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
            break;
        case run_mode::smoke:
            s.shapes = {shapes[1]};
            s.warm_shape = "k,v";
            s.Ms = {1, 16};
            s.policy = {1, 2, 0.0, 0.1, 0.3};
            s.tiny_calls = 200;
            s.tiny_idle_calls = 5;
            break;
    }
    s.ggml = &ggml;
    s.handover = &handover;

    bench::measure_projections(s, r);
    if (mode != run_mode::square4096) {
        bench::measure_layer(s, r);
        bench::measure_tiny(s, r);
        bench::measure_allocations(s, r);
        bench::measure_oversubscribed(s, r, self_path().c_str());
    }
    // The ceilings once more: the ratios use the best of both rounds, so that
    // a busy moment at the start does not flatter the library.
    if (mode != run_mode::smoke) {
        handover.to(bench::library_handover::none);
        bench::measure_machine(r.machine, false);
    }
    r.wall_seconds = bench::now_seconds() - start;
    r.machine.load_end = bench::load_average();
    r.machine.other_busy_cores = bench::other_busy_cores(clock_start, bench::read_cpu_clock());

    bench::print_results(r);
    std::fflush(stdout);
    int status = 0;
    if (!json_path.empty() && !bench::write_json_lines(r, json_path)) {
        std::fprintf(stderr, "cannot write %s\n", json_path.c_str());
        status = 1;
    }
    if (!markdown_path.empty() && !bench::write_markdown(r, markdown_path)) {
        std::fprintf(stderr, "cannot write %s\n", markdown_path.c_str());
        status = 1;
    }
    if (!plot_path.empty() && !bench::write_roofline_svg(r, plot_path)) {
        std::fprintf(stderr, "cannot write %s\n", plot_path.c_str());
        status = 1;
    }
    bench::progress("done in %.1f s\n", bench::now_seconds() - start);
    return status;
}
