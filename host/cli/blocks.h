// blocks.h - reading a CSV's blocks for the pipeline: in order through the
// input reader, or, for a regular file without quotes, read ahead by the
// workers themselves at places this stage hands out. Both end a block where
// blockReach (input.h) says, so a block read ahead is the one reading in
// order would give; one that is not is read again in order from its start.
#ifndef ZORHOST_CLI_BLOCKS_H
#define ZORHOST_CLI_BLOCKS_H

#include <cstddef>
#include <cstdint>
#include <optional>

#include "buffer.h"
#include "input.h"

namespace zorhost::cli {

// How far back from its readEnd a block read ahead looks for the newline it
// ends at; a longer last line, and the block is read in order.
inline constexpr std::size_t kAheadProbe = 4096;

// A block to read ahead: its place in the file.
struct AheadPlace {
    std::uint64_t at;
    std::size_t span;
};

class BlockSource {
public:
    // readAhead: the blocks after what reader has handed out may be read
    // ahead, where reader.canReadAt().
    BlockSource(InputReader& reader, bool readAhead);

    // The next block: a place for a worker to read it from (readAhead), or
    // its text read in order. quietEvenIfNone as for InputReader::next.
    // False at the end of the input, or at a record longer than
    // kLongestLine, which longLine() then holds.
    bool next(std::optional<AheadPlace>& place, Buffer& text, bool quietEvenIfNone);
    // Whether the last block read in order is what a quiet input had.
    bool quiet() const { return quiet_; }
    const std::optional<LongLine>& longLine() const { return longLine_; }
    // A block read ahead was missed: reading goes on in order from its start,
    // whatever was handed out after it.
    void resumeAt(std::uint64_t offset);

private:
    bool nextAhead(AheadPlace& place);

    InputReader& reader_;
    std::optional<std::uint64_t> ahead_;  // where the next block read ahead starts
    bool quiet_ = false;
    std::optional<LongLine> longLine_;
    Buffer probe_;
};

// A worker's read of the block at place into text: false when it is not the
// block reading in order gives (the file ended early, or a quote, which may
// hold a line break, could end a record elsewhere). May run on any thread.
bool readAhead(const InputReader& reader, const AheadPlace& place, Buffer& text);

}  // namespace zorhost::cli

#endif  // ZORHOST_CLI_BLOCKS_H
