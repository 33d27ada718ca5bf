// The rules a request must meet, in one place: cpu_linear refuses by them,
// and the encoders library explains a refusal with the same code.
//
// Compiled for baseline x86-64 and free of kernel symbols (the encodings
// come from the format list), so that both libraries can link it.
#pragma once

#include <cstdint>

#include "cpu_linear.h"
#include "formats/activation_forms.h"
#include "kernels/chunk_kernel.h"  // ROWS_PER_CHUNK: the rule on the request's chunk count

namespace cpulinear {

enum class refusal_rule : int32_t {
    none = 0,
    negative_item_count,
    negative_size,         // M or K below 0
    activations_too_large, // M x K floats do not fit 64 bits of bytes
    negative_rows,
    outputs_too_large,     // M x rows floats do not fit 64 bits of bytes
    unknown_kind,
    unknown_block_type,
    k_not_whole_blocks,    // kind 0: K not a multiple of the type's block
    t128_k,                // type 143: K not a multiple of 256
    k_too_large_for_ggml,  // kind 0: K or M x K above 2^31 - 1
    fp8_format,
    fp4_format,
    fp4_k,                 // K not a multiple of 64
    fp4_null_scales,
    fp4_scales_too_large,
    weights_too_large,     // rows x row bytes do not fit 64 bits
    chunk_count_overflow,  // the items' chunks together do not fit 64 bits
};

struct refusal {
    refusal_rule rule = refusal_rule::none;
    int32_t item = -1;  // the item refused, or -1 for the request's own fields
};

// What an accepted request needs: the activation forms of its kind-0 items
// and its number of chunks.
struct request_needs {
    formats::activation_form_set forms = 0;  // the quantized forms; never f32
    int64_t chunks = 0;
};

// Checks the request field by field and item by item, in order; the first
// rule broken is returned (rule none: accepted, with *needs filled).
refusal check_request(int64_t M, int64_t K, int32_t n_items, const linear_item* items, request_needs* needs);

// The chunks of an item of `rows` weight rows (rows >= 0; no overflow).
constexpr int64_t item_chunks(int64_t rows) { return rows / ROWS_PER_CHUNK + (rows % ROWS_PER_CHUNK != 0); }

// Bytes of one weight row of an item whose kind and format are accepted.
int64_t item_row_bytes(const linear_item& item, int64_t K);

// A sentence for a rule, without the item: "K = 96 is not a multiple of 64".
// Writes at most `size` bytes (with the terminating 0) into text.
void describe_refusal(const refusal& r, int64_t M, int64_t K, const linear_item* items, char* text, size_t size);

}  // namespace cpulinear
