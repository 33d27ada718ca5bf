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
    bool targets = false;                // the project's goals, each with its verdict
    bool list = false;                   // the rows the run would measure, nothing measured
    run_filters filters;                 // as given; empty lists: the mode's defaults
    std::string compare_before, compare_after;
    child_mode child = child_mode::none;
    int child_pool_threads = 0;          // child_mode::pool
    bool child_quick = false;
};

const char* mode_name(run_mode m);

// Parses the command line (CLI11: "--opt value" and "--opt=value").
// Returns -1 to go on, or the status to exit with: 0 after --help or
// --version, 2 after a mistake, which is named on stderr
// ("cpu_linear_bench: --threads: 'abc' is not a number").
int parse_options(int argc, char** argv, options& o);

}  // namespace bench
