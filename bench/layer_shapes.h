// The workload: the projections of one transformer layer with hidden size
// 4096 (grouped-query attention with 8 KV heads of 128, SwiGLU MLP of 14336),
// and the whole-layer cases.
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

}  // namespace bench
