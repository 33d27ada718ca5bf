// The caller's floating-point mode: hosts set flush-to-zero, denormals-are-
// zero or a directed rounding mode on their threads, and may unmask
// exceptions.  Whatever mode the calling thread (or the thread that made the
// pool) is in, every encoding gives the bits of the default mode, on one
// thread and on the pool, with the activation quantization included; and
// the caller's mode is as it was when the call returns.
//
// The expected bits come from the independent oracle, run here in the
// default mode.
#include <gtest/gtest.h>
#include <xmmintrin.h>

#include <cmath>
#include <random>

#include "request_mix.h"
#include "test_util.h"

using namespace reliability;
using testing_util::run_in_child;

namespace {

// MXCSR: bits 0-5 are status flags, the rest control the mode.
constexpr uint32_t CONTROL_BITS = 0xFFC0;
constexpr uint32_t DEFAULT_MODE = 0x1F80;  // nearest even, every exception masked
constexpr uint32_t DAZ = 0x0040, FTZ = 0x8000;
constexpr uint32_t ROUND_DOWN = 0x2000, ROUND_UP = 0x4000, ROUND_TO_ZERO = 0x6000;
constexpr uint32_t EXCEPTION_MASKS = 0x1F80;

struct fp_mode {
    const char* name;
    uint32_t csr;
};
const fp_mode host_modes[] = {
    {"flush to zero, denormals are zero", DEFAULT_MODE | FTZ | DAZ},
    {"round down", DEFAULT_MODE | ROUND_DOWN},
    {"round up", DEFAULT_MODE | ROUND_UP},
    {"round toward zero", DEFAULT_MODE | ROUND_TO_ZERO},
    {"flush to zero, denormals are zero, round down", DEFAULT_MODE | FTZ | DAZ | ROUND_DOWN},
    {"every exception unmasked", DEFAULT_MODE & ~EXCEPTION_MASKS},
};

// The mode a call is made in, and MXCSR as the call left it.  The mode is set
// right around the call, so that no code of the test runs in it.
uint32_t mode_of_call = DEFAULT_MODE;
uint32_t mode_after_call = DEFAULT_MODE;
int32_t call_in_mode(const float* x, int64_t M, int64_t K, int32_t n_items, const linear_item* items, int32_t n) {
    _mm_setcsr(mode_of_call);
    const int32_t status = cpu_linear(x, M, K, n_items, items, n);
    mode_after_call = _mm_getcsr();
    _mm_setcsr(DEFAULT_MODE);
    return status;
}

// Values below 2^-126 are subnormal floats.
float subnormal(float v) { return std::ldexp(v, -130); }

// Every encoding with ordinary data; with subnormal activations; and with
// subnormal row and global scales (the dense kinds' outputs are then
// subnormal).  Two shapes: one activation row, and enough rows for the
// block types' multi-row tiles.
std::vector<request> fp_mode_requests() {
    std::mt19937 rng(130);
    std::vector<request> reqs;
    for (int64_t M : {1, 9}) {
        request ordinary = make_request(rng, every_encoding, M, 512, 33);
        request tiny_x = ordinary;
        for (float& v : tiny_x.x) v = subnormal(v);
        request tiny_scales = ordinary;
        for (weight_matrix& w : tiny_scales.matrices) {
            for (float& s : w.row_scales) s = subnormal(s);
            w.global_scale = subnormal(w.global_scale);
        }
        reqs.push_back(std::move(ordinary));
        reqs.push_back(std::move(tiny_x));
        reqs.push_back(std::move(tiny_scales));
    }
    for (request& r : reqs) fill_expected(r);
    return reqs;
}

const char* data_name(size_t i) {
    static const char* const names[] = {"ordinary data", "subnormal activations", "subnormal scales"};
    return names[i % 3];
}

TEST(FloatingPointMode, EveryEncodingGivesTheDefaultBitsInAnyHostMode) {
    constexpr int32_t POOL = 4;
    const std::vector<request> reqs = fp_mode_requests();
    for (const fp_mode& host : host_modes) {
        SCOPED_TRACE(host.name);
        // Each in a process of its own, whose pool is made by a first call in
        // the host's mode.
        const int status = run_in_child([&] {
            int failures = 0;
            mode_of_call = host.csr;
            if (!make_pool(POOL, &call_in_mode)) {
                fprintf(stderr, "%s: the first call failed\n", host.name);
                return 1;
            }
            for (uint32_t mode : {host.csr, DEFAULT_MODE})
                for (int32_t n_threads : {1, POOL})
                    for (size_t i = 0; i < reqs.size(); ++i) {
                        mode_of_call = mode;
                        const run_result run = run_request(reqs[i], n_threads, &call_in_mode);
                        const std::string err = compare(reqs[i], run);
                        if (!err.empty()) {
                            fprintf(stderr, "%s, called in %s, %d threads, %s: %s\n", host.name,
                                    mode == DEFAULT_MODE ? "the default mode" : "that mode", n_threads,
                                    data_name(i), err.c_str());
                            ++failures;
                        }
                        if ((mode_after_call & CONTROL_BITS) != (mode & CONTROL_BITS)) {
                            fprintf(stderr, "%s: MXCSR 0x%04x before the call, 0x%04x after\n", host.name, mode,
                                    mode_after_call);
                            ++failures;
                        }
                    }
            return failures ? 1 : 0;
        });
        EXPECT_EQ(status, 0) << "(" << 128 + SIGFPE << ": killed by SIGFPE)";
    }
}

}  // namespace
