// Weight matrices for the benchmark, in every format it measures, and rings
// of copies of one matrix that are cycled through so that each call finds its
// weights in memory, not in the cache, as a model's layers would be.
#pragma once

#include <cstdint>
#include <vector>

#include "big_buffer.h"
#include "cpu_linear.h"

namespace bench {

// One weight format: an encoding of cpu_linear (kind >= 0), a ggml type
// (ggml_type >= 0), or both when the library reads ggml's blocks as they are.
struct weight_format {
    const char* name;     // as in the JSON output: "int8", "q4_k", "nvfp4", ...
    const char* label;    // "Q4_K"
    int32_t kind;         // linear_item kind, -1 when only ggml or OpenBLAS reads it
    int32_t format;       // linear_item format
    int ggml_type;        // ggml's type number, -1 when ggml has no such blocks
    int32_t block_elems;  // weights per block of a row (int8, FP8: 1; FP4: 2 a byte)
    int32_t block_bytes;
};

// The library's encodings: every row of its list of encodings, in its order.
const std::vector<const weight_format*>& library_encodings();
// Any format by name ("f32" is the decoded float32 matrix for OpenBLAS);
// aborts on an unknown name.
const weight_format& format_named(const char* name);

// The ggml types an encoding is compared with: its own where the library
// reads ggml's blocks, the nearest otherwise (Q8_0 for int8 and FP8, NVFP4
// for FP4, TQ2_0 and TQ1_0 for t128); none for a name that is not a format.
std::vector<const char*> ggml_counterparts(const char* encoding);

// The types of ggml's IQ panel path (its batched mul_mat for the grid types,
// ggml-cpu/iqp.cpp), which ggml runs from 8 activation rows on.
const std::vector<const char*>& ggml_iq_panel_types();
bool ggml_iq_panel_type(const char* type);
inline constexpr int64_t GGML_IQ_PANEL_FROM_M = 8;

// Bytes of one N x K matrix: weight rows plus, where the encoding has them,
// per-row float scales (int8, FP8) or block-scale tiles (FP4).
int64_t weight_row_bytes(const weight_format& f, int64_t K);
int64_t scale_bytes(const weight_format& f, int64_t N, int64_t K);
inline int64_t matrix_bytes(const weight_format& f, int64_t N, int64_t K) {
    return N * weight_row_bytes(f, K) + scale_bytes(f, N, K);
}

// Copies needed so that a ring of them holds at least 4 x the last-level
// cache: between two calls on the same copy the whole ring has been read.
int streaming_copies(int64_t matrix_bytes, int64_t llc_bytes);

struct weight_matrix {
    const uint8_t* weights;
    const void* scales;  // null when the format has none
    float global_scale;
};

class matrix_ring {
public:
    // Fills copy 0 with valid data of the format (random codes; ggml types
    // quantized by ggml from random floats) and the other copies with the
    // same bytes: caches work on addresses, so equal contents do not help.
    matrix_ring(const weight_format& f, int64_t N, int64_t K, int copies, uint64_t seed);

    const weight_format& format() const { return *format_; }
    int64_t rows() const { return N_; }
    int64_t bytes_per_copy() const { return bytes_; }
    int copies() const { return int(copies_.size()); }
    const weight_matrix& copy(int i) const { return copies_[size_t(i)]; }
    // The next copy in turn, for weights that stream from memory.
    const weight_matrix& next() {
        const weight_matrix& m = copies_[next_];
        next_ = (next_ + 1) % copies_.size();
        return m;
    }
    // A linear_item for this matrix (kind >= 0 only).
    linear_item item(const weight_matrix& m, float* out) const;

private:
    const weight_format* format_;
    int64_t N_, K_, bytes_;
    big_buffer storage_;
    std::vector<weight_matrix> copies_;
    size_t next_ = 0;
};

// Random activations in [-1, 1).
std::vector<float> random_activations(int64_t count, uint64_t seed);

}  // namespace bench
