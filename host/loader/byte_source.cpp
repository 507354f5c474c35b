// byte_source.cpp - reading parts of a file at offsets, or of memory; and
// the sealed copy of a file that the loader checks and loads.

// Offsets past 2 GiB on 32-bit systems too.
#if !defined(_WIN32) && !defined(_FILE_OFFSET_BITS)
#define _FILE_OFFSET_BITS 64
#endif

#include "byte_source.h"

#include "module_file.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#if defined(_WIN32)
#include <windows.h>

#include <filesystem>
#else
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace zorhost {

void MemorySource::read(std::uint64_t offset, std::span<unsigned char> out) const {
    if (offset > bytes_.size() || out.size() > bytes_.size() - offset)
        throw SourceError("cannot be read: a part past its end was asked for");
    if (!out.empty()) std::memcpy(out.data(), bytes_.data() + offset, out.size());
}

#if defined(_WIN32)

FileSource::FileSource(const std::string& path) : ByteSource(path) {
    if (const auto why = whyNotARegularFile(path)) throw SourceError(*why);
    std::error_code ignored;
    const std::wstring file = std::filesystem::absolute(path, ignored).wstring();
    // Not shared for writing or deleting: held from the checks until the
    // system has loaded it, the file cannot be changed or replaced between.
    HANDLE handle = CreateFileW(file.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE)
        throw SourceError("cannot be opened (error " + std::to_string(GetLastError()) + ")");
    LARGE_INTEGER size{};
    if (!GetFileSizeEx(handle, &size) || size.QuadPart < 0) {
        CloseHandle(handle);
        throw SourceError("cannot be opened: its size is unknown");
    }
    handle_ = handle;
    size_ = static_cast<std::uint64_t>(size.QuadPart);
}

FileSource::~FileSource() { CloseHandle(static_cast<HANDLE>(handle_)); }

void FileSource::read(std::uint64_t offset, std::span<unsigned char> out) const {
    std::size_t done = 0;
    while (done < out.size()) {
        const std::uint64_t at = offset + done;
        OVERLAPPED where{};
        where.Offset = static_cast<DWORD>(at);
        where.OffsetHigh = static_cast<DWORD>(at >> 32);
        const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(out.size() - done, 1u << 30));
        DWORD got = 0;
        if (!ReadFile(static_cast<HANDLE>(handle_), out.data() + done, chunk, &got, &where) || got == 0)
            throw SourceError("cannot be read (error " + std::to_string(GetLastError()) + ")");
        done += got;
    }
}

#else

FileSource::FileSource(const std::string& path) : ByteSource(path) {
    if (const auto why = whyNotARegularFile(path)) throw SourceError(*why);
    // Non-blocking, so that a FIFO put in the file's place since the check
    // cannot make the open wait; fstat then refuses it.
    fd_ = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd_ < 0) throw SourceError(std::string("cannot be opened: ") + std::strerror(errno));
    struct stat status {};
    if (fstat(fd_, &status) != 0 || !S_ISREG(status.st_mode)) {
        close(fd_);
        throw SourceError("not a regular file");
    }
    size_ = static_cast<std::uint64_t>(status.st_size);
}

FileSource::FileSource(int fd, std::string name) : ByteSource(std::move(name)), fd_(fd) {
    struct stat status {};
    if (fstat(fd_, &status) != 0 || !S_ISREG(status.st_mode)) {
        close(fd_);
        throw SourceError("not a regular file");
    }
    size_ = static_cast<std::uint64_t>(status.st_size);
}

FileSource::~FileSource() { close(fd_); }

void FileSource::read(std::uint64_t offset, std::span<unsigned char> out) const {
    std::size_t done = 0;
    while (done < out.size()) {
        const ssize_t got = pread(fd_, out.data() + done, out.size() - done,
                                  static_cast<off_t>(offset + done));
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) throw SourceError(std::string("cannot be read: ") + std::strerror(errno));
        // The file shrank since it was opened.
        if (got == 0) throw SourceError("cannot be read: it ends early");
        done += static_cast<std::size_t>(got);
    }
}

namespace {

std::string because(const char* what) {
    const int code = errno;
    return std::string(what) + ": " + std::strerror(code);
}

// The next part of the file that holds data, as [start, end), from at on;
// all of it, where the file system cannot tell data from holes. False past
// the last data.
bool nextData(int fd, off_t at, off_t size, off_t& start, off_t& end) {
    start = lseek(fd, at, SEEK_DATA);
    if (start < 0 && errno == ENXIO) return false;
    if (start < 0) {
        start = at;
        end = size;
        return at < size;
    }
    end = lseek(fd, start, SEEK_HOLE);
    if (end < 0 || end > size) end = size;
    return start < size;
}

}  // namespace

std::unique_ptr<FileSource> sealedCopy(const FileSource& file) {
    const int copy = memfd_create("zorhost module", MFD_CLOEXEC | MFD_ALLOW_SEALING);
    if (copy < 0) throw SourceError(because("cannot be copied to sealed memory"));
    // Closed on every way out but the last, where the source takes it over.
    struct Closer {
        int fd;
        ~Closer() { if (fd >= 0) close(fd); }
    } owned{copy};
    const auto size = static_cast<off_t>(file.size());
    if (ftruncate(copy, size) != 0) throw SourceError(because("cannot be copied to sealed memory"));
    std::vector<unsigned char> buffer(std::size_t{1} << 16);
    std::uint64_t copied = 0;
    off_t start = 0, end = 0;
    for (off_t at = 0; nextData(file.descriptor(), at, size, start, end); at = end) {
        for (off_t part = start; part < end;) {
            const auto chunk =
                static_cast<std::size_t>(std::min<off_t>(end - part, static_cast<off_t>(buffer.size())));
            copied += chunk;
            if (copied > kSealedCopyLimit)
                throw SourceError("holds more than " + std::to_string(kSealedCopyLimit >> 20) +
                                  " MiB of data, more than a module file could");
            file.read(static_cast<std::uint64_t>(part), std::span(buffer.data(), chunk));
            for (std::size_t done = 0; done < chunk;) {
                const ssize_t put =
                    pwrite(copy, buffer.data() + done, chunk - done, part + static_cast<off_t>(done));
                if (put < 0 && errno == EINTR) continue;
                if (put <= 0) throw SourceError(because("cannot be copied to sealed memory"));
                done += static_cast<std::size_t>(put);
            }
            part += static_cast<off_t>(chunk);
        }
    }
    if (fcntl(copy, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL) != 0)
        throw SourceError(because("cannot seal its copy"));
    owned.fd = -1;
    return std::make_unique<FileSource>(copy, file.name());
}

#endif

}  // namespace zorhost
