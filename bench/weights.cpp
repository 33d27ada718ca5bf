/*
 * Builds the synthetic matrices the benchmark multiplies and the table of formats that describes
 * them. Lookups by name or by library encoding hand out addresses inside that one table, and a
 * ring keeps such an address for its lifetime. A ring sizes one copy from the block geometry,
 * fills it through a generator chosen by kind or name, then duplicates the bytes. Randomness comes
 * from a small seeded generator, so runs are repeatable; blocks that ggml must quantize are made
 * once per type and row length and reused.
 */
#include "weights.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <utility>

#include "formats/encoding_formats.h"
#include "ggml.h"

namespace bench {

namespace {

// The library's list of encodings, row for row, then what only OpenBLAS
// reads: the decoded float32 matrix.  A format the library reads with a ggml
// type is also that type's ggml peer (the very same bytes).
const std::vector<weight_format>& all_formats() {
    // Built once and not changed afterwards: other functions and every matrix_ring hold pointers
    // to its elements, which a later push_back could invalidate.
    static const std::vector<weight_format> list = [] {
        std::vector<weight_format> v;
        for (const cpulinear::formats::encoding_format& e : cpulinear::formats::ENCODING_FORMATS)
            v.push_back({e.key, e.label, e.kind, e.format == cpulinear::formats::ANY_FORMAT ? 0 : e.format,
                         e.ggml_type, e.block_elems, e.block_bytes});
        // Kind -1 keeps this row out of library_encodings(), while format_named("f32") still finds
        // it.
        v.push_back({"f32", "f32", -1, 0, -1, 1, 4});
        return v;
    }();
    return list;
}

// ggml types are quantized for this many rows and the rows repeated: the IQ
// quantizers take seconds per million weights.
constexpr int64_t SEED_ROWS = 32;

bool is(const weight_format& f, const char* name) { return std::strcmp(f.name, name) == 0; }

// SplitMix64: a counter stepped by an odd constant and then mixed, so the seed alone fixes the
// sequence and a seed of 0 works too.
struct splitmix {
    uint64_t s;
    uint64_t next() {
        uint64_t z = (s += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }
    // The top 24 bits are what a float significand holds, so the conversion is exact and the
    // largest result is 1 - 2^-24, not 1.
    float uniform() { return float(next() >> 40) * (1.0f / 16777216.0f); }  // [0, 1)
};

void random_bytes(uint8_t* p, int64_t n, splitmix& rng) {
    int64_t i = 0;
    for (; i + 8 <= n; i += 8) {
        const uint64_t v = rng.next();
        std::memcpy(p + i, &v, 8);
    }
    // The tail spends a whole draw on each byte: n = 11 takes one draw for the first 8 bytes and
    // three more for the rest.
    for (; i < n; ++i) p[i] = uint8_t(rng.next());
}

// Blocks quantized by ggml from bell-shaped random floats, cached per type
// and row length.
const std::vector<uint8_t>& ggml_seed_rows(int type, int64_t K) {
    static std::map<std::pair<int, int64_t>, std::vector<uint8_t>> cache;
    // A new key yields an empty vector, which marks rows still to be made. Later insertions into a
    // std::map leave the returned reference valid.
    auto& rows = cache[{type, K}];
    if (rows.empty()) {
        splitmix rng{uint64_t(type) * 1000003u + uint64_t(K)};
        std::vector<float> src(size_t(SEED_ROWS * K));
        // Four uniforms less 2 centre on 0, so the values stay within about -0.04 to 0.04.
        for (float& v : src) v = 0.02f * (rng.uniform() + rng.uniform() + rng.uniform() + rng.uniform() - 2.0f);
        rows.resize(size_t(SEED_ROWS) * ggml_row_size(ggml_type(type), K));
        // The 2-bit and 1-bit grid quantizers refuse to run without an
        // importance matrix; a flat one weighs every column alike.
        const std::vector<float> flat(size_t(K), 1.0f);
        const bool needs_weights = ggml_quantize_requires_imatrix(ggml_type(type)) || type == GGML_TYPE_IQ1_M;
        ggml_quantize_chunk(ggml_type(type), src.data(), rows.data(), 0, SEED_ROWS, K,
                            needs_weights ? flat.data() : nullptr);
    }
    return rows;
}

void fill_matrix(const weight_format& f, int64_t N, int64_t K, uint8_t* w, uint8_t* scales, splitmix& rng) {
    const int64_t row_bytes = weight_row_bytes(f, K);
    if (f.kind == WEIGHT_KIND_INT8 || f.kind == WEIGHT_KIND_FP8) {
        random_bytes(w, N * row_bytes, rng);
        // XOR with 0x40 clears the top exponent bit, turning exponent 31 into 15 and leaving sign
        // and mantissa alone: 0x7C (infinity) becomes 0x3C (1.0).
        if (is(f, "e5m2")) {
            // Exponent 31 is infinity or NaN: keep the weights finite.
            for (int64_t i = 0; i < N * row_bytes; ++i)
                if ((w[i] & 0x7C) == 0x7C) w[i] ^= 0x40;
        }
        float* s = reinterpret_cast<float*>(scales);
        for (int64_t r = 0; r < N; ++r) s[r] = 0.001f + 0.009f * rng.uniform();
    } else if (f.kind == WEIGHT_KIND_FP4) {
        random_bytes(w, N * row_bytes, rng);
        // Moderate E4M3 block scales, 0.5 to 1.875.
        for (int64_t i = 0; i < scale_bytes(f, N, K); ++i) scales[i] = uint8_t(0x30 + rng.next() % 16);
    } else if (is(f, "t128")) {
        // Random digit bytes and a half-precision block scale.
        const int64_t blocks = N * (K / f.block_elems);
        for (int64_t b = 0; b < blocks; ++b) {
            uint8_t* block = w + b * f.block_bytes;
            random_bytes(block, f.block_bytes - 2, rng);
            const ggml_fp16_t d = ggml_fp32_to_fp16(0.005f + 0.015f * rng.uniform());
            std::memcpy(block + f.block_bytes - 2, &d, 2);
        }
    } else if (is(f, "f32")) {
        // The low byte of a draw taken as signed, -128 to 127, gives values from -0.512 to 0.508.
        float* v = reinterpret_cast<float*>(w);
        for (int64_t i = 0; i < N * K; ++i) v[i] = float(int8_t(rng.next())) * 0.004f;
    } else if (f.ggml_type >= 0) {
        // rng is not used here, so the ring's seed does not alter these types. Row 32 repeats seed
        // row 0; the table's block sizes must agree with ggml_row_size, since row_bytes is also
        // the stride through the seed.
        const std::vector<uint8_t>& seed = ggml_seed_rows(f.ggml_type, K);
        for (int64_t r = 0; r < N; ++r)
            std::memcpy(w + r * row_bytes, seed.data() + (r % SEED_ROWS) * row_bytes, size_t(row_bytes));
    } else {
        std::fprintf(stderr, "no generator for %s\n", f.name);
        std::abort();
    }
}

// For v >= 0 and to > 0: round_up(65, 64) is 128, and 64 stays 64.
int64_t round_up(int64_t v, int64_t to) { return (v + to - 1) / to * to; }

}  // namespace

const std::vector<const weight_format*>& library_encodings() {
    static const std::vector<const weight_format*> list = [] {
        std::vector<const weight_format*> v;
        for (const weight_format& f : all_formats())
            if (f.kind >= 0) v.push_back(&f);
        return v;
    }();
    return list;
}

const weight_format& format_named(const char* name) {
    for (const weight_format& f : all_formats())
        if (is(f, name)) return f;
    std::fprintf(stderr, "unknown weight format %s\n", name);
    std::abort();
}

// A format that is itself a ggml type is its own peer, so that test comes before the ones by kind.
// "f32" matches no case and gets an empty list, like an unknown name.
std::vector<const char*> ggml_counterparts(const char* encoding) {
    for (const weight_format& f : all_formats()) {
        if (!is(f, encoding)) continue;
        if (f.kind >= 0 && f.ggml_type >= 0) return {f.name};
        if (f.kind == WEIGHT_KIND_INT8 || f.kind == WEIGHT_KIND_FP8) return {"q8_0"};
        if (f.kind == WEIGHT_KIND_FP4) return {"nvfp4"};
        if (is(f, "t128")) return {"tq2_0", "tq1_0"};
    }
    return {};
}

const std::vector<const char*>& ggml_iq_panel_types() {
    static const std::vector<const char*> types = {"iq2_xxs", "iq2_xs", "iq2_s", "iq3_xxs",
                                                   "iq3_s",   "iq1_s",  "iq1_m", "iq4_xs"};
    return types;
}

bool ggml_iq_panel_type(const char* type) {
    for (const char* t : ggml_iq_panel_types())
        if (std::strcmp(type, t) == 0) return true;
    return false;
}

// K should be a multiple of block_elems: the division comes first, so K = 100 with blocks of 32
// counts only 3 blocks.
int64_t weight_row_bytes(const weight_format& f, int64_t K) {
    return K / f.block_elems * f.block_bytes;
}

int64_t scale_bytes(const weight_format& f, int64_t N, int64_t K) {
    if (f.kind == WEIGHT_KIND_INT8 || f.kind == WEIGHT_KIND_FP8) return 4 * N;
    // Rows round up to whole tiles of 128, each 512 bytes per 64 columns: N = 200, K = 128 gives 2
    // * 2 * 512 = 2048 bytes, padding included.
    if (f.kind == WEIGHT_KIND_FP4) return (N + 127) / 128 * (K / 64) * 512;
    return 0;
}

// Rounds up, and bytes must be above 0. With a 32 MiB cache and a 24 MiB matrix, 128 / 24 gives 6
// copies; a cache size of 0 still gives 1.
int streaming_copies(int64_t bytes, int64_t llc_bytes) {
    const int64_t want = 4 * llc_bytes;
    return int(std::max<int64_t>(1, (want + bytes - 1) / bytes));
}

// copies must be at least 1, because copy 0 is always filled and next() takes a remainder by the
// number of copies.
matrix_ring::matrix_ring(const weight_format& f, int64_t N, int64_t K, int copies, uint64_t seed)
    : format_(&f), N_(N), K_(K), bytes_(matrix_bytes(f, N, K)) {
    const int64_t w_bytes = N * weight_row_bytes(f, K);
    const int64_t s_bytes = scale_bytes(f, N, K);
    const int64_t s_offset = round_up(w_bytes, 64);
    // Each copy holds weights, padding to 64 bytes, scales, then padding to 4096, so all copies
    // share the same offset within a page. bytes_ leaves this padding out.
    const int64_t stride = round_up(s_offset + s_bytes, 4096);
    storage_ = big_buffer(stride * copies);
    splitmix rng{seed};
    fill_matrix(f, N, K, storage_.data(), storage_.data() + s_offset, rng);
    for (int c = 1; c < copies; ++c) std::memcpy(storage_.data() + c * stride, storage_.data(), size_t(stride));
    const float global_scale = f.kind == WEIGHT_KIND_FP4 ? 0.01f : 0.005f;
    for (int c = 0; c < copies; ++c) {
        uint8_t* base = storage_.data() + c * stride;
        // These pointers lead into storage_, so the buffer must stay in place as long as the
        // copies are used.
        copies_.push_back({base, s_bytes ? base + s_offset : nullptr, global_scale});
    }
}

// m should be a copy from this ring, since rows, kind and format are taken from the ring. K is not
// part of the item; the caller passes it to cpu_linear.
linear_item matrix_ring::item(const weight_matrix& m, float* out) const {
    linear_item it{};
    it.weights = m.weights;
    it.scales = m.scales;
    it.out = out;
    it.rows = N_;
    it.kind = format_->kind;
    it.format = format_->format;
    it.global_scale = m.global_scale;
    return it;
}

std::vector<float> random_activations(int64_t count, uint64_t seed) {
    splitmix rng{seed};
    std::vector<float> x(static_cast<size_t>(count));
    for (float& v : x) v = 2.0f * rng.uniform() - 1.0f;
    return x;
}

}  // namespace bench
