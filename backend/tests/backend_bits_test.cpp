// The backend adds no arithmetic of its own: every product it computes
// equals, bit for bit, cpu_linear called directly on the same bytes, one
// call per 2-D slice, broadcasting done here by plain index arithmetic.  And
// it takes exactly the nodes it should.
//
// Built twice: against the module, loaded by path as a host built with
// GGML_BACKEND_DL loads it, and against the static library, registered by
// the one call a host that links ggml into itself makes.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "cpu_linear.h"
#include "ggml-alloc.h"
#include "ggml-backend-impl.h"
#include "ggml-backend.h"
#include "ggml.h"

#ifndef GGML_CPU_LINEAR_MODULE_PATH
#include "ggml-cpu_linear.h"
#endif

namespace {

ggml_backend_reg_t backend_registry() {
#ifdef GGML_CPU_LINEAR_MODULE_PATH
    static ggml_backend_reg_t reg = ggml_backend_load(GGML_CPU_LINEAR_MODULE_PATH);
#else
    static ggml_backend_reg_t reg = [] {
        ggml_backend_register(ggml_backend_cpu_linear_reg());
        return ggml_backend_cpu_linear_reg();
    }();
#endif
    return reg;
}

using set_n_threads_fn = void (*)(ggml_backend_t, int);

// A ggml context whose tensors are allocated in the device's buffer type.
struct tensors {
    tensors() {
        ggml_init_params params = {64 * ggml_tensor_overhead() + ggml_graph_overhead(), nullptr, true};
        ctx = ggml_init(params);
    }
    ~tensors() {
        if (buffer != nullptr) ggml_backend_buffer_free(buffer);
        ggml_free(ctx);
    }
    tensors(const tensors&) = delete;
    tensors& operator=(const tensors&) = delete;
    void allocate(ggml_backend_dev_t dev) {
        buffer = ggml_backend_alloc_ctx_tensors_from_buft(ctx, ggml_backend_dev_buffer_type(dev));
        ASSERT_NE(buffer, nullptr);
    }
    ggml_context* ctx = nullptr;
    ggml_backend_buffer_t buffer = nullptr;
};

struct backend_fixture : ::testing::Test {
    static void SetUpTestSuite() {
        reg = backend_registry();
        ASSERT_NE(reg, nullptr);
        ASSERT_EQ(ggml_backend_reg_dev_count(reg), 1u);
        dev = ggml_backend_dev_by_name("CPU_LINEAR");
        ASSERT_NE(dev, nullptr);
        backend = ggml_backend_dev_init(dev, nullptr);
        ASSERT_NE(backend, nullptr);
        set_threads = reinterpret_cast<set_n_threads_fn>(ggml_backend_reg_get_proc_address(reg, "ggml_backend_set_n_threads"));
        ASSERT_NE(set_threads, nullptr);
    }
    static void TearDownTestSuite() {
        ggml_backend_free(backend);
        backend = nullptr;
    }
    static inline ggml_backend_reg_t reg = nullptr;
    static inline ggml_backend_dev_t dev = nullptr;
    static inline ggml_backend_t backend = nullptr;
    static inline set_n_threads_fn set_threads = nullptr;
};

std::vector<float> random_floats(size_t n, uint32_t seed) {
    std::mt19937 gen(seed);
    std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
    std::vector<float> v(n);
    for (float& f : v) f = dist(gen);
    return v;
}

// Random weights of the tensor's type, in ggml's own encoding.
void fill_weights(ggml_tensor* w, uint32_t seed) {
    const int64_t rows = ggml_nrows(w);
    const std::vector<float> values = random_floats(size_t(rows * w->ne[0]), seed);
    std::vector<uint8_t> bytes(ggml_nbytes(w));
    if (w->type == GGML_TYPE_F32) {
        std::memcpy(bytes.data(), values.data(), bytes.size());
    } else {
        std::vector<float> importance;
        if (ggml_quantize_requires_imatrix(w->type)) importance.assign(size_t(w->ne[0]), 1.0f);
        ggml_quantize_chunk(w->type, values.data(), bytes.data(), 0, rows, w->ne[0],
                            importance.empty() ? nullptr : importance.data());
    }
    ggml_backend_tensor_set(w, bytes.data(), 0, bytes.size());
}

void fill_floats(ggml_tensor* t, uint32_t seed) {
    const std::vector<float> v = random_floats(size_t(ggml_nelements(t)), seed);
    ggml_backend_tensor_set(t, v.data(), 0, ggml_nbytes(t));
}

template <typename T>
std::vector<T> contents(const ggml_tensor* t) {
    std::vector<T> v(ggml_nbytes(t) / sizeof(T));
    ggml_backend_tensor_get(t, v.data(), 0, ggml_nbytes(t));
    return v;
}

// Row i1 of slice (i2, i3), wherever the tensor's strides put it.
std::vector<uint8_t> row(const ggml_tensor* t, int64_t i1, int64_t i2, int64_t i3) {
    std::vector<uint8_t> bytes(ggml_row_size(t->type, t->ne[0]));
    ggml_backend_tensor_get(t, bytes.data(), i1 * t->nb[1] + i2 * t->nb[2] + i3 * t->nb[3], bytes.size());
    return bytes;
}

// A 2-D slice with its rows back to back.
std::vector<uint8_t> slice(const ggml_tensor* t, int64_t i2, int64_t i3) {
    std::vector<uint8_t> bytes;
    for (int64_t i1 = 0; i1 < t->ne[1]; ++i1) {
        const std::vector<uint8_t> r = row(t, i1, i2, i3);
        bytes.insert(bytes.end(), r.begin(), r.end());
    }
    return bytes;
}

// dst[i3][i2] = W[i3 / r3][i2 / r2] x X[i3][i2]^T, each slice one direct
// cpu_linear call with one thread.
std::vector<float> direct(const ggml_tensor* node) {
    const ggml_tensor* w = node->src[0];
    const ggml_tensor* x = node->src[1];
    const int64_t K = w->ne[0], N = w->ne[1], M = x->ne[1];
    const int64_t r2 = x->ne[2] / w->ne[2], r3 = x->ne[3] / w->ne[3];
    std::vector<float> out(size_t(N * M * x->ne[2] * x->ne[3]), -7.0f);
    for (int64_t i3 = 0; i3 < x->ne[3]; ++i3) {
        for (int64_t i2 = 0; i2 < x->ne[2]; ++i2) {
            const std::vector<uint8_t> wb = slice(w, i2 / r2, i3 / r3);
            std::vector<float> xb(size_t(M * K));
            const std::vector<uint8_t> xbytes = slice(x, i2, i3);
            std::memcpy(xb.data(), xbytes.data(), xbytes.size());
            linear_item item{};
            item.weights = wb.data();
            item.out = out.data() + (i3 * x->ne[2] + i2) * M * N;
            item.rows = N;
            item.kind = WEIGHT_KIND_QUANT;
            item.format = int32_t(w->type);
            EXPECT_EQ(cpu_linear(xb.data(), M, K, 1, &item, 1), 0);
        }
    }
    return out;
}

void expect_same_bits(const ggml_tensor* node, const std::string& what) {
    const std::vector<float> got = contents<float>(node);
    const std::vector<float> want = direct(node);
    ASSERT_EQ(got.size(), want.size()) << what;
    size_t first_diff = got.size();
    for (size_t i = 0; i < got.size() && first_diff == got.size(); ++i) {
        if (std::memcmp(&got[i], &want[i], sizeof(float)) != 0) first_diff = i;
    }
    EXPECT_EQ(first_diff, got.size()) << what << ": output " << first_diff << " is " << got[first_diff]
                                      << ", cpu_linear gives " << want[first_diff];
}

// The ggml types the library takes in kind 0, asked of it.
std::vector<ggml_type> library_types() {
    std::vector<ggml_type> types;
    for (int t = 0; t < GGML_TYPE_COUNT; ++t) {
        if (ggml_get_type_traits(ggml_type(t))->blck_size == 0) continue;  // removed ids
        if (cpu_linear_supported(WEIGHT_KIND_QUANT, t) == 1) types.push_back(ggml_type(t));
    }
    return types;
}

struct product_shape {
    int64_t k_blocks;  // K in blocks of the type
    int64_t rows;      // N, the weights' rows
    int64_t m;         // activation rows
    int64_t w2, w3;    // weight matrices along dims 2 and 3
    int64_t r2, r3;    // broadcast of each along them
    bool permuted;     // activations' dims 2 and 3 swapped (rows still back to back)
};

// Rows around the library's chunks of 16, M = 1 (generation) and larger M
// (a prompt), batches with and without broadcasting as attention and
// grouped heads use them.
const product_shape kShapes[] = {
    {1, 1, 1, 1, 1, 1, 1, false},  {2, 16, 1, 1, 1, 1, 1, false}, {3, 17, 1, 1, 1, 1, 1, false},
    {16, 64, 1, 1, 1, 1, 1, false}, {8, 33, 9, 1, 1, 1, 1, false}, {4, 48, 64, 1, 1, 1, 1, false},
    {2, 31, 70, 1, 1, 1, 1, false}, {2, 5, 3, 2, 1, 1, 1, false},  {1, 20, 2, 2, 3, 1, 1, false},
    {2, 16, 4, 2, 1, 3, 1, false},  {1, 18, 3, 1, 2, 2, 2, false}, {2, 7, 1, 4, 1, 1, 2, false},
    {2, 16, 4, 2, 2, 3, 1, true},   {1, 18, 3, 1, 2, 2, 2, true},  {1, 9, 5, 3, 2, 1, 1, true},
};

TEST_F(backend_fixture, every_product_matches_cpu_linear_bit_for_bit) {
    const std::vector<ggml_type> types = library_types();
    ASSERT_FALSE(types.empty());
    for (ggml_type type : types) {
        for (const product_shape& s : kShapes) {
            tensors t;
            ggml_context* ctx = t.ctx;
            const int64_t K = s.k_blocks * ggml_blck_size(type);
            ggml_tensor* w = ggml_new_tensor_4d(ctx, type, K, s.rows, s.w2, s.w3);
            ggml_tensor* x = s.permuted ? ggml_permute(ctx, ggml_new_tensor_4d(ctx, GGML_TYPE_F32, K, s.m, s.w3 * s.r3,
                                                                               s.w2 * s.r2), 0, 1, 3, 2)
                                        : ggml_new_tensor_4d(ctx, GGML_TYPE_F32, K, s.m, s.w2 * s.r2, s.w3 * s.r3);
            ggml_tensor* y = ggml_mul_mat(ctx, w, x);
            ASSERT_TRUE(ggml_backend_supports_op(backend, y)) << ggml_type_name(type);
            ggml_cgraph* graph = ggml_new_graph(ctx);
            ggml_build_forward_expand(graph, y);
            t.allocate(dev);
            fill_weights(w, uint32_t(type * 1000 + K));
            fill_floats(s.permuted ? x->view_src : x, uint32_t(s.m * 31 + s.rows));
            set_threads(backend, 4);
            ASSERT_EQ(ggml_backend_graph_compute(backend, graph), GGML_STATUS_SUCCESS);
            expect_same_bits(y, std::string(ggml_type_name(type)) + " K " + std::to_string(K) + " rows " +
                                    std::to_string(s.rows) + " M " + std::to_string(s.m) + (s.permuted ? " permuted" : "") +
                                    " batch " + std::to_string(s.w2) + "x" + std::to_string(s.r2) + ", " + std::to_string(s.w3) +
                                    "x" + std::to_string(s.r3));
        }
    }
}

// Products that read the same activations go into one call; a product of
// those products' results, or one whose weights are a result, must wait for
// them.  A graph of the shape of a transformer block's projections.
TEST_F(backend_fixture, grouped_products_keep_their_order) {
    tensors tc;
    ggml_context* ctx = tc.ctx;
    const int64_t K = 512, M = 5;
    const ggml_type q4 = GGML_TYPE_Q4_K, q8 = GGML_TYPE_Q8_0;
    ASSERT_EQ(cpu_linear_supported(WEIGHT_KIND_QUANT, q4), 1);
    ggml_tensor* x = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, K, M);
    ggml_tensor* wq = ggml_new_tensor_2d(ctx, q4, K, 64);
    ggml_tensor* wk = ggml_new_tensor_2d(ctx, q4, K, 32);
    ggml_tensor* wv = ggml_new_tensor_2d(ctx, GGML_TYPE_Q6_K, K, 32);
    ggml_tensor* wo = ggml_new_tensor_2d(ctx, q8, 64, 96);  // reads q's result
    ggml_tensor* wg = ggml_new_tensor_2d(ctx, q8, K, 40);   // reads x again, after wo
    ggml_tensor* q = ggml_mul_mat(ctx, wq, x);
    ggml_tensor* k = ggml_mul_mat(ctx, wk, x);
    ggml_tensor* v = ggml_mul_mat(ctx, wv, x);
    ggml_tensor* o = ggml_mul_mat(ctx, wo, q);
    ggml_tensor* g = ggml_mul_mat(ctx, wg, x);
    ggml_tensor* view = ggml_reshape_2d(ctx, o, 96, M);
    ggml_tensor* o2 = ggml_mul_mat(ctx, ggml_new_tensor_2d(ctx, q8, 96, 16), view);
    ggml_cgraph* graph = ggml_new_graph(ctx);
    for (ggml_tensor* t : {q, k, v, o, g, o2}) ggml_build_forward_expand(graph, t);
    tc.allocate(dev);
    uint32_t seed = 1;
    for (ggml_tensor* w : {wq, wk, wv, wo, wg, o2->src[0]}) fill_weights(w, seed++);
    fill_floats(x, 99);
    for (int threads : {1, 3, 8}) {
        set_threads(backend, threads);
        // Poison the results: each must be written by this run.
        for (ggml_tensor* t : {q, k, v, o, g, o2}) ggml_backend_tensor_memset(t, 0xff, 0, ggml_nbytes(t));
        ASSERT_EQ(ggml_backend_graph_compute(backend, graph), GGML_STATUS_SUCCESS);
        const char* names[] = {"q", "k", "v", "o", "g", "o2"};
        int i = 0;
        for (ggml_tensor* t : {q, k, v, o, g, o2}) {
            expect_same_bits(t, std::string(names[i++]) + " with " + std::to_string(threads) + " threads");
        }
    }
}

// What the device takes and what it leaves to the CPU backend.
TEST_F(backend_fixture, takes_the_products_it_can_compute_and_no_other_node) {
    tensors tc;
    ggml_context* ctx = tc.ctx;
    const int64_t K = 256;
    ggml_tensor* w = ggml_new_tensor_2d(ctx, GGML_TYPE_Q4_K, K, 32);
    ggml_tensor* x = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, K, 4);
    ggml_tensor* x16 = ggml_new_tensor_2d(ctx, GGML_TYPE_F16, K, 4);
    ggml_tensor* wide = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 2 * K, 4);
    ggml_tensor* f32w = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, K, 32);
    ggml_tensor* xt = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 4, K);
    ggml_tensor* w3 = ggml_new_tensor_3d(ctx, GGML_TYPE_Q8_0, K, 32, 2);
    ggml_tensor* x3 = ggml_new_tensor_3d(ctx, GGML_TYPE_F32, K, 4, 6);
    ggml_tensor* x3p = ggml_new_tensor_4d(ctx, GGML_TYPE_F32, K, 4, 1, 6);
    struct expectation {
        const char* what;
        ggml_tensor* node;
        bool taken;
    };
    const expectation table[] = {
        {"Q4_K x f32", ggml_mul_mat(ctx, w, x), true},
        {"Q4_K x f16 activations", ggml_mul_mat(ctx, w, x16), false},
        {"activations a strided view", ggml_mul_mat(ctx, w, ggml_view_2d(ctx, wide, K, 4, wide->nb[1], 0)), false},
        {"activations transposed", ggml_mul_mat(ctx, w, ggml_transpose(ctx, xt)), false},
        {"weights every other row", ggml_mul_mat(ctx, ggml_view_2d(ctx, w, K, 16, 2 * w->nb[1], 0), x), false},
        {"batches permuted, rows back to back", ggml_mul_mat(ctx, w3, ggml_permute(ctx, x3p, 0, 1, 3, 2)), true},
        {"f32 weights, as the library says", ggml_mul_mat(ctx, f32w, x),
         cpu_linear_supported(WEIGHT_KIND_QUANT, GGML_TYPE_F32) == 1},
        {"batched, broadcast", ggml_mul_mat(ctx, w3, x3), true},
        {"an addition", ggml_add(ctx, x, x), false},
        {"a product of all elements", ggml_mul(ctx, x, x), false},
        {"a reshape", ggml_reshape_1d(ctx, x, K * 4), true},
        {"a view", ggml_view_1d(ctx, x, K, 0), true},
        {"a permutation", ggml_permute(ctx, x3, 1, 0, 2, 3), true},
    };
    for (const expectation& e : table) EXPECT_EQ(ggml_backend_supports_op(backend, e.node), e.taken) << e.what;

    // The device's buffers are host memory in ggml's layout, which the CPU
    // backend reads for the ops declined here.
    EXPECT_TRUE(ggml_backend_buft_is_host(ggml_backend_dev_buffer_type(dev)));
    EXPECT_TRUE(ggml_backend_dev_supports_buft(dev, ggml_backend_cpu_buffer_type()));
    EXPECT_EQ(ggml_backend_dev_type(dev), GGML_BACKEND_DEVICE_TYPE_ACCEL);
}

// A weight in a buffer that is not host memory in ggml's layout (the CPU
// backend's repacking types report so) is not read here.
TEST_F(backend_fixture, declines_weights_it_cannot_read) {
    static ggml_backend_buffer_type_i foreign_iface = {};
    foreign_iface.get_name = [](ggml_backend_buffer_type_t) { return "FOREIGN"; };
    static ggml_backend_buffer_type foreign = {foreign_iface, nullptr, nullptr};
    tensors tc;
    ggml_context* ctx = tc.ctx;
    ggml_backend_buffer_t placed = ggml_backend_buft_alloc_buffer(&foreign, 0);  // a dummy buffer of that type
    ASSERT_NE(placed, nullptr);
    ggml_tensor* w = ggml_new_tensor_2d(ctx, GGML_TYPE_Q4_K, 256, 32);
    ggml_tensor* x = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 256, 4);
    ggml_tensor* y = ggml_mul_mat(ctx, w, x);
    EXPECT_TRUE(ggml_backend_supports_op(backend, y));
    w->buffer = placed;
    EXPECT_FALSE(ggml_backend_supports_op(backend, y));
    w->buffer = nullptr;
    ggml_backend_buffer_free(placed);
}

}  // namespace
