#include "request_mix.h"

#include <dirent.h>

#include <algorithm>
#include <memory>
#include <sstream>

#include "dense_fixture.h"
#include "ggml.h"
#include "reference.h"
#include "test_util.h"

namespace reliability {

const std::vector<encoding> every_encoding = {
    {WEIGHT_KIND_INT8, 0, "int8"},    {WEIGHT_KIND_FP8, 0, "e4m3"},      {WEIGHT_KIND_FP8, 1, "e5m2"},
    {WEIGHT_KIND_FP4, 0, "fp4"},      {WEIGHT_KIND_FP4, 1, "fp4 high"},  {WEIGHT_KIND_QUANT, 8, "q8_0"},
    {WEIGHT_KIND_QUANT, 12, "q4_k"},  {WEIGHT_KIND_QUANT, 13, "q5_k"},   {WEIGHT_KIND_QUANT, 14, "q6_k"},
    {WEIGHT_KIND_QUANT, 21, "iq3_s"}, {WEIGHT_KIND_QUANT, 22, "iq2_s"},  {WEIGHT_KIND_QUANT, 143, "t128"},
};

bool is_block_type(const encoding& e) { return e.kind == WEIGHT_KIND_QUANT; }

namespace {

constexpr int64_t T128_BLOCK_BYTES = 28;

// Weight rows of ggml types are quantized by ggml itself, so that every block
// is one a real model could hold (finite scales, valid grid indices).
void quantize_with_ggml(std::mt19937& rng, ggml_type type, int64_t rows, int64_t K, std::vector<uint8_t>& out) {
    const size_t row_size = ggml_row_size(type, K);
    out.assign(std::max<size_t>(1, size_t(rows) * row_size), 0);
    if (rows == 0 || K == 0) return;
    const std::vector<float> f = testing_util::random_floats(rng, size_t(rows * K));
    ggml_quantize_chunk(type, f.data(), out.data(), 0, rows, K, nullptr);
}

// t128 blocks: random digit bytes, and a block scale that is a finite half
// between 1/8 and 2 in magnitude.
void random_t128(std::mt19937& rng, int64_t rows, int64_t K, std::vector<uint8_t>& out) {
    const int64_t blocks = rows * (K / 128);
    out.assign(std::max<size_t>(1, size_t(blocks * T128_BLOCK_BYTES)), 0);
    for (int64_t b = 0; b < blocks; ++b) {
        uint8_t* blk = out.data() + b * T128_BLOCK_BYTES;
        for (int i = 0; i < 26; ++i) blk[i] = uint8_t(rng());
        const uint32_t r = rng();
        const uint16_t half = uint16_t((r & 0x8000u) | ((12u + (r >> 16) % 5u) << 10) | (r & 0x3FFu));
        blk[26] = uint8_t(half & 0xFF);
        blk[27] = uint8_t(half >> 8);
    }
}

ggml_type ggml_type_of(int32_t format) {
    switch (format) {
        case 8: return GGML_TYPE_Q8_0;
        case 12: return GGML_TYPE_Q4_K;
        case 13: return GGML_TYPE_Q5_K;
        case 14: return GGML_TYPE_Q6_K;
        case 21: return GGML_TYPE_IQ3_S;
        case 22: return GGML_TYPE_IQ2_S;
        default: return GGML_TYPE_COUNT;
    }
}

template <class T>
T pick(std::mt19937& rng, std::initializer_list<T> values) {
    return values.begin()[rng() % values.size()];
}

}  // namespace

linear_item weight_matrix::item(float* out) const {
    linear_item it{};
    it.weights = weights.data();
    if (enc.kind == WEIGHT_KIND_FP4)
        it.scales = block_scales.data();
    else if (!row_scales.empty())
        it.scales = row_scales.data();
    it.out = out;
    it.rows = rows;
    it.kind = enc.kind;
    it.format = enc.format;
    it.global_scale = global_scale;
    return it;
}

weight_matrix make_matrix(std::mt19937& rng, const encoding& enc, int64_t rows, int64_t K, bool per_row_scales) {
    weight_matrix w;
    w.enc = enc;
    w.rows = rows;
    if (enc.kind != WEIGHT_KIND_QUANT) {
        testing_util::dense_matrix d = testing_util::random_dense(rng, enc.kind, enc.format, rows, K, per_row_scales);
        w.weights = std::move(d.weights);
        if (w.weights.empty()) w.weights.push_back(0);
        w.row_scales = std::move(d.row_scales);
        w.block_scales = std::move(d.block_scales);
        w.global_scale = d.global_scale;
    } else if (enc.format == 143) {
        random_t128(rng, rows, K, w.weights);
    } else {
        quantize_with_ggml(rng, ggml_type_of(enc.format), rows, K, w.weights);
    }
    return w;
}

std::string request::describe() const {
    std::ostringstream s;
    s << "M " << M << " K " << K << " items";
    for (const weight_matrix& m : matrices) s << " " << m.enc.name << "x" << m.rows;
    return s.str();
}

request make_request(std::mt19937& rng, const std::vector<encoding>& encs, int64_t M, int64_t K, int64_t rows) {
    request r;
    r.M = M;
    r.K = K;
    r.x = testing_util::random_floats(rng, std::max<size_t>(1, size_t(M * K)), -2.0f, 2.0f);
    for (const encoding& e : encs) r.matrices.push_back(make_matrix(rng, e, rows, K, rng() % 2 == 0));
    return r;
}

request make_request(std::mt19937& rng, const shape_limits& limits) {
    const int n_items = 1 + int(rng() % unsigned(limits.max_items));
    std::vector<encoding> encs;
    bool q8_k_type = false, q8_0_type = false, fp4 = false;
    for (int i = 0; i < n_items; ++i) {
        const encoding& e = every_encoding[rng() % every_encoding.size()];
        encs.push_back(e);
        q8_k_type |= e.kind == WEIGHT_KIND_QUANT && e.format != 8;
        q8_0_type |= e.kind == WEIGHT_KIND_QUANT && e.format == 8;
        fp4 |= e.kind == WEIGHT_KIND_FP4;
    }
    // The coarsest multiple any item needs; now and then K = 0, which every
    // kind accepts.
    int64_t K;
    if (rng() % 16 == 0)
        K = 0;
    else if (q8_k_type)
        K = 256 * (1 + int64_t(rng() % uint64_t(limits.max_K_blocks)));
    else if (fp4)
        K = 64 * (1 + int64_t(rng() % 8));
    else if (q8_0_type)
        K = 32 * (1 + int64_t(rng() % 16));
    else
        K = pick<int64_t>(rng, {1, 5, 8, 13, 16, 19, 64, 67, 100, 256, 300});
    const int64_t M = rng() % 8 == 0 ? std::min<int64_t>(17, 2 * limits.max_M) : int64_t(rng() % uint64_t(limits.max_M + 1));

    request r;
    r.M = M;
    r.K = K;
    r.x = testing_util::random_floats(rng, std::max<size_t>(1, size_t(M * K)), -2.0f, 2.0f);
    for (const encoding& e : encs) {
        int64_t rows = pick<int64_t>(rng, {0, 1, 5, 15, 16, 17, 31, 33, 40, 48});
        rows = std::min(rows, limits.max_rows);
        r.matrices.push_back(make_matrix(rng, e, rows, K, rng() % 2 == 0));
    }
    return r;
}

run_result run_request(const request& req, int32_t n_threads, cpu_linear_fn call) {
    std::vector<std::unique_ptr<testing_util::guarded_output>> outs;
    std::vector<linear_item> items;
    for (const weight_matrix& m : req.matrices) {
        outs.push_back(std::make_unique<testing_util::guarded_output>(size_t(req.M * m.rows)));
        items.push_back(m.item(outs.back()->data()));
    }
    run_result r;
    r.status = call(req.x.data(), req.M, req.K, int32_t(items.size()), items.data(), n_threads);
    for (const auto& o : outs) {
        r.outputs.emplace_back(o->data(), o->data() + o->size());
        r.guards_intact = r.guards_intact && o->guards_intact();
        r.untouched = r.untouched && o->untouched();
    }
    return r;
}

std::string compare(const request& req, const run_result& run) {
    if (run.status != 0) return "returned " + std::to_string(run.status) + " for " + req.describe();
    if (!run.guards_intact) return "wrote outside an output: " + req.describe();
    for (size_t i = 0; i < req.matrices.size(); ++i) {
        const auto& e = req.expected[i];
        const ::testing::AssertionResult same = testing_util::bits_equal(e.data(), run.outputs[i].data(), e.size());
        if (!same)
            return "item " + std::to_string(i) + " (" + req.matrices[i].enc.name + ") of " + req.describe() + ": " +
                   same.message();
    }
    return {};
}

std::string run_and_compare(const request& req, int32_t n_threads, cpu_linear_fn call) {
    return compare(req, run_request(req, n_threads, call));
}

std::string compute_expected(request& req, cpu_linear_fn call) {
    const run_result single = run_request(req, 1, call);
    if (single.status != 0) return "single-threaded run returned " + std::to_string(single.status);
    if (!single.guards_intact) return "single-threaded run wrote outside an output";
    req.expected = single.outputs;
    std::vector<float> dummy(1);
    for (size_t i = 0; i < req.matrices.size(); ++i) {
        const weight_matrix& m = req.matrices[i];
        if (is_block_type(m.enc)) continue;
        req.expected[i] = ref::dense_output(m.item(dummy.data()), req.x.data(), req.M, req.K);
    }
    return compare(req, single);
}

int count_threads() {
    DIR* d = opendir("/proc/self/task");
    if (!d) return -1;
    int n = 0;
    while (const dirent* e = readdir(d))
        if (e->d_name[0] != '.') ++n;
    closedir(d);
    return n;
}

bool make_pool(int32_t n, cpu_linear_fn call) { return call(nullptr, 0, 0, 0, nullptr, n) == 0; }

}  // namespace reliability
