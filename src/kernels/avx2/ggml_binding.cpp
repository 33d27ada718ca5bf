// The library's binding to ggml's x86 block kernels and quantizers: the dot
// column of block_type_table, the activation forms' buffers and quantizers,
// and the block types' chunk kernel.  Everything here runs only after the
// processor check.
#include <algorithm>
#include <csetjmp>
#include <new>
#include <vector>

#include "ggml-cpu.h"
#include "ggml.h"
#include "formats/block_formats.h"
#include "formats/activation_blocks.h"
#include "kernels/block_types.h"
#include "kernels/avx2/q8_k_quantize.h"
#include "kernels/ggml_binding.h"

namespace cpulinear {

namespace {

// The format values of the ggml types are ggml's own type numbers; t128 has
// none (its tile is the library's own).
constexpr ggml_type GGML_TYPE_T128 = GGML_TYPE_COUNT;
#define CPU_LINEAR_SAME_ID(name, id, ...) \
    static_assert(formats::BLOCK_##name == formats::BLOCK_T128 || int(GGML_TYPE_##name) == formats::BLOCK_##name);
CPU_LINEAR_BLOCK_FORMATS(CPU_LINEAR_SAME_ID)
#undef CPU_LINEAR_SAME_ID
constexpr ggml_type ggml_type_of(int32_t id) { return id == formats::BLOCK_T128 ? GGML_TYPE_COUNT : ggml_type(id); }

// A form's quantizer: n values of x (a whole number of its blocks) into dst.
using form_quantizer = void (*)(const float* x, void* dst, int64_t n);

// Q8_K by the library's own quantizer (ggml's reference bits); the other
// forms by ggml's CPU from_float of the form, bound at set-up.
void q8_k_quantizer(const float* x, void* dst, int64_t n) {
    quantize_q8_k_blocks(x, static_cast<q8_k_block*>(dst), n / Q8_K_BLOCK_ELEMS);
}

// Process-wide, created on first use and never torn down; used only under
// linear_lock.  (Pointers, not objects: this file is built for AVX2, and a
// static object's constructor would run at load, before the processor check.)
std::vector<uint8_t>* act_buffers[ACTIVATION_FORMS_MAX] = {};
form_quantizer quantizers[ACTIVATION_FORMS_MAX] = {};
static_assert(ACTIVATION_FORMS_MAX == formats::ACTIVATION_FORM_COUNT);

// ggml's CPU set-up allocates a context (malloc, then posix_memalign) and
// aborts the process when it cannot -- after printing a backtrace, which it
// does by forking from inside the call.  While the set-up runs, ggml's abort
// path comes here instead and returns to run_ggml_cpu_init.  At both
// allocations ggml holds none of its locks (ggml_init leaves its critical
// section before allocating; ggml_cpu_init enters it after ggml_init), and
// the frames left are C frames of ggml: nothing is left half done but the
// context whose buffer could not be had, a few dozen bytes, lost.
std::jmp_buf setup_abort;
[[noreturn]] void abort_during_setup(const char*) { std::longjmp(setup_abort, 1); }

// Nothing of ggml's is printed into the host's stderr.
void discard_log(ggml_log_level, const char*, void*) {}

// True when ggml_cpu_init ran to its end; false when it ran out of memory.
bool run_ggml_cpu_init() {
    ggml_log_set(&discard_log, nullptr);
    const ggml_abort_callback_t previous = ggml_set_abort_callback(&abort_during_setup);
    if (setjmp(setup_abort) != 0) {
        ggml_set_abort_callback(previous);
        return false;
    }
    ggml_cpu_init();
    ggml_set_abort_callback(previous);
    return true;
}

enum class binding { pending, bound, mismatch };

// The forms' records against ggml's: the same block shape, and for the
// quantized forms the library's records' sizes.
bool forms_match() {
    for (const activation_form_info& f : ACTIVATION_FORMS) {
        const ggml_type t = ggml_type(f.ggml_type);
        if (ggml_blck_size(t) != f.block_elems || int64_t(ggml_type_size(t)) != f.block_bytes) return false;
    }
    return true;
}

binding bind_ggml() {
    if (!run_ggml_cpu_init()) return binding::pending;
    if (!forms_match()) return binding::mismatch;
    for (int i = 0; i < BLOCK_TYPE_COUNT; ++i) {
        block_type_info& row = block_type_table[i];
        const ggml_type type = ggml_type_of(row.type_id);
        if (type == GGML_TYPE_COUNT) continue;
        const ggml_type_traits_cpu* traits = ggml_get_type_traits_cpu(type);
        const ggml_type expected_act = ggml_type(form_info(formats::activation_form(row.activations)).ggml_type);
        if (!traits || !traits->vec_dot || traits->vec_dot_type != expected_act ||
            ggml_blck_size(type) != row.block_elems ||
            int64_t(ggml_type_size(type)) != row.block_bytes)
            return binding::mismatch;
        row.dot = traits->vec_dot;
    }
    quantizers[int(formats::activation_form::q8_k)] = &q8_k_quantizer;
    for (int f = 0; f < ACTIVATION_FORMS_MAX; ++f) {
        if (quantizers[f]) continue;
        const ggml_from_float_t from_float = ggml_get_type_traits_cpu(ggml_type(ACTIVATION_FORMS[f].ggml_type))->from_float;
        if (!from_float) return binding::mismatch;
        quantizers[f] = from_float;
    }
    // Each may throw std::bad_alloc; the next call makes what is missing.
    for (std::vector<uint8_t>*& buffer : act_buffers)
        if (!buffer) buffer = new std::vector<uint8_t>;
    return binding::bound;
}

}  // namespace

bool quant_setup() {
    // Under linear_lock.  A ggml that does not match is so for good; a
    // set-up that ran out of memory is made again by the next call.
    static binding state = binding::pending;
    if (state == binding::pending) state = bind_ggml();
    return state == binding::bound;
}

activation_runs prepare_activation_buffers(const float* x, int64_t M, int64_t K, activation_form_set forms) {
    activation_runs a;
    a.x = x;
    a.M = M;
    a.K = K;
    for (int f = 0; f < ACTIVATION_FORMS_MAX; ++f) {
        a.first_run[f + 1] = a.first_run[f];
        if (!(forms >> f & 1)) continue;
        // resize() keeps the storage when shortening and value-initialises
        // (zero-fills) what it adds.
        std::vector<uint8_t>& buffer = *act_buffers[f];
        buffer.resize(size_t(M * activation_row_bytes(formats::activation_form(f), K)));
        a.rows[f] = buffer.data();
        a.first_run[f + 1] += (M * K + ACTIVATION_RUN_VALUES - 1) / ACTIVATION_RUN_VALUES;
    }
    a.runs = a.first_run[ACTIVATION_FORMS_MAX];
    return a;
}

void quantize_activation_run(const activation_runs& a, int64_t r) {
    int f = 0;
    while (r >= a.first_run[f + 1]) ++f;
    const activation_form_info& form = ACTIVATION_FORMS[f];
    const int64_t v0 = (r - a.first_run[f]) * ACTIVATION_RUN_VALUES;
    const int64_t v1 = std::min(a.M * a.K, v0 + ACTIVATION_RUN_VALUES);
    quantizers[f](a.x + v0, a.rows[f] + v0 / form.block_elems * form.block_bytes, v1 - v0);
}

void block_type_chunk(const chunk_operands& op, int64_t r0, int64_t r1, int64_t, void*) {
    const block_type_info& type = *op.type;
    const int64_t M = op.M, K = op.K, row_bytes = op.row_bytes, ldo = op.ldo;
    if (type.tile && M >= type.tile_min_m) {
        type.tile(K, op.weights + r0 * row_bytes, row_bytes, r1 - r0, op.act, op.act_row_bytes, M, op.out + r0, ldo);
        return;
    }
    // One activation row against the chunk's weight rows.
    for (int64_t m = 0; m < M; ++m) {
        const uint8_t* act = op.act + m * op.act_row_bytes;
        for (int64_t r = r0; r < r1; ++r)
            type.dot(int(K), op.out + m * ldo + r, 0, op.weights + r * row_bytes, 0, act, 0, 1);
    }
}

activation_buffer_view activation_buffers() {
    activation_buffer_view v{};
    for (int f = 0; f < ACTIVATION_FORMS_MAX; ++f)
        if (act_buffers[f]) {
            v.bytes[f] = act_buffers[f]->data();
            v.size[f] = int64_t(act_buffers[f]->size());
        }
    return v;
}

}  // namespace cpulinear
