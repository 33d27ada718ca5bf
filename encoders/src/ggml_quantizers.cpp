// ggml's quantizers, called so that they cannot take the host down.
//
// Tables: ggml makes the IQ types' search tables on first use with
// malloc, unchecked (a null pointer is written through).  So the encoders
// set them up themselves, first: the memory the set-up takes is reserved in
// one checked allocation, and while the set-up runs on this thread, ggml's
// own malloc and free (this library is linked with --wrap for them; ggml's
// copy here is private to it) are served from that reserve.  No allocation
// inside the set-up can fail, and a failed reservation is a refusal that a
// later call retries.
//
// Aborts: ggml reports a broken invariant through ggml_abort, which ends the
// process (and, without an abort callback, first prints a backtrace through
// a forked debugger).  The encoders' own input checks keep every input they
// accept away from ggml's assertions; the abort callback installed here is
// the last resort: inside a quantization it jumps back to the encoder, which
// refuses.  Only C frames of ggml's lie between, and ggml's quantizers hold
// no lock while they quantize.
#include "ggml_quantizers.h"

#include <csetjmp>
#include <cstddef>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <new>
#include <algorithm>

#include "ggml.h"

extern "C" void* __real_malloc(size_t n);
extern "C" void __real_free(void* p);

namespace cpulinear_encoders {

namespace {

// The types whose quantizers need ggml's search tables, which table set
// each makes (IQ1_S and IQ1_M share one), and the bytes its set-up asks for
// in all, with room to spare (measured on this ggml: IQ2_XXS 1.37 MB, IQ2_XS
// 1.64 MB, IQ2_S 0.97 MB (597 kB kept), IQ1_S 3.32 MB, IQ3_XXS 100 kB, IQ3_S
// 116 kB).  If a later ggml needs more, the excess comes from malloc as before.
struct table_set {
    ggml_type type;
    int slot;
    size_t reserve;
};
constexpr table_set TABLE_SETS[] = {
    {GGML_TYPE_IQ2_XXS, 0, size_t(2048) << 10}, {GGML_TYPE_IQ2_XS, 1, size_t(2048) << 10},
    {GGML_TYPE_IQ2_S, 2, size_t(1536) << 10},   {GGML_TYPE_IQ1_S, 3, size_t(4096) << 10},
    {GGML_TYPE_IQ1_M, 3, size_t(4096) << 10},   {GGML_TYPE_IQ3_XXS, 4, size_t(192) << 10},
    {GGML_TYPE_IQ3_S, 5, size_t(192) << 10},
};
constexpr int TABLE_SLOTS = 6;

// A bump allocator over one block; each piece is preceded by the offset of
// its start, so that the last piece taken can be given back (ggml frees its
// temporary arrays in the reverse order of their allocation, mostly).
// Pieces that are freed out of order stay taken: the reserve is kept for
// the life of the process, since the tables live in it.
class table_reserve {
public:
    table_reserve(unsigned char* base, size_t size) : base_(base), size_(size) {}

    void* take(size_t n) {
        const size_t start = top_;
        const size_t at = (start + HEADER + ALIGN - 1) / ALIGN * ALIGN;
        if (n > size_ || at > size_ - n) return nullptr;
        reinterpret_cast<size_t*>(base_ + at)[-1] = start;
        top_ = at + n;
        last_ = at;
        return base_ + at;
    }

    bool owns(const void* p) const {
        const auto* b = static_cast<const unsigned char*>(p);
        return b >= base_ && b < base_ + size_;
    }

    void give_back(void* p) {
        const size_t at = size_t(static_cast<unsigned char*>(p) - base_);
        if (at != last_) return;
        top_ = reinterpret_cast<size_t*>(base_ + at)[-1];
        last_ = SIZE_MAX;  // only the piece just taken is known to be on top
    }

    bool unused() const { return top_ == 0; }

private:
    static constexpr size_t ALIGN = 16;   // malloc's alignment
    static constexpr size_t HEADER = sizeof(size_t);
    unsigned char* base_;
    size_t size_;
    size_t top_ = 0;
    size_t last_ = SIZE_MAX;
};

// The reserve that serves this thread's malloc while it runs a set-up.
thread_local table_reserve* serving_reserve = nullptr;

std::mutex tables_mutex;
bool tables_made[TABLE_SLOTS] = {};  // under tables_mutex

// Where ggml_abort jumps back to: set while this thread runs a quantizer.
thread_local std::jmp_buf* abort_target = nullptr;

void on_ggml_abort(const char*) {
    if (std::jmp_buf* target = abort_target) {
        abort_target = nullptr;
        std::longjmp(*target, 1);
    }
    // Outside a quantization (never reached by the encoders' calls) ggml
    // ends the process as it would without the callback, but prints no
    // backtrace and starts no debugger.
}

__attribute__((constructor)) void install_abort_callback() { ggml_set_abort_callback(&on_ggml_abort); }

// Runs ggml's set-up for `type` with its allocations served from a reserve
// of `bytes`.  The set-up's mutex is ggml's own; tables_mutex keeps two
// threads of this library from reserving for the same tables.
bool make_tables(ggml_type type, size_t bytes, bool* ready) {
    const std::lock_guard<std::mutex> lock(tables_mutex);
    if (*ready) return true;
    auto* block = static_cast<unsigned char*>(__real_malloc(bytes));
    if (!block) return false;
    table_reserve reserve(block, bytes);
    serving_reserve = &reserve;
    ggml_quantize_init(type);
    serving_reserve = nullptr;
    // Otherwise never freed: ggml's tables point into it from now on.
    if (reserve.unused()) __real_free(block);
    *ready = true;
    return true;
}

}  // namespace

bool ggml_tables_ready(int32_t type) {
    for (const table_set& t : TABLE_SETS)
        if (t.type == type) return make_tables(t.type, t.reserve, &tables_made[t.slot]);
    return true;
}

bool ggml_quantize_rows(int32_t type, const float* w, int64_t rows, int64_t K, void* dst) {
    // Without an importance matrix every weight counts the same; the types
    // whose quantizers require one get that, as a row of ones.
    std::unique_ptr<float[]> ones;
    if (ggml_quantize_requires_imatrix(ggml_type(type))) {
        ones.reset(new (std::nothrow) float[size_t(K)]);
        if (!ones) return false;  // no memory for it
        std::fill_n(ones.get(), K, 1.0f);
    }
    std::jmp_buf target;
    if (setjmp(target) != 0) return false;
    abort_target = &target;
    ggml_quantize_chunk(ggml_type(type), w, dst, 0, rows, K, ones.get());
    abort_target = nullptr;
    return true;
}

}  // namespace cpulinear_encoders

// ggml's malloc and free in this library (--wrap=malloc, --wrap=free).
extern "C" void* __wrap_malloc(size_t n) {
    if (cpulinear_encoders::serving_reserve)
        if (void* p = cpulinear_encoders::serving_reserve->take(n)) return p;
    return __real_malloc(n);
}

extern "C" void __wrap_free(void* p) {
    if (cpulinear_encoders::table_reserve* r = cpulinear_encoders::serving_reserve; r && r->owns(p)) {
        r->give_back(p);
        return;
    }
    __real_free(p);
}
