// A page-aligned, uninitialised byte buffer (weights, probe buffers).
#pragma once

#include <cstdint>
#include <cstdlib>
#include <new>
#include <utility>

namespace bench {

// Owns one page-aligned block whose bytes start unwritten and frees it on destruction; it moves
// but does not copy, so one object holds the pointer at a time.
class big_buffer {
public:
    big_buffer() = default;
    explicit big_buffer(int64_t bytes) : size_(bytes) {
        // aligned_alloc takes a multiple of its alignment: 5000 bytes become 8192, and 0 still
        // gets one page, while size() keeps the requested count.
        const size_t rounded = (size_t(bytes) + 4095) & ~size_t(4095);
        data_ = static_cast<uint8_t*>(std::aligned_alloc(4096, rounded ? rounded : 4096));
        if (!data_) throw std::bad_alloc();
    }
    big_buffer(big_buffer&& o) noexcept : data_(std::exchange(o.data_, nullptr)), size_(std::exchange(o.size_, 0)) {}
    big_buffer& operator=(big_buffer&& o) noexcept {
        std::swap(data_, o.data_);
        std::swap(size_, o.size_);
        return *this;
    }
    big_buffer(const big_buffer&) = delete;
    big_buffer& operator=(const big_buffer&) = delete;
    ~big_buffer() { std::free(data_); }

    uint8_t* data() const { return data_; }
    int64_t size() const { return size_; }

private:
    uint8_t* data_ = nullptr;
    int64_t size_ = 0;
};

}  // namespace bench
