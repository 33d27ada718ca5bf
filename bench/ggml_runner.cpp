// The ggml runner module (see ggml_runner.h): ggml's own matrix multiply as a
// ggml program runs it, a graph of ggml_mul_mat nodes computed by the CPU
// backend on ggml's thread pool.  Built once per ggml build; everything in it
// but the entry point is local to the module.
#include "ggml_runner.h"

#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "ggml-cpu.h"
#include "ggml.h"

namespace {

const char IQ_PANEL_SWITCH[] = "GGML_NO_IQ_PANEL";

struct runner_state {
    std::map<int, ggml_threadpool*> pools;  // by thread count
    ggml_context* ctx = nullptr;
    ggml_cgraph* graph = nullptr;
    std::vector<ggml_tensor*> weights;
    std::vector<uint8_t> work;
    ggml_cplan plan{};
    size_t iq_probe_work = 0;
    std::string features;
};

runner_state& state() {
    static runner_state s;
    return s;
}

void release_graph() {
    runner_state& s = state();
    if (s.ctx) ggml_free(s.ctx);
    s.ctx = nullptr;
    s.graph = nullptr;
    s.weights.clear();
}

void pause_pools() {
    for (auto& [threads, pool] : state().pools) ggml_threadpool_pause(pool);
}

ggml_threadpool* pool_for(int threads) {
    runner_state& s = state();
    auto it = s.pools.find(threads);
    if (it != s.pools.end()) return it->second;
    // ggml's defaults, as llama.cpp uses them: hybrid polling, no pinning;
    // started paused, so that its threads do not poll before the first graph.
    ggml_threadpool_params params = ggml_threadpool_params_default(threads);
    params.paused = true;
    ggml_threadpool* pool = ggml_threadpool_new(&params);
    if (pool) s.pools[threads] = pool;
    return pool;
}

// A graph of the products; the tensors' data are the caller's buffers.
bool build_graph(const bench_ggml_product* products, int n, int64_t M) {
    runner_state& s = state();
    release_graph();
    ggml_init_params params{};
    params.mem_size = (3 * size_t(n) + 4) * ggml_tensor_overhead() + ggml_graph_overhead();
    params.mem_buffer = nullptr;
    params.no_alloc = true;
    s.ctx = ggml_init(params);
    if (!s.ctx) return false;
    s.graph = ggml_new_graph(s.ctx);
    for (int i = 0; i < n; ++i) {
        const bench_ggml_product& p = products[i];
        ggml_tensor* w = ggml_new_tensor_2d(s.ctx, ggml_type(p.type), p.K, p.N);
        ggml_tensor* act = ggml_new_tensor_2d(s.ctx, GGML_TYPE_F32, p.K, M);
        ggml_tensor* product = ggml_mul_mat(s.ctx, w, act);  // N x M: row m holds the N outputs
        act->data = const_cast<float*>(p.x);
        product->data = p.out;
        ggml_build_forward_expand(s.graph, product);
        s.weights.push_back(w);
    }
    return true;
}

int runner_init(int iq_panel) {
    runner_state& s = state();
    const char* old = std::getenv(IQ_PANEL_SWITCH);
    const bool had = old != nullptr;
    const std::string saved = had ? old : "";
    if (iq_panel) unsetenv(IQ_PANEL_SWITCH);
    else setenv(IQ_PANEL_SWITCH, "1", 1);
    ggml_cpu_init();
    // ggml reads the switch the first time it plans an IQ product: plan one
    // now, while the environment says what this copy is to do.
    static float x[8 * 256], out[8 * 8];
    const bench_ggml_product probe{GGML_TYPE_IQ3_S, 8, 256, x, out};
    const bool built = build_graph(&probe, 1, 8);
    if (built) s.iq_probe_work = ggml_graph_plan(s.graph, 1, nullptr).work_size;
    release_graph();
    if (had) setenv(IQ_PANEL_SWITCH, saved.c_str(), 1);
    else unsetenv(IQ_PANEL_SWITCH);

    const std::pair<const char*, int> flags[] = {
        {"AVX", ggml_cpu_has_avx()},
        {"AVX2", ggml_cpu_has_avx2()},
        {"FMA", ggml_cpu_has_fma()},
        {"F16C", ggml_cpu_has_f16c()},
        {"BMI2", ggml_cpu_has_bmi2()},
        {"AVX_VNNI", ggml_cpu_has_avx_vnni()},
        {"AVX512", ggml_cpu_has_avx512()},
        {"AVX512_VBMI", ggml_cpu_has_avx512_vbmi()},
        {"AVX512_VNNI", ggml_cpu_has_avx512_vnni()},
        {"AVX512_BF16", ggml_cpu_has_avx512_bf16()},
        {"AMX_INT8", ggml_cpu_has_amx_int8()},
    };
    for (const auto& [name, has] : flags)
        if (has) s.features += (s.features.empty() ? "" : " ") + std::string(name);
    return built ? 0 : 1;
}

const char* runner_features() { return state().features.c_str(); }

size_t runner_iq_probe_work_size() { return state().iq_probe_work; }

int runner_prepare(const bench_ggml_product* products, int n, int64_t M, int threads) {
    runner_state& s = state();
    // The pools of other sizes sleep while this one works.
    pause_pools();
    if (!build_graph(products, n, M)) return 1;
    ggml_threadpool* pool = pool_for(threads);
    if (!pool) return 1;
    s.plan = ggml_graph_plan(s.graph, threads, pool);
    if (s.work.size() < s.plan.work_size) s.work.resize(s.plan.work_size);
    s.plan.work_data = s.work.data();
    return 0;
}

int runner_run(const void* const* weights) {
    runner_state& s = state();
    if (!s.graph) return 1;
    for (size_t i = 0; i < s.weights.size(); ++i) s.weights[i]->data = const_cast<void*>(weights[i]);
    return ggml_graph_compute(s.graph, &s.plan) == GGML_STATUS_SUCCESS ? 0 : 1;
}

const bench_ggml_runner runner = {
    BENCH_GGML_RUNNER_ABI, runner_init, runner_features, runner_iq_probe_work_size,
    runner_prepare,        runner_run,  pause_pools,
};

}  // namespace

extern "C" __attribute__((visibility("default"))) const bench_ggml_runner* cpu_linear_bench_ggml_runner(void) {
    return &runner;
}
