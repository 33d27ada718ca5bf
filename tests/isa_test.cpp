// The AVX-512 dense chunk kernels against the AVX2 ones and the scalar
// reference, bit for bit, on special codes, activations and page ends (the
// shapes are the kernel tester's, on every path); then whole requests through
// the worker on either path, chosen by the internal switch.  On a processor
// without AVX-512 the comparisons are skipped (and the switch must refuse).
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
#include <random>

#include "runtime/cpu_check.h"
#include "formats/fp4_layout.h"
#include "kernel_tester.h"
#include "runtime/encoding_registry.h"
#include "runtime/linear_plan.h"

using namespace testing_util;
using namespace cpulinear;

namespace {

// A dense encoding of the registry and its kernel on a path.
struct kind_case {
    const char* name;
    int32_t kind, format;
    const encoding_entry* entry;
    chunk_kernel_fn kernel(kernel_isa isa) const { return choose_kernel(*entry, isa, 1).kernel; }
};
kind_case case_of(int32_t kind, int32_t format) {
    const encoding_entry* e = find_encoding(kind, format);
    return {e->format.key, kind, format, e};
}
const kind_case all_kinds[] = {case_of(WEIGHT_KIND_INT8, 0), case_of(WEIGHT_KIND_FP8, CPU_LINEAR_FP8_E4M3),
                               case_of(WEIGHT_KIND_FP8, CPU_LINEAR_FP8_E5M2),
                               case_of(WEIGHT_KIND_FP4, CPU_LINEAR_FP4_LOW_FIRST),
                               case_of(WEIGHT_KIND_FP4, CPU_LINEAR_FP4_HIGH_FIRST)};
const kind_case* const byte_kinds[] = {&all_kinds[0], &all_kinds[1], &all_kinds[2]};
const kind_case* const fp4_kinds[] = {&all_kinds[3], &all_kinds[4]};

class IsaPaths : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(cpu_check());
        if (!cpu_has_avx512())
            GTEST_SKIP() << "this processor or its operating system lacks AVX-512 F/DQ/BW/VL/VBMI or the ZMM "
                            "state: only the AVX2 path exists here";
    }
};

// The outputs of one chunk (nrows weight rows from j0) of an item on one
// path, all M activation rows; the rest of the item's output keeps its
// sentinel.
std::vector<float> run_chunk(const kind_case& c, kernel_isa isa, const linear_item& it, int64_t j0, int64_t nrows,
                             const float* x, int64_t K, int64_t M) {
    const item_plan plan = make_item_plan(it, x, M, K, {}, isa);
    plan.kernel(plan.op, j0, j0 + nrows, nrows, kernel_scratch());
    EXPECT_EQ(plan.kernel, c.kernel(isa));
    std::vector<float> out(size_t(M * nrows));
    for (int64_t m = 0; m < M; ++m)
        for (int64_t i = 0; i < nrows; ++i) out[size_t(i * M + m)] = it.out[m * it.rows + j0 + i];
    return out;
}

// One chunk through both paths: the two must agree bit for bit, NaN
// payloads included, and with the reference; neither may write past the
// item's output.
void expect_paths_agree(const kind_case& c, dense_matrix& d, int64_t j0, int64_t nrows, const std::vector<float>& x,
                        int64_t K, int64_t M, const std::string& what) {
    SCOPED_TRACE(std::string(c.name) + " " + what + " K " + std::to_string(K) + " M " + std::to_string(M) +
                 " rows " + std::to_string(nrows));
    linear_item it = d.item(M);
    const std::vector<float> a2 = run_chunk(c, kernel_isa::avx2, it, j0, nrows, x.data(), K, M);
    d.out->fill_sentinel();
    const std::vector<float> a5 = run_chunk(c, kernel_isa::avx512, it, j0, nrows, x.data(), K, M);
    EXPECT_TRUE(bits_equal(a2.data(), a5.data(), a2.size())) << "AVX-512 against AVX2";
    EXPECT_TRUE(d.out->guards_intact()) << "wrote past the output";
    const std::vector<float> expected = ref::dense_output(it, x.data(), M, K);
    for (int64_t i = 0; i < nrows; ++i)
        for (int64_t m = 0; m < M; ++m)
            EXPECT_TRUE(matches_reference(&expected[size_t(m * it.rows + j0 + i)], &a5[size_t(i * M + m)], 1, true))
                << "row " << i << " activation row " << m;
}

// Every weight code at every lane of a step and in the tail: row r holds
// code r at the elements k = r mod 8 and at the tail's first element, and
// ordinary finite codes elsewhere, so each row's NaNs (E5M2 NaN codes, or
// an infinity times zero) carry one payload, which both paths must give.
// Activations include zeros and subnormals.
TEST_F(IsaPaths, EveryByteCodeAtEveryLane) {
    std::mt19937 rng(42);
    const int64_t K = 43;  // 40 in the lanes, 3 in the tail
    for (const kind_case* cp : byte_kinds) {
        const kind_case& c = *cp;
        dense_matrix d;
        d.kind = c.kind;
        d.format = c.format;
        d.K = K;
        d.rows = 256;
        d.global_scale = 1.0f;
        for (int r = 0; r < 256; ++r)
            for (int64_t k = 0; k < K; ++k)
                d.weights.push_back(k % 8 == r % 8 || k == 40 ? uint8_t(r) : uint8_t(0x30 + rng() % 0x18));
        for (int64_t M : {1, 2, 3, 5, 8, 13}) {
            std::vector<float> x = random_floats(rng, size_t(M * K), -2.0f, 2.0f);
            for (int64_t i = 0; i < M * K; i += 5) x[size_t(i)] = 0.0f;
            for (int64_t i = 2; i < M * K; i += 7) x[size_t(i)] = std::ldexp(x[size_t(i)], -130);
            for (int64_t j0 = 0; j0 < 256; j0 += 16)
                expect_paths_agree(c, d, j0, 16, x, K, M, "code " + std::to_string(j0) + "+");
        }
    }
}

// Special activations: each activation row holds one kind of special value
// (subnormals, an infinity, a NaN with a payload of its own, huge values
// that overflow the lanes), so that every result has at most one NaN source.
TEST_F(IsaPaths, SpecialActivations) {
    std::mt19937 rng(43);
    const int64_t K = 77, M = 11;
    std::vector<float> x = random_floats(rng, size_t(M * K));
    const float inf = std::numeric_limits<float>::infinity();
    for (int64_t k = 0; k < K; ++k) x[size_t(1 * K + k)] = std::ldexp(x[size_t(1 * K + k)], -140);  // subnormal
    x[size_t(2 * K + 3)] = inf;
    x[size_t(3 * K + 74)] = -inf;                                   // in the tail
    x[size_t(4 * K + 9)] = std::bit_cast<float>(0x7FA12345u);       // signalling NaN
    x[size_t(5 * K + 40)] = std::bit_cast<float>(0xFFC0BEEFu);      // quiet NaN
    x[size_t(6 * K + 76)] = std::bit_cast<float>(0x7FC00ABCu);      // NaN in the tail
    for (int64_t k = 0; k < K; ++k) x[size_t(7 * K + k)] = 3.0e38f;  // lanes overflow
    for (int64_t k = 0; k < K; ++k) x[size_t(8 * K + k)] = -0.0f;   // all products zero
    for (const kind_case* cp : byte_kinds) {
        const kind_case& c = *cp;
        dense_matrix d = random_dense(rng, c.kind, c.format, 16, K, false);
        for (int64_t M1 : {int64_t(M), int64_t(7), int64_t(3)}) {
            std::vector<float> xs(x.begin(), x.begin() + M1 * K);
            expect_paths_agree(c, d, 0, 16, xs, K, M1, "special activations");
        }
    }
    std::vector<float> x64 = random_floats(rng, size_t(M * 64));
    x64[size_t(2 * 64 + 5)] = inf;
    x64[size_t(4 * 64 + 60)] = std::bit_cast<float>(0x7FA12345u);
    for (int64_t k = 0; k < 64; ++k) x64[size_t(6 * 64 + k)] = std::ldexp(x64[size_t(6 * 64 + k)], -130);
    for (const kind_case* cp : fp4_kinds) {
        const kind_case& c = *cp;
        dense_matrix d = random_dense(rng, c.kind, c.format, 16, 64, false);
        for (int64_t M1 : {int64_t(M), int64_t(5)}) {
            std::vector<float> xs(x64.begin(), x64.begin() + M1 * 64);
            expect_paths_agree(c, d, 0, 16, xs, 64, M1, "special activations");
        }
    }
}

// Every FP4 code under every scale byte (subnormal, negative, 0x80, 0x7F,
// 0xFF): 16 rows of 16 blocks cover the 256 scale bytes, and each block
// holds all 16 codes in an order of its own, so every code meets every
// scale at varying lanes.
TEST_F(IsaPaths, Fp4EveryCodeUnderEveryScaleByte) {
    std::mt19937 rng(44);
    const int64_t N = 16, K = 256;
    for (const kind_case* cp : fp4_kinds) {
        const kind_case& c = *cp;
        dense_matrix d = random_dense(rng, c.kind, c.format, N, K, false);
        for (int64_t j = 0; j < N; ++j)
            for (int64_t i = 0; i < K / 16; ++i) {
                d.block_scales[size_t(formats::fp4_scale_offset(j, i, K))] = uint8_t(j * 16 + i);
                uint8_t codes[16];
                for (int e = 0; e < 16; ++e) codes[e] = uint8_t(e);
                std::shuffle(codes, codes + 16, rng);
                for (int b = 0; b < 8; ++b)
                    d.weights[size_t(j * (K / 2) + i * 8 + b)] = uint8_t(codes[2 * b] | (codes[2 * b + 1] << 4));
            }
        for (int64_t M : {1, 2, 3, 4, 6, 7, 8, 9, 20})
            expect_paths_agree(c, d, 0, N, random_floats(rng, size_t(M * K)), K, M, "codes and scales");
    }
}

// The last chunk of a matrix whose weights, activations and scales end
// where an inaccessible page begins: the vector part's last partial unit and
// the tail must read nothing past their rows.
TEST_F(IsaPaths, InputsEndingAtAnInaccessiblePage) {
    std::mt19937 rng(46);
    for (const kind_case* cp : byte_kinds)
        for (int64_t K : {13, 40, 65, 4099})
            for (int64_t M : {1, 3, 9}) {
                const int64_t N = 31, j0 = 16, nrows = 15;
                dense_matrix d = random_dense(rng, cp->kind, cp->format, N, K, false);
                page_end_buffer w(d.weights.size()), x(size_t(M * K) * sizeof(float));
                std::copy(d.weights.begin(), d.weights.end(), w.data());
                const std::vector<float> xv = random_floats(rng, size_t(M * K));
                std::copy(xv.begin(), xv.end(), x.as<float>());
                linear_item it = d.item(M);
                it.weights = w.data();
                const std::vector<float> a2 = run_chunk(*cp, kernel_isa::avx2, it, j0, nrows, x.as<float>(), K, M);
                const std::vector<float> a5 = run_chunk(*cp, kernel_isa::avx512, it, j0, nrows, x.as<float>(), K, M);
                EXPECT_TRUE(bits_equal(a2.data(), a5.data(), a2.size())) << cp->name << " K " << K << " M " << M;
            }
    for (const kind_case* cp : fp4_kinds)
        for (int64_t M : {1, 3, 9}) {
            const kind_case& c = *cp;
            // Rows 176 .. 191 of 192: the last scale byte of row 191 (block 15)
            // is byte 503 of the last tile, and the buffer ends right after it
            // (bytes 504 .. 511 would belong to rows 248 .. 255).
            const int64_t N = 192, K = 256, j0 = 176, nrows = 16;
            dense_matrix d = random_dense(rng, c.kind, c.format, N, K, false);
            ASSERT_EQ(d.block_scales.size(), 8u * 512u);
            d.block_scales.resize(7 * 512 + 504);
            page_end_buffer w(d.weights.size()), s(d.block_scales.size()), x(size_t(M * K) * sizeof(float));
            std::copy(d.weights.begin(), d.weights.end(), w.data());
            std::copy(d.block_scales.begin(), d.block_scales.end(), s.data());
            const std::vector<float> xv = random_floats(rng, size_t(M * K));
            std::copy(xv.begin(), xv.end(), x.as<float>());
            linear_item it = d.item(M);
            it.weights = w.data();
            it.scales = s.data();
            const std::vector<float> a2 = run_chunk(c, kernel_isa::avx2, it, j0, nrows, x.as<float>(), K, M);
            const std::vector<float> a5 = run_chunk(c, kernel_isa::avx512, it, j0, nrows, x.as<float>(), K, M);
            EXPECT_TRUE(bits_equal(a2.data(), a5.data(), a2.size())) << c.name << " M " << M;
        }
}

// Whole requests through the worker: the switch picks the path, and both
// give the reference's bits for every item, whatever the threads and the
// chunks (rows around 16 and 32).
TEST_F(IsaPaths, RequestsThroughTheWorkerOnBothPaths) {
    ASSERT_EQ(active_kernel_isa(), kernel_isa::avx512) << "AVX-512 is the default where it exists";
    std::mt19937 rng(45);
    const kind_case* all = all_kinds;
    for (int64_t M : {1, 4, 9, 33})
        for (int32_t threads : {1, 4}) {
            const int64_t K = 320;
            std::vector<float> x = random_floats(rng, size_t(M * K));
            std::vector<dense_matrix> ms;
            int n = 0;
            for (int64_t rows : {1, 2, 15, 16, 17, 31, 32, 33}) {
                ms.push_back(random_dense(rng, all[n % 5].kind, all[n % 5].format, rows, K, n % 2 == 1));
                ++n;
            }
            std::vector<std::vector<float>> outs[2];
            for (kernel_isa isa : {kernel_isa::avx2, kernel_isa::avx512}) {
                ASSERT_TRUE(force_isa(isa));
                std::vector<linear_item> items;
                for (auto& m : ms) items.push_back(m.item(M));
                ASSERT_EQ(cpu_linear(x.data(), M, K, int32_t(items.size()), items.data(), threads), 0);
                for (size_t i = 0; i < ms.size(); ++i) {
                    const auto expected = ref::dense_output(items[i], x.data(), M, K);
                    EXPECT_TRUE(bits_equal(expected.data(), ms[i].out->data(), expected.size()))
                        << (isa == kernel_isa::avx2 ? "AVX2" : "AVX-512") << " item " << i << " M " << M
                        << " threads " << threads;
                    EXPECT_TRUE(ms[i].out->guards_intact());
                }
            }
        }
    ASSERT_TRUE(force_isa(kernel_isa::avx512));
}

// The switch runs everywhere: it takes AVX2 on every supported processor and
// AVX-512 only where the check found it, and leaves the choice alone when it
// refuses.
TEST(IsaSwitch, AcceptsOnlyWhatTheProcessorHas) {
    ASSERT_TRUE(cpu_check());
    const kernel_isa before = active_kernel_isa();
    EXPECT_EQ(before, cpu_has_avx512() ? kernel_isa::avx512 : kernel_isa::avx2);
    EXPECT_EQ(cpu_has_avx512(), cpu_avx512_sufficient(read_cpuid_words()));
    EXPECT_TRUE(force_isa(kernel_isa::avx2));
    EXPECT_EQ(active_kernel_isa(), kernel_isa::avx2);
    EXPECT_EQ(force_isa(kernel_isa::avx512), cpu_has_avx512());
    EXPECT_EQ(active_kernel_isa(), cpu_has_avx512() ? kernel_isa::avx512 : kernel_isa::avx2);
    ASSERT_TRUE(force_isa(before));
}

}  // namespace
