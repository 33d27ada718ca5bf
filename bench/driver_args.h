// What the small drivers share: a list of numbers from one argument, and the
// median of a run's timings.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <vector>

namespace bench {

// "1,2,16" -> {1, 2, 16}; stops at the first character that is not a number.
inline std::vector<int64_t> parse_list(const char* s) {
    std::vector<int64_t> v;
    for (const char* p = s; *p;) {
        char* end = nullptr;
        v.push_back(std::strtoll(p, &end, 10));
        if (end == p) break;
        p = *end == ',' ? end + 1 : end;
    }
    return v;
}

// The median of timings in seconds, in milliseconds.
inline double median_ms(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2] * 1e3;
}

}  // namespace bench
