// What the two side-by-side tools (cpu_linear_ab, cpu_linear_diff) share:
// loading one build of the shared library, and the bytes of a weight row.
#pragma once

#include <dlfcn.h>

#include <cstdint>
#include <cstdio>

#include "cpu_linear.h"
#include "formats/encoding_formats.h"

using cpu_linear_fn = int32_t (*)(const float*, int64_t, int64_t, int32_t, const linear_item*, int32_t);

// cpu_linear of the build at path, loaded with RTLD_LOCAL (each build keeps
// its own pool and buffers), or null after a message naming the tool.
inline cpu_linear_fn load_build(const char* tool, const char* path) {
    void* h = dlopen(path, RTLD_NOW | RTLD_LOCAL);
    if (!h) {
        fprintf(stderr, "%s: %s\n", tool, dlerror());
        return nullptr;
    }
    auto f = reinterpret_cast<cpu_linear_fn>(dlsym(h, "cpu_linear"));
    if (!f) fprintf(stderr, "%s: %s has no cpu_linear\n", tool, path);
    return f;
}

// Bytes of one weight row of K weights, or 0 when (kind, format) is no
// encoding or K does not suit it.
inline int64_t encoding_row_bytes(int32_t kind, int32_t format, int64_t K) {
    namespace formats = cpulinear::formats;
    const formats::encoding_format* f = formats::find_encoding_format(kind, format);
    return f && K % f->k_multiple == 0 ? formats::row_bytes(*f, K) : 0;
}
