#include "fault_injection.h"

#include <dlfcn.h>
#include <errno.h>
#include <pthread.h>
#include <string.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <new>

// The C allocator's functions run before a sanitizer's runtime has made its
// shadow memory (it allocates while it starts): they and everything they
// call are built without the sanitizers' checks.
#define NOT_INSTRUMENTED __attribute__((no_sanitize("address,undefined")))

namespace fault_injection {

void raw_free(void* p);

namespace {

// -1: disarmed.  Otherwise the number of counted allocations still to pass.
// This and alloc_failing are plain variables under __atomic built-ins: the
// C allocator reads them before a sanitizer's runtime is up, when the
// std::atomic members, out of line in its build, cannot run yet.
int64_t allocs_to_pass = -1;
std::atomic<bool> alloc_persistent{false};
std::atomic<alloc_scope> scope{alloc_scope::any_thread};
std::atomic<alloc_source> source{alloc_source::any};
bool alloc_failing = false;  // persistent mode, after the first failure
std::atomic<int32_t> starts_to_pass{-1};
std::atomic<int64_t> injected_count{0};
thread_local bool arming_thread = false;

// AddressSanitizer's runtime calls the C allocator as it starts each new
// thread and stops the process when that fails: in its build, C allocations
// count on the arming thread only.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool C_ALLOCATIONS_OF_THE_ARMING_THREAD_ONLY = true;
#else
constexpr bool C_ALLOCATIONS_OF_THE_ARMING_THREAD_ONLY = false;
#endif

NOT_INSTRUMENTED bool counted_here(bool c_library) {
    if (!c_library && source.load(std::memory_order_relaxed) == alloc_source::c_library) return false;
    if (c_library && C_ALLOCATIONS_OF_THE_ARMING_THREAD_ONLY && !arming_thread) return false;
    switch (scope.load(std::memory_order_relaxed)) {
        case alloc_scope::any_thread: return true;
        case alloc_scope::arming_thread: return arming_thread;
        case alloc_scope::other_threads: return !arming_thread;
    }
    return true;
}

NOT_INSTRUMENTED bool allocation_fails(bool c_library) {
    if (__atomic_load_n(&allocs_to_pass, __ATOMIC_RELAXED) < 0 && !__atomic_load_n(&alloc_failing, __ATOMIC_RELAXED))
        return false;
    if (!counted_here(c_library)) return false;
    if (__atomic_load_n(&alloc_failing, __ATOMIC_RELAXED)) {
        injected_count.fetch_add(1);
        return true;
    }
    // Exactly one allocation sees 0; racing ones see negative values and pass.
    if (__atomic_fetch_sub(&allocs_to_pass, 1, __ATOMIC_SEQ_CST) != 0) return false;
    if (alloc_persistent.load()) __atomic_store_n(&alloc_failing, true, __ATOMIC_SEQ_CST);
    injected_count.fetch_add(1);
    return true;
}

// The allocator these definitions stand in front of: the next one in the
// search order (the C library's, or a sanitizer's), found on first use.
// dlsym may allocate while it looks them up; those few blocks come from a
// static arena and are never freed.
struct next_allocator {
    void* (*malloc)(size_t);
    void* (*calloc)(size_t, size_t);
    void* (*realloc)(void*, size_t);
    void (*free)(void*);
    int (*posix_memalign)(void**, size_t, size_t);
    void* (*aligned_alloc)(size_t, size_t);
    void* (*memalign)(size_t, size_t);
};
next_allocator next{};
int next_state = 0;  // 0 not looked up, 1 being looked up, 2 ready (__atomic built-ins)

alignas(64) unsigned char arena[1 << 16];
size_t arena_used = 0;  // __atomic built-ins
constexpr size_t ARENA_HEADER = 64;  // keeps every alignment up to 64; holds the size

NOT_INSTRUMENTED bool in_arena(const void* p) {
    return static_cast<const unsigned char*>(p) >= arena && static_cast<const unsigned char*>(p) < arena + sizeof arena;
}

NOT_INSTRUMENTED void* arena_allocate(size_t n) {
    const size_t need = ARENA_HEADER + (n + 63) / 64 * 64;
    const size_t at = __atomic_fetch_add(&arena_used, need, __ATOMIC_RELAXED);
    if (at + need > sizeof arena) return nullptr;
    memcpy(arena + at, &n, sizeof n);
    return arena + at + ARENA_HEADER;
}

NOT_INSTRUMENTED size_t arena_size(const void* p) {
    size_t n;
    memcpy(&n, static_cast<const unsigned char*>(p) - ARENA_HEADER, sizeof n);
    return n;
}

template <class F>
NOT_INSTRUMENTED F look_up(const char* name) {
    return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

// False while the lookup is in progress (on this thread: the first
// allocation of the process comes before any other thread exists).
NOT_INSTRUMENTED bool next_ready() {
    const int state = __atomic_load_n(&next_state, __ATOMIC_ACQUIRE);
    if (state == 2) return true;
    if (state == 1) return false;
    __atomic_store_n(&next_state, 1, __ATOMIC_RELAXED);
    next_allocator n;
    n.malloc = look_up<decltype(n.malloc)>("malloc");
    n.calloc = look_up<decltype(n.calloc)>("calloc");
    n.realloc = look_up<decltype(n.realloc)>("realloc");
    n.free = look_up<decltype(n.free)>("free");
    n.posix_memalign = look_up<decltype(n.posix_memalign)>("posix_memalign");
    n.aligned_alloc = look_up<decltype(n.aligned_alloc)>("aligned_alloc");
    n.memalign = look_up<decltype(n.memalign)>("memalign");
    next = n;
    __atomic_store_n(&next_state, 2, __ATOMIC_RELEASE);
    return true;
}

NOT_INSTRUMENTED void* raw_malloc(size_t n) { return next_ready() ? next.malloc(n) : arena_allocate(n); }

NOT_INSTRUMENTED void* raw_aligned(size_t n, size_t align) {
    if (!next_ready()) return align <= 64 ? arena_allocate(n) : nullptr;
    void* p = nullptr;
    return next.posix_memalign(&p, align, n) == 0 ? p : nullptr;
}

void* allocate(std::size_t n) {
    if (allocation_fails(false)) return nullptr;
    return raw_malloc(n ? n : 1);
}

void* allocate_aligned(std::size_t n, std::align_val_t a) {
    if (allocation_fails(false)) return nullptr;
    return raw_aligned(n ? n : 1, std::max(sizeof(void*), std::size_t(a)));
}

void* allocate_or_throw(std::size_t n) {
    if (void* p = allocate(n)) return p;
    throw std::bad_alloc();
}

void* allocate_aligned_or_throw(std::size_t n, std::align_val_t a) {
    if (void* p = allocate_aligned(n, a)) return p;
    throw std::bad_alloc();
}

// A C allocation that is to fail: null, with errno set as the C library sets it.
NOT_INSTRUMENTED bool c_allocation_fails() {
    if (!allocation_fails(true)) return false;
    errno = ENOMEM;
    return true;
}

std::atomic<bool> watching_getenv{false};
constexpr int MAX_NAMES = 64;
constexpr size_t MAX_NAME = 64;
char getenv_names[MAX_NAMES][MAX_NAME];
std::atomic<int> getenv_count{0};

void note_getenv(const char* name) {
    if (!watching_getenv.load(std::memory_order_relaxed)) return;
    const int i = getenv_count.fetch_add(1);
    if (i < MAX_NAMES) {
        strncpy(getenv_names[i], name, MAX_NAME - 1);
        getenv_names[i][MAX_NAME - 1] = 0;
    }
}

}  // namespace

NOT_INSTRUMENTED void raw_free(void* p) {
    if (p && !in_arena(p) && next_ready()) next.free(p);
}

void arm_allocation_failure(int64_t skip, alloc_scope s, bool persistent, alloc_source from) {
    arming_thread = true;
    __atomic_store_n(&alloc_failing, false, __ATOMIC_SEQ_CST);
    alloc_persistent.store(persistent);
    scope.store(s);
    source.store(from);
    __atomic_store_n(&allocs_to_pass, skip, __ATOMIC_SEQ_CST);
}

void arm_thread_start_failure(int32_t skip) { starts_to_pass.store(skip); }

void disarm() {
    __atomic_store_n(&allocs_to_pass, int64_t(-1), __ATOMIC_SEQ_CST);
    __atomic_store_n(&alloc_failing, false, __ATOMIC_SEQ_CST);
    starts_to_pass.store(-1);
}

int64_t injected() { return injected_count.load(); }

void start_watching_getenv() {
    getenv_count.store(0);
    watching_getenv.store(true);
}

std::vector<std::string> stop_watching_getenv() {
    watching_getenv.store(false);
    std::vector<std::string> names;
    for (int i = 0; i < std::min(getenv_count.load(), MAX_NAMES); ++i) names.emplace_back(getenv_names[i]);
    return names;
}

}  // namespace fault_injection

using fault_injection::allocate;
using fault_injection::allocate_aligned;
using fault_injection::allocate_aligned_or_throw;
using fault_injection::allocate_or_throw;
using fault_injection::c_allocation_fails;
using fault_injection::next;
using fault_injection::next_ready;

void* operator new(std::size_t n) { return allocate_or_throw(n); }
void* operator new[](std::size_t n) { return allocate_or_throw(n); }
void* operator new(std::size_t n, const std::nothrow_t&) noexcept { return allocate(n); }
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept { return allocate(n); }
void* operator new(std::size_t n, std::align_val_t a) { return allocate_aligned_or_throw(n, a); }
void* operator new[](std::size_t n, std::align_val_t a) { return allocate_aligned_or_throw(n, a); }
void* operator new(std::size_t n, std::align_val_t a, const std::nothrow_t&) noexcept { return allocate_aligned(n, a); }
void* operator new[](std::size_t n, std::align_val_t a, const std::nothrow_t&) noexcept { return allocate_aligned(n, a); }

void operator delete(void* p) noexcept { fault_injection::raw_free(p); }
void operator delete[](void* p) noexcept { fault_injection::raw_free(p); }
void operator delete(void* p, std::size_t) noexcept { fault_injection::raw_free(p); }
void operator delete[](void* p, std::size_t) noexcept { fault_injection::raw_free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { fault_injection::raw_free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { fault_injection::raw_free(p); }
void operator delete(void* p, std::align_val_t) noexcept { fault_injection::raw_free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { fault_injection::raw_free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { fault_injection::raw_free(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { fault_injection::raw_free(p); }
void operator delete(void* p, std::align_val_t, const std::nothrow_t&) noexcept { fault_injection::raw_free(p); }
void operator delete[](void* p, std::align_val_t, const std::nothrow_t&) noexcept { fault_injection::raw_free(p); }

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

// The C allocator.  realloc counts only when it may need new memory.
extern "C" {

NOT_INSTRUMENTED void* malloc(size_t n) noexcept {
    if (c_allocation_fails()) return nullptr;
    return fault_injection::raw_malloc(n);
}

NOT_INSTRUMENTED void* calloc(size_t count, size_t size) noexcept {
    if (c_allocation_fails()) return nullptr;
    if (!next_ready()) {
        size_t bytes;
        if (__builtin_mul_overflow(count, size, &bytes)) return nullptr;
        return fault_injection::arena_allocate(bytes);  // static storage: already zero
    }
    return next.calloc(count, size);
}

NOT_INSTRUMENTED void* realloc(void* p, size_t n) noexcept {
    if (p && fault_injection::in_arena(p)) {
        void* q = malloc(n);
        if (q) memcpy(q, p, std::min(n, fault_injection::arena_size(p)));
        return q;
    }
    if (n != 0 && c_allocation_fails()) return nullptr;
    if (!next_ready()) return fault_injection::arena_allocate(n);
    return next.realloc(p, n);
}

NOT_INSTRUMENTED void free(void* p) noexcept { fault_injection::raw_free(p); }

NOT_INSTRUMENTED int posix_memalign(void** out, size_t align, size_t n) noexcept {
    if (c_allocation_fails()) return ENOMEM;
    if (!next_ready()) {
        *out = align <= 64 ? fault_injection::arena_allocate(n) : nullptr;
        return *out ? 0 : ENOMEM;
    }
    return next.posix_memalign(out, align, n);
}

NOT_INSTRUMENTED void* aligned_alloc(size_t align, size_t n) noexcept {
    if (c_allocation_fails()) return nullptr;
    if (!next_ready()) return align <= 64 ? fault_injection::arena_allocate(n) : nullptr;
    return next.aligned_alloc(align, n);
}

NOT_INSTRUMENTED void* memalign(size_t align, size_t n) noexcept {
    if (c_allocation_fails()) return nullptr;
    if (!next_ready()) return align <= 64 ? fault_injection::arena_allocate(n) : nullptr;
    return next.memalign(align, n);
}

char* getenv(const char* name) noexcept {
    using getenv_fn = char* (*)(const char*);
    static const getenv_fn next_getenv = reinterpret_cast<getenv_fn>(dlsym(RTLD_NEXT, "getenv"));
    fault_injection::note_getenv(name);
    return next_getenv(name);
}

}  // extern "C"
