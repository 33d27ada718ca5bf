// Compiled for baseline x86-64: it runs before anything knows what the
// processor has, and inside the encoders library.
#include "runtime/request_check.h"

#include <climits>
#include <cstdio>

#include "formats/encoding_formats.h"
#include "formats/fp4_layout.h"

namespace cpulinear {

namespace {

// The builtin reports overflow instead of performing a signed multiplication that overflows, which
// would be undefined. Only the verdict is kept, so callers multiply again once they know the
// product fits.
bool product_fits(int64_t a, int64_t b) {
    int64_t p;
    return !__builtin_mul_overflow(a, b, &p);
}

// One item.  Besides the rules of each kind, refuses negative rows and sizes
// whose byte counts do not fit 64 bits (the kernels would compute wrapped
// addresses).
refusal_rule check_item(const linear_item& item, int64_t M, int64_t K, request_needs* needs) {
    const int64_t rows = item.rows;
    // Comes first because the later steps count on rows >= 0: the tile rounding below, and
    // item_chunks in check_request.
    if (rows < 0) return refusal_rule::negative_rows;
    // The order matters: M * rows is evaluated only after the first test has shown that it fits.
    // With M = rows = 2^31 the product 2^62 passes, but at 4 bytes a float it makes 2^64 bytes and
    // the item is refused.
    if (!product_fits(M, rows) || !product_fits(M * rows, int64_t(sizeof(float))))
        return refusal_rule::outputs_too_large;
    if (item.kind < WEIGHT_KIND_QUANT || item.kind > WEIGHT_KIND_FP4) return refusal_rule::unknown_kind;
    const formats::encoding_format* f = formats::find_encoding_format(item.kind, item.format);
    // The kind is known to be in range here, so a failed lookup means a bad format, and the kind
    // picks which rule is reported.
    if (!f) {
        switch (item.kind) {
            case WEIGHT_KIND_QUANT: return refusal_rule::unknown_block_type;
            case WEIGHT_KIND_FP8: return refusal_rule::fp8_format;
            default: return refusal_rule::fp4_format;
        }
    }
    switch (f->scales) {
        case formats::scale_rule::in_blocks:
            // K = 0 passes this and the other multiple-of tests, so an item with empty rows is not
            // refused for its K.
            if (K % f->block_elems != 0) return refusal_rule::k_not_whole_blocks;
            // t128 takes Q8_K activations, whose rows cover 256 values.
            if (K % f->k_multiple != 0) return refusal_rule::t128_k;
            // ggml's dot routines and quantizers count in int.
            if (K > INT32_MAX || (M > 0 && K > INT32_MAX / M)) return refusal_rule::k_too_large_for_ggml;
            // Forms add up over the items, so several items that share a form ask for it once. The
            // bit is set before the weight size is checked, so a refused request can leave forms
            // partly filled.
            needs->forms |= formats::form_bit(f->activations);
            break;
        // Nothing to check: K may have any value, and null scales are allowed because global_scale
        // then applies.
        case formats::scale_rule::per_row: break;
        case formats::scale_rule::fp4_block_tiles: {
            if (K % f->k_multiple != 0) return refusal_rule::fp4_k;
            // The block scales are required: the kernels read them for every block.
            if (!item.scales) return refusal_rule::fp4_null_scales;
            // ceil(rows / 128) x (K / 64) tiles of 512 bytes; (K / 64) x 512
            // alone overflows for K near 2^60.
            const int64_t tile_rows = rows / formats::FP4_TILE_ROWS + (rows % formats::FP4_TILE_ROWS != 0);
            // K is a whole multiple by now, so the division is exact. For rows = 130 and K = 128
            // there are 1 + 1 = 2 tile rows of 2 tiles, so 4 x 512 = 2048 bytes. Rounding up by
            // quotient and remainder, rather than adding 127 first, cannot overflow for rows near
            // the int64 limit.
            if (!product_fits(tile_rows, K / formats::FP4_K_MULTIPLE) ||
                !product_fits(tile_rows * (K / formats::FP4_K_MULTIPLE), formats::FP4_TILE_BYTES))
                return refusal_rule::fp4_scales_too_large;
            break;
        }
    }
    // Left until last since item_row_bytes repeats the lookup and dereferences it, which needs the
    // kind and format to have been found above.
    return product_fits(rows, item_row_bytes(item, K)) ? refusal_rule::none : refusal_rule::weights_too_large;
}

}  // namespace

// Has no answer for an unknown encoding: the lookup result is used without a null test.
int64_t item_row_bytes(const linear_item& item, int64_t K) {
    return formats::row_bytes(*formats::find_encoding_format(item.kind, item.format), K);
}

refusal check_request(int64_t M, int64_t K, int32_t n_items, const linear_item* items, request_needs* needs) {
    *needs = request_needs{};
    // The request's own fields are checked before any item is read, and their refusals carry item
    // -1. With n_items = 0 the loop does not run and items is never touched.
    if (n_items < 0) return {refusal_rule::negative_item_count, -1};
    if (M < 0 || K < 0) return {refusal_rule::negative_size, -1};
    // 4 is the size of a float. M = 0 or K = 0 gives a product of 0 and passes.
    if (!product_fits(M, K) || !product_fits(M * K, 4)) return {refusal_rule::activations_too_large, -1};
    // The chunks of all items are numbered in one int64 sequence.
    int64_t chunks = 0;
    for (int32_t i = 0; i < n_items; ++i) {
        const refusal_rule rule = check_item(items[i], M, K, needs);
        if (rule != refusal_rule::none) return {rule, i};
        // Runs after check_item, which has ruled out the negative rows that item_chunks does not
        // accept. An item with no rows adds no chunks.
        if (__builtin_add_overflow(chunks, item_chunks(items[i].rows), &chunks))
            return {refusal_rule::chunk_count_overflow, i};
    }
    // Written only on acceptance; after a refusal the count is still 0.
    needs->chunks = chunks;
    return {};
}

// M, K and items must be those the refusal was made from, since the text is built from their
// values again. snprintf cuts a sentence that is too long for the buffer.
void describe_refusal(const refusal& r, int64_t M, int64_t K, const linear_item* items, char* text, size_t size) {
    const linear_item* it = r.item >= 0 ? &items[r.item] : nullptr;
    // Looked up as a block type whatever the item's kind, because only the kind-0 rules below use
    // f. It can be null, hence the "?" fallbacks.
    const formats::encoding_format* f = it ? formats::find_encoding_format(WEIGHT_KIND_QUANT, it->format) : nullptr;
    const long long k = K, m = M, rows = it ? it->rows : 0;
    const int kind = it ? it->kind : 0, format = it ? it->format : 0;
    switch (r.rule) {
        case refusal_rule::none: snprintf(text, size, "accepted"); break;
        case refusal_rule::negative_item_count: snprintf(text, size, "n_items is negative"); break;
        case refusal_rule::negative_size: snprintf(text, size, "M = %lld, K = %lld: neither may be negative", m, k); break;
        case refusal_rule::activations_too_large:
            snprintf(text, size, "M x K = %lld x %lld floats do not fit 64-bit byte counts", m, k);
            break;
        case refusal_rule::negative_rows: snprintf(text, size, "rows = %lld is negative", rows); break;
        case refusal_rule::outputs_too_large:
            snprintf(text, size, "M x rows = %lld x %lld output floats do not fit 64-bit byte counts", m, rows);
            break;
        case refusal_rule::unknown_kind: snprintf(text, size, "kind %d is not a weight kind (0 to 3)", kind); break;
        case refusal_rule::unknown_block_type: {
            // The ids the registry takes, in its order.
            char ids[256] = "";
            size_t used = 0;
            const char* sep = "";
            for (const formats::encoding_format& e : formats::ENCODING_FORMATS) {
                // snprintf returns the length it wanted, not what it wrote, so used can pass the
                // end of ids. At used = 254, adding ", 143" writes one character and the 0, and
                // used becomes 259. Without this test the next sizeof ids - used would wrap to a
                // huge size.
                if (!formats::is_block_type(e) || used >= sizeof ids) continue;
                const int n = snprintf(ids + used, sizeof ids - used, "%s%d", sep, int(e.format));
                if (n > 0) used += size_t(n);
                // Empty before the first id only, so the list neither starts nor ends with a
                // comma.
                sep = ", ";
            }
            snprintf(text, size, "format %d is not a block type (%s)", format, ids);
            break;
        }
        case refusal_rule::k_not_whole_blocks:
            snprintf(text, size, "%s needs K to be a multiple of %d (its block); K = %lld", f ? f->label : "?",
                     f ? f->block_elems : 0, k);
            break;
        case refusal_rule::t128_k:
            snprintf(text, size, "t128 needs K to be a multiple of 256 (its activations are Q8_K blocks); K = %lld", k);
            break;
        case refusal_rule::k_too_large_for_ggml:
            // One rule covers two limits, so both K and M x K are printed. The product stays
            // unmultiplied, leaving the reader to see which factor is too large.
            snprintf(text, size, "%s: K = %lld or M x K = %lld x %lld is above 2^31 - 1", f ? f->label : "?", k, m, k);
            break;
        case refusal_rule::fp8_format:
            snprintf(text, size, "FP8 format %d is neither 0 (E4M3) nor 1 (E5M2)", format);
            break;
        case refusal_rule::fp4_format:
            snprintf(text, size, "FP4 format %d is neither 0 (low nibble first) nor 1 (high nibble first)", format);
            break;
        case refusal_rule::fp4_k:
            snprintf(text, size, "FP4 needs K to be a multiple of 64 (its scales are tiled 4 blocks of 16 across); K = %lld",
                     k);
            break;
        case refusal_rule::fp4_null_scales: snprintf(text, size, "FP4 needs its block scales; scales is null"); break;
        case refusal_rule::fp4_scales_too_large:
            snprintf(text, size, "the FP4 block scales of %lld rows x K = %lld do not fit 64-bit byte counts", rows, k);
            break;
        case refusal_rule::weights_too_large:
            snprintf(text, size, "%lld rows of K = %lld weights do not fit 64-bit byte counts", rows, k);
            break;
        case refusal_rule::chunk_count_overflow:
            // The sum first overflowed on adding this item, so the sentence names the whole range:
            // for item 2, items 0 and 1 still fitted together and 0 to 2 did not.
            snprintf(text, size, "the rows of items 0 to %d together do not fit 64-bit chunk counts", int(r.item));
            break;
    }
}

}  // namespace cpulinear
