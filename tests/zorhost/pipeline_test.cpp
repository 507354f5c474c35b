// pipeline_test.cpp - the stages of zorhost's CSV pipeline, each alone: the
// worker pool, the record scanner, the input reader and its block boundary,
// blocks read ahead, a block parsed and formatted around a stand-in for the
// module, and blocks written in order. The threaded cases also run under
// ThreadSanitizer (.ci/sanitizers).

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <fstream>
#include <limits>
#include <random>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "block_work.h"
#include "blocks.h"
#include "conversion.h"
#include "csv.h"
#include "files.h"
#include "input.h"
#include "kw.h"
#include "layout.h"
#include "ordered_output.h"
#include "output_file.h"
#include "pool.h"
#include "progress.h"
#include "record.h"
#include "scan.h"
#include "support/crafted/scratch_file.h"

namespace {

namespace cli = zorhost::cli;
using tembrax::testing::ScratchFile;

// ---- the worker pool

struct Piece {
    int input = 0;
    int output = 0;
    // Stays null unless the task throws for this piece; the tests read it only after waiting for
    // the piece.
    std::exception_ptr failure;
    // An atomic member makes a piece neither copyable nor movable, so the tests build their
    // vectors at full size and never grow them. Pointers and references to the pieces therefore
    // stay good while a worker holds one.
    std::atomic<bool> done = false;
};

// Runs 300 pieces through a window of 8 slots at each thread count. The count of 0 asks for the
// same results from a pool that is given no threads.
TEST(WorkerPool, RunsEachPieceOnceAndHandsItBackInTheCallersOrder) {
    for (const std::size_t threads : {0, 1, 4}) {
        SCOPED_TRACE(std::to_string(threads) + " threads");
        std::atomic<int> runs = 0;
        cli::WorkerPool<Piece> pool(threads, [&](Piece& piece) {
            // Atomic because several workers may add to it at once.
            ++runs;
            // Later pieces finish first now and then.
            if (piece.input % 7 == 0) std::this_thread::sleep_for(std::chrono::microseconds(300));
            // Written without a lock: the caller reads it only after wait has returned for this
            // piece.
            piece.output = piece.input * 3;
        });
        // A window of pieces reused, as the pipeline reuses its blocks.
        constexpr int kPieces = 300;
        constexpr std::size_t kWindow = 8;
        std::vector<Piece> window(kWindow);
        for (int next = 0, taken = 0; taken < kPieces; ++taken) {
            // Keeps at most 8 pieces submitted and not yet taken. With taken at 0 it submits 0 to
            // 7; once piece 0 is taken, only piece 8 goes in, into slot 0, which has just been
            // waited for. A wider limit would overwrite the input of a piece still with a worker.
            for (; next < kPieces && next < taken + int(kWindow); ++next) {
                window[std::size_t(next) % kWindow].input = next;
                pool.submit(window[std::size_t(next) % kWindow]);
            }
            Piece& piece = window[std::size_t(taken) % kWindow];
            pool.wait(piece);
            // Fails if a slot were refilled before its turn, which a check of the output against
            // the slot's own input would not show.
            ASSERT_EQ(piece.input, taken);
            ASSERT_EQ(piece.output, taken * 3);
        }
        // All pieces have been waited for by now, so a count above 300 means that a piece ran
        // twice.
        EXPECT_EQ(runs.load(), kPieces);
    }
}

// Odd inputs throw and even ones do not, so failures and results lie side by side in the same
// pool. Each piece must show its own outcome, whichever worker ran it and whatever that worker ran
// before.
TEST(WorkerPool, AThrowingTaskLeavesItsExceptionInItsPieceAlone) {
    cli::WorkerPool<Piece> pool(3, [](Piece& piece) {
        if (piece.input % 2 != 0) throw std::runtime_error("odd " + std::to_string(piece.input));
        piece.output = piece.input;
    });
    std::vector<Piece> pieces(10);
    for (int i = 0; i < 10; ++i) {
        pieces[std::size_t(i)].input = i;
        pool.submit(pieces[std::size_t(i)]);
    }
    for (int i = 0; i < 10; ++i) {
        Piece& piece = pieces[std::size_t(i)];
        pool.wait(piece);
        // A piece next to a throwing one keeps its value and has no exception.
        if (i % 2 == 0) {
            EXPECT_FALSE(piece.failure);
            EXPECT_EQ(piece.output, i);
            continue;
        }
        ASSERT_TRUE(piece.failure);
        try {
            // Rethrown to get at the message, which holds the input: piece 3 must carry "odd 3"
            // and not the text of another odd piece. An exception of another type would pass the
            // catch and fail the test.
            std::rethrow_exception(piece.failure);
        } catch (const std::runtime_error& error) {
            EXPECT_STREQ(error.what(), ("odd " + std::to_string(i)).c_str());
        }
    }
}

// Destroys a pool that still has work queued, and checks that the destructor neither drains the
// queue nor leaves a thread running.
TEST(WorkerPool, StopsWithPiecesStillQueuedAndRunsNoneAfter) {
    std::atomic<int> runs = 0;
    // Declared outside the pool's scope, because pieces still queued when the pool is destroyed
    // must outlive it.
    std::vector<Piece> pieces(40);
    {
        cli::WorkerPool<Piece> pool(2, [&](Piece&) {
            // 40 pieces of at least 2 ms on two threads need about 40 ms, far longer than
            // submitting them takes, so the pool is destroyed with most of them waiting.
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
            ++runs;
        });
        for (Piece& piece : pieces) pool.submit(piece);
    }
    const int ran = runs.load();
    EXPECT_LT(ran, 40);
    // Ten times as long as a task sleeps, so that a worker outliving the pool would have time to
    // raise the count.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(runs.load(), ran);
}

// ---- the record scanner

// Lines counted a byte at a time, as firstLines promises them.
cli::Lines linesByHand(std::string_view text, std::size_t most) {
    // Returns the count of lines, the offset where they end, and whether a quote lies before that
    // offset. The tests below use it as the answer that the fast scanners must match.
    std::size_t count = 0;
    for (std::size_t at = 0; at < text.size(); ++at) {
        // Tested before the byte is looked at, so the end falls just past the last newline
        // counted: "a\nb\nc" with a limit of 2 stops at offset 4. The quote is looked for only up
        // to there, since one in a later line does not count.
        if (count == most) return {count, at, text.substr(0, at).find('"') != std::string_view::npos};
        if (text[at] == '\n') ++count;
    }
    // A last line without a newline is still a line, if the limit leaves room for it: "a\nb\nc"
    // with a limit of 9 has two newlines and counts 3 lines, ending at 5.
    if (count < most && !text.empty() && text.back() != '\n') ++count;
    return {count, text.size(), text.find('"') != std::string_view::npos};
}

TEST(RecordScanner, FirstLinesCountsAsAByteAtATimeWould) {
    struct Case {
        std::string_view text;
        std::size_t most;
        std::size_t count;
        std::size_t end;
        bool quote = false;
    };
    // The two texts with a quote in their second line differ only in the limit: with 1 the lines
    // end at 2, before the quote, and with 2 they end at 5 and take it in. A limit of 0 takes no
    // bytes, so even a text that is just a quote reports none.
    const Case cases[] = {
        {"", 10, 0, 0},          {"a\nb\nc", 2, 2, 4},   {"a\nb\nc", 9, 3, 5},
        {"a\nb\n", 9, 2, 4},     {"\n\n\n", 1, 1, 1},    {"abc", 0, 0, 0},
        {"abc", 1, 1, 3},        {"a\n", 1, 1, 2},       {"a\n\"b\n", 1, 1, 2},
        {"a\n\"b\n", 2, 2, 5, true}, {"\"", 0, 0, 0},    {"\"", 1, 1, 1, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.text) + " most " + std::to_string(c.most));
        const cli::Lines got = cli::firstLines(c.text, c.most);
        EXPECT_EQ(got.count, c.count);
        EXPECT_EQ(got.end, c.end);
        EXPECT_EQ(got.quote, c.quote);
    }
    // The count folds every 2040 bytes in words and 4064 in vectors: texts
    // around and across that, newlines dense and sparse (a byte's count
    // reaching 255, or 127 with 32 bytes a register), and limits inside a
    // fold; a quote, where there is one, anywhere, before the lines' end or
    // after it. With AVX2, both widths of register.
    std::vector<bool> widths = {false};
#if defined(ZORHOST_SCAN_AVX2)
    // The macro says that the wide code was built, and the call that this processor can run it;
    // both must hold, or the test would stop on an illegal instruction.
    if (cli::hasAvx2()) widths.push_back(true);
#endif
    // A fixed seed, so a failing text comes back on the next run.
    std::mt19937 random(29);
    for (const std::size_t size : {7, 15, 17, 31, 33, 2039, 2040, 2041, 4063, 4064, 4065, 4079, 4080,
                                   4081, 4087, 8128, 9000}) {
        // 1 makes each byte a newline, and 100000 leaves most texts with none.
        for (const unsigned every : {1u, 2u, 9u, 300u, 100000u}) {
            std::string text(size, 'x');
            for (char& c : text)
                if (random() % every == 0) c = '\n';
            // Texts with one newline in 2 get no quote, so that a false answer is tested too. The
            // quote may land on a newline; that does no harm, as the expected lines are counted
            // afterwards from the finished text.
            if (every != 2) text[random() % size] = '"';
            // The largest value stands for no limit, where the end is the text's size.
            for (const std::size_t most : {std::size_t{0}, std::size_t{1}, std::size_t{127},
                                           std::size_t{254}, std::size_t{255}, std::size_t{2040},
                                           size / 3, std::numeric_limits<std::size_t>::max()}) {
                const cli::Lines want = linesByHand(text, most);
                for (const bool wide : widths) {
                    SCOPED_TRACE(std::to_string(size) + " bytes, a newline in " +
                                 std::to_string(every) + ", most " + std::to_string(most) +
                                 (wide ? ", 32 bytes a register" : ""));
                    // The register width is passed in, so the narrow path is tested even on a
                    // processor for which the wide one would do.
                    const cli::Lines got = cli::detail::firstLinesWith(text, most, wide);
                    ASSERT_EQ(got.count, want.count);
                    ASSERT_EQ(got.end, want.end);
                    ASSERT_EQ(got.quote, want.quote);
                }
            }
        }
    }
    // And as firstLines picks for this CPU.
    const std::string text = "1,2\n\"3\",4\n" + std::string(5000, '\n');
    // The first two lines take 10 bytes and the other 3998 are bare newlines, so 4000 lines end at
    // offset 4008, with the quote of the second line inside them.
    const cli::Lines want = linesByHand(text, 4000);
    const cli::Lines got = cli::firstLines(text, 4000);
    EXPECT_EQ(got.count, want.count);
    EXPECT_EQ(got.end, want.end);
    EXPECT_EQ(got.quote, want.quote);
}

TEST(RecordScanner, NewlinesCountedInWordsAsAByteAtATimeWould) {
    // The count of targets without vectors, up to its longest run, where
    // every byte's count reaches 255; newlines dense and sparse, and bytes
    // that differ from one by a bit.
    std::mt19937 random(33);
    // Whole 8-byte words only. The longest, 2040 bytes, is 255 words, so with a newline everywhere
    // each of the 8 byte positions counts to 255, the most a byte can hold.
    for (const std::size_t size : {0, 8, 16, 1024, 2032, 2040}) {
        for (const unsigned every : {1u, 2u, 7u, 300u}) {
            std::string text(size, 'x');
            for (char& c : text) {
                const unsigned pick = random() % every;
                // 0x8a is a newline with its top bit set and 0x0b one with its lowest bit set,
                // near misses that a trick on whole words could take for newlines. With one in 2,
                // half the bytes are newlines and the other half 0x8a.
                c = pick == 0 ? '\n' : pick == 1 ? '\x8a' : pick == 2 ? '\x0b' : 'x';
            }
            SCOPED_TRACE(std::to_string(size) + " bytes, a newline in " + std::to_string(every));
            EXPECT_EQ(cli::detail::newlinesInWords(text.data(), size),
                      std::size_t(std::count(text.begin(), text.end(), '\n')));
        }
    }
}

TEST(RecordScanner, ARecordEndsAtANewlineAfterEvenQuotes) {
    constexpr std::size_t npos = std::string_view::npos;
    struct Case {
        std::string_view text;
        std::size_t pos;
        std::size_t end;  // recordEnd's; endOfRecord gives the text's size for npos
    };
    // In the fourth text the newline at offset 2 has one quote before it, an odd number, so it
    // belongs to the field; the one at offset 7 has two before it and ends the record at 8. A
    // doubled quote adds two and leaves the parity as it was.
    const Case cases[] = {
        {"2000,1,1\n2001,2,2\n", 0, 9},
        {"2000,1,1\n2001,2,2\n", 9, 18},
        {"2000,1,1", 0, npos},
        {"\"a\nb\",1\nx", 0, 8},         // a line break in quotes
        {"\"say \"\"hi\"\"\n\",1\n", 0, 16},  // doubled quotes, then one in quotes
        {"\"open\n2000,1,1\n", 0, npos},  // never closed
        {"x,\"a\"\"\nb\"\ny", 0, 10},
        {"\r\n", 0, 2},
        {"", 0, npos},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.text) + " from " + std::to_string(c.pos));
        EXPECT_EQ(cli::recordEnd(c.text, c.pos), c.end);
        // The two functions differ only where no newline ends the record: recordEnd says npos,
        // endOfRecord the end of the text.
        EXPECT_EQ(cli::endOfRecord(c.text, c.pos), c.end == npos ? c.text.size() : c.end);
    }
}

// ---- the input reader and its blocks

// Lines of 3 numbers, and now and then a long one, some blocks' worth.
std::string datesText(std::size_t bytes, bool quotes = false) {
    std::mt19937 random(5);
    std::string text;
    // Stops after the first line that reaches the size asked for, so the text is at least that
    // long and ends with a newline.
    while (text.size() < bytes) {
        text += std::to_string(1000 + random() % 9000) + "," + std::to_string(1 + random() % 12) +
                "," + std::to_string(1 + random() % 28);
        if (random() % 500 == 0) text += "," + std::string(700 + random() % 3000, ' ');
        // The quoted field holds two line breaks and doubled quotes, so a reader that cut at any
        // newline would split this record.
        if (quotes && random() % 200 == 0) text += ",\"a\nquoted, \"\"line\"\"\n break\"";
        text += '\n';
    }
    return text;
}

struct InOrderBlock {
    std::uint64_t start;
    std::string text;
};

std::vector<InOrderBlock> blocksInOrder(const std::string& path) {
    cli::InputReader reader(path);
    std::vector<InOrderBlock> blocks;
    cli::Buffer text;
    // handedOut is read before each next, when it is the offset at which the coming block starts;
    // read afterwards it would be the block's end. The text is copied out because the one buffer
    // is filled again for each block.
    for (std::uint64_t start = reader.handedOut(); reader.next(text, false);
         start = reader.handedOut())
        blocks.push_back({start, std::string(text.view())});
    return blocks;
}

// Checks each block in three ways: it starts where the last one ended, it ends with a whole
// record, and it could not have held one more record within its reach.
TEST(InputReader, HandsOutWholeRecordsEndingWhereTheBoundaryRuleSays) {
    for (const bool quotes : {false, true}) {
        SCOPED_TRACE(quotes ? "with quoted line breaks" : "without quotes");
        const std::string file = datesText(5 * cli::kBlockBytes + 1234, quotes);
        const ScratchFile scratch(file);
        const std::vector<InOrderBlock> blocks = blocksInOrder(scratch.path());
        ASSERT_GE(blocks.size(), 5u);
        std::string joined;
        for (const InOrderBlock& block : blocks) {
            SCOPED_TRACE("the block at " + std::to_string(block.start));
            ASSERT_EQ(block.start, joined.size());
            joined += block.text;
            ASSERT_EQ(block.text.back(), '\n');
            // The reach depends on the block's start alone, so the test can work out where a block
            // must end without asking the reader.
            const std::uint64_t readEnd = cli::blockReach(block.start).readEnd;
            if (readEnd >= file.size()) continue;  // the last block
            // No whole record is left between the block's end and readEnd.
            const std::size_t end = joined.size();
            const std::size_t next = cli::recordEnd(file, end);
            EXPECT_TRUE(next == std::string_view::npos || next > readEnd);
            // Without quotes each newline ends a record, so the block must end just after the last
            // newline before readEnd. With quotes that newline may lie inside a field, and only
            // the looser check above holds.
            if (!quotes) {
                EXPECT_EQ(end, file.rfind('\n', readEnd - 1) + 1);
            }
        }
        // The joined blocks are the file to the byte, so nothing was dropped or given twice.
        EXPECT_EQ(joined, file);
    }
}

TEST(InputReader, SkipToGoesOnAsIfReadInOrderFromThere) {
    if (!cli::readsAtOffsets()) GTEST_SKIP() << "this system's reader reads in order alone";
    const std::string file = datesText(6 * cli::kBlockBytes);
    const ScratchFile scratch(file);
    const std::vector<InOrderBlock> blocks = blocksInOrder(scratch.path());
    ASSERT_GE(blocks.size(), 5u);
    // One block has been read before the skip, so going to block 1 moves to where the reader
    // already stands, 3 passes over two blocks, and the last leaves a single block to read.
    for (const std::size_t from : {std::size_t{1}, std::size_t{3}, blocks.size() - 1}) {
        SCOPED_TRACE("from block " + std::to_string(from));
        cli::InputReader reader(scratch.path());
        cli::Buffer text;
        ASSERT_TRUE(reader.next(text, false));
        reader.skipTo(blocks[from].start);
        for (std::size_t b = from; b < blocks.size(); ++b) {
            ASSERT_TRUE(reader.next(text, false));
            ASSERT_EQ(text.view(), blocks[b].text) << "block " << b;
        }
        EXPECT_FALSE(reader.next(text, false));
        // The file has not changed since it was opened, so the check must pass even though part of
        // it was never read.
        EXPECT_NO_THROW(reader.checkReadAsItWas());
    }
}

TEST(InputReader, ReadsAtAnyPlaceFromManyThreadsAtOnce) {
    if (!cli::readsAtOffsets()) GTEST_SKIP() << "this system's reader reads in order alone";
    const std::string file = datesText(3 * cli::kBlockBytes);
    const ScratchFile scratch(file);
    // One const reader is shared by all the threads, while each thread has its own buffer and
    // random numbers.
    const cli::InputReader reader(scratch.path());
    ASSERT_TRUE(reader.canReadAt());
    std::atomic<int> wrong = 0;
    std::vector<std::thread> threads;
    for (unsigned t = 0; t < 4; ++t)
        threads.emplace_back([&, t] {
            std::mt19937 random(t);
            cli::Buffer text;
            for (int i = 0; i < 50; ++i) {
                // Places run up to 9 bytes past the end of the file, where a read must give
                // nothing.
                const std::uint64_t at = random() % (file.size() + 10);
                const std::size_t count = random() % 20000;
                const std::size_t got = reader.readAt(at, count, text);
                // substr cuts the count at the end of the file, as readAt is expected to.
                const std::string_view want =
                    at < file.size() ? std::string_view(file).substr(at, count) : "";
                if (got != want.size() || text.view() != want) ++wrong;
            }
        });
    // The threads hold references to this function's locals, and the count is final only once all
    // of them have ended.
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(wrong.load(), 0);
}

// The blocks a source gives after the first, read ahead where it says so.
std::vector<std::string> blocksFromSource(const std::string& path, bool readAhead,
                                          std::size_t& readAheadCount, std::size_t& missed) {
    // Plays the pipeline's part on one thread. The first block comes from the reader itself and
    // the rest from the source, which either fills the text or gives a place to read at.
    cli::InputReader reader(path);
    std::vector<std::string> blocks;
    cli::Buffer text;
    if (!reader.next(text, false)) return blocks;
    blocks.emplace_back(text.view());
    cli::BlockSource source(reader, readAhead);
    // Set to zero here because a caller passes the same two counters to one call after another.
    readAheadCount = 0;
    missed = 0;
    std::optional<cli::AheadPlace> place;
    while (source.next(place, text, false)) {
        if (place) {
            if (!cli::readAhead(reader, *place, text)) {
                ++missed;
                // A missed read yields no block; the source goes back to where that block starts
                // and reads it in order, so it is neither lost nor given twice.
                source.resumeAt(place->at);
                continue;
            }
            ++readAheadCount;
        }
        blocks.emplace_back(text.view());
    }
    return blocks;
}

TEST(BlockSource, BlocksReadAheadAreTheBlocksReadInOrder) {
    if (!cli::readsAtOffsets()) GTEST_SKIP() << "this system's reader reads in order alone";
    struct Case {
        const char* what;
        std::string text;
        std::size_t missed;
    };
    std::string quoteLate = datesText(7 * cli::kBlockBytes);
    // Put in just after the first newline past four blocks and 100 bytes, so that it is a record
    // of its own and lies in the fifth block.
    quoteLate.insert(quoteLate.find('\n', 4 * cli::kBlockBytes + 100) + 1, "\"a\nb\",2000,1,1\n");
    const Case cases[] = {
        {"no quote", datesText(7 * cli::kBlockBytes + 77), 0},
        {"a quoted line break in the fifth block", quoteLate, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const ScratchFile scratch(c.text);
        std::vector<std::string> inOrder;
        for (const InOrderBlock& block : blocksInOrder(scratch.path())) inOrder.push_back(block.text);
        std::size_t ahead = 0;
        std::size_t missed = 0;
        EXPECT_EQ(blocksFromSource(scratch.path(), true, ahead, missed), inOrder);
        // In the quoted file blocks two to four are read ahead and the fifth is missed, which
        // gives exactly the 3 asked for here. The single miss shows that nothing after it is tried
        // ahead again.
        EXPECT_GE(ahead, 3u);
        EXPECT_EQ(missed, c.missed);
        EXPECT_EQ(blocksFromSource(scratch.path(), false, ahead, missed), inOrder);
        EXPECT_EQ(ahead, 0u);
    }
}

// ---- a block parsed, converted and formatted

// Stands in for the module: each date's value is its numbers read as
// YYYYMMDD, NaN where one is.
struct DigitsConversion {
    // Lets a test see how many calls a block was split into, or that a bad block led to none.
    int calls = 0;
    bool fail = false;

    // The pointer returned points into result, so it is good only as long as result keeps that
    // array.
    const double* operator()(const cli::Block& block, std::size_t d, kw::Array& result,
                             kw::CreationLog&, std::optional<std::string>& error) {
        ++calls;
        if (fail) {
            // An error goes back as a null pointer together with its text, not as an exception.
            error = "the module's own words";
            return nullptr;
        }
        const std::size_t first = block.layout.dates[d].firstColumn;
        const double* const in = kwGetPr(block.matrix.get());
        result = kw::makeUnsetDouble(static_cast<int>(block.lines), 1);
        double* const out = kwGetPr(result.get());
        // The matrix is stored by columns, so row r of column c is at c * lines + r. The record
        // 2000,1,2 gives 20000000 + 100 + 2 = 20000102, and a NaN in any of the three makes the
        // sum NaN.
        for (std::size_t r = 0; r < block.lines; ++r)
            out[r] = in[first * block.lines + r] * 10000 + in[(first + 1) * block.lines + r] * 100 +
                     in[(first + 2) * block.lines + r];
        return out;
    }
};

struct Parsed {
    cli::BlockWork work;
    // Only the first outSize bytes are output; the buffer may be larger.
    std::string out() const { return std::string(work.out.data(), work.outSize); }
};

// The block of text, as the first block of a file, with the layout found
// in it.
void parse(Parsed& parsed, std::string_view text, bool append, bool nanOnError,
           DigitsConversion& conversion) {
    cli::CsvOptions options;
    options.nanOnError = nanOnError;
    const std::optional<cli::Layout> layout = cli::findLayout(text, true, "t.csv", options);
    // A fatal check leaves only the function it stands in, and needs that function to return void,
    // which is why parse fills its first argument instead of returning it.
    ASSERT_TRUE(layout);
    const std::vector<std::string> names{"serial_day"};
    const cli::BlockFormat format{*layout, nanOnError, append, ',', names};
    cli::BlockWork& work = parsed.work;
    work.text.assign(text);
    if (layout->headerLine != 0) work.headerIndex = layout->headerRecord;
    work.prelude = layout->dataRecord;
    work.clearResults();
    cli::parseBlock(work, format,
                    [&](const cli::Block& block, std::size_t d, kw::Array& result,
                        kw::CreationLog& created, std::optional<std::string>& error) {
                        // The lambda holds conversion by reference, so the calls are counted in
                        // the test's own object.
                        return conversion(block, d, result, created, error);
                    });
}

TEST(ParseBlock, WritesTheValuesOfEachDataRecordOrWithAppendEachRecordAsItCame) {
    struct Case {
        std::string_view text;
        bool append;
        std::string_view out;
        std::size_t rows;
    };
    // Without append a blank line gives no output and each value ends in a plain newline. With
    // append the header, the blank line and the line endings stay as they came, and a last record
    // without a newline gets none. The rows count neither the header nor blank lines.
    const Case cases[] = {
        {"year,month,day\n2000,1,2\n\n2001,3,4", false, "20000102\n20010304\n", 2},
        {"year,month,day\r\n2000,1,2\r\n\r\n2001,3,4", true,
         "year,month,day,serial_day\r\n2000,1,2,20000102\r\n\r\n2001,3,4,20010304", 2},
        {"2000,1,2\n\"2001\",\"3\",4\n", true, "2000,1,2,20000102\n\"2001\",\"3\",4,20010304\n", 2},
        {"2000,NA,2\n", false, "NaN\n", 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.text) + (c.append ? " with append" : ""));
        Parsed parsed;
        DigitsConversion conversion;
        parse(parsed, c.text, c.append, false, conversion);
        EXPECT_EQ(parsed.out(), c.out);
        EXPECT_EQ(parsed.work.rows, c.rows);
        EXPECT_EQ(conversion.calls, 1);
    }
}

TEST(ParseBlock, ALongBlockIsConvertedAPartAtATimeItsFaultsPlacedInTheWholeBlock) {
    std::string text;
    std::string want;
    const std::size_t lines = cli::kCallLines + 10;
    const std::size_t bad = cli::kCallLines + 3;  // in the second part
    for (std::size_t i = 0; i < lines; ++i) {
        const int day = 1 + int(i % 28);
        // 2001,2,30 is three good numbers but no date, so the fault comes from checking the date,
        // not from reading the fields.
        text += (i == bad ? "2001,2,30" : "2000,1," + std::to_string(day)) + "\n";
        want += i == bad ? "NaN\n" : std::to_string(20000100 + day) + "\n";
    }
    Parsed parsed;
    DigitsConversion conversion;
    parse(parsed, text, false, true, conversion);
    // One call for the first kCallLines lines and one for the last 10.
    EXPECT_EQ(conversion.calls, 2);
    const std::string out = parsed.out();
    // Finds the first byte that differs, so that a failure prints one offset and not two long
    // texts.
    const auto [differ, _] = std::mismatch(out.begin(), out.end(), want.begin(), want.end());
    EXPECT_TRUE(out == want) << "the output differs at byte " << differ - out.begin();
    EXPECT_EQ(parsed.work.lines, lines);
    EXPECT_EQ(parsed.work.rows, lines);
    ASSERT_EQ(parsed.work.faultCount, 1u);
    ASSERT_EQ(parsed.work.faults.size(), 1u);
    // Within its own part the bad line has index 3; the fault must give its index in the whole
    // block.
    EXPECT_EQ(parsed.work.faults[0].line, bad);
}

TEST(ParseBlock, StopsAtABadValueWithoutNanOnErrorAndAtTheModulesError) {
    {
        Parsed parsed;
        DigitsConversion conversion;
        parse(parsed, "2000,1,1\n2001,2,30\n2002,1,1\n", false, false, conversion);
        // One bad date keeps the whole block from the module, and even the good first line writes
        // nothing.
        EXPECT_EQ(conversion.calls, 0);
        EXPECT_EQ(parsed.work.faultCount, 1u);
        ASSERT_EQ(parsed.work.faults.size(), 1u);
        // Lines in a block count from 0, so this is the second line.
        EXPECT_EQ(parsed.work.faults[0].line, 1u);
        EXPECT_EQ(parsed.work.outSize, 0u);
    }
    {
        Parsed parsed;
        DigitsConversion conversion;
        conversion.fail = true;
        parse(parsed, "2000,1,1\n", false, false, conversion);
        EXPECT_EQ(parsed.work.moduleError, "the module's own words");
        EXPECT_EQ(parsed.work.outSize, 0u);
    }
}

// ---- blocks written in order

std::string contentsOf(const std::string& path) {
    // Binary, so that line endings and the byte-order mark are compared as they are on disk.
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Fills a block as if it had been parsed, each line counting as a row, so that the output can be
// tested without a parser. The same block can be filled again for the next write.
void finished(cli::BlockWork& work, std::string_view out, std::size_t lines,
              std::vector<cli::LineFault> faults = {}, std::size_t missing = 0) {
    work.clearResults();
    work.out.assign(out);
    work.outSize = out.size();
    work.lines = lines;
    work.rows = lines;
    // Taken before the faults are moved away in the next line, after which the vector no longer
    // holds them.
    work.faultCount = faults.size();
    work.faults = std::move(faults);
    work.missing = missing;
}

TEST(OrderedOutput, WritesBlocksInTurnAndPlacesFaultsByTheLinesBeforeThem) {
    const ScratchFile target(std::string_view("old\n"));
    cli::ResultOutput output(target.path(), {});
    cli::Progress progress(std::nullopt, false);
    cli::OrderedOutput ordered("t.csv", true, "\xEF\xBB\xBF", output, progress);
    cli::BlockWork first;
    cli::BlockWork second;
    finished(first, "1\n2\n", 10, {}, 2);
    finished(second, "nan\n", 4, {{1, 3, 8, "field 3: no day 30"}});
    ordered.write(first, 0);
    ordered.write(second, 0);
    output.commit();
    // The literal is split after the mark because a hex escape takes all the hex digits that
    // follow it, and would swallow the 1. The mark comes once, before the first block, and the old
    // contents are gone.
    EXPECT_EQ(contentsOf(target.path()), "\xEF\xBB\xBF" "1\n2\nnan\n");
    EXPECT_EQ(ordered.lines(), 14u);
    EXPECT_EQ(ordered.faultCount(), 1u);
    EXPECT_EQ(ordered.report(),
              "zorhost: t.csv: 2 missing dates written as NaN\n"
              "zorhost: t.csv: 1 bad value written as NaN; the first:\n"
              "  t.csv:14:8: field 3: no day 30\n");
}

TEST(OrderedOutput, EndsAtAFaultWithoutNanOnErrorAtTheModulesErrorAndAtATaskFailure) {
    const ScratchFile target(std::string_view(""));
    cli::ResultOutput output(target.path(), {});
    cli::Progress progress(std::nullopt, false);
    cli::BlockWork work;
    {
        cli::OrderedOutput ordered("t.csv", false, "", output, progress);
        finished(work, "1\n", 5);
        ordered.write(work, 0);
        finished(work, "", 2, {{0, 1, 6, "field 2: no month 13"}});
        try {
            ordered.write(work, 0);
            ADD_FAILURE() << "no InputError";
        } catch (const cli::InputError& error) {
            EXPECT_STREQ(error.what(), "t.csv:7:6: field 2: no month 13");
        }
    }
    {
        cli::OrderedOutput ordered("t.csv", false, "", output, progress);
        finished(work, "1\n", 1);
        // Set after finished, which starts by clearing the block's results.
        work.moduleError = "the module's own words";
        EXPECT_THROW(ordered.write(work, 0), cli::ModuleError);
        finished(work, "1\n", 1);
        work.failure = std::make_exception_ptr(std::runtime_error("from the task"));
        EXPECT_THROW(ordered.write(work, 0), std::runtime_error);
    }
    // Only the very first block was written, the 2 bytes of "1\n". The two that failed later had
    // the same output ready, and none of it went out.
    EXPECT_EQ(output.written(), 2u);
}

}  // namespace
