#include "host_buffer.h"

namespace ggml_cpu_linear {
namespace {

// The buffers are ggml's CPU buffers (its allocation, alignment and tensor
// copies), retyped: the CPU buffer's routines never look at the type.
ggml_backend_buffer_t retyped(ggml_backend_buffer_t buffer, ggml_backend_buffer_type_t type) {
    if (buffer != nullptr) buffer->buft = type;
    return buffer;
}

const char* buffer_type_name(ggml_backend_buffer_type_t) { return "CPU_LINEAR"; }

ggml_backend_buffer_t alloc_buffer(ggml_backend_buffer_type_t type, size_t size) {
    return retyped(ggml_backend_buft_alloc_buffer(ggml_backend_cpu_buffer_type(), size), type);
}

size_t alignment(ggml_backend_buffer_type_t) {
    return ggml_backend_buft_get_alignment(ggml_backend_cpu_buffer_type());
}

bool is_host(ggml_backend_buffer_type_t) { return true; }

}  // namespace

ggml_backend_buffer_type_t host_buffer_type(ggml_backend_dev_t device) {
    static ggml_backend_buffer_type type = {
        /* .iface = */ {
            /* .get_name       = */ buffer_type_name,
            /* .alloc_buffer   = */ alloc_buffer,
            /* .get_alignment  = */ alignment,
            /* .get_max_size   = */ nullptr,
            /* .get_alloc_size = */ nullptr,
            /* .is_host        = */ is_host,
        },
        /* .device  = */ device,
        /* .context = */ nullptr,
    };
    return &type;
}

ggml_backend_buffer_t host_buffer_from_ptr(ggml_backend_dev_t device, void* ptr, size_t size) {
    return retyped(ggml_backend_cpu_buffer_from_ptr(ptr, size), host_buffer_type(device));
}

}  // namespace ggml_cpu_linear
