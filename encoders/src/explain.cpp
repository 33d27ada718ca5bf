// cpu_linear_explain: cpu_linear's request rules (request_check.cpp, linked
// into this library from the library's own source), turned into a sentence.
#include <cstdio>

#include "cpu_linear_encoders.h"
#include "encoder_checks.h"
#include "runtime/request_check.h"

// The verdict comes from check_request; a refusal is worded into a per-thread buffer, so the
// caller must use or copy the text before calling again on the same thread.
CPU_LINEAR_ENCODERS_EXPORT const char* cpu_linear_explain(int64_t M, int64_t K, int32_t n_items,
                                                                     const linear_item* items) {
    using namespace cpulinear;
    request_needs needs;
    const refusal r = check_request(M, K, n_items, items, &needs);
    if (r.rule == refusal_rule::none) return nullptr;
    thread_local char text[320];
    // With the item prefix at most 57 characters, a full 255-character rule still fits text.
    char rule[256];
    describe_refusal(r, M, K, items, rule, sizeof rule);
    // A negative item marks a refusal of the request as a whole, so items must not be indexed
    // here.
    if (r.item < 0)
        std::snprintf(text, sizeof text, "the request: %s", rule);
    else
        std::snprintf(text, sizeof text, "item %d (kind %d, format %d): %s", int(r.item), int(items[r.item].kind),
                      int(items[r.item].format), rule);
    return text;
}
