/*
 * Builds random but seeded requests, computes the outputs they must give without the library, then
 * runs the library and compares bit for bit. Data goes from an encoding to a weight_matrix, from
 * there to a borrowed linear_item, and through the caller's function pointer into guarded outputs.
 * fill_expected must have run before any comparison, since compare and prepared_call::exact read
 * req.expected. The random draws all come from one generator in a fixed order, so adding or moving
 * a draw changes every request a seed produces. The thread helpers at the end poll /proc, because
 * a joined thread can stay listed briefly.
 */
#include "request_mix.h"

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <sstream>
#include <thread>

#include "dense_fixture.h"
#include "ggml-cpu.h"
#include "ggml-quants.h"
#include "ggml.h"
#include "reference.h"
#include "t128_reference.h"
#include "test_util.h"

namespace reliability {

// For the block types the format is the number that ggml_type_of translates, except 143, which has
// its own generator and reference. The limits-based make_request picks by index, so reordering or
// adding entries changes what a given seed tests.
const std::vector<encoding> every_encoding = {
    {WEIGHT_KIND_INT8, 0, "int8"},    {WEIGHT_KIND_FP8, 0, "e4m3"},      {WEIGHT_KIND_FP8, 1, "e5m2"},
    {WEIGHT_KIND_FP4, 0, "fp4"},      {WEIGHT_KIND_FP4, 1, "fp4 high"},  {WEIGHT_KIND_QUANT, 8, "q8_0"},
    {WEIGHT_KIND_QUANT, 12, "q4_k"},  {WEIGHT_KIND_QUANT, 13, "q5_k"},   {WEIGHT_KIND_QUANT, 14, "q6_k"},
    {WEIGHT_KIND_QUANT, 21, "iq3_s"}, {WEIGHT_KIND_QUANT, 22, "iq2_s"},  {WEIGHT_KIND_QUANT, 143, "t128"},
};

bool is_block_type(const encoding& e) { return e.kind == WEIGHT_KIND_QUANT; }

namespace {

// 26 digit bytes followed by a two-byte scale, for 128 weights.
constexpr int64_t T128_BLOCK_BYTES = 28;

// Weight rows of ggml's K-quant and Q8_0 types are quantized by ggml itself,
// so that every block is one a real model could hold.
void quantize_with_ggml(std::mt19937& rng, ggml_type type, int64_t rows, int64_t K, std::vector<uint8_t>& out) {
    const size_t row_size = ggml_row_size(type, K);
    // At least one byte is allocated even for 0 rows or K = 0, so the weights pointer handed to
    // the library is not null.
    out.assign(std::max<size_t>(1, size_t(rows) * row_size), 0);
    if (rows == 0 || K == 0) return;
    const std::vector<float> f = testing_util::random_floats(rng, size_t(rows * K));
    ggml_quantize_chunk(type, f.data(), out.data(), 0, rows, K, nullptr);
}

// IQ3_S and IQ2_S blocks as random bytes: every grid index, sign and scale
// bit pattern is a valid one, and the half-precision block scale d, their
// first two bytes, is kept finite (2^-9 to 2^-5 in magnitude).  ggml's
// quantizers for these types first build search tables that take seconds,
// once per process, and every test program would pay for them.
void random_iq_blocks(std::mt19937& rng, ggml_type type, int64_t rows, int64_t K, std::vector<uint8_t>& out) {
    const size_t row_size = ggml_row_size(type, K), block_bytes = ggml_type_size(type);
    out.assign(std::max<size_t>(1, size_t(rows) * row_size), 0);
    for (size_t i = 0; i < size_t(rows) * row_size; ++i) out[i] = uint8_t(rng());
    // Overwrites the first two bytes of each block; the rest stays random.
    for (size_t b = 0; b < size_t(rows) * row_size; b += block_bytes) {
        const uint32_t r = rng();
        // Sign and mantissa come from the low 16 bits of r, the exponent field from the high ones.
        // The field is 6 to 10, never 0 or 31, so the half is neither zero, subnormal, infinite
        // nor NaN. For example r >> 16 = 7 gives 6 + 7 % 5 = 8, and with the bias of 15 a power of
        // 2^-7.
        const uint16_t half = uint16_t((r & 0x8000u) | ((6u + (r >> 16) % 5u) << 10) | (r & 0x3FFu));
        out[b] = uint8_t(half & 0xFF);
        out[b + 1] = uint8_t(half >> 8);
    }
}

// t128 blocks: random digit bytes, and a block scale that is a finite half
// between 1/8 and 2 in magnitude.
void random_t128(std::mt19937& rng, int64_t rows, int64_t K, std::vector<uint8_t>& out) {
    // K must be a multiple of 128 here, or the division would drop the tail of each row.
    const int64_t blocks = rows * (K / 128);
    out.assign(std::max<size_t>(1, size_t(blocks * T128_BLOCK_BYTES)), 0);
    for (int64_t b = 0; b < blocks; ++b) {
        uint8_t* blk = out.data() + b * T128_BLOCK_BYTES;
        for (int i = 0; i < 26; ++i) blk[i] = uint8_t(rng());
        const uint32_t r = rng();
        // The same construction with an exponent field of 12 to 16, that is powers 2^-3 to 2^1.
        // Field 15 with mantissa 512 gives 1.5.
        const uint16_t half = uint16_t((r & 0x8000u) | ((12u + (r >> 16) % 5u) << 10) | (r & 0x3FFu));
        blk[26] = uint8_t(half & 0xFF);
        blk[27] = uint8_t(half >> 8);
    }
}

// Only for the formats listed. Callers branch off 143 first, because the default is a count and
// not a usable type.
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

// The activations quantized as the library is documented to quantize them,
// by this program's own copy of ggml: Q8_K block by block with ggml's
// reference quantizer, Q8_0 row by row with ggml's CPU one.
struct quantized_activations {
    std::vector<block_q8_K> q8_k;  // K / 256 per row
    std::vector<block_q8_0> q8_0;  // K / 32 per row
};

quantized_activations quantize_activations(const request& req) {
    // A function-local static, so ggml's CPU tables are set up once, before the first quantizer or
    // dot product needs them, even if several threads arrive together.
    static const bool ggml_ready = (ggml_cpu_init(), true);
    (void)ggml_ready;
    const int64_t M = req.M, K = req.K;
    quantized_activations q;
    // Each form is built only when K divides evenly and otherwise stays empty; K = 512 fills both.
    // A block item is therefore valid only with a K that suits its type.
    if (K % 256 == 0) {
        q.q8_k.resize(size_t(M * (K / 256)));
        // Rows are whole numbers of 256-value blocks, so one running index over all M rows never
        // makes a block straddle two rows.
        for (int64_t b = 0; b < M * (K / 256); ++b) quantize_row_q8_K_ref(req.x.data() + 256 * b, &q.q8_k[size_t(b)], 256);
    }
    if (K % 32 == 0 && K > 0) {
        q.q8_0.resize(size_t(M * (K / 32)));
        const ggml_from_float_t q8_0_row = ggml_get_type_traits_cpu(GGML_TYPE_Q8_0)->from_float;
        for (int64_t m = 0; m < M; ++m) q8_0_row(req.x.data() + m * K, q.q8_0.data() + m * (K / 32), K);
    }
    return q;
}

// out[m * rows + r] of a block item: ggml's dot of its type for weight row r
// and activation row m; t128 by the scalar reference of the format.
std::vector<float> block_output(const weight_matrix& w, const quantized_activations& act, int64_t M, int64_t K) {
    const int64_t n = w.rows;
    std::vector<float> out(size_t(M * n));
    if (w.enc.format == 143) {
        const int64_t row_bytes = K / 128 * ref::T128_BYTES;
        for (int64_t m = 0; m < M; ++m)
            for (int64_t r = 0; r < n; ++r)
                out[size_t(m * n + r)] = ref::t128_dot(w.weights.data() + r * row_bytes, K, act.q8_k.data() + m * (K / 256));
        return out;
    }
    const ggml_type type = ggml_type_of(w.enc.format);
    const ggml_type_traits_cpu* traits = ggml_get_type_traits_cpu(type);
    const int64_t row_bytes = int64_t(ggml_row_size(type, K));
    for (int64_t m = 0; m < M; ++m) {
        // ggml names the activation form each weight type is multiplied with. Passing the other
        // one would make vec_dot read the wrong block layout.
        const void* a = traits->vec_dot_type == GGML_TYPE_Q8_0 ? static_cast<const void*>(act.q8_0.data() + m * (K / 32))
                                                                : static_cast<const void*>(act.q8_k.data() + m * (K / 256));
        for (int64_t r = 0; r < n; ++r)
            traits->vec_dot(int(K), &out[size_t(m * n + r)], 0, w.weights.data() + r * row_bytes, 0, a, 0, 1);
    }
    return out;
}

// The list must not be empty, as its size is the divisor. Each call uses up one draw.
template <class T>
T pick(std::mt19937& rng, std::initializer_list<T> values) {
    return values.begin()[rng() % values.size()];
}

}  // namespace

// The item borrows pointers into this matrix and into out, so both must outlive it and the vectors
// must not be resized meanwhile. Scales stay null when there are no row scales, except for FP4,
// which takes its block scales.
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

// K must already be a multiple the encoding accepts. per_row_scales affects dense kinds only;
// block types carry their scales inside the weights.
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
    } else if (enc.format == 21 || enc.format == 22) {
        random_iq_blocks(rng, ggml_type_of(enc.format), rows, K, w.weights);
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
    // The coin for per-row scales is tossed for block types too, where it has no effect beyond
    // advancing the generator.
    for (const encoding& e : encs) r.matrices.push_back(make_matrix(rng, e, rows, K, rng() % 2 == 0));
    return r;
}

request make_request(std::mt19937& rng, const shape_limits& limits) {
    // max_items must be at least 1, since it is the divisor.
    const int n_items = 1 + int(rng() % unsigned(limits.max_items));
    std::vector<encoding> encs;
    bool q8_k_type = false, q8_0_type = false, fp4 = false;
    for (int i = 0; i < n_items; ++i) {
        const encoding& e = every_encoding[rng() % every_encoding.size()];
        encs.push_back(e);
        // Q8_0 is tracked apart because it needs only a multiple of 32, while the other block
        // types need 256.
        q8_k_type |= e.kind == WEIGHT_KIND_QUANT && e.format != 8;
        q8_0_type |= e.kind == WEIGHT_KIND_QUANT && e.format == 8;
        fp4 |= e.kind == WEIGHT_KIND_FP4;
    }
    // The coarsest multiple any item needs; now and then K = 0, which every
    // kind accepts.
    int64_t K;
    // The order of the tests matters: a multiple of 256 also suits FP4 and Q8_0, and a multiple of
    // 64 also suits Q8_0, but not the reverse. With the default limits a K-quant beside an FP4
    // item gets 256, 512, 768 or 1024. Dense items alone get odd lengths too, which exercise the
    // tails.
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
    // One request in eight goes beyond max_M on purpose: the default 9 gives min(17, 18) = 17, a
    // limit of 3 gives 6. The others range from 0 to max_M inclusive.
    const int64_t M = rng() % 8 == 0 ? std::min<int64_t>(17, 2 * limits.max_M) : int64_t(rng() % uint64_t(limits.max_M + 1));

    request r;
    r.M = M;
    r.K = K;
    r.x = testing_util::random_floats(rng, std::max<size_t>(1, size_t(M * K)), -2.0f, 2.0f);
    for (const encoding& e : encs) {
        // Counts on and beside multiples of 16, plus empty items. Each item draws its own, and 48
        // is cut to 40 under the default limits.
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
    // Copied out because the guarded buffers are freed on return. The two flags are combined over
    // all items, so one damaged guard or one written output clears them for the whole run.
    for (const auto& o : outs) {
        r.outputs.emplace_back(o->data(), o->data() + o->size());
        r.guards_intact = r.guards_intact && o->guards_intact();
        r.untouched = r.untouched && o->untouched();
    }
    return r;
}

// Status is checked first, as outputs of a refused call mean nothing. Only the first differing
// item is reported, and req.expected must hold one entry per matrix.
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

// Keeps a reference to req and pointers into its matrices, so the request must outlive this object
// and its weights must stay in place.
prepared_call::prepared_call(const request& req) : req_(req) {
    for (const weight_matrix& m : req.matrices) {
        outs_.push_back(std::make_unique<testing_util::guarded_output>(size_t(req.M * m.rows)));
        items_.push_back(m.item(outs_.back()->data()));
    }
}

// The refill keeps correct values left by an earlier call from passing as the result of this one.
void prepared_call::call(int32_t n_threads, cpu_linear_fn fn) {
    for (auto& o : outs_) o->fill_sentinel();
    call_again(n_threads, fn);
}

// Without the refill, exact() afterwards describes what the buffers hold, which may date from an
// earlier call.
void prepared_call::call_again(int32_t n_threads, cpu_linear_fn fn) {
    status_ = fn(req_.x.data(), req_.M, req_.K, int32_t(items_.size()), items_.data(), n_threads);
}

bool prepared_call::exact() const {
    if (status_ != 0) return false;
    for (size_t i = 0; i < outs_.size(); ++i)
        if (!outs_[i]->guards_intact() || !testing_util::bits_equal(req_.expected[i].data(), outs_[i]->data(), outs_[i]->size()))
            return false;
    return true;
}

std::string run_and_compare(const request& req, int32_t n_threads, cpu_linear_fn call) {
    return compare(req, run_request(req, n_threads, call));
}

// Activations are quantized once and shared by all block items. The dense reference returns its
// results as a vector, so its item gets a one-float placeholder as output. Clearing first lets the
// function be called again on the same request.
void fill_expected(request& req) {
    const quantized_activations act = quantize_activations(req);
    req.expected.clear();
    std::vector<float> dummy(1);
    for (const weight_matrix& m : req.matrices)
        req.expected.push_back(is_block_type(m.enc) ? block_output(m, act, req.M, req.K)
                                                    : ref::dense_output(m.item(dummy.data()), req.x.data(), req.M, req.K));
}

// This makes a call with one thread. If it is the first accepted call of the process it fixes the
// pool at one thread, so a test wanting more must call make_pool before. The expected outputs are
// filled even when an error text is returned.
std::string compute_expected(request& req, cpu_linear_fn call) {
    fill_expected(req);
    const run_result single = run_request(req, 1, call);
    if (single.status != 0) return "single-threaded run returned " + std::to_string(single.status);
    return compare(req, single);
}

// Returns -1 when the directory cannot be opened. Names starting with a dot are the directory's
// own entries, not threads.
int count_threads() {
    DIR* d = opendir("/proc/self/task");
    if (!d) return -1;
    int n = 0;
    while (const dirent* e = readdir(d))
        if (e->d_name[0] != '.') ++n;
    closedir(d);
    return n;
}

int baseline_thread_count() {
    int tid = 0;
    // join makes the write to tid visible here, but the kernel may remove the /proc entry slightly
    // later, hence the wait of about two seconds at most.
    std::thread([&] { tid = int(gettid()); }).join();
    // Until the joined thread has left /proc.
    const std::string entry = "/proc/self/task/" + std::to_string(tid);
    for (int waited_ms = 0; access(entry.c_str(), F_OK) == 0 && waited_ms < 2000; ++waited_ms) usleep(1000);
    return count_threads();
}

// The value returned after a timeout may still fail settled, so the caller has to check it.
int settled_thread_count(const std::function<bool(int)>& settled) {
    int n = count_threads();
    for (int waited_ms = 0; !settled(n) && waited_ms < 2000; waited_ms += 5) {
        usleep(5000);
        n = count_threads();
    }
    return n;
}

// True only says that the empty request was accepted; a later call with another n also returns
// true without resizing the pool.
bool make_pool(int32_t n, cpu_linear_fn call) { return call(nullptr, 0, 0, 0, nullptr, n) == 0; }

}  // namespace reliability
