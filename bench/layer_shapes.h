// The workload: the projections of one transformer layer with hidden size
// 4096 (grouped-query attention with 8 KV heads of 128, SwiGLU MLP of 14336),
// and the ggml types each encoding is compared with.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

namespace bench {

struct projection_shape {
    const char* projections;  // the layer's projections of this shape
    int64_t rows, K;
};

// Q and O are both 4096 x 4096, K and V 1024 x 4096, gate and up
// 14336 x 4096, down 4096 x 14336: four distinct shapes.
inline const std::vector<projection_shape>& layer_shapes() {
    static const std::vector<projection_shape> shapes = {
        {"q,o", 4096, 4096}, {"k,v", 1024, 4096}, {"gate,up", 14336, 4096}, {"down", 4096, 14336}};
    return shapes;
}

// The whole-layer cases of the main table, by the name their rows carry:
// "layer", a different encoding per matrix as a mixed-precision checkpoint
// stores it, and "q4_k_m", the layer as a Q4_K_M GGUF model stores it.
inline const std::vector<const char*>& layer_case_names() {
    static const std::vector<const char*> names = {"layer", "q4_k_m"};
    return names;
}
inline bool is_layer_case(std::string_view name) {
    for (const char* n : layer_case_names())
        if (name == n) return true;
    return false;
}

// ggml's own type for its six types; the nearest ggml type otherwise: Q8_0
// for int8 and FP8, NVFP4 for FP4, TQ2_0 and TQ1_0 for t128.
inline std::vector<const char*> ggml_counterparts(const char* encoding) {
    const std::string_view e(encoding);
    if (e == "int8" || e == "e4m3" || e == "e5m2") return {"q8_0"};
    if (e == "fp4" || e == "fp4_hi") return {"nvfp4"};
    if (e == "t128") return {"tq2_0", "tq1_0"};
    return {encoding};
}

}  // namespace bench
