// A host that calls the library while its process exits (run by exit_test,
// and under valgrind):
//
//   exit_child atexit   registers an atexit handler before its first call,
//                       makes calls, and returns from main; the handler, run
//                       by exit() after the destructors of everything made
//                       since, calls again on 1 and 4 threads with requests
//                       larger than any before (so every kept buffer grows);
//   exit_child racing   4 threads call back to back while the main thread
//                       calls exit().
//
// Exits with 0 when every call was exact and the process ended cleanly.  The
// requests live on the heap and are never freed: exit() destroys nothing of
// the test's own that the calls still need.
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <random>
#include <thread>

#include "request_mix.h"

using namespace reliability;

namespace {

constexpr int32_t POOL = 4;

// Writes without stdio or allocation, and ends the process on a failure.
void fail(const char* what, const std::string& detail = {}) {
    const char prefix[] = "exit_child: ";
    (void)!write(2, prefix, sizeof prefix - 1);
    (void)!write(2, what, strlen(what));
    if (!detail.empty()) {
        (void)!write(2, ": ", 2);
        (void)!write(2, detail.data(), detail.size());
    }
    (void)!write(2, "\n", 1);
    _exit(3);
}

std::vector<request>* before_exit = nullptr;
std::vector<request>* during_exit = nullptr;

void calls_during_exit() {
    for (int32_t n_threads : {1, POOL, 2})
        for (const request& r : *during_exit) {
            const std::string err = run_and_compare(r, n_threads, &cpu_linear);
            if (!err.empty()) fail("a call from an atexit handler", err);
        }
    const char done[] = "exit_child: calls from the atexit handler exact\n";
    (void)!write(1, done, sizeof done - 1);
}

int atexit_case() {
    if (atexit(&calls_during_exit) != 0) fail("atexit");
    std::mt19937 rng(140);
    before_exit = new std::vector<request>;
    during_exit = new std::vector<request>;
    before_exit->push_back(make_request(rng, every_encoding, 3, 512, 20));
    // More items (a longer chunk table), more activation rows (longer row
    // dots and activation blocks) and a longer K (t128 scratch).
    std::vector<encoding> twice = every_encoding;
    twice.insert(twice.end(), every_encoding.begin(), every_encoding.end());
    during_exit->push_back(make_request(rng, twice, 17, 1024, 37));
    during_exit->push_back(make_request(rng, every_encoding, 2, 256, 5));
    for (request& r : *before_exit) fill_expected(r);
    for (request& r : *during_exit) fill_expected(r);
    for (int32_t n_threads : {POOL, 1})
        for (const request& r : *before_exit) {
            const std::string err = run_and_compare(r, n_threads, &cpu_linear);
            if (!err.empty()) fail("a call before exit", err);
        }
    return 0;  // exit(0): the handler runs
}

int racing_case(int delay_us) {
    constexpr int CALLERS = 4;
    std::mt19937 rng(141);
    auto* reqs = new std::vector<request>;
    for (int i = 0; i < CALLERS; ++i) {
        reqs->push_back(i % 2 ? make_request(rng, every_encoding, 2, 512, 17 + i)
                              : make_request(rng, every_encoding, 5, 256, 40 + i));
        fill_expected(reqs->back());
    }
    if (cpu_linear(nullptr, 0, 0, 0, nullptr, POOL) != 0) fail("making the pool");
    auto* calls = new std::atomic<int64_t>[CALLERS]();
    for (int i = 0; i < CALLERS; ++i) {
        auto* call = new prepared_call((*reqs)[size_t(i)]);
        // Never joined: they are still calling when the process ends.
        std::thread([call, i, calls] {
            for (;;) {
                call->call(1 + i % POOL, &cpu_linear);
                if (!call->exact()) fail("a call racing exit was not exact");
                calls[i].fetch_add(1);
            }
        }).detach();
    }
    for (int i = 0; i < CALLERS; ++i)
        while (calls[i].load() < 3) std::this_thread::yield();
    std::this_thread::sleep_for(std::chrono::microseconds(delay_us));
    exit(0);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc >= 2 && strcmp(argv[1], "atexit") == 0) return atexit_case();
    if (argc >= 2 && strcmp(argv[1], "racing") == 0) return racing_case(argc >= 3 ? atoi(argv[2]) : 0);
    const char usage[] = "usage: exit_child atexit | racing [DELAY_US]\n";
    (void)!write(2, usage, sizeof usage - 1);
    return 2;
}
