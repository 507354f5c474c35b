// blocks.cpp - a CSV's blocks, read in order or ahead.

#include "blocks.h"

#include <cstring>
#include <string_view>

namespace zorhost::cli {

BlockSource::BlockSource(InputReader& reader, bool readAhead) : reader_(reader) {
    if (readAhead && reader.canReadAt() && reader.size()) ahead_ = reader.handedOut();
}

bool BlockSource::nextAhead(AheadPlace& place) {
    const std::uint64_t start = *ahead_;
    const std::uint64_t last = blockReach(start).readEnd;
    if (last < *reader_.size()) {
        const std::size_t got = reader_.readAt(last - kAheadProbe, kAheadProbe, probe_);
        const std::size_t newline = probe_.view().substr(0, got).rfind('\n');
        if (got == kAheadProbe && newline != std::string_view::npos) {
            const std::uint64_t end = last - kAheadProbe + newline + 1;
            place = {start, std::size_t(end - start)};
            ahead_ = end;
            return true;
        }
    }
    // The last blocks, and one whose last line is long, in order.
    reader_.skipTo(start);
    ahead_.reset();
    return false;
}

bool BlockSource::next(std::optional<AheadPlace>& place, Buffer& text, bool quietEvenIfNone) {
    place.reset();
    quiet_ = false;
    if (ahead_) {
        text.clear();
        AheadPlace found{};
        if (nextAhead(found)) {
            place = found;
            return true;
        }
    }
    try {
        const bool more = reader_.next(text, quietEvenIfNone);
        quiet_ = reader_.quiet();
        return more;
    } catch (const LongLine& what) {
        longLine_ = what;
        return false;
    }
}

void BlockSource::resumeAt(std::uint64_t offset) {
    reader_.skipTo(offset);
    ahead_.reset();
    longLine_.reset();
}

bool readAhead(const InputReader& reader, const AheadPlace& place, Buffer& text) {
    return reader.readAt(place.at, place.span, text) == place.span &&
           std::memchr(text.data(), '"', text.size()) == nullptr;
}

}  // namespace zorhost::cli
