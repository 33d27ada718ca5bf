/*
 * Keeps the column descriptions in a single constant list and turns them into an aligned text
 * legend. The legend walks the list twice, first to find the longest heading and then to lay out
 * each entry, so a column added or renamed in the list changes the legend's alignment with no
 * other edit here.
 */
#include "columns.h"

#include <algorithm>
#include <cstring>
#include <sstream>

namespace bench {

const std::vector<table_column>& table_columns() {
    // Built on the first call and kept until the program ends, so the reference handed out stays
    // valid for callers that hold on to it. The order of the entries is also the order of the
    // legend.
    static const std::vector<table_column> columns = {
        {"enc", "the encoding; `layer` is a whole layer with a different encoding per matrix, `q4_k_m` the layer as "
                "a Q4_K_M GGUF model stores it (Q4_K for q, k, o, gate, up; Q6_K for v and down)", -7},
        {"projections", "the layer's projections with this matrix shape", -20},
        {"shape", "rows x K of the weight matrix (the layers: 7 matrices)", -11},
        {"M", "activation rows of the call", 4},
        {"thr", "threads of the call (n_threads)", 3},
        {"wts", "cold: the weights stream from memory (a ring of copies of at least 4 x the last-level cache, "
                "cycled); warm: one matrix reused, it may sit in the cache", -4},
        {"isa", "the library's kernel path that ran: avx2, or avx512 where the processor has it", -6},
        {"ms median (min-max)", "milliseconds per call: the median, the fastest and the slowest", -28},
        {"GB/s", "weight bytes (with their scales) read per second", 7},
        {"%BW", "GB/s as a share of the read bandwidth measured on the same number of threads", 5},
        {"GFLOP/s", "2 x M x rows x K per second", 8},
        {"%peak", "GFLOP/s as a share of the float32 FMA peak measured on the same number of threads, with the "
                  "widest vectors the machine has (512-bit where it has AVX-512)", 6},
        {"ggml avx2 ms (type)", "ggml_mul_mat in the AVX2 build the library links, and its type: the same one for "
                                "ggml's types, the nearest for the others (Q8_0 for int8 and FP8, NVFP4 for FP4, "
                                "TQ2_0 and TQ1_0 for t128), a whole graph for the layers; a|b: an IQ type from "
                                "M = 8 on, as ggml runs it | with GGML_NO_IQ_PANEL set; '!': unsound (a stall of "
                                "ggml's spinning barrier)", -24},
        {"ggml native ms", "the same in ggml built for this machine (GGML_NATIVE)", -15},
        {"vs ggml", "the fastest sound ggml time over this row's time: above 1 the library is faster; 'unsound' "
                    "when every ggml figure of the row stalled", 8},
        {"vs BLAS", "OpenBLAS sgemm on float32 weights (M >= 16) over this row's time", 8},
        {"kernels", "which of the library's kernels ran, as the plan chose them", -1},
    };
    return columns;
}

std::string column_legend(int width) {
    // The longest heading, 19 characters at present ("ms median (min-max)"), decides where the
    // meanings start.
    size_t name_width = 0;
    for (const table_column& c : table_columns()) name_width = std::max(name_width, std::strlen(c.heading));
    std::ostringstream out;
    for (const table_column& c : table_columns()) {
        // Padding reaches two characters past the longest heading: with 19, a meaning starts at 2
        // + 19 + 2 = 23, and its continuation lines are indented by the same amount.
        std::string line = "  " + std::string(c.heading) + std::string(name_width - std::strlen(c.heading) + 2, ' ');
        const size_t indent = line.size();
        // Splitting at whitespace drops the original spacing of the meaning, so single spaces are
        // put back between the words below.
        std::istringstream words(c.meaning);
        std::string word;
        size_t used = indent;
        bool first = true;
        while (words >> word) {
            // The 1 is the space before the word. With width 100 and 95 characters used, a word of
            // 4 still fits and a word of 5 wraps. The first word of a line never wraps, so one too
            // long for the space overflows instead of leaving an empty line before it.
            if (!first && used + 1 + word.size() > size_t(width)) {
                line += "\n" + std::string(indent, ' ');
                used = indent;
                // Marks the word as the first again, so that no space is added and it starts
                // exactly at the indent.
                first = true;
            }
            if (!first) {
                line += ' ';
                ++used;
            }
            line += word;
            used += word.size();
            first = false;
        }
        out << line << "\n";
    }
    return out.str();
}

}  // namespace bench
