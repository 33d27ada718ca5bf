#include "fault_injection.h"

#include <dlfcn.h>
#include <errno.h>
#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <new>

namespace fault_injection {
namespace {

// -1: disarmed.  Otherwise the number of counted allocations still to pass.
std::atomic<int64_t> allocs_to_pass{-1};
std::atomic<bool> alloc_persistent{false};
std::atomic<alloc_scope> scope{alloc_scope::any_thread};
std::atomic<bool> alloc_failing{false};  // persistent mode, after the first failure
std::atomic<int32_t> starts_to_pass{-1};
std::atomic<int64_t> injected_count{0};
thread_local bool arming_thread = false;

bool counted_here() {
    switch (scope.load(std::memory_order_relaxed)) {
        case alloc_scope::any_thread: return true;
        case alloc_scope::arming_thread: return arming_thread;
        case alloc_scope::other_threads: return !arming_thread;
    }
    return true;
}

bool allocation_fails() {
    if (allocs_to_pass.load(std::memory_order_relaxed) < 0 && !alloc_failing.load(std::memory_order_relaxed))
        return false;
    if (!counted_here()) return false;
    if (alloc_failing.load(std::memory_order_relaxed)) {
        injected_count.fetch_add(1);
        return true;
    }
    // Exactly one allocation sees 0; racing ones see negative values and pass.
    if (allocs_to_pass.fetch_sub(1) != 0) return false;
    if (alloc_persistent.load()) alloc_failing.store(true);
    injected_count.fetch_add(1);
    return true;
}

void* allocate(std::size_t n) {
    if (allocation_fails()) return nullptr;
    return std::malloc(n ? n : 1);
}

void* allocate_aligned(std::size_t n, std::align_val_t a) {
    if (allocation_fails()) return nullptr;
    void* p = nullptr;
    const std::size_t align = std::max(sizeof(void*), std::size_t(a));
    return posix_memalign(&p, align, n ? n : 1) == 0 ? p : nullptr;
}

void* allocate_or_throw(std::size_t n) {
    if (void* p = allocate(n)) return p;
    throw std::bad_alloc();
}

void* allocate_aligned_or_throw(std::size_t n, std::align_val_t a) {
    if (void* p = allocate_aligned(n, a)) return p;
    throw std::bad_alloc();
}

}  // namespace

void arm_allocation_failure(int64_t skip, alloc_scope s, bool persistent) {
    arming_thread = true;
    alloc_failing.store(false);
    alloc_persistent.store(persistent);
    scope.store(s);
    allocs_to_pass.store(skip);
}

void arm_thread_start_failure(int32_t skip) { starts_to_pass.store(skip); }

void disarm() {
    allocs_to_pass.store(-1);
    alloc_failing.store(false);
    starts_to_pass.store(-1);
}

int64_t injected() { return injected_count.load(); }

}  // namespace fault_injection

using fault_injection::allocate;
using fault_injection::allocate_aligned;
using fault_injection::allocate_aligned_or_throw;
using fault_injection::allocate_or_throw;

void* operator new(std::size_t n) { return allocate_or_throw(n); }
void* operator new[](std::size_t n) { return allocate_or_throw(n); }
void* operator new(std::size_t n, const std::nothrow_t&) noexcept { return allocate(n); }
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept { return allocate(n); }
void* operator new(std::size_t n, std::align_val_t a) { return allocate_aligned_or_throw(n, a); }
void* operator new[](std::size_t n, std::align_val_t a) { return allocate_aligned_or_throw(n, a); }
void* operator new(std::size_t n, std::align_val_t a, const std::nothrow_t&) noexcept { return allocate_aligned(n, a); }
void* operator new[](std::size_t n, std::align_val_t a, const std::nothrow_t&) noexcept { return allocate_aligned(n, a); }

void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t, const std::nothrow_t&) noexcept { std::free(p); }

// The next definition in the search order (libc's, or a sanitizer's wrapper)
// starts the threads that are not meant to fail.
extern "C" int pthread_create(pthread_t* thread, const pthread_attr_t* attr, void* (*start)(void*),
                              void* arg) noexcept {
    using create_fn = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);
    static const create_fn next = reinterpret_cast<create_fn>(dlsym(RTLD_NEXT, "pthread_create"));
    if (fault_injection::starts_to_pass.load() >= 0 && fault_injection::starts_to_pass.fetch_sub(1) == 0) {
        fault_injection::injected_count.fetch_add(1);
        return EAGAIN;
    }
    return next(thread, attr, start, arg);
}
