// buffer.h - bytes on their way through zorhost, in room that is not
// cleared before it is written: a block is filled by a read or by the
// printing of its results, and zeroing its room first would cost as much
// as either.
#ifndef ZORHOST_CLI_BUFFER_H
#define ZORHOST_CLI_BUFFER_H

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <memory>
#include <string_view>
#include <utility>

namespace zorhost::cli {

class Buffer {
public:
    Buffer() = default;
    Buffer(const Buffer&) = delete;
    Buffer& operator=(const Buffer&) = delete;
    Buffer(Buffer&& other) noexcept { swap(other); }
    Buffer& operator=(Buffer&& other) noexcept {
        Buffer(std::move(other)).swap(*this);
        return *this;
    }

    // Never null, as a string's is not: memchr and the like may take it.
    char* data() { return data_ ? data_.get() : &none_; }
    const char* data() const { return data_ ? data_.get() : &none_; }
    std::size_t size() const { return size_; }
    std::size_t capacity() const { return capacity_; }
    bool empty() const { return size_ == 0; }
    std::string_view view() const { return {data(), size_}; }
    operator std::string_view() const { return view(); }

    // Room for capacity bytes in all, the bytes held kept.
    void reserve(std::size_t capacity) {
        if (capacity <= capacity_) return;
        auto data = std::make_unique_for_overwrite<char[]>(capacity);
        if (size_ > 0) std::memcpy(data.get(), data_.get(), size_);
        data_ = std::move(data);
        capacity_ = capacity;
    }
    // Bytes past the old size are unset until written.
    void resize(std::size_t size) {
        reserve(size);
        size_ = size;
    }
    // Room for more bytes after the first used, which are kept; the size
    // is left for the caller to set.
    char* extend(std::size_t used, std::size_t more) {
        if (used + more > capacity_) reserve(std::max(used + more, 2 * capacity_));
        return data() + used;
    }
    void append(std::string_view bytes) {
        const std::size_t used = size_;
        resize(used + bytes.size());
        if (!bytes.empty()) std::memcpy(data_.get() + used, bytes.data(), bytes.size());
    }
    void assign(std::string_view bytes) {
        size_ = 0;
        append(bytes);
    }
    // The bytes from first on moved to the front.
    void removeFront(std::size_t first) {
        if (first == 0) return;
        if (first < size_) std::memmove(data_.get(), data_.get() + first, size_ - first);
        size_ -= std::min(first, size_);
    }
    void clear() { size_ = 0; }
    // Gives the room back.
    void release() { Buffer().swap(*this); }
    void swap(Buffer& other) noexcept {
        std::swap(data_, other.data_);
        std::swap(size_, other.size_);
        std::swap(capacity_, other.capacity_);
    }

private:
    std::unique_ptr<char[]> data_;
    std::size_t size_ = 0;
    std::size_t capacity_ = 0;
    char none_ = 0;  // what data() gives without room
};

}  // namespace zorhost::cli

#endif  // ZORHOST_CLI_BUFFER_H
