// byte_source.h - random access to the bytes of a module file, so that a
// reader takes only the parts it needs: the headers, then each table they
// name. A file is read with pread (on Windows, ReadFile at an offset) and
// never whole; memory (a fuzzer's input, a test's bytes) reads the same way.
#ifndef ZORHOST_BYTE_SOURCE_H
#define ZORHOST_BYTE_SOURCE_H

#include <cstdint>
#include <memory>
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
// path names no regular file or it cannot be opened. It is opened once, and
// never waits: a FIFO or a device is refused, not read. On Windows others
// may read the file while it is held, but not write, rename or delete it.
class FileSource final : public ByteSource {
public:
    explicit FileSource(const std::string& path);
#if !defined(_WIN32)
    // Takes over fd, an open regular file, and names it name in messages.
    FileSource(int fd, std::string name);
    int descriptor() const { return fd_; }
#endif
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

#if !defined(_WIN32)
// The most data a sealed copy holds; holes in a sparse file cost nothing.
// A module is tens of kilobytes.
constexpr std::uint64_t kSealedCopyLimit = std::uint64_t{256} << 20;

// The file's bytes copied once into memory that no one can change, shrink
// or grow any more (a sealed memfd), named as the file is. Whatever happens
// to the file afterwards, reading the copy and mapping it give the same
// bytes. Holes stay holes. Throws SourceError when the copy cannot be made
// or would hold more than kSealedCopyLimit bytes of data.
std::unique_ptr<FileSource> sealedCopy(const FileSource& file);
#endif

}  // namespace zorhost

#endif  // ZORHOST_BYTE_SOURCE_H
