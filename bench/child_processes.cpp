// The cases that need processes of their own: a pool of 8 on 2 cores; one
// thread on a pool of all cores against a pool of 1; and the busy neighbours
// of the noisy case.
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>

#include "bench_setup.h"
#include "child_process.h"
#include "cpu_linear.h"
#include "thread_clock.h"
#include "weights.h"

// Runs the benchmark's own executable again in a child mode and talks to it in lines of text over
// two pipes. The parent's cases start a child, read its figures by their leading word, and store
// either a result or a note that says why there is none. The children's sides print those lines on
// stdout, so their formats and the parent's parsing must change together. Each child makes its
// first library call with the pool size under test before any timed call. A child that takes
// commands runs until its input closes, which is how the parent ends it.
extern char** environ;

namespace bench {

child_process::~child_process() { kill_now(); }

// Returns true once the process is spawned, which says nothing yet about the child's own setup;
// callers learn of that from its output. The program's path is also its argv[0].
bool child_process::start(const std::string& self, const std::vector<std::string>& args) {
    // Close-on-exec, so that no other child inherits these ends (a child
    // holding another's input open would keep it from ever seeing its end);
    // the copies made for this child's stdin and stdout are not.
    int to_child[2], from_child[2];
    if (pipe2(to_child, O_CLOEXEC) != 0) {
        error_ = std::string("pipe failed: ") + std::strerror(errno);
        return false;
    }
    if (pipe2(from_child, O_CLOEXEC) != 0) {
        error_ = std::string("pipe failed: ") + std::strerror(errno);
        close(to_child[0]);
        close(to_child[1]);
        return false;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, to_child[0], 0);
    posix_spawn_file_actions_adddup2(&actions, from_child[1], 1);
    std::vector<std::string> storage = {self};
    // The strings must all be in place before their pointers are taken, since a vector that grows
    // moves its strings and would leave argv dangling.
    storage.insert(storage.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& a : storage) argv.push_back(a.data());
    argv.push_back(nullptr);
    // posix_spawn returns its error number instead of setting errno, hence strerror(rc) below.
    const int rc = posix_spawn(&pid_, self.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // The parent drops its copies of the child's ends. If it kept from_child[1] open, a read from
    // out_ would never see the end of the output after the child exits.
    close(to_child[0]);
    close(from_child[1]);
    // Stored before rc is looked at, so that after a failed spawn the destructor still closes both
    // ends.
    in_ = to_child[1];
    out_ = from_child[0];
    if (rc != 0) {
        // A failed spawn leaves the pid unspecified, and kill_now() signals any positive pid_.
        pid_ = -1;
        error_ = std::string("posix_spawn failed: ") + std::strerror(rc);
        return false;
    }
    return true;
}

bool child_process::read_line(std::string& line) {
    while (true) {
        // One read may bring several lines or part of one. With "times 1\nwoken 0\n" in the
        // buffer, this call returns "times 1" and the next returns "woken 0" without reading
        // again.
        const size_t nl = buffer_.find('\n');
        if (nl != std::string::npos) {
            line = buffer_.substr(0, nl);
            buffer_.erase(0, nl + 1);
            return true;
        }
        char buf[4096];
        const ssize_t n = out_ >= 0 ? read(out_, buf, sizeof buf) : 0;
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        buffer_.append(buf, size_t(n));
    }
}

// The line goes out in a single write, and a short write counts as failure. It is also false once
// finish() or kill_now() has closed the input.
bool child_process::write_line(const std::string& line) {
    const std::string text = line + "\n";
    return in_ >= 0 && write(in_, text.data(), text.size()) == ssize_t(text.size());
}

// The order matters: closing the input ends a child that waits for commands, draining its output
// keeps it from blocking on a full pipe, and only then can the wait return.
int child_process::finish() {
    if (in_ >= 0) close(in_);
    in_ = -1;
    std::string rest;
    while (read_line(rest)) {
    }
    if (out_ >= 0) close(out_);
    out_ = -1;
    int status = 0;
    if (pid_ < 0) return -1;
    // Forgotten before the wait, so that the destructor's kill_now() cannot signal a process
    // number that has already been reaped.
    const pid_t p = pid_;
    pid_ = -1;
    if (waitpid(p, &status, 0) != p || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
}

// Can be called repeatedly, and after finish(), because each field is reset to -1. The wait after
// SIGKILL reaps the child, which would otherwise stay a zombie.
void child_process::kill_now() {
    if (pid_ > 0) {
        kill(pid_, SIGKILL);
        int status;
        waitpid(pid_, &status, 0);
        pid_ = -1;
    }
    if (in_ >= 0) close(in_);
    if (out_ >= 0) close(out_);
    in_ = out_ = -1;
}

std::string self_path() {
    char buf[4096];
    // readlink writes no terminating zero; the byte held back here leaves room for the one added
    // below.
    const ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0) return "/proc/self/exe";
    buf[n] = 0;
    return buf;
}

// ---------------------------------------------------------------------------
// A pool of 8 on 2 cores.

void plan_oversubscribed(const bench_setup& s, run_progress& p) { p.plan(1, s.quick ? 1.5 : 3.0); }

// The child: confined to two cores before the library's first call, which
// then makes a pool of 8 threads there.
int oversubscribed_child(bool quick) {
    std::vector<int> cpus = affinity_cpus();
    // Where only one processor is allowed, the list stays at one, and the "cpus" line reports what
    // was really used.
    if (cpus.size() > 2) cpus.resize(2);
    cpu_set_t set;
    CPU_ZERO(&set);
    for (int c : cpus) CPU_SET(c, &set);
    // Pid 0 means the calling thread. Threads created later inherit its mask, which is how the
    // pool ends up on the same cores.
    if (sched_setaffinity(0, sizeof(set), &set) != 0) {
        // Goes to stdout because the parent keeps a line that starts with "error" as the case's
        // note.
        std::printf("error sched_setaffinity failed\n");
        return 1;
    }
    // Q, K and V: dense and block types, so the call has the barrier after
    // the activation quantization, where a descheduled thread hurts most.
    const int64_t K = 4096, M = 4;
    matrix_ring q(format_named("int8"), 4096, K, 1, 51), k(format_named("q4_k"), 1024, K, 1, 52),
        v(format_named("q6_k"), 1024, K, 1, 53);
    std::vector<float> oq(size_t(M * 4096)), ok(size_t(M * 1024)), ov(size_t(M * 1024));
    const linear_item items[3] = {q.item(q.copy(0), oq.data()), k.item(k.copy(0), ok.data()),
                                  v.item(v.copy(0), ov.data())};
    const std::vector<float> x = random_activations(M * K, 54);
    call_cpu_linear(x.data(), M, K, 3, items, 8);  // the pool: 8 threads

    repeat_policy policy;
    policy.min_samples = 10;
    policy.max_samples = 400;
    policy.budget = quick ? 0.3 : 1.0;
    policy.case_cap = 2 * policy.budget;
    const timing t8 = measure([&] { call_cpu_linear(x.data(), M, K, 3, items, 8); }, policy);
    // Lets the pool's threads stop spinning and fall asleep after the last call with 8, so they do
    // not take the two cores from the calls with 2.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const timing t2 = measure([&] { call_cpu_linear(x.data(), M, K, 3, items, 2); }, policy);
    std::printf("cpus");
    for (int c : cpus) std::printf(" %d", c);
    std::printf("\nM %lld\n", (long long)M);
    // Times are in seconds, in the order median, min, max, then the repetitions; the parent reads
    // them back in that order.
    std::printf("pool %.9g %.9g %.9g %d\n", t8.median, t8.min, t8.max, t8.repetitions);
    std::printf("two %.9g %.9g %.9g %d\n", t2.median, t2.min, t2.max, t2.repetitions);
    return 0;
}

void measure_oversubscribed(const bench_setup& s, run_results& r) {
    oversubscribed_result& o = r.oversubscribed;
    o.workload = "q int8 4096 x 4096, k q4_k 1024 x 4096, v q6_k 1024 x 4096 in one call, K = 4096";
    // Quiets the library that ran last in this process, whose threads could otherwise still be
    // busy on the child's cores.
    s.handover->to(library_handover::none);
    child_process child;
    std::vector<std::string> args = {"--oversubscribed-child"};
    if (s.quick) args.push_back("--child-quick");
    if (!child.start(s.self, args)) {
        o.note = child.error();
        s.progress->step("oversubscribed: not measured (%s)", o.note.c_str());
        return;
    }
    std::string line;
    int found = 0;
    // Runs until the child closes its stdout, normally by exiting, so the whole report is in
    // before the status is asked for.
    while (child.read_line(line)) {
        std::istringstream ls(line);
        std::string key;
        ls >> key;
        if (key == "cpus") {
            for (int c; ls >> c;) o.cpus.push_back(c);
        } else if (key == "M") {
            ls >> o.M;
        } else if (key == "pool" || key == "two") {
            timing& t = key == "pool" ? o.pool_threads_call : o.two_threads_call;
            ls >> t.median >> t.min >> t.max >> t.repetitions;
            ++found;
        } else if (key == "error") {
            o.note = line;
        }
    }
    const int status = child.finish();
    // Needs both the "pool" and the "two" line and a clean exit; a child that dies between them
    // leaves found at 1 and the case unmeasured.
    o.measured = found == 2 && status == 0;
    if (!o.measured && o.note.empty()) o.note = "the child process failed";
    if (o.measured)
        s.progress->step("oversubscribed: pool of 8 on %zu cores %.3f ms, 2 threads %.3f ms", o.cpus.size(),
                         o.pool_threads_call.median * 1e3, o.two_threads_call.median * 1e3);
    else
        s.progress->step("oversubscribed: not measured (%s)", o.note.c_str());
}

// ---------------------------------------------------------------------------
// One thread on a big pool.

namespace {

// The calls of the one-thread case, each with n_threads = 1.
struct pool_workload {
    // Sent as one word of the "run" command, so it must hold no spaces. pool_child() compares it
    // with "tiny" and runs the q4_k matrix for every other name.
    const char* name;
    const char* description;
    int calls_per_turn;
};
const pool_workload pool_workloads[] = {
    {"tiny", "tiny int8 16 x 64, M = 1", 2000},
    {"q4_k_kv", "q4_k 1024 x 4096 (k, v), M = 1, weights streaming from memory", 40},
};

// smoke wins over quick. The counts are even, so each pool goes first in half of the turns; 12
// turns of 40 calls give 480 samples per pool.
int pool_turns(const bench_setup& s) { return s.smoke ? 2 : s.quick ? 6 : 12; }

}  // namespace

// The child: its pool made by a first call with `pool_threads`, then, on
// "run NAME CALLS", that many calls of the workload with n_threads = 1, one
// line of their times back ("times t1 t2 ...") and one of the pool threads
// each call woke ("woken w1 w2 ...").
int pool_child(int pool_threads) {
    matrix_ring tiny(format_named("int8"), 16, 64, 1, 61);
    std::vector<float> tiny_x = random_activations(64, 62), tiny_out(16);
    const linear_item tiny_item = tiny.item(tiny.copy(0), tiny_out.data());
    const weight_format& q4 = format_named("q4_k");
    const int64_t N = 1024, K = 4096;
    int64_t llc = describe_machine().llc_bytes;
    // The number of copies follows from the last-level cache size, and each timed call takes
    // kv.next(), so that the weights stream from memory.
    matrix_ring kv(q4, N, K, streaming_copies(matrix_bytes(q4, N, K), llc), 63);
    std::vector<float> kv_x = random_activations(K, 64), kv_out(static_cast<size_t>(N));
    call_cpu_linear(tiny_x.data(), 1, 64, 1, &tiny_item, pool_threads);  // the pool
    std::printf("ready\n");
    // Stdout on a pipe is fully buffered. Without the flush the parent would wait for "ready"
    // while this process waits for a command.
    std::fflush(stdout);
    std::string command, name;
    int calls = 0;
    // The loop ends with status 0 when the parent closes the input; a malformed command returns 1.
    while (std::cin >> command) {
        if (command != "run" || !(std::cin >> name >> calls)) return 1;
        std::vector<double> times;
        std::vector<int> woken;
        for (int i = 0; i < calls; ++i) {
            // The thread clocks are read before t0 and again after the sample is taken, so their
            // cost stays out of the measured time.
            const thread_times before = other_threads_times();
            const double t0 = now_seconds();
            if (name == "tiny") {
                call_cpu_linear(tiny_x.data(), 1, 64, 1, &tiny_item, 1);
            } else {
                const linear_item item = kv.item(kv.next(), kv_out.data());
                call_cpu_linear(kv_x.data(), 1, K, 1, &item, 1);
            }
            times.push_back(now_seconds() - t0);
            woken.push_back(threads_that_ran(before, other_threads_times()));
        }
        std::printf("times");
        for (double t : times) std::printf(" %.9g", t);
        std::printf("\nwoken");
        for (int w : woken) std::printf(" %d", w);
        std::printf("\n");
        std::fflush(stdout);
    }
    return 0;
}

void plan_one_thread_on_pool(const bench_setup& s, run_progress& p) {
    // With 12 turns the estimate is 0.5 + 12 * 2 * 0.025 = 1.1 s per workload: a start-up share,
    // then 25 ms for each turn of each pool.
    p.plan(int(std::size(pool_workloads)), 0.5 + pool_turns(s) * 2 * 0.025);
}

void measure_one_thread_on_pool(const bench_setup& s, run_results& r) {
    s.handover->to(library_handover::none);
    // Both children live through all the workloads. The one whose turn it is not blocks reading
    // its input, so its pool can sleep.
    child_process big, one;
    std::string note;
    std::string line;
    // The second child is not started when the first fails, so the note comes from whichever has
    // an error. With a note set no turn runs, yet each workload still gets its entry in the
    // results.
    if (!big.start(s.self, {"--pool-child", std::to_string(s.all_threads)}) ||
        !one.start(s.self, {"--pool-child", "1"}))
        note = big.error().empty() ? one.error() : big.error();
    else if (!big.read_line(line) || line != "ready" || !one.read_line(line) || line != "ready")
        note = "a child process failed to start";
    for (const pool_workload& w : pool_workloads) {
        one_thread_on_pool_result res;
        res.name = w.name;
        res.workload = w.description;
        res.pool_threads = s.all_threads;
        res.note = note;
        std::vector<double> samples[2];
        std::vector<double> woken;
        // Turns in alternating order, so that drifts of the machine fall on
        // both.
        for (int turn = 0; turn < pool_turns(s) && res.note.empty(); ++turn)
            for (int k = 0; k < 2; ++k) {
                // Turn 0 runs the big pool and then the pool of one; turn 1 runs them the other
                // way round.
                const int which = (turn + k) % 2;  // 0: the big pool
                child_process& c = which == 0 ? big : one;
                std::string times, woke;
                if (!c.write_line("run " + std::string(w.name) + " " + std::to_string(w.calls_per_turn)) ||
                    !c.read_line(times) || !c.read_line(woke)) {
                    // The break leaves only the inner loop; the note is what stops the remaining
                    // turns and marks the workload as not measured.
                    res.note = "a child process failed";
                    break;
                }
                std::istringstream ts(times), ws(woke);
                std::string key;
                // Skips the leading word, "times" here and "woken" below, so that only numbers
                // remain.
                ts >> key;
                for (double t; ts >> t;) samples[which].push_back(t);
                ws >> key;
                if (which == 0)
                    for (double n; ws >> n;) woken.push_back(n);
            }
        res.measured = res.note.empty() && !samples[0].empty() && !samples[1].empty();
        if (res.measured) {
            res.big_pool = summarize(samples[0]);
            res.pool_of_one = summarize(samples[1]);
            res.threads_woken_median = summarize(woken).median;
            s.progress->step("one thread on a pool of %d: %s: %.2f us, on a pool of 1 %.2f us (%.3fx), %.0f pool "
                             "threads woken per call",
                             s.all_threads, w.name, res.big_pool.median * 1e6, res.pool_of_one.median * 1e6,
                             res.ratio(), res.threads_woken_median);
        } else {
            if (res.note.empty()) res.note = "no samples";
            s.progress->step("one thread on a pool: %s: not measured (%s)", w.name, res.note.c_str());
        }
        r.one_thread_on_pool.push_back(res);
    }
    big.finish();
    one.finish();
}

// ---------------------------------------------------------------------------
// A busy neighbour: spins until its parent ends.

int busy_child() {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    // Covers a parent that ended before prctl took effect: no signal would come then, and a parent
    // pid of 1 shows that init has adopted this process.
    if (getppid() == 1) return 0;
    // Volatile, so the compiler must keep the loads and stores of the endless loop.
    volatile uint64_t sink = 0;
    for (uint64_t i = 0;; ++i) sink = sink + i;
}

}  // namespace bench
