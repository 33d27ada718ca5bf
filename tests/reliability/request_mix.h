// Requests of every weight encoding with the exact outputs they must produce,
// for the tests that load, fork, fault and reload the library.
//
// The oracle is independent of the library: dense items (int8, FP8, FP4) from
// the scalar reference; block-quantized items from this program's own copy of
// ggml (activations quantized by ggml, ggml's dot of each type) and, for
// t128, from the format's scalar reference.  So a library whose state is
// damaged (by a fault, a fork, a reload) cannot vouch for itself.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "cpu_linear.h"
#include "test_util.h"

namespace reliability {

// The library is called through a pointer, so that a test that loads it
// with dlopen can use the same helpers.
using cpu_linear_fn = int32_t (*)(const float*, int64_t, int64_t, int32_t, const linear_item*, int32_t);

struct encoding {
    int32_t kind;
    int32_t format;
    const char* name;
};

// Every encoding the library computes: four dense ones (FP4 in both nibble
// orders) and the seven block types.
extern const std::vector<encoding> every_encoding;

bool is_block_type(const encoding& e);

struct weight_matrix {
    encoding enc{};
    int64_t rows = 0;
    std::vector<uint8_t> weights;       // never empty: the pointer is never null
    std::vector<float> row_scales;      // kinds 1 and 2; empty means null
    std::vector<uint8_t> block_scales;  // kind 3
    float global_scale = 1.0f;

    linear_item item(float* out) const;
};

// rows x K weights: dense codes as random bytes (E5M2 kept finite), Q8_0 and
// the K-quants quantized by ggml from random floats, IQ3_S, IQ2_S and t128
// random bytes with finite block scales.
weight_matrix make_matrix(std::mt19937& rng, const encoding& enc, int64_t rows, int64_t K, bool per_row_scales);

struct request {
    int64_t M = 0, K = 0;
    std::vector<float> x;  // never empty
    std::vector<weight_matrix> matrices;
    std::vector<std::vector<float>> expected;  // per item, M x rows; filled by compute_expected

    std::string describe() const;
};

struct shape_limits {
    int max_items = 4;
    int64_t max_M = 9;
    int64_t max_rows = 40;
    int64_t max_K_blocks = 4;  // K up to this many 256-value blocks when a block type is present
};

// 1 to max_items random encodings and a K that all of them accept.
request make_request(std::mt19937& rng, const shape_limits& limits = {});
// The given encodings, each with `rows` rows.
request make_request(std::mt19937& rng, const std::vector<encoding>& encs, int64_t M, int64_t K, int64_t rows);

// Fills req.expected from the oracle alone, without calling the library.
void fill_expected(request& req);
// fill_expected, then one single-threaded call, which must already agree.
// Returns an error text, empty on success.
std::string compute_expected(request& req, cpu_linear_fn call);

// One run into fresh sentinel-filled outputs with guard bands.
struct run_result {
    int32_t status = -1;
    std::vector<std::vector<float>> outputs;
    bool guards_intact = true;
    bool untouched = true;  // every output and guard still holds the sentinel
};
run_result run_request(const request& req, int32_t n_threads, cpu_linear_fn call);

// Empty when the run returned 0, every output is bit-identical to the
// expected and nothing around the outputs was written; else what differs.
std::string compare(const request& req, const run_result& run);
std::string run_and_compare(const request& req, int32_t n_threads, cpu_linear_fn call);

// A request with its outputs made in advance, so that a thread can call it
// and check the results without allocating: while one thread forks, another
// must not be inside a sanitizer's allocator, whose locks the child would
// inherit held (the platform's own allocator is safe to fork).
class prepared_call {
public:
    explicit prepared_call(const request& req);
    // Refills the outputs with the sentinel, then calls.
    void call(int32_t n_threads, cpu_linear_fn fn);
    // Calls again into the outputs as they are.
    void call_again(int32_t n_threads, cpu_linear_fn fn);
    // The last call returned 0, wrote exactly the expected bits, nothing more.
    bool exact() const;
    int32_t status() const { return status_; }

private:
    const request& req_;
    std::vector<std::unique_ptr<testing_util::guarded_output>> outs_;
    std::vector<linear_item> items_;
    int32_t status_ = -1;
};

// Threads of this process (entries of /proc/self/task).  A sanitizer may
// keep threads of its own, so tests count the pool's from a count taken
// before the first call.
int count_threads();
// That count before the pool exists.  ThreadSanitizer starts a thread of its
// own along with a process's first new thread, so one thread is started and
// joined first (not in a forked child of a multithreaded process, see below).
int baseline_thread_count();
// The count once `settled` holds for it, or as it stands after two seconds:
// a thread just joined may still be listed for a moment, pool threads stay.
int settled_thread_count(const std::function<bool(int)>& settled);
// Makes the first accepted call of the process (an empty request), which
// creates the pool with max(1, n) threads; afterwards the size never changes.
bool make_pool(int32_t n, cpu_linear_fn call);

// ThreadSanitizer cannot follow threads started in a forked child of a
// multithreaded process (it takes their ids for those of the parent's
// threads), so under it such children keep to a pool of 1.
#if defined(__SANITIZE_THREAD__)
inline constexpr bool THREADS_IN_FORKED_CHILDREN = false;
#else
inline constexpr bool THREADS_IN_FORKED_CHILDREN = true;
#endif

// Iterations of the load tests are divided by this under a sanitizer, which
// slows every call down tenfold or more.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr int SANITIZER_SLOWDOWN = 10;
#else
inline constexpr int SANITIZER_SLOWDOWN = 1;
#endif

}  // namespace reliability
