// What the side-by-side drivers share: comma-separated lists of numbers on
// the command line, and the median of their timings.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <vector>

namespace bench {

// "1,2,16" -> {1, 2, 16}; stops at the first character that is no number.
inline std::vector<int64_t> parse_int_list(const char* s) {
    std::vector<int64_t> v;
    for (const char* p = s; *p;) {
        char* end = nullptr;
        v.push_back(std::strtoll(p, &end, 10));
        p = *end == ',' ? end + 1 : end;
        if (end == p && *p) break;
    }
    return v;
}

// The median of durations in seconds, in milliseconds.
inline double median_ms(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2] * 1e3;
}

}  // namespace bench
