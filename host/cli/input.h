// input.h - a CSV's text, handed out a block of whole records at a time, in
// bounded memory: a block is about kBlockBytes, or one record of at most
// kLongestLine. A record ends at a newline outside quotes (record.h). A pipe
// or a terminal that goes quiet gives what whole records it has so far, so
// that rows written one at a time come out as they come. Input compressed
// with gzip, known by its first bytes, is read as the text it holds.
#ifndef ZORHOST_CLI_INPUT_H
#define ZORHOST_CLI_INPUT_H

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "buffer.h"
#include "files.h"

namespace zorhost::cli {

// A block's text, its matrix, the module's result and its output text come
// to about five times this for 3 numbers a line: at this size within a
// core's 1 MiB L2 cache, and the job's pages half what 256 KiB blocks
// touch. On 15 cores 3 columns took 10 to 15 % less time than with 256 KiB
// (6 columns, and one thread, the same); 64 KiB was no faster, and 32 KiB
// slower, the main thread's work a block then the limit.
inline constexpr std::size_t kBlockBytes = std::size_t{128} << 10;
// No date takes this much room, and a line is held whole: a longer one is
// refused.
inline constexpr std::size_t kLongestLine = std::size_t{64} << 20;
inline constexpr const char* kLongestLineText = "64 MiB";
// How long a pipe must be quiet, or its first line read wait, before the
// lines read so far go on alone.
inline constexpr std::chrono::milliseconds kQuietInput{50};

// Where blocks of a regular file end. Read in order, the file is read
// kBlockBytes at a time from its start and a block ends at the last newline
// read, so a block that starts at start ends at the last newline before
// readEnd, the first multiple of kBlockBytes at least a block past it; the
// bytes from start to carriedTo were read with the block before it. That
// newline ends a record while no quote comes before it in the block. Blocks
// read ahead end at the same newlines, so each is one reading in order gives.
struct BlockReach {
    std::uint64_t carriedTo;  // the first multiple of kBlockBytes from start on
    std::uint64_t readEnd;    // carriedTo + kBlockBytes
};
constexpr BlockReach blockReach(std::uint64_t start) {
    const std::uint64_t carriedTo = (start + kBlockBytes - 1) / kBlockBytes * kBlockBytes;
    return {carriedTo, carriedTo + kBlockBytes};
}

// A record longer than kLongestLine, at the start of the next block.
struct LongLine {
    bool carriageReturns;  // the text has CRs: perhaps lines that end in CR alone
    bool inQuotes;         // it ends inside a quoted field
};

class InputReader {
public:
    // path: a file; "-" is standard input.
    explicit InputReader(const std::string& path);
    ~InputReader();
    InputReader(const InputReader&) = delete;
    InputReader& operator=(const InputReader&) = delete;

    // Whole records into text (the last one of the input may lack its
    // newline). False at the end of the input, with text empty. When a pipe
    // or a terminal has been quiet for kQuietInput, or its first whole
    // record has waited that long, gives the whole records so far and
    // quiet() says so; with quietEvenIfNone, even none, kQuietInput after
    // the call. Throws LongLine, and InputError when the input cannot be
    // read (or, compressed, cannot be decompressed).
    bool next(Buffer& text, bool quietEvenIfNone);
    // The same, the records added after what text holds.
    bool nextAfter(Buffer& text);

    bool quiet() const { return quiet_; }
    bool atEnd() const { return ended_ && carry_.empty(); }
    std::uint64_t handedOut() const { return handedOut_; }
    // How much of the file size() gives has been read: handedOut(), or for
    // compressed input the compressed bytes taken.
    std::uint64_t consumed() const;
    std::optional<std::uint64_t> size() const { return size_; }
    std::optional<FileIdentity> identity() const { return identity_; }

    // Throws InputError when a regular file is no longer what it was when
    // it was opened (another size or change time, or its name leads to
    // another file): it was cut, written or replaced while it was read. A
    // pipe cannot be asked.
    void checkUnchanged() const;
    // The same, at the end of the input, and also when it gave more or
    // fewer bytes than the file held when it was opened.
    void checkReadAsItWas() const;

    // Reading ahead, for a regular file read as it is (not compressed):
    // then canReadAt() is true, and the next record starts handedOut()
    // bytes into the file. readAt reads count bytes at offset into text,
    // fewer at the end of the file (or if it cannot be read); it may run on
    // any thread. skipTo goes on from offset, where a block of records read
    // in order starts, as if all before it had been handed out.
    bool canReadAt() const;
    std::size_t readAt(std::uint64_t offset, std::size_t count, Buffer& text) const;
    void skipTo(std::uint64_t offset);

private:
    bool take(Buffer& text, std::size_t start, bool quietEvenIfNone);
    // At most most bytes more; text's room grows to ceiling at most, unless
    // it needs more.
    void readMore(Buffer& text, std::size_t most, std::size_t ceiling);
    bool readableWithin(std::chrono::milliseconds wait);
    long readSome(char* into, std::size_t most);
    long readDecoded(char* into, std::size_t most);
    void startDecoding(Buffer& text, std::size_t used);

    std::string path_;
    std::string name_;
    bool standardInput_ = false;
    int fd_ = -1;
    std::optional<FileIdentity> identity_;
    std::optional<std::uint64_t> size_;  // of a regular file
    std::optional<FileState> opened_;    // a regular file as it was then
    std::uint64_t startOffset_ = 0;      // where standard input stood in its file
    Buffer carry_;                       // read past the last whole line
    bool ended_ = false;
    bool quiet_ = false;
    std::uint64_t handedOut_ = 0;
    bool started_ = false;  // the first bytes have been looked at
    struct Gunzip;
    std::unique_ptr<Gunzip> gunzip_;
    std::optional<WaitableInput> pipe_;  // a pipe or a terminal
};

}  // namespace zorhost::cli

#endif  // ZORHOST_CLI_INPUT_H
