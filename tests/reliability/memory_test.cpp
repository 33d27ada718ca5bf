// Memory: the activation buffers and every thread's scratch are reused from
// call to call, so repeating one request does not grow the resident set.
#include <gtest/gtest.h>

#include <fstream>
#include <random>
#include <string>

#include "request_mix.h"
#include "test_util.h"

using namespace reliability;

namespace {

int64_t read_kib(const char* file, const char* field) {
    std::ifstream status(file);
    std::string key;
    while (status >> key) {
        if (key == field) {
            int64_t kib = 0;
            status >> kib;
            return kib;
        }
        std::getline(status, key);
    }
    return -1;
}

// The resident set from a walk of the page tables (smaps_rollup), exact; the
// VmRSS of status is made of per-processor counters that lag behind.
int64_t resident_kib() {
    const int64_t exact = read_kib("/proc/self/smaps_rollup", "Rss:");
    return exact >= 0 ? exact : read_kib("/proc/self/status", "VmRSS:");
}

TEST(Memory, RepeatedCallsDoNotGrowTheResidentSet) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the sanitizer's allocator holds freed blocks back, so the resident set grows by design";
#endif
    constexpr int32_t POOL = 8;
    constexpr int CALLS = 10'000;
    EXPECT_EQ(testing_util::run_in_child([] {
                  EXPECT_TRUE(make_pool(POOL, &cpu_linear));
                  std::mt19937 rng(90);
                  request req = make_request(rng, every_encoding, 4, 512, 24);
                  EXPECT_EQ(compute_expected(req, &cpu_linear), "");
                  // Outputs made once, so that only the library's own memory can change.
                  std::vector<std::vector<float>> outs;
                  std::vector<linear_item> items;
                  for (const weight_matrix& m : req.matrices) {
                      outs.emplace_back(std::max<size_t>(1, size_t(req.M * m.rows)));
                      items.push_back(m.item(outs.back().data()));
                  }
                  auto call = [&](int32_t n) {
                      return cpu_linear(req.x.data(), req.M, req.K, int32_t(items.size()), items.data(), n);
                  };
                  // Every thread count, many times; and one reading first,
                  // whose own buffers would otherwise count as growth.
                  for (int i = 0; i < 1000; ++i) EXPECT_EQ(call(1 + i % POOL), 0);
                  resident_kib();
                  const int64_t before = resident_kib();
                  int failures = 0;
                  for (int i = 0; i < CALLS; ++i) failures += call(1 + i % POOL) != 0;
                  const int64_t after = resident_kib();
                  EXPECT_EQ(failures, 0);
                  for (size_t i = 0; i < outs.size(); ++i)
                      EXPECT_TRUE(testing_util::bits_equal(req.expected[i].data(), outs[i].data(), req.expected[i].size()));
                  printf("memory: resident set %lld KiB before and %lld KiB after %d calls (%+lld KiB)\n",
                         (long long)before, (long long)after, CALLS, (long long)(after - before));
                  // 10,000 calls that each kept 16 bytes would add 156 KiB.
                  EXPECT_LT(after - before, 128) << "the resident set grew";
                  return ::testing::Test::HasFailure() ? 1 : 0;
              }),
              0);
}

}  // namespace
