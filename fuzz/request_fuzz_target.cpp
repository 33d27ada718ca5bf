// Bytes -> one request of a few items, with arbitrary kinds, formats, rows,
// K, M, thread counts and null or non-null scales, and buffers of exactly the
// sizes those fields imply.  Checked against a small model of the validation
// rules: an accepted request returns 0, its dense outputs equal the scalar
// reference bit for bit, its block outputs equal ggml's dot routines (t128:
// its scalar reference) on activations quantized by ggml's quantizers, bit
// for bit; a refused one returns 1 and writes nothing.  Inputs
// end at an inaccessible page and outputs lie between sentinel bands, so
// nothing may be read or written outside the buffers (the sanitizers watch
// the library's own code as well).
//
// Input layout, each field one byte unless said (missing bytes read as 0):
//   M, K (two bytes), n_items, n_threads (signed), data seed (four bytes),
//   then per item: kind, format, rows, flags (bit 0 null scales, bit 1 heap
//   buffers instead of page-end ones), global scale.
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "block_oracle.h"
#include "formats/encoding_formats.h"
#include "cpu_linear.h"
#include "reference.h"

namespace {

constexpr int MAX_ITEMS = 6;
// Accepted requests larger than this are not run (the buffers could not be
// made), nor those with more multiply-adds than MAX_WORK: the scalar reference
// under the sanitizers would take seconds, and the fuzzer gains more from
// many small requests (the sizes that matter to validation are refused, or
// have no rows or K = 0, at no cost).
constexpr int64_t MAX_BYTES = int64_t(16) << 20;
constexpr int64_t MAX_WORK = int64_t(1) << 22;
constexpr uint32_t SENTINEL = 0x7FBADBADu;
constexpr size_t GUARD_FLOATS = 16;

const int64_t extreme_sizes[16] = {-1,
                                   -2,
                                   INT64_MIN,
                                   INT64_MAX,
                                   int64_t(1) << 31,
                                   (int64_t(1) << 31) - 1,
                                   int64_t(1) << 32,
                                   int64_t(1) << 40,
                                   int64_t(1) << 56,
                                   int64_t(1) << 60,
                                   int64_t(1) << 61,
                                   int64_t(1) << 62,
                                   INT64_MAX / 2,
                                   int64_t(1) << 20,
                                   65536,
                                   32769};

class byte_reader {
public:
    byte_reader(const uint8_t* p, size_t n) : p_(p), n_(n) {}
    uint8_t byte() {
        if (!n_) return 0;
        --n_;
        return *p_++;
    }
    uint32_t u32() { return byte() | uint32_t(byte()) << 8 | uint32_t(byte()) << 16 | uint32_t(byte()) << 24; }

private:
    const uint8_t* p_;
    size_t n_;
};

int64_t decode_M(uint8_t b) { return b < 0xF0 ? b % 18 : extreme_sizes[b & 15]; }

int64_t decode_K(uint16_t u) {
    if ((u >> 12) == 0xF) return extreme_sizes[u & 15];
    static const int64_t units[8] = {1, 3, 16, 32, 64, 128, 256, 256};
    const int64_t unit = units[u & 7];
    return unit * int64_t((u >> 3) % (unit == 1 ? 80 : unit == 256 ? 5 : 9));
}

int32_t decode_n_items(uint8_t b) {
    static const int32_t odd[4] = {-1, INT32_MIN, MAX_ITEMS - 1, MAX_ITEMS};
    return b < 0xFC ? b % 5 : odd[b & 3];
}

int32_t decode_kind(uint8_t b) {
    if (b == 0xFF) return INT32_MIN;
    static const int32_t kinds[8] = {0, 0, 1, 2, 3, 3, 4, -1};
    return kinds[b & 7];
}

// The block types, from the library's list of encodings: their ids, block
// shapes and what K must be a multiple of.
struct block_type {
    int32_t id, elems, bytes, k_multiple;
};
const std::vector<block_type>& block_types() {
    static const std::vector<block_type> types = [] {
        std::vector<block_type> v;
        for (const cpulinear::formats::encoding_format& f : cpulinear::formats::ENCODING_FORMATS)
            if (cpulinear::formats::is_block_type(f)) v.push_back({f.format, f.block_elems, f.block_bytes, f.k_multiple});
        return v;
    }();
    return types;
}
int block_type_count() { return int(block_types().size()); }
const block_type& block_type_at(int i) { return block_types()[size_t(i)]; }

int32_t decode_format(int32_t kind, uint8_t b) {
    if (kind == WEIGHT_KIND_QUANT) {
        // Half the bytes name a block type of the registry, the rest ids
        // around and between them.
        static const int32_t others[8] = {9, 0, -1, 142, 144, 15, INT32_MIN, INT32_MAX};
        if (b & 1) return others[(b >> 1) & 7];
        const int n = block_type_count();
        return block_type_at((b >> 1) % n).id;
    }
    static const int32_t formats[8] = {0, 1, 0, 1, 2, -1, INT32_MIN, 7};
    return formats[b & 7];
}

int64_t decode_rows(uint8_t b) { return b < 0xF8 ? b % 42 : extreme_sizes[b & 7]; }

float decode_global_scale(uint8_t b) {
    static const float scales[8] = {1.0f, 0.5f, -2.0f, 0.0f, 3.25f, 1e-3f, -0.0f, 1024.0f};
    return scales[b & 7];
}

// ---- The model of the validation rules, written from the interface's text.

const block_type* find_type(int32_t id) {
    for (int i = 0; i < block_type_count(); ++i)
        if (block_type_at(i).id == id) return &block_type_at(i);
    return nullptr;
}

bool mul(int64_t a, int64_t b, int64_t* r) { return !__builtin_mul_overflow(a, b, r); }

struct item_spec {
    int32_t kind = 0, format = 0;
    int64_t rows = 0;
    bool null_scales = false, heap = false;
    float global_scale = 1.0f;
    // Byte counts the fields imply; -1 when they cannot be computed.
    int64_t weight_bytes = -1, scale_bytes = 0, out_floats = -1;
};

// Fills the item's byte counts and says whether the item is valid.
bool model_item(item_spec& it, int64_t M, int64_t K) {
    if (it.rows < 0) return false;
    int64_t out_bytes;
    const bool out_fits = mul(M, it.rows, &it.out_floats) && mul(it.out_floats, 4, &out_bytes);
    if (!out_fits) it.out_floats = -1;
    bool valid = out_fits;
    int64_t row_bytes = -1;
    switch (it.kind) {
        case WEIGHT_KIND_QUANT: {
            const block_type* t = find_type(it.format);
            if (!t) return false;
            valid = valid && K % t->elems == 0 && K % t->k_multiple == 0;
            int64_t mk;
            valid = valid && K <= INT32_MAX && mul(M, K, &mk) && mk <= INT32_MAX;
            if (!mul(K / t->elems, t->bytes, &row_bytes)) return false;
            break;
        }
        case WEIGHT_KIND_INT8: row_bytes = K; break;
        case WEIGHT_KIND_FP8:
            valid = valid && uint32_t(it.format) <= 1;
            row_bytes = K;
            break;
        case WEIGHT_KIND_FP4: {
            valid = valid && K % 64 == 0 && uint32_t(it.format) <= 1 && !it.null_scales;
            row_bytes = K / 2;
            // ceil(rows / 128) tile rows of K / 64 tiles of 512 bytes.
            const int64_t tile_rows = it.rows / 128 + (it.rows % 128 != 0);
            int64_t tiles;
            if (!mul(tile_rows, K / 64, &tiles) || !mul(tiles, 512, &it.scale_bytes)) {
                it.scale_bytes = -1;
                valid = false;
            }
            break;
        }
        default: return false;
    }
    if (!mul(it.rows, row_bytes, &it.weight_bytes)) {
        it.weight_bytes = -1;
        valid = false;
    }
    return valid;
}

struct request_spec {
    int64_t M = 0, K = 0;
    int32_t n_items = 0, n_threads = 0;
    uint32_t seed = 0;
    item_spec items[MAX_ITEMS];
};

// Decodes the request and runs the model over all of it (so that every
// item's sizes are known even after the first invalid one).
bool model_request(request_spec& r) {
    bool valid = r.n_items >= 0 && r.M >= 0 && r.K >= 0;
    int64_t mk, x_bytes;
    valid = valid && mul(r.M, r.K, &mk) && mul(mk, 4, &x_bytes);
    const int32_t n = std::clamp(r.n_items, 0, MAX_ITEMS);
    for (int32_t i = 0; i < n; ++i) {
        if (r.M < 0 || r.K < 0) {
            r.items[i].weight_bytes = r.items[i].out_floats = -1;
            continue;
        }
        valid = model_item(r.items[i], r.M, r.K) && valid;
    }
    return valid;
}

// ---- Buffers.

// n bytes ending where an inaccessible page begins (or on the heap, where the
// address sanitizer guards both ends); n < 0 or too large gives a pointer to
// an inaccessible page.
class input_buffer {
public:
    input_buffer(int64_t n, bool heap) {
        page_ = size_t(sysconf(_SC_PAGESIZE));
        if (n < 0 || n > MAX_BYTES) {
            span_ = page_;
            base_ = static_cast<uint8_t*>(mmap(nullptr, span_, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
            data_ = base_;
            return;
        }
        n_ = size_t(n);
        if (heap) {
            heap_.reset(new uint8_t[std::max<size_t>(n_, 1)]);
            data_ = heap_.get();
            return;
        }
        span_ = (n_ + page_ - 1) / page_ * page_ + page_;
        base_ = static_cast<uint8_t*>(mmap(nullptr, span_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
        mprotect(base_ + span_ - page_, page_, PROT_NONE);
        data_ = base_ + (span_ - page_ - n_);
    }
    ~input_buffer() {
        if (base_) munmap(base_, span_);
    }
    input_buffer(const input_buffer&) = delete;
    input_buffer& operator=(const input_buffer&) = delete;
    uint8_t* data() const { return data_; }
    size_t size() const { return n_; }

private:
    size_t page_ = 0, span_ = 0, n_ = 0;
    uint8_t* base_ = nullptr;
    uint8_t* data_ = nullptr;
    std::unique_ptr<uint8_t[]> heap_;
};

// n floats between sentinel bands; n < 0 or too large: an inaccessible page.
class output_buffer {
public:
    explicit output_buffer(int64_t n) {
        if (n < 0 || n * 4 > MAX_BYTES) {
            none_ = std::make_unique<input_buffer>(-1, false);
            return;
        }
        n_ = size_t(n);
        bits_.assign(n_ + 2 * GUARD_FLOATS, SENTINEL);
    }
    float* data() {
        return none_ ? reinterpret_cast<float*>(none_->data()) : reinterpret_cast<float*>(bits_.data() + GUARD_FLOATS);
    }
    size_t size() const { return n_; }
    bool untouched() const {
        return std::all_of(bits_.begin(), bits_.end(), [](uint32_t v) { return v == SENTINEL; });
    }
    bool guards_intact() const {
        for (size_t i = 0; i < GUARD_FLOATS; ++i)
            if (bits_[i] != SENTINEL || bits_[GUARD_FLOATS + n_ + i] != SENTINEL) return false;
        return true;
    }
    uint32_t bits(size_t i) const { return bits_[GUARD_FLOATS + i]; }

private:
    size_t n_ = 0;
    std::vector<uint32_t> bits_;
    std::unique_ptr<input_buffer> none_;
};

#if defined(__clang__)
constexpr bool compiled_by_clang = true;
#else
constexpr bool compiled_by_clang = false;
#endif

// A block type whose rows meet the activations as floats (F16, BF16).
bool float_dot_type(int32_t format) {
    const cpulinear::formats::encoding_format* f =
        cpulinear::formats::find_encoding_format(WEIGHT_KIND_QUANT, format);
    return f && (f->activations == cpulinear::formats::activation_form::f16 ||
                 f->activations == cpulinear::formats::activation_form::bf16);
}

[[noreturn]] void fail(const request_spec& r, const std::string& what) {
    fprintf(stderr, "request M %lld K %lld n_items %d n_threads %d:\n", (long long)r.M, (long long)r.K, r.n_items,
            r.n_threads);
    for (int32_t i = 0; i < std::clamp(r.n_items, 0, MAX_ITEMS); ++i)
        fprintf(stderr, "  item %d: kind %d format %d rows %lld%s\n", i, r.items[i].kind, r.items[i].format,
                (long long)r.items[i].rows, r.items[i].null_scales ? " null scales" : "");
    fprintf(stderr, "%s\n", what.c_str());
    abort();
}

void fill_random(uint8_t* p, size_t n, std::mt19937& rng) {
    for (size_t i = 0; i < n; ++i) p[i] = uint8_t(rng());
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // The first accepted call fixes the pool: four threads, so that the
    // requests' thread counts below and above it both occur.
    return cpu_linear(nullptr, 0, 0, 0, nullptr, 4) == 0 ? 0 : 1;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    byte_reader in(data, size);
    request_spec r;
    r.M = decode_M(in.byte());
    const uint16_t k_lo = in.byte();
    r.K = decode_K(uint16_t(k_lo | in.byte() << 8));
    r.n_items = decode_n_items(in.byte());
    r.n_threads = int8_t(in.byte());
    r.seed = in.u32();
    const int32_t n = std::clamp(r.n_items, 0, MAX_ITEMS);
    for (int32_t i = 0; i < n; ++i) {
        item_spec& it = r.items[i];
        it.kind = decode_kind(in.byte());
        it.format = decode_format(it.kind, in.byte());
        it.rows = decode_rows(in.byte());
        const uint8_t flags = in.byte();
        it.null_scales = flags & 1;
        it.heap = flags & 2;
        it.global_scale = decode_global_scale(in.byte());
    }
    const bool accepted = model_request(r);

    // Sizes: an accepted request too large to allocate is not run.
    int64_t x_floats = -1, total = 0;
    if (r.M >= 0 && r.K >= 0 && mul(r.M, r.K, &x_floats) && x_floats <= MAX_BYTES / 4)
        total += x_floats * 4;
    else
        x_floats = -1, total = INT64_MAX;
    for (int32_t i = 0; i < n; ++i) {
        const item_spec& it = r.items[i];
        for (int64_t b : {it.weight_bytes, it.scale_bytes, it.out_floats < 0 ? -1 : it.out_floats * 4})
            if (b < 0 || b > MAX_BYTES)
                total = INT64_MAX;
            else if (total != INT64_MAX)
                total += b;
    }
    // Too large to make: not run when accepted; when refused, every pointer
    // is to an inaccessible page.
    const bool too_big = total > MAX_BYTES;
    if (accepted && too_big) return 0;
    if (accepted && r.M > 0) {
        // With M > 0 every item's rows are bounded by its output's size.
        int64_t rows = 0, work;
        for (int32_t i = 0; i < n; ++i) rows += r.items[i].rows;
        if (!mul(r.M, std::max<int64_t>(r.K, 1), &work) || !mul(work, rows, &work) || work > MAX_WORK) return 0;
    }
    auto made = [too_big](int64_t bytes) { return too_big ? -1 : bytes; };

    std::mt19937 rng(r.seed);
    input_buffer x(made(x_floats < 0 ? -1 : x_floats * 4), r.seed & 1);
    float* xf = reinterpret_cast<float*>(x.data());
    if (x_floats > 0 && !too_big) {
        std::uniform_real_distribution<float> d(-2.0f, 2.0f);
        for (int64_t i = 0; i < x_floats; ++i) xf[i] = d(rng);
    }
    std::vector<std::unique_ptr<input_buffer>> weights, scales;
    std::vector<std::unique_ptr<output_buffer>> outs;
    std::vector<linear_item> items(size_t(std::max(n, 1)));
    for (int32_t i = 0; i < n; ++i) {
        const item_spec& it = r.items[i];
        weights.push_back(std::make_unique<input_buffer>(made(it.weight_bytes), it.heap));
        fill_random(weights.back()->data(), weights.back()->size(), rng);
        if (it.kind == WEIGHT_KIND_FP8 && it.format == 1)  // E5M2 kept finite: NaN payloads are not compared
            for (size_t b = 0; b < weights.back()->size(); ++b)
                if ((weights.back()->data()[b] & 0x7C) == 0x7C) weights.back()->data()[b] &= 0xFB;
        const int64_t scale_bytes = it.kind == WEIGHT_KIND_FP4 ? it.scale_bytes
                                    : (it.kind == WEIGHT_KIND_INT8 || it.kind == WEIGHT_KIND_FP8) &&
                                            it.rows >= 0 && it.rows <= MAX_BYTES / 4
                                        ? it.rows * 4
                                        : 0;
        scales.push_back(std::make_unique<input_buffer>(made(scale_bytes), it.heap));
        if (it.kind == WEIGHT_KIND_FP4) {
            fill_random(scales.back()->data(), scales.back()->size(), rng);
        } else {
            std::uniform_real_distribution<float> d(-2.0f, 2.0f);
            auto* s = reinterpret_cast<float*>(scales.back()->data());
            for (size_t k = 0; k < scales.back()->size() / 4; ++k) s[k] = d(rng);
        }
        outs.push_back(std::make_unique<output_buffer>(made(it.out_floats)));
        linear_item& li = items[size_t(i)];
        li.weights = weights.back()->data();
        li.scales = it.null_scales ? nullptr : scales.back()->data();
        li.out = outs.back()->data();
        li.rows = it.rows;
        li.kind = it.kind;
        li.format = it.format;
        li.global_scale = it.global_scale;
        li.reserved = r.seed;  // never read
    }

    const int32_t status = cpu_linear(xf, r.M, r.K, r.n_items, items.data(), r.n_threads);
    if (status != (accepted ? 0 : 1))
        fail(r, "returned " + std::to_string(status) + ", the model says " + (accepted ? "accepted" : "refused"));
    if (!accepted) {
        for (int32_t i = 0; i < n; ++i)
            if (!outs[size_t(i)]->untouched()) fail(r, "a refused request wrote item " + std::to_string(i));
        return 0;
    }

    for (int32_t i = 0; i < n; ++i) {
        const output_buffer& o = *outs[size_t(i)];
        if (!o.guards_intact()) fail(r, "wrote outside the output of item " + std::to_string(i));
        // No output elements (M = 0 or no rows): nothing to compare.  The
        // references walk every row whatever M is, and with M = 0 the rows
        // may be as many as 2^63 with buffers of no bytes.
        if (o.size() == 0) continue;
        const std::vector<float> expected =
            r.items[i].kind == WEIGHT_KIND_QUANT
                ? oracle::block_output(items[size_t(i)].format, static_cast<const uint8_t*>(items[size_t(i)].weights),
                                       items[size_t(i)].rows, xf, r.M, r.K)
                : ref::dense_output(items[size_t(i)], xf, r.M, r.K);
        // Which NaN a block type's result carries when two meet depends on the
        // operand order the compiler gave ggml's own routines: the tile tests
        // check it bit for bit against the GCC build the library ships; the
        // fuzzer's build is clang's, so a NaN here matches any NaN.
        const bool block = r.items[i].kind == WEIGHT_KIND_QUANT;
        // F16 and BF16 rows are dotted in float: GCC contracts ggml's
        // products and sums into fused multiply-adds, clang does not, so a
        // clang build's ggml is no oracle of their bits (an overflowing
        // product is infinite in one and not in the other).  The GCC build
        // of this program (the corpus replay) checks them.
        if (block && compiled_by_clang && float_dot_type(r.items[i].format)) continue;
        for (size_t e = 0; e < expected.size(); ++e)
            if (std::bit_cast<uint32_t>(expected[e]) != o.bits(e) &&
                !(block && std::isnan(expected[e]) && std::isnan(std::bit_cast<float>(o.bits(e))))) {
                char msg[160];
                snprintf(msg, sizeof msg, "item %d element %zu: expected 0x%08x, got 0x%08x", i, e,
                         std::bit_cast<uint32_t>(expected[e]), o.bits(e));
                fail(r, msg);
            }
    }
    return 0;
}
