/*
 * Turns argv into an options struct in one pass from left to right, checking each list entry
 * against the tables the benchmark itself uses. Helpers split the lists, parse bounded numbers and
 * join names for messages; the first mistake stops the pass with a text in error. What depends on
 * several options together is settled either by the mode lambda, which remembers the earlier mode,
 * or by a check after the loop. The usage text and the check of --cases share one list of case
 * names.
 */
#include "options.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <set>

#include "layer_shapes.h"
#include "weights.h"

namespace bench {

namespace {

// Keeps empty pieces: "a,,b" gives "a", "" and "b", and an empty string gives one empty piece, so
// the result is never empty. A stray comma thus reaches the caller's check as an empty name or
// number instead of vanishing.
std::vector<std::string> split(const std::string& s) {
    std::vector<std::string> out;
    size_t start = 0;
    while (true) {
        const size_t comma = s.find(',', start);
        out.push_back(s.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
        if (comma == std::string::npos) break;
        start = comma + 1;
    }
    return out;
}

// A whole decimal number in [lo, hi].
bool parse_count(const std::string& opt, const std::string& text, int64_t lo, int64_t hi, int64_t& v,
                 std::string& error) {
    // strtoll sets errno on overflow but does not clear it on success, so a value left by an
    // earlier call would look like ERANGE.
    errno = 0;
    char* end = nullptr;
    const long long n = text.empty() ? 0 : std::strtoll(text.c_str(), &end, 10);
    // The empty test comes first because end is still null then. *end catches trailing text such
    // as "12x"; a leading plus or space is refused here because strtoll would accept it. A minus
    // sign passes, so "-5" is reported as out of range when lo is 1.
    if (text.empty() || *end != 0 || errno == ERANGE || text[0] == '+' || text[0] == ' ') {
        error = opt + ": '" + text + "' is not a number";
        return false;
    }
    if (n < lo || n > hi) {
        error = opt + ": " + text + " is out of range (" + std::to_string(lo) + " to " + std::to_string(hi) + ")";
        return false;
    }
    // v is written only on success; callers may leave it uninitialised and read it after a true
    // result.
    v = n;
    return true;
}

std::string joined(const std::vector<std::string>& v) {
    std::string s;
    for (const std::string& x : v) s += (s.empty() ? "" : ", ") + x;
    return s;
}

}  // namespace

// Built on the first call and kept for the life of the process, so the reference stays valid.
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
        // Covers run_mode::full, and gives every value a printable name.
        default: return "full";
    }
}

void print_usage(FILE* out) {
    // The temporary string from joined lives until the whole call has finished, so its c_str() is
    // valid while fprintf reads it.
    std::fprintf(out,
                 "usage: cpu_linear_bench [--quick | --square4096 | --smoke] [--json FILE] [--markdown FILE]\n"
                 "                        [--plot FILE.svg] [--enc LIST] [--shape LIST] [--M LIST] [--threads LIST]\n"
                 "                        [--cases LIST]\n"
                 "       cpu_linear_bench --compare BEFORE.jsonl AFTER.jsonl\n"
                 "modes (at most one):\n"
                 "  (no mode)        the full run: every projection shape of the layer, M = 1 ... 256\n"
                 "  --quick          M = 1 and 256 on K and V (1024 x 4096), in under a minute\n"
                 "  --square4096     only the 4096 x 4096 matrix (Q, O) at M = 1 and 16, beside ggml\n"
                 "  --smoke          every case once or twice at M = 1 and 16: checks that the program\n"
                 "                   works, its times mean little\n"
                 "  --compare B A    no measurement: the rows of two runs' JSON Lines side by side, with\n"
                 "                   the ratios before / after\n"
                 "outputs:\n"
                 "  --json FILE      JSON Lines, one object per line, each with a \"case\"\n"
                 "  --markdown FILE  the tables in Markdown\n"
                 "  --plot FILE.svg  the roofline picture\n"
                 "filters (comma-separated lists; each replaces the mode's own list):\n"
                 "  --enc LIST       encodings of the main table: int8, e4m3, e5m2, fp4, fp4_hi, q8_0, q4_k,\n"
                 "                   q5_k, q6_k, iq3_s, iq2_s, t128; and layer (the mixed layer in one call)\n"
                 "  --shape LIST     projections: q, k, v, o, gate, up, down (a shape runs when one of its\n"
                 "                   projections is named: --shape k,v is the 1024 x 4096 matrix)\n"
                 "  --M LIST         activation rows, 1 to 4096\n"
                 "  --threads LIST   thread counts (default: 1 and every CPU the process may use); the\n"
                 "                   largest is the pool's size and the \"all cores\" of the other cases\n"
                 "  --cases LIST     which cases run: %s\n"
                 "                   (default: all but in --square4096; with --enc, --shape or --M and no\n"
                 "                   --cases, only the main table and the layer)\n"
                 "progress and the figures of each step go to stderr, the tables to stdout.\n",
                 joined(case_names()).c_str());
}

// Fills o as it goes, so after a false return it may hold part of the command line. List options
// append, so "--M 1 --M 16" equals "--M 1,16"; for a path the last one given wins.
bool parse_options(int argc, char** argv, options& o, bool& help, std::string& error) {
    help = false;
    bool mode_given = false;
    std::string mode_option;
    // Repeating the same mode is allowed; a different one fails, as "--quick --smoke" gives
    // "--quick and --smoke cannot be combined". A separate flag is needed because o.mode already
    // holds a default before any mode is given.
    auto set_mode = [&](run_mode m, const std::string& name) {
        if (mode_given && o.mode != m) {
            error = mode_option + " and " + name + " cannot be combined";
            return false;
        }
        mode_given = true;
        mode_option = name;
        o.mode = m;
        return true;
    };
    std::vector<std::string> measuring;  // options a --compare run refuses
    // One shape can serve several projections in a comma-separated field: "gate,up" adds both
    // names, so either can be given to --shape.
    std::set<std::string> projections;
    for (const projection_shape& sh : layer_shapes())
        for (const std::string& p : split(sh.projections)) projections.insert(p);

    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        // Advances the loop's own i, so the value is not read again as an option. A next word
        // starting with "--" counts as a missing value: "--json --quick" fails instead of writing
        // to a file called "--quick".
        auto value = [&](std::string& into) {
            if (i + 1 >= argc || std::string(argv[i + 1]).rfind("--", 0) == 0) {
                error = a + ": needs a value";
                return false;
            }
            into = argv[++i];
            return true;
        };
        std::string v;
        if (a == "--help" || a == "-h") {
            // Returns at once: later arguments are not looked at and the --compare check is
            // skipped, but a mistake before --help has already failed.
            help = true;
            return true;
        } else if (a == "--quick" || a == "--square4096" || a == "--smoke") {
            if (!set_mode(a == "--quick" ? run_mode::quick : a == "--smoke" ? run_mode::smoke : run_mode::square4096,
                          a))
                return false;
        } else if (a == "--compare") {
            if (!set_mode(run_mode::compare, a)) return false;
            // Both names must exist before either is taken: with --compare at i = 1, argc has to
            // be at least 4.
            if (i + 2 >= argc) {
                error = "--compare: needs two files, BEFORE.jsonl AFTER.jsonl";
                return false;
            }
            o.compare_before = argv[++i];
            o.compare_after = argv[++i];
        } else if (a == "--json" || a == "--markdown" || a == "--plot") {
            if (!value(v)) return false;
            (a == "--json" ? o.json_path : a == "--markdown" ? o.markdown_path : o.plot_path) = v;
            // Remembered instead of refused here, because --compare may still follow later on the
            // command line.
            measuring.push_back(a);
        } else if (a == "--enc") {
            if (!value(v)) return false;
            for (const std::string& e : split(v)) {
                // "layer" is no weight format of the library, so it is accepted apart from the
                // table and added by hand to the names in the message.
                bool known = e == "layer";
                for (const weight_format* f : library_encodings()) known = known || e == f->name;
                if (!known) {
                    std::vector<std::string> names;
                    for (const weight_format* f : library_encodings()) names.push_back(f->name);
                    names.push_back("layer");
                    error = "--enc: unknown encoding '" + e + "' (known: " + joined(names) + ")";
                    return false;
                }
                o.filters.encodings.push_back(e);
            }
            measuring.push_back(a);
        } else if (a == "--shape") {
            if (!value(v)) return false;
            for (const std::string& p : split(v)) {
                if (!projections.count(p)) {
                    error = "--shape: unknown projection '" + p + "' (known: q, k, v, o, gate, up, down)";
                    return false;
                }
                o.filters.shapes.push_back(p);
            }
            measuring.push_back(a);
        } else if (a == "--M" || a == "--threads") {
            if (!value(v)) return false;
            for (const std::string& n : split(v)) {
                int64_t x;
                // The upper bound of 1024 for threads also makes the narrowing to int below
                // lossless.
                if (!parse_count(a, n, 1, a == "--M" ? 4096 : 1024, x, error)) return false;
                if (a == "--M") o.filters.Ms.push_back(x);
                else o.filters.threads.push_back(int(x));
            }
            measuring.push_back(a);
        } else if (a == "--cases") {
            if (!value(v)) return false;
            for (const std::string& c : split(v)) {
                bool known = false;
                for (const std::string& n : case_names()) known = known || c == n;
                if (!known) {
                    error = "--cases: unknown case '" + c + "' (known: " + joined(case_names()) + ")";
                    return false;
                }
                o.filters.cases.push_back(c);
            }
            measuring.push_back(a);
        } else if (a == "--oversubscribed-child") {
            // The child options set no mode and are left out of measuring, so they do not take
            // part in the conflict checks.
            o.child = child_mode::oversubscribed;
        } else if (a == "--busy-child") {
            o.child = child_mode::busy;
        } else if (a == "--pool-child") {
            int64_t n;
            // The order matters: value fills v before parse_count reads it, and n is set whenever
            // both succeed.
            if (!value(v) || !parse_count(a, v, 1, 1024, n, error)) return false;
            o.child = child_mode::pool;
            o.child_pool_threads = int(n);
        } else if (a == "--child-quick") {
            o.child_quick = true;
        } else {
            // Words without dashes end up here too, as the program takes no positional arguments.
            error = "unknown option '" + a + "'";
            return false;
        }
    }
    // Checked after the loop so that the order of options does not matter; only the first
    // offending option is named.
    if (o.mode == run_mode::compare && !measuring.empty()) {
        error = "--compare measures nothing and takes no " + measuring.front();
        return false;
    }
    return true;
}

}  // namespace bench
