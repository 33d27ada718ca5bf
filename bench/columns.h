// The columns of the main table, each with what it means: one list for the
// terminal table, the Markdown table, --help and the README's legend.
#pragma once

#include <string>
#include <vector>

namespace bench {

struct table_column {
    const char* heading;  // as the terminal table prints it
    const char* meaning;
    int width;            // terminal width; negative: left-aligned
};

const std::vector<table_column>& table_columns();

// "  heading  meaning" lines, the meanings wrapped at `width` characters.
std::string column_legend(int width = 100);

}  // namespace bench
