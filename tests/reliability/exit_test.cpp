// Calls during process exit (exit_child.cpp): from an atexit handler
// registered before the first call, and from threads still calling while the
// main thread exits.  Each run is a fresh process; a write into memory the
// exit has freed shows as a crash, a heap check of the allocator, an error of
// a sanitizer or wrong bits, in some runs if not in all, so there are many.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <string>

#include "request_mix.h"

namespace {

struct child_run {
    int status = -1;  // the exit code, or 128 + the signal
    std::string output;
};

child_run run_exit_child(const std::string& args) {
    child_run r;
    const std::string command = std::string(EXIT_CHILD_PATH) + " " + args + " 2>&1";
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe) return r;
    char buf[512];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, pipe)) > 0) r.output.append(buf, n);
    const int w = pclose(pipe);
    r.status = WIFEXITED(w) ? WEXITSTATUS(w) : 128 + (WIFSIGNALED(w) ? WTERMSIG(w) : 0);
    return r;
}

TEST(Exit, CallsFromAnAtexitHandlerAreExact) {
    const int runs = 40 / reliability::SANITIZER_SLOWDOWN + 4;
    int failed = 0;
    for (int i = 0; i < runs; ++i) {
        const child_run r = run_exit_child("atexit");
        const bool ok = r.status == 0 && r.output.find("calls from the atexit handler exact") != std::string::npos;
        if (!ok && failed++ < 3) ADD_FAILURE() << "run " << i << " ended with " << r.status << ":\n" << r.output;
    }
    EXPECT_EQ(failed, 0) << "of " << runs << " runs";
}

TEST(Exit, ExitWhileFourThreadsCall) {
    const int runs = 100 / reliability::SANITIZER_SLOWDOWN + 10;
    int failed = 0;
    for (int i = 0; i < runs; ++i) {
        // The exit lands at a different moment of the calls each time.
        const child_run r = run_exit_child("racing " + std::to_string(i * 37 % 2000));
        if (r.status != 0 && failed++ < 3) ADD_FAILURE() << "run " << i << " ended with " << r.status << ":\n" << r.output;
    }
    EXPECT_EQ(failed, 0) << "of " << runs << " runs";
}

}  // namespace
