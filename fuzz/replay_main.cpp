// Runs the request fuzzer's checks without libFuzzer: every file of the seed
// corpus, then a fixed series of variations of them.  A test of every build,
// sanitized or not; the coverage-guided search is the clang build's.
//
// usage: request_fuzzer_replay CORPUS_DIR [VARIATIONS]
#include <dirent.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv);
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

int main(int argc, char** argv) {
    if (argc < 2) {
        fprintf(stderr, "usage: %s CORPUS_DIR [VARIATIONS]\n", argv[0]);
        return 2;
    }
    if (LLVMFuzzerInitialize(&argc, &argv) != 0) return 1;
    std::vector<std::vector<uint8_t>> seeds;
    DIR* d = opendir(argv[1]);
    if (!d) {
        fprintf(stderr, "cannot read %s\n", argv[1]);
        return 2;
    }
    while (const dirent* e = readdir(d)) {
        if (e->d_name[0] == '.') continue;
        std::ifstream f(std::string(argv[1]) + "/" + e->d_name, std::ios::binary);
        seeds.emplace_back(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
    }
    closedir(d);
    if (seeds.empty()) {
        fprintf(stderr, "no seeds in %s\n", argv[1]);
        return 1;
    }
    for (const auto& s : seeds) LLVMFuzzerTestOneInput(s.data(), s.size());
    // Variations: a seed with a few bytes replaced, cut short or extended.
    const long variations = argc > 2 ? std::strtol(argv[2], nullptr, 10) : 0;
    std::mt19937 rng(7);
    for (long v = 0; v < variations; ++v) {
        std::vector<uint8_t> in = seeds[rng() % seeds.size()];
        for (int changes = 1 + int(rng() % 4); changes > 0; --changes) {
            if (in.empty() || rng() % 8 == 0)
                in.push_back(uint8_t(rng()));
            else
                in[rng() % in.size()] = uint8_t(rng());
        }
        if (rng() % 16 == 0) in.resize(rng() % (in.size() + 1));
        LLVMFuzzerTestOneInput(in.data(), in.size());
    }
    printf("replayed %zu seeds and %ld variations\n", seeds.size(), variations);
    return 0;
}
