// The command line of cpu_linear_bench: modes, outputs, filters, and the
// modes of its own child processes.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "results.h"

namespace bench {

enum class run_mode { full, quick, square4096, smoke, compare };

// The cases a run can measure, in run order.
const std::vector<std::string>& case_names();

// The benchmark re-runs itself for cases that need a process of their own.
enum class child_mode { none, oversubscribed, pool, busy };

struct options {
    run_mode mode = run_mode::full;
    std::string json_path, markdown_path, plot_path;
    run_filters filters;                 // as given; empty lists: the mode's defaults
    std::string compare_before, compare_after;
    child_mode child = child_mode::none;
    int child_pool_threads = 0;          // child_mode::pool
    bool child_quick = false;
};

const char* mode_name(run_mode m);

// Parses the command line.  On a mistake returns false with `error` naming
// the option ("unknown option '--bogus'", "--threads: 'abc' is not a
// number"); --help sets `help`.
bool parse_options(int argc, char** argv, options& o, bool& help, std::string& error);

void print_usage(FILE* out);

}  // namespace bench
