// The two exported functions and request validation.
//
// Compiled for baseline x86-64: nothing here may use AVX before cpu_check()
// has said yes.  Every C++ exception is caught here; none crosses the C
// boundary.
#include "cpu_linear.h"

#include <pthread.h>

#include <algorithm>
#include <vector>

#include "runtime/call_stack.h"
#include "runtime/cpu_check.h"
#include "runtime/fifo_lock.h"
#include "runtime/fp_mode.h"
#include "runtime/immortal.h"
#include "binding/ggml_binding.h"
#include "runtime/encoding_registry.h"
#include "runtime/linear_plan.h"
#include "runtime/linear_task.h"
#include "runtime/request_check.h"
#include "runtime/thread_pool.h"

#define CPU_LINEAR_EXPORT extern "C" __attribute__((visibility("default")))

namespace cpulinear {
namespace {

// Serialises requests: one task at a time uses the pool and the buffers.
// Callers, and fork, are served in the order they came.
constinit fifo_lock linear_lock;

// Set while this thread is inside one of the exported functions, waiting for
// linear_lock included.  (A scope restores the value it found: a signal
// handler may call cpu_linear_supported in the middle of a call.)  A
// cpu_linear made while it is set -- from a signal handler, say -- is
// refused at once: it would wait for the lock its own thread holds, or is
// queued for, behind the call it interrupted.
thread_local bool inside_call = false;
class inside_call_scope {
public:
    inside_call_scope() noexcept : outer_(inside_call) { inside_call = true; }
    ~inside_call_scope() { inside_call = outer_; }

private:
    bool outer_;
};

// fork: whatever linear_lock guards (the ggml binding and ggml's own lock
// with it, the pool record, the activation buffers) may be half made by a
// call in another thread, which the child would not have to finish it.  So
// the forking thread first waits for the processor check and for the calls
// queued before it to end, holding linear_lock across the fork; the child
// then frees it and forgets the parent's pool, whose threads it does not
// have.
//
// A fork from a signal handler that interrupted this very thread inside a
// call (a crash reporter's, say) cannot wait for that call: it would never
// end.  That fork takes nothing; its child gets the library as it stood, in
// the middle of a call, and must not call it (it may run only
// async-signal-safe functions anyway).
//
// While fork() waits for linear_lock or holds it, the other fork handlers of
// the process run on this thread too (a host's prepare handler registered
// before the library was loaded runs after this one): a cpu_linear they make
// is refused at once, like a re-entrant one, since it would queue behind the
// fork's own ticket.
thread_local bool fork_holds_lock = false;
void before_fork() {
    if (inside_call) return;
    const default_fp_mode fp_mode;
    cpu_check();
    // Set before the wait: a signal handler that runs on this thread while
    // it waits must not queue behind it either.
    fork_holds_lock = true;
    linear_lock.lock();
}
void after_fork_in_parent() {
    if (!fork_holds_lock) return;
    fork_holds_lock = false;
    linear_lock.unlock();
}
void after_fork_in_child() {
    if (!fork_holds_lock) return;
    fork_holds_lock = false;
    linear_lock.reset_in_child();
    forget_thread_pool();
}

// At load, before any thread can be inside the library.
__attribute__((constructor)) void register_fork_handlers() {
    pthread_atfork(&before_fork, &after_fork_in_parent, &after_fork_in_child);
}

enum : int32_t { DONE = 0, REFUSED = 1 };

// The plans and the chunk table are kept from call to call, so that a call
// in the steady state allocates nothing.  Guarded by linear_lock.
immortal<std::vector<item_plan>> kept_plans;
immortal<std::vector<int64_t>> kept_chunk_start;

// An accepted request (see check_request) with what it needs, under
// linear_lock.
int32_t run_locked(const float* x, int64_t M, int64_t K, int32_t n_items, const linear_item* items,
                   int32_t n_threads, const request_needs& needs) {
    const int64_t chunks = needs.chunks;
    const bool quantized = needs.forms != 0;
    if (!thread_scratch_key_ready()) return REFUSED;
    if (quantized && !quant_setup()) return REFUSED;
    linear_task task;
    const kernel_isa isa = active_kernel_isa();
    if (quantized) task.act = prepare_activation_buffers(x, M, K, needs.forms, isa);

    bool start_failed = false;
    thread_pool* pool = get_thread_pool(n_threads, &start_failed);
    if (start_failed) return REFUSED;
    // No activation rows, or no weight rows: nothing to write, and nothing
    // reads the activations, so they are not quantized.  (With M = 0 the
    // rows are not bounded by memory: nothing may walk their chunks.  The
    // helper count below needs at least one chunk.)
    if (M == 0 || chunks == 0) return DONE;

    std::vector<item_plan>& plans = *kept_plans;
    std::vector<int64_t>& chunk_start = *kept_chunk_start;
    plans.resize(size_t(n_items));
    chunk_start.resize(size_t(n_items) + 1);
    chunk_start[0] = 0;
    for (int32_t i = 0; i < n_items; ++i) {
        plans[size_t(i)] = make_item_plan(items[i], x, M, K, task.act, isa);
        chunk_start[size_t(i) + 1] = chunk_start[size_t(i)] + item_chunks(items[i].rows);
    }
    task.n_items = n_items;
    task.plans = plans.data();
    task.chunk_start = chunk_start.data();
    // Helpers the call can use: never more than its thread count allows,
    // nor more than the chunks beyond the caller's first.
    const int32_t wanted = n_threads > 1 ? n_threads : 1;
    const int32_t P = wanted < pool->n_threads ? wanted : pool->n_threads;
    const int32_t helpers = int32_t(std::min<int64_t>(P - 1, chunks - 1));
    task.n_threads = helpers + 1;
    plan_activation_runs(&task);
    plan_chunk_segments(&task);
    pool_run(pool, &linear_worker, &task, helpers);
    return task.failed.load(std::memory_order_relaxed) ? REFUSED : DONE;
}

// A request with its arguments, for the library's stack (call_stack.h),
// where no exception may leave the function it runs.
struct locked_call {
    const float* x;
    int64_t M, K;
    int32_t n_items;
    const linear_item* items;
    int32_t n_threads;
    const request_needs* needs;
    int32_t result = REFUSED;

    static void run(void* p) noexcept {
        auto* c = static_cast<locked_call*>(p);
        try {
            c->result = run_locked(c->x, c->M, c->K, c->n_items, c->items, c->n_threads, *c->needs);
        } catch (...) {
            c->result = REFUSED;
        }
    }
};

int32_t run_request(const float* x, int64_t M, int64_t K, int32_t n_items, const linear_item* items,
                    int32_t n_threads, const request_needs& needs) {
    struct lock_holder {
        lock_holder() noexcept { linear_lock.lock(); }
        ~lock_holder() { linear_lock.unlock(); }
    } lock;
    locked_call call{x, M, K, n_items, items, n_threads, &needs};
    if (!run_on_library_stack(&locked_call::run, &call)) return REFUSED;
    return call.result;
}

}  // namespace
}  // namespace cpulinear

CPU_LINEAR_EXPORT int32_t cpu_linear(const float* x, int64_t M, int64_t K, int32_t n_items,
                                     const linear_item* items, int32_t n_threads) noexcept {
    using namespace cpulinear;
    // Re-entered from this thread (a signal or fork handler): the call it is
    // inside of holds the lock or waits for it.
    if (inside_call || fork_holds_lock) return REFUSED;
    const inside_call_scope inside;
    // The caller's floating-point mode comes back on every return.
    const default_fp_mode fp_mode;
    if (!cpu_check()) return REFUSED;
    // The rules read only the caller's request: checked before the lock, so
    // that a refusal never waits for another thread's call.
    request_needs needs;
    if (check_request(M, K, n_items, items, &needs).rule != refusal_rule::none) return REFUSED;
    try {
        return run_request(x, M, K, n_items, items, n_threads, needs);
    } catch (...) {
        // Memory or a thread: the lock is released by its guard.
        return REFUSED;
    }
}

CPU_LINEAR_EXPORT int32_t cpu_linear_supported(int32_t kind, int32_t format) noexcept {
    using namespace cpulinear;
    const inside_call_scope inside;
    const default_fp_mode fp_mode;
    if (!cpu_check()) return 0;
    return find_encoding(kind, format) ? 1 : 0;
}
