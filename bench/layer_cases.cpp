// The whole layer with a different encoding per matrix, as a mixed-precision
// checkpoint stores it: the six projections that read the layer's 4096-wide
// activations in one call, down (14336-wide activations) in a second, beside
// ggml computing the same seven matrices (nearest types) in one graph; and
// the six as one multi-item call against one call per matrix.
#include <algorithm>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "bench_setup.h"
#include "cpu_linear.h"
#include "layer_shapes.h"
#include "weights.h"

namespace bench {

namespace {

struct layer_matrix {
    const char* projection;
    const char* encoding;
    const char* shape;  // projections of layer_shapes() with its size
    int64_t rows, K;
};

// One matrix per encoding family, both activation forms of the block types
// (Q8_K and Q8_0) among them.
const layer_matrix mixed_layer[] = {
    {"q", "e4m3", "q,o", 4096, 4096},         {"k", "int8", "k,v", 1024, 4096},
    {"v", "q6_k", "k,v", 1024, 4096},         {"o", "fp4", "q,o", 4096, 4096},
    {"gate", "q4_k", "gate,up", 14336, 4096}, {"up", "q8_0", "gate,up", 14336, 4096},
    {"down", "t128", "down", 4096, 14336},
};
constexpr int FIRST_CALL_ITEMS = 6;  // q ... up: K = 4096

// ggml's type for each matrix of the layer in its graph: its own for the ggml
// types, the nearest otherwise (TQ2_0, the faster of the two, for t128).
const char* ggml_type_for(const char* encoding) { return ggml_counterparts(encoding).front(); }

bool blas_layer_time(const run_results& r, int64_t M, int threads, timing& sum) {
    sum = timing{};
    for (const layer_matrix& lm : mixed_layer) {
        auto it = r.blas_times_by_shape.find({lm.shape, M, threads});
        if (it == r.blas_times_by_shape.end()) return false;
        sum.median += it->second.median;
        sum.min += it->second.min;
        sum.max += it->second.max;
        sum.repetitions = it->second.repetitions;
    }
    return true;
}

}  // namespace

void measure_layer(const bench_setup& s, run_results& r) {
    const int64_t max_M = *std::max_element(s.Ms.begin(), s.Ms.end());
    int64_t layer_bytes = 0, ggml_layer_bytes = 0;
    for (const layer_matrix& lm : mixed_layer) {
        layer_bytes += matrix_bytes(format_named(lm.encoding), lm.rows, lm.K);
        ggml_layer_bytes += matrix_bytes(format_named(ggml_type_for(lm.encoding)), lm.rows, lm.K);
    }
    const int copies = streaming_copies(layer_bytes, s.machine.llc_bytes);
    const int ggml_copies = streaming_copies(ggml_layer_bytes, s.machine.llc_bytes);
    progress("layer: %d cop%s of %.1f MB (ggml: %d of %.1f MB)\n", copies, copies == 1 ? "y" : "ies",
                 double(layer_bytes) * 1e-6, ggml_copies, double(ggml_layer_bytes) * 1e-6);

    std::vector<std::unique_ptr<matrix_ring>> rings, ggml_rings;
    std::vector<std::vector<float>> outs;
    for (const layer_matrix& lm : mixed_layer) {
        rings.push_back(std::make_unique<matrix_ring>(format_named(lm.encoding), lm.rows, lm.K, copies,
                                                      2000 + rings.size()));
        ggml_rings.push_back(std::make_unique<matrix_ring>(format_named(ggml_type_for(lm.encoding)), lm.rows, lm.K,
                                                           ggml_copies, 2100 + ggml_rings.size()));
        outs.emplace_back(size_t(max_M * lm.rows));
    }
    const std::vector<float> x = random_activations(max_M * 4096, 21);
    const std::vector<float> x_down = random_activations(max_M * 14336, 22);
    // The items of each copy of the layer, built before any timing.
    std::vector<std::vector<linear_item>> layer_items(static_cast<size_t>(copies));
    for (int c = 0; c < copies; ++c)
        for (size_t i = 0; i < rings.size(); ++i)
            layer_items[size_t(c)].push_back(rings[i]->item(rings[i]->copy(c), outs[i].data()));
    int turn = 0;
    auto next_layer = [&]() -> const std::vector<linear_item>& {
        const std::vector<linear_item>& items = layer_items[size_t(turn)];
        turn = (turn + 1) % copies;
        return items;
    };
    std::vector<std::vector<const void*>> ggml_weights(static_cast<size_t>(ggml_copies));
    for (int c = 0; c < ggml_copies; ++c)
        for (const auto& ring : ggml_rings) ggml_weights[size_t(c)].push_back(ring->copy(c).weights);
    std::vector<ggml_product> products;
    for (size_t i = 0; i < ggml_rings.size(); ++i) {
        const layer_matrix& lm = mixed_layer[i];
        products.push_back({ggml_rings[i]->format().ggml_type, lm.rows, lm.K,
                            lm.K == 4096 ? x.data() : x_down.data(), outs[i].data()});
    }
    int ggml_turn = 0;

    for (int64_t M : s.Ms)
        for (int threads : s.thread_counts) {
            // The quick run keeps to M = 1 on all cores: at M = 256 the layer
            // takes seconds per call on a small machine.
            if (s.quick && (M > 1 || threads != s.thread_counts.back())) continue;
            // ggml: the seven matrices in one graph.
            s.handover->to(library_handover::ggml);
            s.ggml->prepare(products, M, threads);
            const timing g = measure(
                [&] {
                    s.ggml->run(ggml_weights[size_t(ggml_turn)].data());
                    ggml_turn = (ggml_turn + 1) % ggml_copies;
                },
                s.policy);
            // cpu_linear: the six with K = 4096 in one call, down in a second.
            s.handover->to(library_handover::cpu_linear);
            const timing t = measure(
                [&] {
                    const std::vector<linear_item>& items = next_layer();
                    call_cpu_linear(x.data(), M, 4096, FIRST_CALL_ITEMS, items.data(), threads);
                    call_cpu_linear(x_down.data(), M, 14336, 1, &items[FIRST_CALL_ITEMS], threads);
                },
                s.policy);
            projection_result row;
            row.encoding = "layer";
            row.projections = "q,k,v,o,gate,up,down";
            for (const layer_matrix& lm : mixed_layer) {
                row.rows += lm.rows;
                row.flops += 2.0 * double(M) * double(lm.rows) * double(lm.K);
            }
            row.K = 4096;
            row.M = M;
            row.threads = threads;
            row.weight_bytes = layer_bytes;
            row.t = t;
            row.ggml.emplace_back("one graph", g);
            timing b;
            if (blas_layer_time(r, M, threads, b)) row.openblas = b;
            r.rows.push_back(row);
            progress("  cpu_linear layer   M=%-3lld t=%-2d %9.3f ms  %6.1f GB/s; ggml graph %9.3f ms\n",
                         (long long)M, threads, t.median * 1e3, double(layer_bytes) / t.median * 1e-9,
                         g.median * 1e3);
        }

    // One call with the six items against six calls, all cores.
    const int all = s.thread_counts.back();
    for (int64_t M : s.Ms) {
        if (s.quick && M > 1) continue;
        multi_item_result mi;
        mi.M = M;
        mi.threads = all;
        mi.items = FIRST_CALL_ITEMS;
        s.handover->to(library_handover::cpu_linear);
        mi.one_call = measure(
            [&] {
                const std::vector<linear_item>& items = next_layer();
                call_cpu_linear(x.data(), M, 4096, FIRST_CALL_ITEMS, items.data(), all);
            },
            s.policy);
        mi.per_matrix = measure(
            [&] {
                const std::vector<linear_item>& items = next_layer();
                for (int i = 0; i < FIRST_CALL_ITEMS; ++i) call_cpu_linear(x.data(), M, 4096, 1, &items[i], all);
            },
            s.policy);
        r.multi_item.push_back(mi);
        progress("  multi-item M=%-3lld t=%-2d one call %8.3f ms, one per matrix %8.3f ms\n", (long long)M,
                     all, mi.one_call.median * 1e3, mi.per_matrix.median * 1e3);
    }
}

}  // namespace bench
