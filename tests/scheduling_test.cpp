// How a call's work is dealt out: the activation blocks by counters, whoever
// takes part and whenever it arrives, and pool threads only as far as a call
// can use them.  Participants are driven here directly (the worker routine on
// threads of the test's own), so every arrival order is reachable; the pool's
// own behaviour is checked in children, each with a pool of its own.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <thread>
#include <vector>

#include "cpu_linear.h"
#include "ggml-cpu.h"
#include "ggml-quants.h"
#include "ggml.h"
#include "runtime/linear_plan.h"
#include "runtime/linear_task.h"
#include "runtime/request_check.h"
#include "binding/ggml_binding.h"
#include "activation_rows.h"
#include "test_util.h"
#include "runtime/thread_pool.h"

using namespace testing_util;

namespace {

// The activations in every form as ggml makes them: the oracle of every
// split.
std::vector<uint8_t> expected_form(cpulinear::formats::activation_form f, const std::vector<float>& x, int64_t M,
                                   int64_t K) {
    return library_activation_rows(form_type(f), x, M, K);
}

// One participant's arrival: number and how long after the first it starts.
struct arrival {
    int32_t number;
    int delay_us;
};

// Plans the task's segments and runs the worker on threads of the test's
// own, one per arrival.
void run_arrivals(cpulinear::linear_task& task, const std::vector<arrival>& arrivals) {
    cpulinear::plan_activation_runs(&task);
    cpulinear::plan_chunk_segments(&task);
    std::vector<std::thread> threads;
    for (const arrival& a : arrivals)
        threads.emplace_back([&task, a] {
            std::this_thread::sleep_for(std::chrono::microseconds(a.delay_us));
            cpulinear::linear_worker(&task, a.number);
        });
    for (std::thread& t : threads) t.join();
}

// Runs the worker for a request whose items take every activation form
// (Q8_K, Q8_0, Q8_1, F16, BF16; without Q8_K when K is not a multiple of
// 256) with the given arrivals, and compares the bytes of each.
void check_split(int64_t M, int64_t K, int32_t P, const std::vector<arrival>& arrivals) {
    using cpulinear::formats::activation_form;
    std::vector<activation_form> forms = {activation_form::q8_0, activation_form::q8_1, activation_form::f16,
                                          activation_form::bf16};
    if (K % 256 == 0) forms.push_back(activation_form::q8_k);
    cpulinear::formats::activation_form_set set = 0;
    for (activation_form f : forms) set |= cpulinear::formats::form_bit(f);
    std::mt19937 rng(uint32_t(M * 7919 + K + P));
    std::normal_distribution<float> value(0.0f, 2.0f);
    std::vector<float> x(size_t(M * K));
    for (float& v : x) v = value(rng);
    // Rows never run: with no weight rows the worker does phase 1 only.
    const int64_t chunk_start[3] = {0, 0, 0};
    cpulinear::linear_task task;
    task.n_items = 2;
    task.chunk_start = chunk_start;
    task.n_threads = P;
    ASSERT_TRUE(cpulinear::quant_setup());
    ASSERT_TRUE(cpulinear::thread_scratch_key_ready());
    task.act = cpulinear::prepare_activation_buffers(x.data(), M, K, set, cpulinear::active_kernel_isa());
    run_arrivals(task, arrivals);
    for (activation_form f : forms) {
        const cpulinear::formats::activation_form_format& ff = cpulinear::formats::activation_format(f);
        const std::vector<uint8_t> e = expected_form(f, x, M, K);
        const cpulinear::activation_buffer_view v = cpulinear::activation_buffer(f);
        ASSERT_EQ(v.count * ff.block_bytes, int64_t(e.size())) << ff.label;
        EXPECT_EQ(std::memcmp(v.blocks, e.data(), e.size()), 0) << ff.label << " differs";
    }
}

// The same bytes for 1, 3 and 8 participants, all arriving at once or
// staggered, and when only some of the planned participants ever come (the
// others' segments are taken by those that do).  Shapes: fewer runs than
// participants, runs cut short at the end (M x K = 480 values: 15 Q8_0
// blocks, 480 F16 values), many runs per segment.
TEST(ActivationRuns, SameBytesWhoeverQuantizes) {
    const struct {
        int64_t M, K;
    } shapes[] = {{1, 256}, {3, 1280}, {7, 4096}, {64, 512}, {5, 96}};
    for (const auto& s : shapes) {
        for (int32_t P : {1, 3, 8}) {
            SCOPED_TRACE("M " + std::to_string(s.M) + " K " + std::to_string(s.K) + " P " + std::to_string(P));
            std::vector<arrival> together, staggered, few;
            for (int32_t t = 0; t < P; ++t) {
                together.push_back({t, 0});
                staggered.push_back({t, 200 * t});
            }
            few.push_back({0, 0});
            if (P > 2) few.push_back({P - 1, 100});
            check_split(s.M, s.K, P, together);
            check_split(s.M, s.K, P, staggered);
            check_split(s.M, s.K, P, few);
        }
    }
}

// A request of a Q4_K item and two int8 items (one ending in a short chunk),
// worked by participants of the test's own with the given arrivals: every
// output is written, with the bits of a call on one thread, whoever takes
// which chunk, however many come, and when one comes after all the work is
// done (it must touch nothing).
void check_chunks(int32_t P, const std::vector<arrival>& arrivals) {
    constexpr int64_t M = 2, K = 512;
    std::mt19937 rng(uint32_t(P * 131 + int32_t(arrivals.size())));
    std::uniform_real_distribution<float> value(-1.0f, 1.0f);
    std::vector<float> x(size_t(M * K));
    for (float& v : x) v = value(rng);
    const int64_t rows[3] = {80, 37, 150};
    std::vector<float> src(size_t(rows[0] * K));
    for (float& v : src) v = value(rng);
    std::vector<uint8_t> q4_k(size_t(rows[0] * (K / 256) * 144));
    ggml_quantize_chunk(GGML_TYPE_Q4_K, src.data(), q4_k.data(), 0, rows[0], K, nullptr);
    std::vector<int8_t> int8_a(size_t(rows[1] * K)), int8_b(size_t(rows[2] * K));
    for (int8_t& w : int8_a) w = int8_t(rng());
    for (int8_t& w : int8_b) w = int8_t(rng());
    std::vector<float> scales(size_t(rows[2]), 0.5f);
    std::vector<float> expected[3], out[3];
    linear_item items[3] = {};
    const void* weights[3] = {q4_k.data(), int8_a.data(), int8_b.data()};
    for (int i = 0; i < 3; ++i) {
        items[i].weights = weights[i];
        items[i].rows = rows[i];
        items[i].kind = i == 0 ? WEIGHT_KIND_QUANT : WEIGHT_KIND_INT8;
        items[i].format = i == 0 ? CPU_LINEAR_Q4_K : 0;
        items[i].scales = i == 0 ? nullptr : scales.data();
        items[i].global_scale = 1.0f;
        expected[i].assign(size_t(M * rows[i]), 0.0f);
        items[i].out = expected[i].data();
    }
    ASSERT_EQ(cpu_linear(x.data(), M, K, 3, items, 1), 0);
    cpulinear::linear_task task;
    task.act = cpulinear::prepare_activation_buffers(x.data(), M, K,
                                                     cpulinear::formats::form_bit(cpulinear::formats::activation_form::q8_k),
                                                     cpulinear::active_kernel_isa());
    std::vector<cpulinear::item_plan> plans;
    std::vector<int64_t> chunk_start = {0};
    for (int i = 0; i < 3; ++i) {
        out[i].assign(size_t(M * rows[i]), std::nanf(""));
        items[i].out = out[i].data();
        plans.push_back(cpulinear::make_item_plan(items[i], x.data(), M, K, task.act, cpulinear::active_kernel_isa()));
        chunk_start.push_back(chunk_start.back() + cpulinear::item_chunks(rows[i]));
    }
    task.n_items = 3;
    task.plans = plans.data();
    task.chunk_start = chunk_start.data();
    task.n_threads = P;
    run_arrivals(task, arrivals);
    EXPECT_EQ(task.failed.load(), 0);
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(std::memcmp(out[i].data(), expected[i].data(), out[i].size() * sizeof(float)), 0)
            << "item " << i << ": outputs missing or not those of one thread";
}

// 2, 5 and 15 participants: all at once, staggered, only the first and the
// last (whose segments the first takes), and a full set with one that comes
// long after the others have finished.
TEST(ChunkSegments, EveryOutputOnceWhoeverComes) {
    for (int32_t P : {2, 5, 15}) {
        SCOPED_TRACE("P " + std::to_string(P));
        std::vector<arrival> together, staggered, few = {{0, 0}, {P - 1, 300}}, late;
        for (int32_t t = 0; t < P; ++t) {
            together.push_back({t, 0});
            staggered.push_back({t, 50 * t});
            late.push_back({t, t == P - 1 ? 20000 : 0});
        }
        check_chunks(P, together);
        check_chunks(P, staggered);
        check_chunks(P, few);
        check_chunks(P, late);
    }
}

int64_t pool_task_runs() {
    const cpulinear::thread_pool* pool = cpulinear::current_thread_pool();
    return pool ? pool->task_runs.load() : -1;
}

// An int8 request of `rows` rows (rows / 16 chunks) at M = 1.
struct int8_request {
    std::vector<int8_t> w;
    std::vector<float> x, out;
    linear_item item{};
    int8_request(int64_t rows, int64_t K) : w(size_t(rows * K), 1), x(size_t(K), 1.0f), out(size_t(rows)) {
        item.weights = w.data();
        item.out = out.data();
        item.rows = rows;
        item.kind = WEIGHT_KIND_INT8;
        item.global_scale = 1.0f;
    }
    int call(int32_t n_threads) { return cpu_linear(x.data(), 1, int64_t(x.size()), 1, &item, n_threads); }
};

// On a pool of 8 (its threads spinning after the first call, or asleep),
// a call with n_threads = 1, or with one chunk only, runs no pool thread;
// a call with n_threads = 3 runs at most 2.
TEST(PoolHelpers, OnlyAsManyAsTheCallCanUse) {
    const int status = run_in_child([] {
        testing_util::watchdog dog(10, "calls that use part of the pool");
        int8_request many(1024, 256), one(16, 256);
        if (many.call(8) != 0) return 2;
        for (int round = 0; round < 2; ++round) {
            // Round 0: the pool threads are spinning; round 1: asleep.
            if (round == 1) std::this_thread::sleep_for(std::chrono::milliseconds(20));
            int64_t before = pool_task_runs();
            if (many.call(1) != 0) return 2;
            if (pool_task_runs() != before) return 3;
            before = pool_task_runs();
            if (one.call(8) != 0) return 2;
            if (pool_task_runs() != before) return 4;
            before = pool_task_runs();
            if (many.call(3) != 0) return 2;
            if (pool_task_runs() - before > 2) return 5;
            for (float v : many.out)
                if (v != 256.0f) return 6;
        }
        return 0;
    });
    EXPECT_EQ(status, 0) << "2: refused, 3: n_threads = 1 ran a pool thread, 4: a one-chunk call ran one, "
                            "5: n_threads = 3 ran more than 2, 6: wrong result";
}

// Every call finds its helpers, awake or asleep: after 20 ms idle (all the
// pool's threads asleep) a call with many chunks on all 8 threads is exact,
// the threads that joined are at most 7, and the sleepers are woken: helpers
// join.  (A call whose caller never woke them would run on the caller
// alone, exact but slow.)  Each call reads 16 MB of weights, some
// milliseconds alone, while a woken thread runs within about 100 us: some
// round of five sees a helper however loaded the machine.
TEST(PoolHelpers, SleepersAreWokenAndJoin) {
    const int status = run_in_child([] {
        testing_util::watchdog dog(10, "calls after the pool fell asleep");
        int8_request many(4096, 4096);
        if (many.call(8) != 0) return 2;
        int64_t helpers = 0;
        for (int round = 0; round < 5; ++round) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            dog.feed();
            const int64_t before = pool_task_runs();
            if (many.call(8) != 0) return 2;
            const int64_t joined = pool_task_runs() - before;
            if (joined > 7) return 3;
            helpers += joined;
            for (float v : many.out)
                if (v != 4096.0f) return 4;
        }
        return helpers > 0 ? 0 : 5;
    });
    EXPECT_EQ(status, 0) << "2: refused, 3: more than 7 helpers, 4: wrong result, 5: no helper joined a call "
                            "after the pool fell asleep";
}

}  // namespace
