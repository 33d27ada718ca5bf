// Test fixtures: buffers that end at an inaccessible page, outputs with
// sentinel-filled guard bands, bit-exact comparison, random data.
#pragma once

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <bit>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace testing_util {

// n bytes placed so that the byte after the last one is on a PROT_NONE page:
// any over-read faults.
class page_end_buffer {
public:
    explicit page_end_buffer(size_t n) : n_(n) {
        const size_t page = size_t(sysconf(_SC_PAGESIZE));
        span_ = (n + page - 1) / page * page + page;
        base_ = static_cast<uint8_t*>(mmap(nullptr, span_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
        if (base_ == MAP_FAILED) throw std::bad_alloc();
        mprotect(base_ + span_ - page, page, PROT_NONE);
        data_ = base_ + (span_ - page - n);
    }
    ~page_end_buffer() { munmap(base_, span_); }
    page_end_buffer(const page_end_buffer&) = delete;
    page_end_buffer& operator=(const page_end_buffer&) = delete;
    uint8_t* data() { return data_; }
    template <class T> T* as() { return reinterpret_cast<T*>(data_); }
    size_t size() const { return n_; }

private:
    uint8_t* base_ = nullptr;
    uint8_t* data_ = nullptr;
    size_t span_ = 0, n_ = 0;
};

// An output of n floats between two guard bands; everything starts as a
// sentinel NaN pattern so unwritten elements and stray writes both show.
inline constexpr uint32_t SENTINEL_BITS = 0x7FBADBADu;
inline constexpr size_t GUARD = 64;

class guarded_output {
public:
    explicit guarded_output(size_t n) : n_(n), buf_(n + 2 * GUARD) { fill_sentinel(); }
    float* data() { return reinterpret_cast<float*>(buf_.data() + GUARD); }
    const float* data() const { return reinterpret_cast<const float*>(buf_.data() + GUARD); }
    size_t size() const { return n_; }
    void fill_sentinel() { std::fill(buf_.begin(), buf_.end(), SENTINEL_BITS); }
    bool guards_intact() const {
        for (size_t i = 0; i < GUARD; ++i)
            if (buf_[i] != SENTINEL_BITS || buf_[GUARD + n_ + i] != SENTINEL_BITS) return false;
        return true;
    }
    bool untouched() const {
        for (uint32_t v : buf_)
            if (v != SENTINEL_BITS) return false;
        return true;
    }

private:
    size_t n_;
    std::vector<uint32_t> buf_;
};

// The calling thread's scratch for kernels called directly: as large and as
// aligned as the library's own.
inline void* kernel_scratch() {
    struct alignas(64) block {
        unsigned char bytes[64 * 1024];
    };
    thread_local std::unique_ptr<block> scratch = std::make_unique<block>();
    return scratch.get();
}

// Bit-exact comparison naming the first few elements that differ.
inline ::testing::AssertionResult bits_equal(const float* expected, const float* actual, size_t n) {
    size_t bad = 0;
    std::string msg;
    for (size_t i = 0; i < n; ++i) {
        const uint32_t e = std::bit_cast<uint32_t>(expected[i]), a = std::bit_cast<uint32_t>(actual[i]);
        if (e != a) {
            if (bad < 5) {
                char line[160];
                snprintf(line, sizeof line, "\n  element %zu: expected %a (0x%08x), got %a (0x%08x)", i,
                         double(expected[i]), e, double(actual[i]), a);
                msg += line;
            }
            ++bad;
        }
    }
    if (!bad) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << bad << " of " << n << " elements differ" << msg;
}

inline std::vector<float> random_floats(std::mt19937& rng, size_t n, float lo = -1.0f, float hi = 1.0f) {
    std::uniform_real_distribution<float> d(lo, hi);
    std::vector<float> v(n);
    for (float& f : v) f = d(rng);
    return v;
}

inline std::vector<uint8_t> random_bytes(std::mt19937& rng, size_t n) {
    std::vector<uint8_t> v(n);
    for (uint8_t& b : v) b = uint8_t(rng());
    return v;
}

// Runs body in a forked child (its own thread pool) and returns its exit
// status; a crash or a hang beyond timeout_s counts as failure.
inline int run_in_child(const std::function<int()>& body, int timeout_s = 120) {
    fflush(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        alarm(unsigned(timeout_s));
        const int verdict = body();
        fflush(nullptr);  // the child's printed figures
        _exit(verdict);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
}

// Fails a test fast when it stops making progress (a lost wake-up, a thread
// waiting for itself): if feed() is not called for `seconds`, it prints what
// the test was doing and where it stood, and ends the process with status
// WATCHDOG_STATUS -- seconds, not the minutes of the test's own time limit.
// (_exit: the hung threads may hold locks that an orderly exit would need.)
inline constexpr int WATCHDOG_STATUS = 125;

class watchdog {
public:
    watchdog(int seconds, const char* what) : seconds_(seconds), what_(what), thread_([this] { watch(); }) {}
    ~watchdog() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stop_ = true;
        }
        wake_.notify_one();
        thread_.join();
    }
    watchdog(const watchdog&) = delete;
    watchdog& operator=(const watchdog&) = delete;

    void feed() { fed_.store(now_ns(), std::memory_order_relaxed); }
    // Names the step the test is in (a string that outlives the watchdog).
    void at(const char* step) {
        step_.store(step, std::memory_order_relaxed);
        feed();
    }

private:
    static int64_t now_ns() {
        return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count();
    }
    void watch() {
        std::unique_lock<std::mutex> lock(mutex_);
        while (!wake_.wait_for(lock, std::chrono::milliseconds(100), [this] { return stop_; }))
            if (now_ns() - fed_.load(std::memory_order_relaxed) > int64_t(seconds_) * 1'000'000'000) {
                fprintf(stderr, "watchdog: no progress for %d s in %s, at: %s\n", seconds_, what_,
                        step_.load(std::memory_order_relaxed));
                fflush(stderr);
                _exit(WATCHDOG_STATUS);
            }
    }

    const int seconds_;
    const char* const what_;
    std::atomic<int64_t> fed_{now_ns()};
    std::atomic<const char*> step_{"the start"};
    std::mutex mutex_;
    std::condition_variable wake_;
    bool stop_ = false;
    std::thread thread_;  // last: started once the rest is made
};

// Memory shared with forked children, for their results.
class shared_floats {
public:
    explicit shared_floats(size_t n) : n_(n ? n : 1) {
        p_ = static_cast<float*>(mmap(nullptr, n_ * sizeof(float), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
        if (p_ == MAP_FAILED) throw std::bad_alloc();
    }
    ~shared_floats() { munmap(p_, n_ * sizeof(float)); }
    shared_floats(const shared_floats&) = delete;
    shared_floats& operator=(const shared_floats&) = delete;
    float* data() { return p_; }

private:
    size_t n_;
    float* p_;
};

}  // namespace testing_util
