/*
 * Turns the command line into an options struct, or into an exit status when the run should end at
 * once. The option table is declared first, then app.parse() fills the locals and o, and only
 * after that are combinations checked and the comma-separated texts split into the filter lists.
 * The small helpers do double duty: their name lists build the help text and also decide which
 * names are accepted. Mistakes found by CLI11 and by the checks here travel as the same exception
 * family to one handler, which prints a single message. Filters left empty mean that the mode's
 * own lists apply.
 */
#include "options.h"

#include <CLI/CLI.hpp>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <set>

#include "bench_build_info.h"
#include "columns.h"
#include "layer_shapes.h"
#include "weights.h"

namespace bench {

namespace {

// Cuts at every comma and keeps empty pieces: "k,v" gives "k" and "v", "k," gives "k" and "", and
// an empty text gives one empty piece. The callers that take user text rely on this, since the
// empty piece then fails their own check instead of vanishing.
std::vector<std::string> split(const std::string& s) {
    std::vector<std::string> out;
    size_t start = 0;
    while (true) {
        const size_t comma = s.find(',', start);
        out.push_back(s.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
        if (comma == std::string::npos) break;
        // After a trailing comma, start equals the length of s. substr() accepts that position and
        // returns an empty string, so the last pass needs no special case.
        start = comma + 1;
    }
    return out;
}

// The separator goes in front of a name once s holds text, so none trails: "k" and "v" give "k,
// v".
std::string joined(const std::vector<std::string>& v) {
    std::string s;
    for (const std::string& x : v) s += (s.empty() ? "" : ", ") + x;
    return s;
}

// A whole decimal number in [lo, hi]; throws CLI's validation error, which
// names the option.
int64_t count_in(const std::string& opt, const std::string& text, int64_t lo, int64_t hi) {
    // strtoll sets errno on overflow but does not clear it on success, so a value left by an
    // earlier call would look like ERANGE below.
    errno = 0;
    char* end = nullptr;
    // An empty text skips strtoll and leaves end null, so the next test must ask text.empty()
    // before it reads *end.
    const long long n = text.empty() ? 0 : std::strtoll(text.c_str(), &end, 10);
    // strtoll stops at the first character it cannot use: "12x" leaves end at 'x' and "abc" leaves
    // it at the start, so both fail on *end. It would also accept a leading blank or plus sign,
    // hence the two explicit tests. A minus sign passes here, and "-3" is then refused by the
    // range when lo is 1.
    if (text.empty() || *end != 0 || errno == ERANGE || text[0] == '+' || text[0] == ' ')
        throw CLI::ValidationError(opt + ": '" + text + "' is not a number");
    if (n < lo || n > hi)
        throw CLI::ValidationError(opt + ": " + text + " is out of range (" + std::to_string(lo) + " to " +
                                   std::to_string(hi) + ")");
    return n;
}

// Each of a list's names must be one of `known`.
std::vector<std::string> names_in(const std::string& opt, const std::string& what, const std::string& text,
                                  const std::vector<std::string>& known) {
    std::vector<std::string> out;
    for (const std::string& x : split(text)) {
        // The first unknown name ends the parse, and the message lists the accepted ones. Order
        // and duplicates are kept as typed; configure() in main.cpp only asks whether a name is
        // contained.
        if (std::find(known.begin(), known.end(), x) == known.end())
            throw CLI::ValidationError(opt + ": unknown " + what + " '" + x + "' (known: " + joined(known) + ")");
        out.push_back(x);
    }
    return out;
}

// --enc accepts two kinds of name in one list: the library's encodings and the layer cases.
// configure() later sorts them apart into s.encodings and s.layer_cases.
std::vector<std::string> encoding_names() {
    std::vector<std::string> names;
    for (const weight_format* f : library_encodings()) names.push_back(f->name);
    for (const char* layer : layer_case_names()) names.push_back(layer);
    return names;
}

// A shape's projections are themselves a comma-separated text, so "k,v" contributes "k" and "v"
// and either one can be named alone.
std::vector<std::string> projection_names() {
    std::vector<std::string> names;
    for (const projection_shape& sh : layer_shapes())
        for (const std::string& p : split(sh.projections)) names.push_back(p);
    return names;
}

const char* const DESCRIPTION =
    "cpu_linear_bench: the library on the projections of a transformer layer (hidden size 4096) in every "
    "encoding, beside the machine's measured read bandwidth and FMA peak, ggml's own mul_mat (in the AVX2 build "
    "the library links and built for this machine) and OpenBLAS.\n"
    "modes: no mode is the full run (every projection shape, M = 1 ... 256, 1 thread and all cores, and every "
    "other case); --quick, --square4096 and --smoke are shorter; --compare measures nothing.\n"
    "Progress goes to stderr, the tables to stdout; output files are checked before anything is measured.";

}  // namespace

// The strings must match the names in main()'s phase table, where each phase runs only if r.ran()
// finds its name. configure() walks this list when it applies --cases, so the user's order does
// not matter.
const std::vector<std::string>& case_names() {
    static const std::vector<std::string> names = {"projection", "layer",  "tiny",  "wake",
                                                   "allocations", "oversubscribed", "one_thread_on_pool", "noisy"};
    return names;
}

const char* mode_name(run_mode m) {
    switch (m) {
        case run_mode::quick: return "quick";
        case run_mode::square4096: return "square4096";
        case run_mode::smoke: return "smoke";
        case run_mode::compare: return "compare";
        default: return "full";
    }
}

int parse_options(int argc, char** argv, options& o) {
    CLI::App app(DESCRIPTION, "cpu_linear_bench");
    // Both macros must expand to string literals, because they are joined with their neighbours at
    // compile time.
    app.set_version_flag("--version", "cpu_linear_bench " BENCH_LIBRARY_VERSION " (commit " BENCH_GIT_COMMIT ")");
    app.get_formatter()->column_width(26);
    app.footer("columns of the main table:\n" + column_legend(100));

    // CLI11 keeps references to these variables and writes them during app.parse(), so they must
    // be declared before the options and outlive the parse.
    bool quick = false, square = false, smoke = false;
    std::vector<std::string> compare;
    std::string enc, shape, Ms, threads, cases;
    int64_t pool_child = 0;

    auto* q = app.add_flag("--quick", quick, "M = 1 and 256 on K and V (1024 x 4096), every other case; a minute")
                  ->group("modes (at most one)");
    auto* sq = app.add_flag("--square4096", square, "only the 4096 x 4096 matrix (Q, O) at M = 1 and 16")
                   ->group("modes (at most one)");
    auto* sm = app.add_flag("--smoke", smoke, "every case once or twice at M = 1 and 16 on K and V: checks that "
                                              "the program works, its times mean little")
                   ->group("modes (at most one)");
    auto* cmp = app.add_option("--compare", compare, "no measurement: two runs' JSON Lines side by side, keyed by "
                                                     "kernel path and thread count, with the ratios before / after")
                    ->expected(2)
                    ->type_name("BEFORE.jsonl AFTER.jsonl")
                    ->group("modes (at most one)");
    // The exclusivity check walks this list, so a new mode option has to be added here to take
    // part in it.
    const std::vector<CLI::Option*> modes = {q, sq, sm, cmp};

    // Collects the options that make sense only for a measuring run. The list is used twice: to
    // attach the missing-value check and to refuse these options beside --compare.
    std::vector<CLI::Option*> measuring;
    measuring.push_back(app.add_option("--json", o.json_path, "JSON Lines, one object per line, each with a "
                                                              "\"case\" (bench/README.md lists the fields)")
                            ->type_name("FILE")
                            ->group("outputs"));
    measuring.push_back(
        app.add_option("--markdown", o.markdown_path, "the tables in Markdown")->type_name("FILE")->group("outputs"));
    measuring.push_back(
        app.add_option("--plot", o.plot_path, "the roofline picture (SVG)")->type_name("FILE.svg")->group("outputs"));
    measuring.push_back(app.add_flag("--list", o.list,
                                     "print the rows of the main table the run would measure, one a line, and "
                                     "exit without measuring")
                            ->group("outputs"));
    measuring.push_back(app.add_flag("--targets", o.targets,
                                     "the project's own goals, each with its verdict (met, missed, not measured)")
                            ->group("outputs"));
    measuring.push_back(app.add_option("--enc", enc, "encodings of the main table: " + joined(encoding_names()) +
                                                         " (the last ones: the layer cases)")
                            ->type_name("LIST")
                            ->group("filters (comma-separated lists; each replaces the mode's own list)"));
    measuring.push_back(app.add_option("--shape", shape, "projections: " + joined(projection_names()) +
                                                             " (a shape runs when one of its projections is named: "
                                                             "--shape k is the 1024 x 4096 matrix)")
                            ->type_name("LIST")
                            ->group("filters (comma-separated lists; each replaces the mode's own list)"));
    measuring.push_back(app.add_option("--M", Ms, "activation rows, 1 to 4096")
                            ->type_name("LIST")
                            ->group("filters (comma-separated lists; each replaces the mode's own list)"));
    measuring.push_back(app.add_option("--threads", threads, "thread counts (default: 1 and every CPU the process "
                                                             "may use); the largest is the pool's size and the "
                                                             "\"all cores\" of the other cases")
                            ->type_name("LIST")
                            ->group("filters (comma-separated lists; each replaces the mode's own list)"));
    measuring.push_back(app.add_option("--cases", cases, "which cases run: " + joined(case_names()) +
                                                             " (default: all but in --square4096; with --enc, "
                                                             "--shape or --M and no --cases, only the main table "
                                                             "and the layers)")
                            ->type_name("LIST")
                            ->group("filters (comma-separated lists; each replaces the mode's own list)"));
    // A value is never the next option: "--json --quick" is a mistake, not a
    // file named "--quick".
    const CLI::Validator not_an_option(
        [](std::string& v) { return v.rfind("--", 0) == 0 ? "needs a value, not the option '" + v + "'" : std::string(); },
        "", "not an option");
    // Flags such as --list expect no value, so their minimum is 0 and they are skipped.
    for (CLI::Option* m : measuring)
        if (m->get_expected_min() > 0) m->check(not_an_option);
    cmp->check(not_an_option);

    // The benchmark re-runs itself for the cases that need a process of
    // their own; these options are not for users.
    auto* over = app.add_flag("--oversubscribed-child")->group("");
    // An empty group name keeps an option out of the --help text.
    auto* busy = app.add_flag("--busy-child")->group("");
    auto* pool = app.add_option("--pool-child", pool_child)->group("");
    app.add_flag("--child-quick", o.child_quick)->group("");

    try {
        app.parse(argc, argv);
        // At most one mode, and --compare measures nothing.
        CLI::Option* mode = nullptr;
        for (CLI::Option* m : modes) {
            // An option converts to true when it was given. With --quick --smoke, mode holds
            // --quick when the loop reaches --smoke, and the message names both.
            if (!*m) continue;
            if (mode) throw CLI::ValidationError(mode->get_name() + " and " + m->get_name() + " cannot be combined");
            mode = m;
        }
        if (*cmp)
            for (CLI::Option* m : measuring)
                if (*m) throw CLI::ValidationError("--compare measures nothing and takes no " + m->get_name());
        // main() empties the output files before it looks at o.list, so accepting an output path
        // here would wipe that file and write nothing to it. Filters stay allowed, as they shape
        // the listed rows.
        if (o.list)
            for (const char* out : {"--json", "--markdown", "--plot", "--targets"})
                if (app.count(out)) throw CLI::ValidationError(std::string("--list measures nothing and writes no ") + out);
        // The loop above has let at most one mode through, so the order of these tests carries no
        // priority.
        o.mode = quick ? run_mode::quick : square ? run_mode::square4096 : smoke ? run_mode::smoke : run_mode::full;
        // expected(2) makes CLI11 insist on exactly two values, so a non-empty vector has both
        // elements.
        if (!compare.empty()) {
            o.mode = run_mode::compare;
            o.compare_before = compare[0];
            o.compare_after = compare[1];
        }
        if (!enc.empty()) o.filters.encodings = names_in("--enc", "encoding", enc, encoding_names());
        if (!shape.empty()) o.filters.shapes = names_in("--shape", "projection", shape, projection_names());
        if (!cases.empty()) o.filters.cases = names_in("--cases", "case", cases, case_names());
        // Tests whether the option was given, not whether its text is empty, so an empty text
        // reaches count_in() and is refused. Sorting and removing duplicates is left to
        // configure().
        if (app.count("--M"))
            for (const std::string& n : split(Ms)) o.filters.Ms.push_back(count_in("--M", n, 1, 4096));
        if (app.count("--threads"))
            for (const std::string& n : split(threads)) o.filters.threads.push_back(int(count_in("--threads", n, 1, 1024)));
        if (*over) o.child = child_mode::oversubscribed;
        if (*busy) o.child = child_mode::busy;
        // CLI11 has already parsed the number; turning it back into text reuses count_in()'s range
        // check and message, so 0 is refused. The upper limit of 1024 makes the cast to int
        // lossless.
        if (*pool) {
            o.child = child_mode::pool;
            o.child_pool_threads = int(count_in("--pool-child", std::to_string(pool_child), 1, 1024));
        }
    } catch (const CLI::ParseError& e) {
        // CLI11 also reports --help and --version by throwing, with exit code 0; app.exit() prints
        // the requested text and returns that 0.
        if (e.get_exit_code() == 0) return app.exit(e);  // --help, --version
        std::fprintf(stderr, "cpu_linear_bench: %s\ntry 'cpu_linear_bench --help'\n", e.what());
        return 2;
    }
    // No exit status is negative here, so main() can take any value from 0 up as "stop now".
    return -1;
}

}  // namespace bench
