// Runs on an emulated processor without AVX2 (qemu-user with an older model):
// loading the library and calling it must not raise an illegal instruction,
// cpu_linear refuses every request without reading or writing anything, and
// cpu_linear_supported says no to every pair.  Run as "supported" on a
// processor that has the instructions, the same program is the control; run
// as "avx2-probe" it shows that the emulation traps AVX2 instructions.
//
// A plain program compiled for baseline x86-64, not a GoogleTest one, so that
// nothing but the library is under test.
#include <setjmp.h>
#include <signal.h>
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
const int32_t formats[] = {-2, -1, 0, 1, 2, 3, 7, 8, 9, 12, 13, 14, 15, 21, 22, 23, 24, 30, 31, 40, 42, 43, 142, 143, 144,
                           INT32_MIN, INT32_MAX};

bool accepted_pair(int32_t kind, int32_t format) {
    switch (kind) {
        case 0:
            for (int32_t id : {1, 2, 3, 6, 7, 8, 10, 11, 12, 13, 14, 16, 17, 18, 19, 20, 21, 22, 23, 29, 30, 34, 35, 39, 40, 41,
                               42, 143})
                if (format == id) return true;
            return false;
        case 1: return true;
        case 2:
        case 3: return format == 0 || format == 1;
        default: return false;
    }
}

// Threads of the process as the kernel counts them.  Under qemu-user that
// includes the emulator's own helper thread, so the checks compare with the
// count taken before the library was first called.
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

// One valid item of every encoding, K = 256, one weight row each.  Zero
// bytes are a valid row of every encoding (block scales 0), so a processor
// with the instructions writes 0 to every output, and one without refuses the
// same request and writes nothing.
struct every_kind_request {
    static constexpr int N = 12;
    static constexpr struct {
        int32_t kind, format;
    } encodings[N] = {{1, 0},  {2, 0},  {2, 1},  {3, 0},  {3, 1},  {0, 8},
                      {0, 12}, {0, 13}, {0, 14}, {0, 21}, {0, 22}, {0, 143}};
    static constexpr int64_t K = 256;
    float x[K];
    uint8_t weights[512] = {};      // the longest row: Q8_0, 8 x 34 bytes
    uint8_t fp4_scales[2048] = {};  // one tile row of K / 64 tiles of 512 bytes
    float out[N + 2];               // out[1 + i] is item i's one output
    linear_item items[N] = {};
    every_kind_request() {
        for (float& v : x) v = 1.0f;
        for (float& v : out) v = -1.0f;
        for (int i = 0; i < N; ++i) {
            items[i].weights = weights;
            items[i].scales = encodings[i].kind == WEIGHT_KIND_FP4 ? fp4_scales : nullptr;
            items[i].out = out + 1 + i;
            items[i].rows = 1;
            items[i].kind = encodings[i].kind;
            items[i].format = encodings[i].format;
            items[i].global_scale = 1.0f;
        }
    }
    bool untouched() const {
        for (float v : out)
            if (v != -1.0f) return false;
        return true;
    }
};

void without_avx2(int threads_at_start) {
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
        every_kind_request all;
        check(cpu_linear(all.x, 1, all.K, all.N, all.items, 4) == 1, "a request of every kind refused");
        for (int i = 0; i < all.N; ++i)
            check(cpu_linear(all.x, 1, all.K, 1, all.items + i, 1) == 1, "an item of each kind refused");
        check(all.untouched(), "nothing written by the requests of every kind");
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
    // A joined thread may linger in /proc for a moment (under the emulator
    // for longer); pool threads would stay.
    int threads_at_end = thread_count();
    for (int wait_ms = 0; threads_at_end != threads_at_start && wait_ms < 5000; wait_ms += 10) {
        usleep(10000);
        threads_at_end = thread_count();
    }
    if (threads_at_end != threads_at_start)
        fprintf(stderr, "%d threads at the start, %d at the end\n", threads_at_start, threads_at_end);
    check(threads_at_end == threads_at_start, "no thread started");
}

void with_avx2(int threads_at_start) {
    small_request r;
    check(cpu_linear(nullptr, 0, 0, 0, nullptr, 4) == 0, "n_items = 0 done");
    check(thread_count() == threads_at_start + 3, "a pool of 4: three threads started");
    check(cpu_linear(r.x, 1, 3, 1, &r.item, 4) == 0, "int8 request done");
    check(r.out[1] == 14.0f, "exact result");
    check(r.out[0] == -1.0f && r.out[2] == -1.0f, "nothing written around the output");
    every_kind_request all;
    check(cpu_linear(all.x, 1, all.K, all.N, all.items, 4) == 0, "the request of every kind done");
    for (int i = 0; i < all.N; ++i) check(all.out[1 + i] == 0.0f, "zero weights give 0");
    check(all.out[0] == -1.0f && all.out[all.N + 1] == -1.0f, "nothing written around the outputs");
    for (int32_t kind : kinds)
        for (int32_t format : formats)
            check(cpu_linear_supported(kind, format) == (accepted_pair(kind, format) ? 1 : 0), "support table");
}

sigjmp_buf trap_return;
void on_illegal_instruction(int) { siglongjmp(trap_return, 1); }

// The control of the emulation itself: an AVX2 instruction, which an
// emulated processor without AVX2 must trap like a real one.
int probe_avx2() {
    struct sigaction sa = {};
    sa.sa_handler = on_illegal_instruction;
    sigaction(SIGILL, &sa, nullptr);
    if (sigsetjmp(trap_return, 1) != 0) {
        printf("avx2-probe: trapped\n");
        return 0;
    }
    __asm__ volatile("vpxor %%ymm0, %%ymm0, %%ymm0\n\tvpaddd %%ymm0, %%ymm0, %%ymm0" ::: "xmm0");
    printf("avx2-probe: the AVX2 instruction ran\n");
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc > 1 && strcmp(argv[1], "avx2-probe") == 0) return probe_avx2();
    const bool expect_support = argc > 1 && strcmp(argv[1], "supported") == 0;
    if (argc < 2 || (!expect_support && strcmp(argv[1], "refused") != 0)) {
        fprintf(stderr, "usage: %s refused|supported|avx2-probe\n", argv[0]);
        return 2;
    }
    const int threads_at_start = thread_count();
    if (expect_support)
        with_avx2(threads_at_start);
    else
        without_avx2(threads_at_start);
    printf("%s: %s\n", argv[1], failures ? "FAILED" : "ok");
    return failures ? 1 : 0;
}
