// The binding to ggml.  Compiled for baseline code: it calls ggml and the
// library's quantizers through pointers, and runs only after the processor
// check.
#include "binding/ggml_binding.h"

#include <algorithm>
#include <csetjmp>
#include <new>
#include <vector>

#include "ggml-cpu.h"
#include "ggml.h"
#include "formats/encoding_formats.h"
#include "runtime/encoding_registry.h"

namespace cpulinear {

namespace {

using formats::activation_form;
using formats::ACTIVATION_FORM_COUNT;

static_assert(int(GGML_TYPE_COUNT) <= GGML_TYPE_SLOTS);

// Process-wide, created on first use and never torn down; used only under
// linear_lock.  (Pointers, not objects: a static object's constructor would
// run at load, and nothing may run before the processor check.)
std::vector<uint8_t>* form_buffers[ACTIVATION_FORM_COUNT] = {};
constinit ggml_routines routines;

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

// ggml's traits say what the registry and the form table say of its types.
bool ggml_matches_registry() {
    for (const formats::activation_form_format& f : formats::ACTIVATION_FORMS) {
        const ggml_type t = ggml_type(f.ggml_type);
        if (ggml_blck_size(t) != f.block_elems || int64_t(ggml_type_size(t)) != f.block_bytes) return false;
    }
    for (const encoding_entry& e : ENCODING_REGISTRY) {
        if (e.format.ggml_type == formats::NO_GGML_TYPE) continue;
        const ggml_type t = ggml_type(e.format.ggml_type);
        const ggml_type_traits_cpu* traits = ggml_get_type_traits_cpu(t);
        const ggml_type expected_act = ggml_type(formats::activation_format(e.format.activations).ggml_type);
        if (!traits || !traits->vec_dot || traits->vec_dot_type != expected_act ||
            ggml_blck_size(t) != e.format.block_elems || int64_t(ggml_type_size(t)) != e.format.block_bytes)
            return false;
    }
    // Every form a block type takes can be made: by the library's quantizer
    // or by ggml's.
    for (const activation_entry& a : ACTIVATION_REGISTRY)
        if (a.form != activation_form::f32 && !a.paths[0] &&
            !routines.from_float[formats::activation_format(a.form).ggml_type])
            return false;
    return true;
}

enum class binding { pending, bound, mismatch };

binding bind_ggml() {
    if (!run_ggml_cpu_init()) return binding::pending;
    for (int t = 0; t < int(GGML_TYPE_COUNT); ++t) {
        const ggml_type_traits_cpu* traits = ggml_get_type_traits_cpu(ggml_type(t));
        routines.dot[t] = traits ? traits->vec_dot : nullptr;
        routines.from_float[t] = traits ? traits->from_float : nullptr;
    }
    if (!ggml_matches_registry()) return binding::mismatch;
    // Each may throw std::bad_alloc; the next call makes what is missing.
    for (std::vector<uint8_t>*& b : form_buffers)
        if (!b) b = new std::vector<uint8_t>;
    return binding::bound;
}

// The quantizer of a form on a path: the path's own, the previous path's,
// else ggml's.
ggml_from_float_fn quantizer_of(activation_form f, kernel_isa isa) {
    const activation_entry& a = ACTIVATION_REGISTRY[int(f)];
    for (int p = int(isa); p >= 0; --p)
        if (a.paths[p]) return a.paths[p];
    return routines.from_float[formats::activation_format(f).ggml_type];
}

}  // namespace

bool quant_setup() {
    // Under linear_lock.  A ggml that does not match is so for good; a
    // set-up that ran out of memory is made again by the next call.
    static binding state = binding::pending;
    if (state == binding::pending) state = bind_ggml();
    return state == binding::bound;
}

const ggml_routines& bound_ggml() { return routines; }

activation_runs prepare_activation_buffers(const float* x, int64_t M, int64_t K, formats::activation_form_set forms,
                                           kernel_isa isa) {
    activation_runs a;
    a.x = x;
    a.M = M;
    a.K = K;
    for (int i = 0; i < ACTIVATION_FORM_COUNT; ++i) {
        const activation_form f = activation_form(i);
        if (f == activation_form::f32 || !(forms & formats::form_bit(f))) continue;
        const formats::activation_form_format& ff = formats::activation_format(f);
        activation_form_runs& r = a.forms[i];
        r.block_elems = ff.block_elems;
        r.block_bytes = ff.block_bytes;
        r.blocks_per_run = ff.blocks_per_run;
        r.block_count = M * (K / ff.block_elems);
        // resize() keeps the storage when shortening and value-initialises
        // (zero-fills) what it adds.
        form_buffers[i]->resize(size_t(r.block_count * ff.block_bytes));
        r.blocks = form_buffers[i]->data();
        r.first_run = a.runs;
        r.runs = (r.block_count + ff.blocks_per_run - 1) / ff.blocks_per_run;
        r.quantize = quantizer_of(f, isa);
        a.runs += r.runs;
    }
    return a;
}

void quantize_activation_run(const activation_runs& a, int64_t r) {
    for (const activation_form_runs& f : a.forms) {
        if (r < f.first_run || r >= f.first_run + f.runs) continue;
        const int64_t b = (r - f.first_run) * f.blocks_per_run;
        const int64_t e = std::min(f.block_count, b + f.blocks_per_run);
        f.quantize(a.x + b * f.block_elems, f.blocks + b * f.block_bytes, (e - b) * f.block_elems);
        return;
    }
}

void ggml_dot_chunk(const chunk_operands& op, int64_t r0, int64_t r1, int64_t, void*) {
    const int64_t M = op.M, K = op.K, row_bytes = op.row_bytes, ldo = op.ldo;
    for (int64_t m = 0; m < M; ++m) {
        const uint8_t* act = op.act + m * op.act_row_bytes;
        for (int64_t r = r0; r < r1; ++r) op.dot(int(K), op.out + m * ldo + r, 0, op.weights + r * row_bytes, 0, act, 0, 1);
    }
}

activation_buffer_view activation_buffer(activation_form f) {
    const std::vector<uint8_t>* b = form_buffers[int(f)];
    if (!b) return {nullptr, 0};
    return {b->data(), int64_t(b->size()) / formats::activation_format(f).block_bytes};
}

}  // namespace cpulinear
