// byte_source.cpp - reading parts of a file at offsets, or of memory.

// Offsets past 2 GiB on 32-bit systems too.
#if !defined(_WIN32) && !defined(_FILE_OFFSET_BITS)
#define _FILE_OFFSET_BITS 64
#endif

#include "byte_source.h"

#include "module_file.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#if defined(_WIN32)
#include <windows.h>

#include <filesystem>
#else
#include <fcntl.h>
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
    HANDLE handle = CreateFileW(file.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE,
                                nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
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

#endif

}  // namespace zorhost
