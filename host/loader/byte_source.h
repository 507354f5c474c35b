// byte_source.h - random access to the bytes of a module file, so that a
// reader takes only the parts it needs: the headers, then each table they
// name. A file is read with pread (on Windows, ReadFile at an offset) and
// never whole; memory (a fuzzer's input, a test's bytes) reads the same way.
#ifndef ZORHOST_BYTE_SOURCE_H
#define ZORHOST_BYTE_SOURCE_H

#include <cstdint>
#include <span>
#include <stdexcept>
#include <string>

namespace zorhost {

// A source that cannot be opened or read. The message is the reason alone
// ("no such file", "cannot be read: ..."); the reader adds which file.
class SourceError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class ByteSource {
public:
    virtual ~ByteSource() = default;
    ByteSource(const ByteSource&) = delete;
    ByteSource& operator=(const ByteSource&) = delete;

    // The length in bytes, fixed when the source was opened.
    virtual std::uint64_t size() const = 0;
    // Fills out with the bytes from offset on. The caller has checked that
    // they lie inside size(). Throws SourceError when they cannot be read.
    virtual void read(std::uint64_t offset, std::span<unsigned char> out) const = 0;

    // How messages name the source: a path, or what the memory holds.
    const std::string& name() const { return name_; }

protected:
    explicit ByteSource(std::string name) : name_(std::move(name)) {}

private:
    std::string name_;
};

// Bytes already in memory, which must outlive the source.
class MemorySource final : public ByteSource {
public:
    explicit MemorySource(std::span<const unsigned char> bytes, std::string name = "memory")
        : ByteSource(std::move(name)), bytes_(bytes) {}
    std::uint64_t size() const override { return bytes_.size(); }
    void read(std::uint64_t offset, std::span<unsigned char> out) const override;

private:
    std::span<const unsigned char> bytes_;
};

// A regular file, held open. Throws SourceError from the constructor when
// path names no regular file or it cannot be opened.
class FileSource final : public ByteSource {
public:
    explicit FileSource(const std::string& path);
    ~FileSource() override;
    std::uint64_t size() const override { return size_; }
    void read(std::uint64_t offset, std::span<unsigned char> out) const override;

private:
    std::uint64_t size_ = 0;
#if defined(_WIN32)
    void* handle_ = nullptr;
#else
    int fd_ = -1;
#endif
};

}  // namespace zorhost

#endif  // ZORHOST_BYTE_SOURCE_H
