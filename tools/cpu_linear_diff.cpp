// cpu_linear_diff: random requests through two builds of the library, loaded
// side by side (dlopen, RTLD_LOCAL), their outputs compared bit for bit: the
// check that a change of structure kept every result.
//
//   cpu_linear_diff LIB_A LIB_B [REQUESTS] [SEED] [nan-scales]
//
// Requests of 1 to 4 items of every encoding, M up to 300, K with and
// without tails, 1 to 15 threads; random codes (E5M2's NaN codes and FP4's
// every scale byte included), activations with rare NaNs and infinities;
// with "nan-scales", also NaN global and row scales.  Reports the requests
// whose outputs differ, and how many differ other than in a NaN's payload
// (NaNs of different payloads meeting in one sum need not have one answer).
// Exit status 1 when any output differs other than in a NaN's payload, or
// when one build refuses a request the other accepts (a build that knows
// fewer encodings refuses the others': those requests are counted apart).
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <vector>

#include "cpu_linear.h"
#include "formats/fp4_layout.h"
#include "side_by_side.h"

namespace {

namespace formats = cpulinear::formats;

float from_bits(uint32_t u) {
    float f;
    std::memcpy(&f, &u, sizeof f);
    return f;
}

// One item's buffers.
struct item_data {
    std::vector<uint8_t> weights, block_scales;
    std::vector<float> row_scales, out_a, out_b;
};

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        fprintf(stderr, "usage: cpu_linear_diff LIB_A LIB_B [REQUESTS] [SEED] [nan-scales]\n");
        return 2;
    }
    const cpu_linear_fn fa = load_build("cpu_linear_diff", argv[1]), fb = load_build("cpu_linear_diff", argv[2]);
    if (!fa || !fb) return 2;
    const int requests = argc > 3 ? atoi(argv[3]) : 1000;
    std::mt19937 rng(argc > 4 ? uint32_t(atoi(argv[4])) : 1u);
    const bool nan_scales = argc > 5 && std::strcmp(argv[5], "nan-scales") == 0;
    long differing = 0, beyond_nan = 0, refused = 0, one_refused = 0;
    for (int q = 0; q < requests; ++q) {
        const int n_items = 1 + int(rng() % 4);
        const int64_t M = rng() % 4 == 0 ? 1 + rng() % 300 : 1 + rng() % 20;
        const int k_mode = int(rng() % 3);
        const int64_t K = k_mode == 0 ? 256 * (1 + rng() % 20) : k_mode == 1 ? 64 * (1 + rng() % 40) : 1 + rng() % 600;
        std::vector<float> x(static_cast<size_t>(M * K));
        for (float& v : x) {
            v = std::ldexp(float(int(rng() % 20001) - 10000), -int(rng() % 12));
            if (rng() % 5000 == 0) v = rng() % 2 ? INFINITY : NAN;
        }
        std::vector<item_data> data(static_cast<size_t>(n_items));
        std::vector<linear_item> items_a(static_cast<size_t>(n_items)), items_b(static_cast<size_t>(n_items));
        for (int i = 0; i < n_items; ++i) {
            item_data& d = data[size_t(i)];
            linear_item it{};
            it.rows = rng() % 3 == 0 ? 1 + rng() % 200 : 1 + rng() % 40;
            // An encoding that takes this K: a block type, else a dense one.
            const formats::encoding_format& bf = formats::ENCODING_FORMATS[rng() % formats::ENCODING_COUNT];
            const formats::encoding_format& df = formats::ENCODING_FORMATS[rng() % formats::ENCODING_COUNT];
            if (rng() % 3 == 0 && formats::is_block_type(bf) && K % bf.k_multiple == 0) {
                it.kind = WEIGHT_KIND_QUANT;
                it.format = bf.format;
            } else if (!formats::is_block_type(df) && K % df.k_multiple == 0) {
                it.kind = df.kind;
                it.format = df.format == formats::ANY_FORMAT ? 0 : df.format;
            } else {
                it.kind = WEIGHT_KIND_INT8;
            }
            const int64_t row_bytes = encoding_row_bytes(it.kind, it.format, K);
            d.weights.resize(size_t(it.rows * row_bytes));
            for (uint8_t& b : d.weights) b = uint8_t(rng());
            it.weights = d.weights.data();
            if (it.kind == WEIGHT_KIND_QUANT) {
                // Finite half scales where every block type keeps its d (and
                // Q4_K's, Q5_K's dmin): its first bytes, Q6_K's last, t128's 26.
                const int64_t blocks = it.rows * (K / bf.block_elems);
                const int off = it.format == CPU_LINEAR_Q6_K ? bf.block_bytes - 2
                                : it.format == CPU_LINEAR_T128 ? bf.block_bytes - 2 : 0;
                for (int64_t b = 0; b < blocks; ++b)
                    for (int s = 0; s < (it.format == CPU_LINEAR_Q4_K || it.format == CPU_LINEAR_Q5_K ? 2 : 1); ++s) {
                        const uint16_t h = uint16_t((rng() & 1) << 15 | (9 + rng() % 10) << 10 | (rng() & 1023));
                        std::memcpy(&d.weights[size_t(b * bf.block_bytes + off + 2 * s)], &h, 2);
                    }
            } else if (it.kind == WEIGHT_KIND_FP4) {
                d.block_scales.resize(size_t(formats::fp4_scale_bytes(it.rows, K)));
                for (uint8_t& b : d.block_scales) b = uint8_t(rng());
                it.scales = d.block_scales.data();
            } else if (rng() % 2) {
                d.row_scales.resize(size_t(it.rows));
                for (float& v : d.row_scales) {
                    v = float(int(rng() % 2001) - 1000) / 300.0f;
                    if (nan_scales && rng() % 30 == 0) v = from_bits(0xffa54321u);
                }
                it.scales = d.row_scales.data();
            }
            it.global_scale = float(int(rng() % 2001) - 1000) / 700.0f;
            if (nan_scales && rng() % 10 == 0) it.global_scale = from_bits(0x7fc12345u | (rng() & 1u) << 31);
            d.out_a.assign(size_t(M * it.rows), -1.0f);
            d.out_b.assign(size_t(M * it.rows), -2.0f);
            items_a[size_t(i)] = it;
            items_a[size_t(i)].out = d.out_a.data();
            items_b[size_t(i)] = it;
            items_b[size_t(i)].out = d.out_b.data();
        }
        const int32_t threads = 1 + int32_t(rng() % 15);
        const int32_t sa = fa(x.data(), M, K, n_items, items_a.data(), threads);
        const int32_t sb = fb(x.data(), M, K, n_items, items_b.data(), threads);
        if (sa != sb) {
            printf("request %d: the builds return %d and %d\n", q, sa, sb);
            ++one_refused;
            continue;
        }
        if (sa != 0) {
            ++refused;
            continue;
        }
        bool differs = false;
        for (int i = 0; i < n_items; ++i) {
            const item_data& d = data[size_t(i)];
            for (size_t e = 0; e < d.out_a.size(); ++e) {
                uint32_t a, b;
                std::memcpy(&a, &d.out_a[e], 4);
                std::memcpy(&b, &d.out_b[e], 4);
                if (a == b) continue;
                differs = true;
                if (!(std::isnan(d.out_a[e]) && std::isnan(d.out_b[e]))) {
                    ++beyond_nan;
                    printf("request %d item %d (kind %d format %d, M %lld, K %lld, %lld rows, %d threads): "
                           "output %zu is %08x against %08x\n",
                           q, i, items_a[size_t(i)].kind, items_a[size_t(i)].format, (long long)M, (long long)K,
                           (long long)items_a[size_t(i)].rows, threads, e, a, b);
                    break;
                }
            }
        }
        differing += differs;
    }
    printf("%d requests (%ld refused by both, %ld by one build only): %ld with outputs that differ, %ld beyond a NaN's "
           "payload\n",
           requests, refused, one_refused, differing, beyond_nan);
    return beyond_nan || one_refused ? 1 : 0;
}
