// Writes a GGUF model of the Llama architecture with random weights, in the
// layout llama.cpp's quantizer gives Q4_K_M: the matrices of an 8B model
// (hidden 4096, feed-forward 14336, 32 query heads and 8 key/value heads of
// 128), a few layers of them, a vocabulary of 32000 tokens.
//
// usage: make_synthetic_llama OUT.gguf [LAYERS (default 4)]
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "ggml.h"
#include "gguf.h"

namespace {

// The sizes depend on each other: 32 heads of 128 give 4096, the hidden width, while the 8
// key/value heads give 1024 rows. Both row lengths used below, 4096 and 14336, are multiples of
// 256, the block length of the Q4_K and Q6_K types.
constexpr int64_t kHidden = 4096, kFeedForward = 14336, kHeads = 32, kKvHeads = 8, kHeadDim = 128;
constexpr int64_t kVocab = 32000;

// Q4_K_M: Q6_K for the output, and for attn_v and ffn_down in the first and
// last eighth of the layers and every third one between; Q4_K elsewhere.
bool more_bits(int layer, int layers) {
    // With 4 layers, layers / 8 is 0 and 7 * layers / 8 is 3, so layer 3 counts as the last eighth
    // and layer 2 by the remainder: layers 2 and 3 get Q6_K. With 32 layers it is 0 to 3, 28 to
    // 31, and 6, 9, ... 27.
    return layer < layers / 8 || layer >= 7 * layers / 8 || (layer - layers / 8) % 3 == 2;
}

// Weights uniform with variance 1/K, so that a product keeps the size of its
// activations from layer to layer; norms all ones.
void fill(ggml_tensor* t, uint32_t seed) {
    const int64_t K = t->ne[0], rows = ggml_nrows(t);
    // A uniform distribution on (-a, a) has variance a^2 / 3, so a^2 = 3 / K gives 1 / K; for K =
    // 4096, a is about 0.027.
    const float a = std::sqrt(3.0f / float(K));
    // hardware_concurrency may return 0 when the count is unknown.
    const unsigned n_threads = std::max(1u, std::thread::hardware_concurrency());
    std::vector<std::thread> threads;
    for (unsigned p = 0; p < n_threads; ++p) {
        threads.emplace_back([=] {
            // Neighbouring ranges share their bound, so the threads cover each row once and write
            // without a lock. 10 rows on 4 threads split as 0-2, 2-5, 5-7, 7-10 (end excluded); a
            // single row falls to the last thread and the others do nothing.
            const int64_t r0 = rows * p / n_threads, r1 = rows * (p + 1) / n_threads;
            // Each thread has its own stream, so the weights depend on the thread count as well as
            // on the seed: machines with different core counts write different files.
            std::mt19937 gen(seed * 7919u + p);
            std::uniform_real_distribution<float> dist(-a, a);
            std::vector<float> row(static_cast<size_t>(K));
            const size_t row_bytes = ggml_row_size(t->type, K);
            for (int64_t r = r0; r < r1; ++r) {
                char* dst = static_cast<char*>(t->data) + size_t(r) * row_bytes;
                if (t->type == GGML_TYPE_F32) {
                    std::fill(row.begin(), row.end(), 1.0f);
                    std::memcpy(dst, row.data(), row_bytes);
                } else {
                    for (float& f : row) f = dist(gen);
                    // dst already points at this row, hence start 0 and one row per call; nullptr
                    // means no importance matrix.
                    ggml_quantize_chunk(t->type, row.data(), dst, 0, 1, K, nullptr);
                }
            }
        });
    }
    // The caller hands the tensor on as soon as this returns, so every row must be written by
    // then.
    for (std::thread& th : threads) th.join();
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s OUT.gguf [LAYERS]\n", argv[0]);
        return 2;
    }
    const int layers = argc > 2 ? std::atoi(argv[2]) : 4;
    // atoi gives 0 for text that is not a number, so that ends here too.
    if (layers < 1) return 2;

    // k is the row length (ggml's ne[0]), the input width of the matrix; rows is its output width.
    struct tensor_layout {
        std::string name;
        ggml_type type;
        int64_t k, rows;
    };
    std::vector<tensor_layout> tensors = {{"token_embd.weight", GGML_TYPE_Q4_K, kHidden, kVocab},
                                          {"output_norm.weight", GGML_TYPE_F32, kHidden, 1},
                                          {"output.weight", GGML_TYPE_Q6_K, kHidden, kVocab}};
    for (int l = 0; l < layers; ++l) {
        const std::string b = "blk." + std::to_string(l) + ".";
        const ggml_type wide = more_bits(l, layers) ? GGML_TYPE_Q6_K : GGML_TYPE_Q4_K;
        tensors.push_back({b + "attn_norm.weight", GGML_TYPE_F32, kHidden, 1});
        tensors.push_back({b + "attn_q.weight", GGML_TYPE_Q4_K, kHidden, kHeads * kHeadDim});
        tensors.push_back({b + "attn_k.weight", GGML_TYPE_Q4_K, kHidden, kKvHeads * kHeadDim});
        tensors.push_back({b + "attn_v.weight", wide, kHidden, kKvHeads * kHeadDim});
        tensors.push_back({b + "attn_output.weight", GGML_TYPE_Q4_K, kHeads * kHeadDim, kHidden});
        tensors.push_back({b + "ffn_norm.weight", GGML_TYPE_F32, kHidden, 1});
        tensors.push_back({b + "ffn_gate.weight", GGML_TYPE_Q4_K, kHidden, kFeedForward});
        tensors.push_back({b + "ffn_up.weight", GGML_TYPE_Q4_K, kHidden, kFeedForward});
        tensors.push_back({b + "ffn_down.weight", wide, kFeedForward, kHidden});
    }
    size_t bytes = 0;
    // The extra 256 bytes per tensor leave room for alignment padding; the tensor headers are
    // added in the next statement.
    for (const tensor_layout& s : tensors) bytes += ggml_row_size(s.type, s.k) * size_t(s.rows) + 256;
    // With no_alloc false, the tensors' data lives inside the context, which is what lets fill
    // write through t->data.
    ggml_init_params params = {bytes + tensors.size() * ggml_tensor_overhead(), nullptr, false};
    ggml_context* ctx = ggml_init(params);
    if (ctx == nullptr) return 1;

    gguf_context* gguf = gguf_init_empty();
    gguf_set_val_str(gguf, "general.architecture", "llama");
    gguf_set_val_str(gguf, "general.name", "synthetic Llama, 8B matrices");
    gguf_set_val_u32(gguf, "general.file_type", 15);  // LLAMA_FTYPE_MOSTLY_Q4_K_M
    gguf_set_val_u32(gguf, "llama.context_length", 4096);
    gguf_set_val_u32(gguf, "llama.embedding_length", uint32_t(kHidden));
    gguf_set_val_u32(gguf, "llama.block_count", uint32_t(layers));
    gguf_set_val_u32(gguf, "llama.feed_forward_length", uint32_t(kFeedForward));
    gguf_set_val_u32(gguf, "llama.attention.head_count", uint32_t(kHeads));
    gguf_set_val_u32(gguf, "llama.attention.head_count_kv", uint32_t(kKvHeads));
    gguf_set_val_u32(gguf, "llama.rope.dimension_count", uint32_t(kHeadDim));
    gguf_set_val_f32(gguf, "llama.rope.freq_base", 500000.0f);
    gguf_set_val_f32(gguf, "llama.attention.layer_norm_rms_epsilon", 1e-5f);
    gguf_set_val_u32(gguf, "llama.vocab_size", uint32_t(kVocab));

    // A SentencePiece vocabulary: unknown, the two controls, the 256 byte
    // tokens, then made-up pieces.
    std::vector<std::string> tokens;
    std::vector<float> scores;
    std::vector<int32_t> kinds;
    tokens = {"<unk>", "<s>", "</s>"};
    // llama.cpp's token types: 2 unknown, 3 control; below, 6 is a byte token and 1 a normal one.
    kinds = {2, 3, 3};
    char hex[8];
    for (int byte = 0; byte < 256; ++byte) {
        std::snprintf(hex, sizeof hex, "<0x%02X>", byte);
        tokens.push_back(hex);
        kinds.push_back(6);
    }
    // Starts at 259 (3 + 256), so the number in each piece is its own token id and no two pieces
    // are equal.
    for (int64_t i = int64_t(tokens.size()); i < kVocab; ++i) {
        tokens.push_back("\xe2\x96\x81t" + std::to_string(i));
        kinds.push_back(1);
    }
    for (int64_t i = 0; i < kVocab; ++i) scores.push_back(-float(i));
    // These point into the strings of tokens, which must not change until the array has been set.
    std::vector<const char*> token_ptrs;
    for (const std::string& t : tokens) token_ptrs.push_back(t.c_str());
    gguf_set_val_str(gguf, "tokenizer.ggml.model", "llama");
    gguf_set_arr_str(gguf, "tokenizer.ggml.tokens", token_ptrs.data(), token_ptrs.size());
    gguf_set_arr_data(gguf, "tokenizer.ggml.scores", GGUF_TYPE_FLOAT32, scores.data(), scores.size());
    gguf_set_arr_data(gguf, "tokenizer.ggml.token_type", GGUF_TYPE_INT32, kinds.data(), kinds.size());
    gguf_set_val_u32(gguf, "tokenizer.ggml.bos_token_id", 1);
    gguf_set_val_u32(gguf, "tokenizer.ggml.eos_token_id", 2);
    gguf_set_val_u32(gguf, "tokenizer.ggml.unknown_token_id", 0);

    uint32_t seed = 1;
    // The seed follows the order of the list, so inserting or moving a tensor changes the weights
    // of those after it.
    for (const tensor_layout& s : tensors) {
        ggml_tensor* t = s.rows == 1 ? ggml_new_tensor_1d(ctx, s.type, s.k) : ggml_new_tensor_2d(ctx, s.type, s.k, s.rows);
        ggml_set_name(t, s.name.c_str());
        fill(t, seed++);
        gguf_add_tensor(gguf, t);
    }
    // false writes the tensor data along with the metadata; it is read from ctx, so ctx must
    // outlive this call.
    const bool ok = gguf_write_to_file(gguf, argv[1], false);
    gguf_free(gguf);
    ggml_free(ctx);
    if (!ok) {
        std::fprintf(stderr, "could not write %s\n", argv[1]);
        return 1;
    }
    return 0;
}
