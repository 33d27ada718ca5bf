// Calls from a thread with a small stack -- 32 KiB, the smallest a glibc
// thread practically has, and 16 KiB, its minimum -- and from a coroutine on
// a stack of the host's own making: every encoding at every M around the
// kernels' tile thresholds, on one thread and on four, to the bit.  (The
// calling thread computes a share of each call; the IQ tiles alone keep some
// 45 KiB of arrays on the stack.)  Each case runs in a child: a stack
// overflow is a crash.
#include <gtest/gtest.h>
#include <pthread.h>
#include <ucontext.h>

#include <random>
#include <vector>

#include "request_mix.h"
#include "test_util.h"

using namespace reliability;
using testing_util::run_in_child;

namespace {

constexpr int64_t MS[] = {1, 2, 5, 16, 40};
constexpr int32_t THREAD_COUNTS[] = {1, 4};

std::vector<request> requests_of_every_encoding() {
    std::mt19937 rng(80);
    std::vector<request> reqs;
    for (const int64_t M : MS) reqs.push_back(make_request(rng, every_encoding, M, 512, 40));
    return reqs;
}

struct small_stack_run {
    prepared_call* call;
    int32_t n_threads;
};

void* run_prepared(void* p) {
    auto* r = static_cast<small_stack_run*>(p);
    r->call->call(r->n_threads, &cpu_linear);
    return nullptr;
}

// Every request and thread count from a new thread of `stack_bytes`.
int calls_from_a_thread_stack_of(size_t stack_bytes) {
    std::vector<request> reqs = requests_of_every_encoding();
    for (request& r : reqs)
        if (!compute_expected(r, &cpu_linear).empty()) return 2;
    for (request& r : reqs)
        for (const int32_t n : THREAD_COUNTS) {
            prepared_call call(r);
            small_stack_run run{&call, n};
            pthread_attr_t attr;
            pthread_attr_init(&attr);
            pthread_attr_setstacksize(&attr, stack_bytes);
            pthread_t t;
            if (pthread_create(&t, &attr, &run_prepared, &run) != 0) return 2;
            pthread_join(t, nullptr);
            pthread_attr_destroy(&attr);
            if (!call.exact()) {
                fprintf(stderr, "%zu-byte stack, %d threads: %s\n", stack_bytes, n, r.describe().c_str());
                return 3;
            }
        }
    return 0;
}

TEST(SmallStack, EveryEncodingFromA32KiBThreadStack) {
    EXPECT_EQ(run_in_child([] { return calls_from_a_thread_stack_of(32 << 10); }, 120), 0)
        << "2: set-up failed, 3: not exact, " << 128 + SIGSEGV << ": crashed";
}

TEST(SmallStack, EveryEncodingFromTheSmallestThreadStack) {
    EXPECT_EQ(run_in_child([] { return calls_from_a_thread_stack_of(PTHREAD_STACK_MIN); }, 120), 0)
        << "2: set-up failed, 3: not exact, " << 128 + SIGSEGV << ": crashed";
}

// A coroutine on a 32 KiB stack that is not its thread's: the library cannot
// tell how much of it is free.
ucontext_t main_context, coroutine_context;
std::vector<request>* coroutine_requests = nullptr;
int coroutine_verdict = -1;

void coroutine_body() {
    coroutine_verdict = 0;
    for (request& r : *coroutine_requests)
        for (const int32_t n : THREAD_COUNTS) {
            prepared_call call(r);
            call.call(n, &cpu_linear);
            if (!call.exact()) coroutine_verdict = 3;
        }
}

TEST(SmallStack, EveryEncodingFromACoroutineStack) {
    const int status = run_in_child(
        [] {
            std::vector<request> reqs = requests_of_every_encoding();
            for (request& r : reqs)
                if (!compute_expected(r, &cpu_linear).empty()) return 2;
            coroutine_requests = &reqs;
            std::vector<unsigned char> stack(32 << 10);
            getcontext(&coroutine_context);
            coroutine_context.uc_stack.ss_sp = stack.data();
            coroutine_context.uc_stack.ss_size = stack.size();
            coroutine_context.uc_link = &main_context;
            makecontext(&coroutine_context, &coroutine_body, 0);
            if (swapcontext(&main_context, &coroutine_context) != 0) return 2;
            return coroutine_verdict;
        },
        120);
    EXPECT_EQ(status, 0) << "2: set-up failed, 3: not exact, " << 128 + SIGSEGV << ": crashed";
}

}  // namespace
