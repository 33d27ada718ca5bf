// Runs a model over a short prompt with ggml's CPU backend alone, then with
// the cpu_linear backend loaded beside it (its matrix products taken by
// cpu_linear), and compares: the prompt's logits by test-backend-ops's
// measure for MUL_MAT (normalised mean squared error, bound 5e-4), and 32
// greedy tokens, how many agree position by position (reported, not judged:
// one different choice changes every later one).
//
// The CPU backend runs twice: with its weights as llama.cpp places them by
// default (repacked into interleaved layouts where it has kernels for them,
// whose results differ from its plain ones by ggml's own rounding), and with
// plain weights (use_extra_bufts off).  The plain run is the reference the
// bound is judged on; all three differences are printed.
//
// usage: compare_logits MODEL.gguf BACKEND_MODULE [THREADS]
// Exit 0 when the logits agree within the bound.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#include "ggml-backend.h"
#include "llama.h"

namespace {

constexpr int kPrompt = 24, kGenerate = 32;
constexpr double kMaxNmse = 5e-4;

struct run_result {
    std::vector<float> logits;  // every prompt position
    std::vector<llama_token> generated;
    bool ok = false;
};

llama_token argmax(const float* logits, int n) { return llama_token(std::max_element(logits, logits + n) - logits); }

run_result run(const char* path, int threads, bool repack = true) {
    run_result r;
    llama_model_params mp = llama_model_default_params();
    mp.use_extra_bufts = repack;
    llama_model* model = llama_model_load_from_file(path, mp);
    if (model == nullptr) return r;
    llama_context_params cp = llama_context_default_params();
    cp.n_ctx = 128;
    cp.n_batch = kPrompt;
    cp.n_ubatch = kPrompt;
    cp.n_threads = threads;
    cp.n_threads_batch = threads;
    llama_context* ctx = llama_init_from_model(model, cp);
    if (ctx != nullptr) {
        const int n_vocab = llama_vocab_n_tokens(llama_model_get_vocab(model));
        llama_batch batch = llama_batch_init(kPrompt, 0, 1);
        for (int i = 0; i < kPrompt; ++i) {
            batch.token[i] = i == 0 ? 1 : 300 + (i * 997) % 31000;
            batch.pos[i] = i;
            batch.n_seq_id[i] = 1;
            batch.seq_id[i][0] = 0;
            batch.logits[i] = 1;
        }
        batch.n_tokens = kPrompt;
        r.ok = llama_decode(ctx, batch) == 0;
        for (int i = 0; r.ok && i < kPrompt; ++i) {
            const float* l = llama_get_logits_ith(ctx, i);
            r.logits.insert(r.logits.end(), l, l + n_vocab);
        }
        llama_token next = argmax(llama_get_logits_ith(ctx, kPrompt - 1), n_vocab);
        for (int step = 0; r.ok && step < kGenerate; ++step) {
            r.generated.push_back(next);
            r.ok = llama_decode(ctx, llama_batch_get_one(&next, 1)) == 0;
            if (r.ok) next = argmax(llama_get_logits_ith(ctx, -1), n_vocab);
        }
        llama_batch_free(batch);
        llama_free(ctx);
    }
    llama_model_free(model);
    return r;
}

// Test-backend-ops's measure: sum (a - b)^2 / sum b^2, b the CPU backend's.
double nmse_of(const run_result& a, const run_result& b) {
    double err = 0, ref = 0;
    for (size_t i = 0; i < b.logits.size(); ++i) {
        const double d = double(a.logits[i]) - double(b.logits[i]);
        err += d * d;
        ref += double(b.logits[i]) * double(b.logits[i]);
    }
    return err / ref;
}

int same_tokens(const run_result& a, const run_result& b) {
    int same = 0;
    for (int i = 0; i < kGenerate; ++i) same += a.generated[size_t(i)] == b.generated[size_t(i)];
    return same;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s MODEL.gguf BACKEND_MODULE [THREADS]\n", argv[0]);
        return 2;
    }
    const int threads = argc > 3 ? std::atoi(argv[3]) : int(std::min(8u, std::thread::hardware_concurrency()));
    llama_log_set([](ggml_log_level, const char*, void*) {}, nullptr);
    llama_backend_init();
    const run_result cpu = run(argv[1], threads);
    const run_result cpu_plain = run(argv[1], threads, false);
    if (ggml_backend_load(argv[2]) == nullptr || ggml_backend_dev_by_name("CPU_LINEAR") == nullptr) {
        std::fprintf(stderr, "could not load the backend %s\n", argv[2]);
        return 1;
    }
    const run_result lin = run(argv[1], threads);
    if (!cpu.ok || !cpu_plain.ok || !lin.ok || cpu.logits.size() != lin.logits.size() ||
        cpu_plain.logits.size() != lin.logits.size()) {
        std::fprintf(stderr, "a run failed\n");
        return 1;
    }
    const double nmse = nmse_of(lin, cpu_plain);
    std::printf("%d prompt positions' logits, %d greedy tokens; NMSE bound %.0e\n", kPrompt, kGenerate, kMaxNmse);
    std::printf("  with cpu_linear vs the CPU backend, plain weights:    NMSE %.3g, %d of %d tokens agree\n", nmse,
                same_tokens(lin, cpu_plain), kGenerate);
    std::printf("  with cpu_linear vs the CPU backend, repacked weights: NMSE %.3g, %d of %d tokens agree\n",
                nmse_of(lin, cpu), same_tokens(lin, cpu), kGenerate);
    std::printf("  (the CPU backend, plain vs repacked weights:         NMSE %.3g, %d of %d tokens agree)\n",
                nmse_of(cpu_plain, cpu), same_tokens(cpu_plain, cpu), kGenerate);
    return nmse <= kMaxNmse ? 0 : 1;
}
