/*
 * Loads a runner module with dlopen, checks its interface number, then forwards graph preparation,
 * runs and pauses through the table of function pointers the module returns. The constructor
 * reports a failure through error_ and leaves api_ null, so loaded() must be checked before
 * prepare() or run(), which use api_ unchecked. Once loaded, a failure in ggml ends the process.
 */
#include "ggml_matmul.h"

#include <dlfcn.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

namespace bench {

ggml_matmul::ggml_matmul(std::string build, bool iq_panel, const std::string& module)
    : build_(std::move(build)), iq_panel_(iq_panel) {
    // Never unloaded: ggml's pool threads run the module's code until exit.
    void* handle = dlopen(module.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
    if (!handle) {
        const char* e = dlerror();
        error_ = e ? e : ("cannot load " + module);
        return;
    }
    using entry_fn = const bench_ggml_runner* (*)();
    auto entry = reinterpret_cast<entry_fn>(dlsym(handle, "cpu_linear_bench_ggml_runner"));
    const bench_ggml_runner* api = entry ? entry() : nullptr;
    // The number is compared before any function pointer is called, because a table of another
    // layout could not be used.
    if (!api || api->abi != BENCH_GGML_RUNNER_ABI) {
        error_ = module + ": not a ggml runner of this benchmark";
        return;
    }
    if (api->init(iq_panel ? 1 : 0) != 0) {
        error_ = module + ": ggml could not be set up";
        return;
    }
    features_ = api->features();
    iq_probe_work_ = api->iq_probe_work_size();
    // Assigned last, so loaded() turns true only after init has succeeded.
    api_ = api;
}

void ggml_matmul::prepare(const std::vector<ggml_product>& products, int64_t M, int threads) {
    if (api_->prepare(products.data(), int(products.size()), M, threads) != 0) {
        std::fprintf(stderr, "ggml (%s): preparing a graph of %zu products at M = %lld, %d threads failed\n",
                     build_.c_str(), products.size(), (long long)M, threads);
        std::abort();
    }
}

void ggml_matmul::run(const void* const* weights) {
    if (api_->run(weights) != 0) {
        std::fprintf(stderr, "ggml (%s): ggml_graph_compute failed\n", build_.c_str());
        std::abort();
    }
}

void ggml_matmul::pause() {
    if (api_) api_->pause();
}

std::string ggml_module_path(const std::string& build, bool iq_panel) {
    char buf[4096];
    // readlink adds no terminator; one byte is held back for it.
    const ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    std::string dir = ".";
    if (n > 0) {
        buf[n] = 0;
        dir = buf;
        // "/opt/b/bench" becomes "/opt/b"; if the link is unreadable, "." stays.
        dir = dir.substr(0, dir.rfind('/'));
    }
    return dir + "/" BENCH_GGML_MODULE_PREFIX + build + (iq_panel ? "" : "_no_iq_panel") + ".so";
}

}  // namespace bench
