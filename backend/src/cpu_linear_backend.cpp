// The registry entry, its device and its backends: ggml's interfaces, filled
// with this backend's few routines.
#include "ggml-cpu_linear.h"

#include <sched.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <new>
#include <thread>

#include "cpu_linear.h"
#include "ggml-backend-impl.h"
#include "graph_runner.h"
#include "host_buffer.h"
#include "mul_mat_rules.h"

namespace ggml_cpu_linear {
namespace {

constexpr const char* kName = "CPU_LINEAR";

struct backend_context {
    int32_t n_threads = GGML_DEFAULT_N_THREADS;
    graph_runner runner;
};

// The library's pool is sized by its first call and never grows.  A host
// may first run a graph with one thread and later with all of them
// (llama-bench's -t 1,16), so the first graph makes the pool as large as the
// processors this process may use; each call still uses the backend's own
// thread count.
void size_the_pool_once(int32_t n_threads) {
    static std::once_flag once;
    std::call_once(once, [n_threads] {
        cpu_set_t set;
        int processors = 0;
        if (sched_getaffinity(0, sizeof(set), &set) == 0) processors = CPU_COUNT(&set);
        processors = std::max<int>(processors, int(std::thread::hardware_concurrency()));
        // An empty request: makes the pool, computes nothing.
        (void)cpu_linear(nullptr, 0, 0, 0, nullptr, std::max<int32_t>(n_threads, processors));
    });
}

const char* backend_name(ggml_backend_t) { return kName; }

void backend_free(ggml_backend_t backend) {
    delete static_cast<backend_context*>(backend->context);
    delete backend;
}

ggml_status graph_compute(ggml_backend_t backend, ggml_cgraph* graph) {
    auto* ctx = static_cast<backend_context*>(backend->context);
    size_the_pool_once(ctx->n_threads);
    try {
        return ctx->runner.run(graph, ctx->n_threads) ? GGML_STATUS_SUCCESS : GGML_STATUS_FAILED;
    } catch (...) {  // memory for the item lists
        return GGML_STATUS_ALLOC_FAILED;
    }
}

const ggml_backend_i backend_interface = {
    /* .get_name            = */ backend_name,
    /* .free                = */ backend_free,
    /* .set_tensor_async    = */ nullptr,
    /* .get_tensor_async    = */ nullptr,
    /* .set_tensor_2d_async = */ nullptr,
    /* .get_tensor_2d_async = */ nullptr,
    /* .cpy_tensor_async    = */ nullptr,
    /* .synchronize         = */ nullptr,
    /* .graph_plan_create   = */ nullptr,
    /* .graph_plan_free     = */ nullptr,
    /* .graph_plan_update   = */ nullptr,
    /* .graph_plan_compute  = */ nullptr,
    /* .graph_compute       = */ graph_compute,
    /* .event_record        = */ nullptr,
    /* .event_wait          = */ nullptr,
    /* .graph_optimize      = */ nullptr,
};

ggml_guid_t backend_guid() {
    static ggml_guid guid = {0x63, 0x70, 0x75, 0x5f, 0x6c, 0x69, 0x6e, 0x65,
                             0x61, 0x72, 0x2d, 0x67, 0x67, 0x6d, 0x6c, 0x01};
    return &guid;
}

// cpu_linear needs AVX2, FMA and F16C; Q8_0 stands for the whole set.
bool processor_fits() { return cpu_linear_supported(WEIGHT_KIND_QUANT, CPU_LINEAR_Q8_0) == 1; }

const char* device_name(ggml_backend_dev_t) { return kName; }
const char* device_description(ggml_backend_dev_t) { return "cpu_linear " CPU_LINEAR_VERSION_STRING; }

// Host memory, as the CPU backend's: nothing of its own to report.
void device_memory(ggml_backend_dev_t, size_t* free, size_t* total) {
    *free = 0;
    *total = 0;
}

// An accelerator beside the CPU backend: hosts schedule it before the CPU
// device, which takes every op it declines.
enum ggml_backend_dev_type device_type(ggml_backend_dev_t) { return GGML_BACKEND_DEVICE_TYPE_ACCEL; }

void device_props(ggml_backend_dev_t dev, ggml_backend_dev_props* props) {
    props->name = device_name(dev);
    props->description = device_description(dev);
    props->type = device_type(dev);
    device_memory(dev, &props->memory_free, &props->memory_total);
    props->caps = {
        /* .async                = */ false,
        /* .host_buffer          = */ false,
        /* .buffer_from_host_ptr = */ true,
        /* .events               = */ false,
        /* .mmap_support         = */ true,
    };
}

ggml_backend_t device_init_backend(ggml_backend_dev_t, const char*) { return ggml_backend_cpu_linear_init(); }

ggml_backend_buffer_type_t device_buffer_type(ggml_backend_dev_t dev) { return host_buffer_type(dev); }

ggml_backend_buffer_t device_buffer_from_host_ptr(ggml_backend_dev_t dev, void* ptr, size_t size, size_t) {
    return host_buffer_from_ptr(dev, ptr, size);
}

bool device_supports_op(ggml_backend_dev_t, const ggml_tensor* op) {
    return is_view_op(op->op) || takes_mul_mat(op);
}

bool device_supports_buft(ggml_backend_dev_t, ggml_backend_buffer_type_t buft) {
    return ggml_backend_buft_is_host(buft);
}

const ggml_backend_device_i device_interface = {
    /* .get_name             = */ device_name,
    /* .get_description      = */ device_description,
    /* .get_memory           = */ device_memory,
    /* .get_type             = */ device_type,
    /* .get_props            = */ device_props,
    /* .init_backend         = */ device_init_backend,
    /* .get_buffer_type      = */ device_buffer_type,
    /* .get_host_buffer_type = */ nullptr,
    /* .buffer_from_host_ptr = */ device_buffer_from_host_ptr,
    /* .supports_op          = */ device_supports_op,
    /* .supports_buft        = */ device_supports_buft,
    /* .offload_op           = */ nullptr,
    /* .event_new            = */ nullptr,
    /* .event_free           = */ nullptr,
    /* .event_synchronize    = */ nullptr,
};

const char* reg_name(ggml_backend_reg_t) { return kName; }

// No device on a processor the library cannot run on.
size_t reg_device_count(ggml_backend_reg_t) { return processor_fits() ? 1 : 0; }

ggml_backend_dev_t reg_device(ggml_backend_reg_t reg, size_t index) {
    static ggml_backend_device device = {
        /* .iface   = */ device_interface,
        /* .reg     = */ reg,
        /* .context = */ nullptr,
    };
    return index == 0 && processor_fits() ? &device : nullptr;
}

void* reg_proc_address(ggml_backend_reg_t, const char* name) {
    if (std::strcmp(name, "ggml_backend_set_n_threads") == 0) {
        return reinterpret_cast<void*>(&ggml_backend_cpu_linear_set_n_threads);
    }
    return nullptr;
}

const ggml_backend_reg_i reg_interface = {
    /* .get_name         = */ reg_name,
    /* .get_device_count = */ reg_device_count,
    /* .get_device       = */ reg_device,
    /* .get_proc_address = */ reg_proc_address,
};

}  // namespace
}  // namespace ggml_cpu_linear

using namespace ggml_cpu_linear;

ggml_backend_reg_t ggml_backend_cpu_linear_reg(void) {
    static ggml_backend_reg reg = {
        /* .api_version = */ GGML_BACKEND_API_VERSION,
        /* .iface       = */ reg_interface,
        /* .context     = */ nullptr,
    };
    return &reg;
}

ggml_backend_t ggml_backend_cpu_linear_init(void) {
    ggml_backend_dev_t device = reg_device(ggml_backend_cpu_linear_reg(), 0);
    if (device == nullptr) return nullptr;
    auto* ctx = new (std::nothrow) backend_context;
    auto* backend = ctx == nullptr ? nullptr : new (std::nothrow) ggml_backend{
        /* .guid    = */ backend_guid(),
        /* .iface   = */ backend_interface,
        /* .device  = */ device,
        /* .context = */ ctx,
    };
    if (backend == nullptr) delete ctx;
    return backend;
}

bool ggml_backend_is_cpu_linear(ggml_backend_t backend) {
    return backend != nullptr && ggml_guid_matches(backend->guid, backend_guid());
}

void ggml_backend_cpu_linear_set_n_threads(ggml_backend_t backend, int n_threads) {
    if (!ggml_backend_is_cpu_linear(backend)) return;
    static_cast<backend_context*>(backend->context)->n_threads = std::max(1, n_threads);
}

// The entry points of the module build (GGML_BACKEND_DL): its registry
// entry, and a score of 0 where the processor lacks what the library needs,
// so that ggml does not load it there.
#ifdef GGML_CPU_LINEAR_MODULE
extern "C" {
GGML_CPU_LINEAR_API ggml_backend_reg_t ggml_backend_init(void);
GGML_CPU_LINEAR_API int ggml_backend_score(void);
}
ggml_backend_reg_t ggml_backend_init(void) { return ggml_backend_cpu_linear_reg(); }
int ggml_backend_score(void) { return processor_fits() ? 1 : 0; }
#endif
