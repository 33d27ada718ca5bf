// Platform failures injected into the library from outside (fault_injection.h):
// a pool thread that cannot start, and memory that runs out while the pool is
// made, while ggml's CPU set-up runs, while the activation buffers grow and
// while a pool thread makes its scratch; and a heap really exhausted.  The
// failing call returns 1 and neither crashes nor hangs; the lock is released;
// the next calls work and are exact.
//
// The pool is made once per process, so every case runs in a child of its
// own, and each sweep moves the failure one allocation further until a call
// no longer reaches it.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/resource.h>

#include <cstring>
#include <functional>
#include <memory>
#include <random>
#include <thread>

#include "cpu_linear_encoders.h"
#include "fault_injection.h"
#include "request_mix.h"
#include "test_util.h"

using namespace reliability;
using fault_injection::alloc_scope;
using fault_injection::alloc_source;
using testing_util::run_in_child;

namespace {

constexpr int32_t POOL = 8;
constexpr int CHILD_TIME_BOUND_S = 120;
constexpr int MAX_SWEEP = 400;

// Exit codes of a case.
enum : int { SURVIVED = 0, FAILED = 1, NOT_REACHED = 2 };

// Faults counted across children.
class shared_tally {
public:
    shared_tally() {
        void* p = mmap(nullptr, sizeof(int64_t), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
        if (p == MAP_FAILED) throw std::bad_alloc();
        value_ = static_cast<int64_t*>(p);
        *value_ = 0;
    }
    ~shared_tally() { munmap(value_, sizeof(int64_t)); }
    void add(int64_t n) { __atomic_fetch_add(value_, n, __ATOMIC_RELAXED); }
    int64_t get() const { return __atomic_load_n(value_, __ATOMIC_RELAXED); }

private:
    int64_t* value_;
};

struct requests {
    request small, big;
};

// Built before any child exists, and without calling the library, so that
// every child starts without a pool.  The big request grows the activation
// buffers and the t128 scratch beyond the small one.
const requests& test_requests() {
    static const requests r = [] {
        std::mt19937 rng(70);
        requests q;
        q.small = make_request(rng, every_encoding, 2, 256, 5);
        q.big = make_request(rng, every_encoding, 24, 2048, 40);
        return q;
    }();
    return r;
}

// One call of req with `arm` in force exactly around it.
struct armed_call {
    int32_t status;
    int64_t faults;
    run_result outputs;
};
armed_call call_armed(const request& req, int32_t n_threads, const std::function<void()>& arm) {
    std::vector<std::unique_ptr<testing_util::guarded_output>> outs;
    std::vector<linear_item> items;
    for (const weight_matrix& m : req.matrices) {
        outs.push_back(std::make_unique<testing_util::guarded_output>(size_t(req.M * m.rows)));
        items.push_back(m.item(outs.back()->data()));
    }
    const int64_t before = fault_injection::injected();
    arm();
    const int32_t status = cpu_linear(req.x.data(), req.M, req.K, int32_t(items.size()), items.data(), n_threads);
    fault_injection::disarm();
    armed_call c{status, fault_injection::injected() - before, {}};
    c.outputs.status = status;
    for (const auto& o : outs) {
        c.outputs.outputs.emplace_back(o->data(), o->data() + o->size());
        c.outputs.guards_intact = c.outputs.guards_intact && o->guards_intact();
    }
    return c;
}

bool report(const std::string& err, const char* what) {
    if (err.empty()) return true;
    fprintf(stderr, "%s: %s\n", what, err.c_str());
    return false;
}

// In a child: the armed call, then the proof that the library is whole.
// attempts: how many times the armed call is made while it meets no fault.
// Which pool threads take part in a call depends on which are on a processor
// at the time, so a case aimed at the pool threads' allocations tries again.
int fault_case(bool warm_up, const std::function<void()>& arm, int expected_threads_after, shared_tally& tally,
               int attempts = 1) {
    const int base = count_threads() - 1;  // threads that are not the library's, besides this one
    request big = test_requests().big, small = test_requests().small;
    if (warm_up && !(make_pool(POOL, &cpu_linear) && run_request(small, POOL, &cpu_linear).status == 0)) {
        fprintf(stderr, "warm-up failed\n");
        return FAILED;
    }
    armed_call faulty = call_armed(big, POOL, arm);
    for (int a = 1; a < attempts && faulty.faults == 0; ++a) faulty = call_armed(big, POOL, arm);
    if (faulty.faults > 0 && faulty.status != 1) {
        fprintf(stderr, "returned %d after %lld injected faults\n", faulty.status, (long long)faulty.faults);
        return FAILED;
    }
    // The lock was released: a call from another thread gets it.
    run_result next;
    std::thread([&] { next = run_request(big, POOL, &cpu_linear); }).join();
    if (expected_threads_after) {
        const int threads = settled_thread_count([&](int n) { return n - base == expected_threads_after; }) - base;
        if (threads != expected_threads_after) {
            fprintf(stderr, "%d threads after the failure, expected %d\n", threads, expected_threads_after);
            return FAILED;
        }
    }
    const bool ok = report(compute_expected(big, &cpu_linear), "oracle (big)") &&
                    report(compute_expected(small, &cpu_linear), "oracle (small)") &&
                    (faulty.faults > 0 || report(compare(big, faulty.outputs), "call that met no fault")) &&
                    report(compare(big, next), "first call after the fault") &&
                    report(run_and_compare(big, POOL, &cpu_linear), "big request") &&
                    report(run_and_compare(small, POOL, &cpu_linear), "small request") &&
                    report(run_and_compare(small, 3, &cpu_linear), "small request, 3 threads");
    if (!ok) return FAILED;
    tally.add(faulty.faults);
    return faulty.faults > 0 ? SURVIVED : NOT_REACHED;
}

// Moves the failing allocation one further per child until a call meets none.
// Whatever failed (a thread's start among them), the pool has its full size
// after the next call.
void sweep_allocations(bool warm_up, alloc_scope scope, const char* what, alloc_source source = alloc_source::any) {
    test_requests();
    for (bool persistent : {false, true}) {
        shared_tally tally;
        int survived = 0, status = SURVIVED;
        for (int64_t skip = 0; skip < MAX_SWEEP && status == SURVIVED; ++skip) {
            status = run_in_child(
                [&] {
                    return fault_case(
                        warm_up, [&] { fault_injection::arm_allocation_failure(skip, scope, persistent, source); },
                        POOL, tally, scope == alloc_scope::other_threads ? 20 : 1);
                },
                CHILD_TIME_BOUND_S);
            if (status == SURVIVED) ++survived;
        }
        EXPECT_EQ(status, NOT_REACHED) << what << (persistent ? ", failing from the n-th allocation on"
                                                              : ", failing the n-th allocation")
                                       << ": case " << survived << " ended with " << status;
        EXPECT_GT(survived, 0) << what << ": no allocation was reached";
        printf("%s (%s): %d calls failed and recovered, %lld faults injected\n", what,
               persistent ? "from the n-th allocation on" : "the n-th allocation", survived, (long long)tally.get());
    }
}

// The first call fails; the threads that started stay, and the next call
// starts the missing ones: the pool has the size the first call asked for
// (the case counts the calling thread too), not the size it could make.
TEST(Faults, PoolThreadThatCannotStartIsStartedByTheNextCall) {
    test_requests();
    shared_tally tally;
    for (int32_t k = 1; k < POOL; ++k) {
        SCOPED_TRACE("pool thread " + std::to_string(k) + " fails to start");
        EXPECT_EQ(run_in_child([&] { return fault_case(false, [&] { fault_injection::arm_thread_start_failure(k - 1); }, POOL, tally); },
                               CHILD_TIME_BOUND_S),
                  SURVIVED);
    }
    EXPECT_EQ(tally.get(), POOL - 1);
    printf("thread start: %lld faults injected and survived\n", (long long)tally.get());
}

TEST(Faults, MemoryWhileThePoolIsMade) {
    // The first call of a process: the ggml binding, the pool record, the
    // threads' arguments, the activation buffers, the chunk table and every
    // thread's scratch are all made here.
    sweep_allocations(false, alloc_scope::any_thread, "first call");
}

// The first call with a block type runs ggml's CPU set-up, whose allocations
// are C ones (malloc, posix_memalign); ggml aborts the process when they fail,
// after a backtrace that forks from inside the call.  Failing every C
// allocation from the first on makes the set-up fail; one at a time, each C
// allocation of the first call.
TEST(Faults, MemoryInGgmlSetUp) {
    test_requests();
    shared_tally tally;
    const auto fail_c_allocations = [] {
        fault_injection::arm_allocation_failure(0, alloc_scope::any_thread, true, alloc_source::c_library);
    };
    const int status = run_in_child([&] { return fault_case(false, fail_c_allocations, 0, tally); }, 30);
    EXPECT_EQ(status, SURVIVED) << "(" << 128 + SIGALRM << ": hung, " << 128 + SIGABRT << ": aborted)";
    sweep_allocations(false, alloc_scope::any_thread, "C allocations of the first call", alloc_source::c_library);
}

// What the library reads from the environment: ggml's set-up reads
// GGML_CPU_DISABLE_FUSION (only ggml's graph computation, which the library
// does not use, looks at it), and nothing else is read, when the set-up
// fails either.
int environment_reads() {
    request big = test_requests().big, small = test_requests().small;
    fill_expected(big);  // without the library: the armed call is its first
    fill_expected(small);
    fault_injection::start_watching_getenv();
    const armed_call failed = call_armed(big, POOL, [] {
        fault_injection::arm_allocation_failure(0, alloc_scope::any_thread, true, alloc_source::c_library);
    });
    const std::vector<std::string> while_failing = fault_injection::stop_watching_getenv();
    fault_injection::start_watching_getenv();
    const run_result next = run_request(big, POOL, &cpu_linear);
    const run_result later = run_request(small, POOL, &cpu_linear);
    const std::vector<std::string> after = fault_injection::stop_watching_getenv();
    bool ok = report(compare(big, next), "after the failure") && report(compare(small, later), "a later call");
    if (failed.status != 1) {
        fprintf(stderr, "the failing set-up returned %d\n", failed.status);
        ok = false;
    }
    for (const std::string& name : while_failing)
        if (name != "GGML_CPU_DISABLE_FUSION") {
            fprintf(stderr, "read %s in a failing set-up\n", name.c_str());
            ok = false;
        }
    for (const std::string& name : after)
        if (name != "GGML_CPU_DISABLE_FUSION") {
            fprintf(stderr, "read %s\n", name.c_str());
            ok = false;
        }
    if (after.size() != 1) {
        fprintf(stderr, "%zu reads in the set-up and a later call, expected 1\n", after.size());
        ok = false;
    }
    return ok ? SURVIVED : FAILED;
}

TEST(Faults, OnlyGgmlsFusionSwitchIsReadFromTheEnvironment) {
    test_requests();
    EXPECT_EQ(run_in_child(&environment_reads, 30), SURVIVED);
}

// A heap that is really exhausted, as a host's other work may leave it: the
// address space is capped and filled, then a first call with block types is
// made (ggml's set-up makes its first allocation), and the cap lifted.
int call_on_an_exhausted_heap() {
    request big = test_requests().big, small = test_requests().small;
    fill_expected(big);  // without the library: the capped call is its first
    fill_expected(small);
    prepared_call call(big);
    rlimit old;
    getrlimit(RLIMIT_AS, &old);
    long pages = 0;
    if (FILE* f = fopen("/proc/self/statm", "r")) {
        if (fscanf(f, "%ld", &pages) != 1) pages = 0;
        fclose(f);
    }
    if (pages <= 0) return FAILED;
    rlimit capped = old;
    capped.rlim_cur = rlim_t(pages) * rlim_t(sysconf(_SC_PAGESIZE)) + (rlim_t(64) << 20);
    if (setrlimit(RLIMIT_AS, &capped) != 0) return FAILED;
    // Every size class drained, large to small (the allocator keeps freed
    // blocks by size); each block holds the address of the one before it.
    void* held = nullptr;
    int64_t blocks = 0;
    std::vector<size_t> sizes = {size_t(1) << 20, 65536, 4096};
    for (size_t size = 1024; size >= 8; size -= 8) sizes.push_back(size);
    for (size_t size : sizes)
        while (void* p = malloc(size)) {
            *static_cast<void**>(p) = held;
            held = p;
            ++blocks;
        }
    call.call(POOL, &cpu_linear);
    const int32_t status = call.status();
    while (held) {
        void* before = *static_cast<void**>(held);
        free(held);
        held = before;
    }
    setrlimit(RLIMIT_AS, &old);
    if (status != 1) {
        fprintf(stderr, "with %lld blocks held the call returned %d\n", (long long)blocks, status);
        return FAILED;
    }
    call.call(POOL, &cpu_linear);
    if (!call.exact()) {
        fprintf(stderr, "the call after the memory returned was not exact\n");
        return FAILED;
    }
    return report(run_and_compare(small, 3, &cpu_linear), "small request") ? SURVIVED : FAILED;
}

TEST(Faults, ExhaustedHeapDuringGgmlSetUp) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the sanitizer's shadow memory does not live under a cap on the address space";
#endif
    test_requests();
    const int status = run_in_child(&call_on_an_exhausted_heap, 30);
    EXPECT_EQ(status, SURVIVED) << "(" << 128 + SIGALRM << ": hung, " << 128 + SIGABRT << ": aborted, " << 128 + SIGSEGV
                                << ": crashed)";
}

TEST(Faults, MemoryWhileTheActivationBuffersGrow) {
    // The calling thread grows the activation buffers, the plans and the
    // chunk table.
    sweep_allocations(true, alloc_scope::arming_thread, "calling thread");
}

TEST(Faults, MemoryWhenAPoolThreadMakesItsScratch) {
    // A pool thread makes its scratch at the first chunk it takes: in the
    // first call, since a warm-up would leave it made for good.
    sweep_allocations(false, alloc_scope::other_threads, "pool threads");
}

// The encoders' first IQ3_S or IQ2_S encode makes ggml's search tables.
// Memory that fails there (one of the first C allocations of the encode, or
// every one from there on) makes that encode return 1 or encode as usual,
// never crash; the next encode, with memory back, gives the blocks of a
// process that met no fault.  (The set-up's sorts allocate too, tens of
// thousands of times, and do without when they cannot: a sweep would not
// end, so the first few are failed.)
int encode_with_memory_failing(int32_t type, int64_t skip, bool persistent, const std::vector<float>& w,
                               int64_t rows, int64_t K, const uint8_t* expected) {
    const int64_t bytes = cpu_linear_weight_bytes(WEIGHT_KIND_QUANT, type, rows, K);
    std::vector<uint8_t> got(static_cast<size_t>(bytes));
    const int64_t before = fault_injection::injected();
    fault_injection::arm_allocation_failure(skip, alloc_scope::any_thread, persistent, alloc_source::c_library);
    const int32_t status = cpu_linear_encode_quant(type, w.data(), rows, K, got.data());
    fault_injection::disarm();
    const bool reached = fault_injection::injected() > before;
    if (status == 0 && std::memcmp(got.data(), expected, size_t(bytes)) != 0) {
        fprintf(stderr, "the encode that met the failure gave other blocks\n");
        return FAILED;
    }
    if (!reached && status != 0) return FAILED;
    if (cpu_linear_encode_quant(type, w.data(), rows, K, got.data()) != 0 ||
        std::memcmp(got.data(), expected, size_t(bytes)) != 0) {
        fprintf(stderr, "the encode after the failure %s\n", status == 0 ? "gave other blocks" : "failed");
        return FAILED;
    }
    return reached ? SURVIVED : NOT_REACHED;
}

TEST(Faults, MemoryWhileTheEncodersMakeGgmlsTables) {
    constexpr int64_t rows = 3, K = 512;
    std::mt19937 rng(71);
    const std::vector<float> w = testing_util::random_floats(rng, size_t(rows * K));
    for (const int32_t type : {CPU_LINEAR_IQ3_S, CPU_LINEAR_IQ2_S}) {
        SCOPED_TRACE("type " + std::to_string(type));
        // The blocks of a process that met no fault, made in a child so that
        // every case starts without the tables.
        const int64_t bytes = cpu_linear_weight_bytes(WEIGHT_KIND_QUANT, type, rows, K);
        testing_util::shared_floats expected(size_t(bytes + 3) / 4);
        auto* want = reinterpret_cast<uint8_t*>(expected.data());
        ASSERT_EQ(run_in_child([&] { return cpu_linear_encode_quant(type, w.data(), rows, K, want); }), 0);
        for (const bool persistent : {false, true})
            for (int64_t skip = 0; skip < (persistent ? 2 : 3); ++skip) {
                const int status = run_in_child(
                    [&] { return encode_with_memory_failing(type, skip, persistent, w, rows, K, want); },
                    CHILD_TIME_BOUND_S);
                EXPECT_TRUE(status == SURVIVED || status == NOT_REACHED)
                    << (persistent ? "failing from" : "failing") << " allocation " << skip << ": ended with "
                    << status << " (" << 128 + SIGSEGV << ": crashed, " << 128 + SIGABRT << ": aborted)";
                // The first C allocation is always reached.
                if (skip == 0) {
                    EXPECT_EQ(status, SURVIVED);
                }
            }
    }
}

}  // namespace
