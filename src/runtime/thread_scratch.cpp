// The per-thread scratch behind a thread-specific key.  Baseline x86-64 code,
// though it runs only after the processor check.
#include <pthread.h>

#include <new>

#include "runtime/linear_task.h"

namespace cpulinear {

namespace {

pthread_key_t scratch_key;
bool scratch_key_made = false;  // under linear_lock; published to the pool with each task

// Run by the thread library when a thread that has a scratch ends.
void free_scratch(void* p) { delete static_cast<thread_scratch*>(p); }

}  // namespace

bool thread_scratch_key_ready() {
    if (!scratch_key_made) scratch_key_made = pthread_key_create(&scratch_key, &free_scratch) == 0;
    return scratch_key_made;
}

thread_scratch& this_thread_scratch() {
    if (void* p = pthread_getspecific(scratch_key)) return *static_cast<thread_scratch*>(p);
    auto* scratch = new thread_scratch;
    if (pthread_setspecific(scratch_key, scratch) != 0) {
        delete scratch;
        throw std::bad_alloc();
    }
    return *scratch;
}

}  // namespace cpulinear
