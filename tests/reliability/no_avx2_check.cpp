// Runs on an emulated processor without AVX2 (qemu-user with an older model):
// loading the library and calling it must not raise an illegal instruction,
// cpu_linear refuses every request without reading or writing anything, and
// cpu_linear_supported says no to every pair.  Run as "supported" on a
// processor that has the instructions, the same program is the control.
//
// A plain program compiled for baseline x86-64, not a GoogleTest one, so that
// nothing but the library is under test.
#include <sys/mman.h>
#include <unistd.h>

#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "cpu_linear.h"

namespace {

int failures = 0;

void check(bool ok, const char* what) {
    if (!ok) {
        fprintf(stderr, "FAILED: %s\n", what);
        ++failures;
    }
}

const int32_t kinds[] = {-2, -1, 0, 1, 2, 3, 4, 5, INT32_MIN, INT32_MAX};
const int32_t formats[] = {-2, -1, 0, 1, 2, 3, 7, 8, 9, 12, 13, 14, 15, 21, 22, 23, 142, 143, 144, INT32_MIN, INT32_MAX};

bool accepted_pair(int32_t kind, int32_t format) {
    switch (kind) {
        case 0:
            for (int32_t id : {8, 12, 13, 14, 21, 22, 143})
                if (format == id) return true;
            return false;
        case 1: return true;
        case 2:
        case 3: return format == 0 || format == 1;
        default: return false;
    }
}

int thread_count() {
    int n = 0;
    FILE* f = fopen("/proc/self/status", "r");
    char line[256];
    while (f && fgets(line, sizeof line, f))
        if (strncmp(line, "Threads:", 8) == 0) n = atoi(line + 8);
    if (f) fclose(f);
    return n;
}

// K = 3: the tail alone, (((0 + 1 x 1) + 2 x 2) + 3 x 3) = 14, exact.
struct small_request {
    float x[3] = {1.0f, 2.0f, 3.0f};
    int8_t w[3] = {1, 2, 3};
    float out[3] = {-1.0f, -1.0f, -1.0f};  // out[1] is the one output, the others guards
    linear_item item{};
    small_request() {
        item.weights = w;
        item.out = out + 1;
        item.rows = 1;
        item.kind = WEIGHT_KIND_INT8;
        item.global_scale = 1.0f;
    }
};

void without_avx2() {
    // Nothing may be read: items and activations on an inaccessible page.
    void* none = mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    check(none != MAP_FAILED, "mmap");
    const auto* no_items = static_cast<const linear_item*>(none);
    const auto* no_x = static_cast<const float*>(none);
    for (int round = 0; round < 2; ++round) {  // the first call decides, the second reads the answer
        check(cpu_linear(nullptr, 0, 0, 0, nullptr, 1) == 1, "n_items = 0 refused");
        check(cpu_linear(no_x, 4, 256, 0, no_items, 8) == 1, "n_items = 0 with pointers refused");
        check(cpu_linear(no_x, 4, 256, 3, no_items, 8) == 1, "unread items refused");
        check(cpu_linear(no_x, -1, 256, -1, no_items, 8) == 1, "bad sizes refused");
        small_request r;
        check(cpu_linear(r.x, 1, 3, 1, &r.item, 4) == 1, "a valid int8 request refused");
        check(r.out[0] == -1.0f && r.out[1] == -1.0f && r.out[2] == -1.0f, "nothing written");
        for (int32_t kind : kinds)
            for (int32_t format : formats) check(cpu_linear_supported(kind, format) == 0, "every pair unsupported");
    }
    // From another thread too, concurrently with this one.
    std::thread other([] {
        small_request r;
        check(cpu_linear(r.x, 1, 3, 1, &r.item, 2) == 1, "refused in another thread");
        check(cpu_linear_supported(WEIGHT_KIND_INT8, 0) == 0, "unsupported in another thread");
    });
    other.join();
    check(thread_count() == 1, "no thread started");
}

void with_avx2() {
    small_request r;
    check(cpu_linear(nullptr, 0, 0, 0, nullptr, 4) == 0, "n_items = 0 done");
    check(cpu_linear(r.x, 1, 3, 1, &r.item, 4) == 0, "int8 request done");
    check(r.out[1] == 14.0f, "exact result");
    check(r.out[0] == -1.0f && r.out[2] == -1.0f, "nothing written around the output");
    for (int32_t kind : kinds)
        for (int32_t format : formats)
            check(cpu_linear_supported(kind, format) == (accepted_pair(kind, format) ? 1 : 0), "support table");
}

}  // namespace

int main(int argc, char** argv) {
    const bool expect_support = argc > 1 && strcmp(argv[1], "supported") == 0;
    if (argc < 2 || (!expect_support && strcmp(argv[1], "refused") != 0)) {
        fprintf(stderr, "usage: %s refused|supported\n", argv[0]);
        return 2;
    }
    if (expect_support)
        with_avx2();
    else
        without_avx2();
    printf("%s: %s\n", argv[1], failures ? "FAILED" : "ok");
    return failures ? 1 : 0;
}
