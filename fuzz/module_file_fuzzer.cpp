// module_file_fuzzer.cpp - the ELF and PE readers on any bytes, as a module
// file a host is handed.
//
// Each input is read from memory by both readers, each twice, and checked
// twice by each as the loader checks a file before loading it. A finding
// is:
//   - a sanitizer report, a crash, or an exception other than the readers'
//     own error;
//   - two readings of the same bytes that differ: other facts, or another
//     message;
//   - a reading that hands back more bytes of names and markers than the
//     file holds;
//   - a reading that holds more than kMaxHeap bytes of heap at once, counted
//     by the sanitizer allocator's hooks. (libFuzzer's -malloc_limit_mb
//     stops a single allocation over the limit before it is made, and its
//     -timeout a reading that takes too long.)
//
// Seeds: the built module files and small files from the test support's
// generators, with damaged copies of each, written by module_file_seeds.

#include <sanitizer/allocator_interface.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <string>
#include <vector>

#include "byte_source.h"
#include "elf_file.h"
#include "module_file.h"
#include "pe_file.h"

namespace {

using namespace zorhost;

constexpr std::int64_t kMaxHeap = std::int64_t{64} << 20;

[[noreturn]] void finding(const std::string& what) {
    std::fprintf(stderr, "module_file_fuzzer: %s\n", what.c_str());
    std::abort();
}

// The heap a reading holds at once: bytes allocated less bytes freed since
// it began, at their highest.
std::atomic<bool> gCounting{false};
std::atomic<std::int64_t> gHeld{0};
std::atomic<std::int64_t> gMostHeld{0};

void countMalloc(const volatile void*, std::size_t size) {
    if (!gCounting.load(std::memory_order_relaxed)) return;
    const std::int64_t held = gHeld.fetch_add(std::int64_t(size), std::memory_order_relaxed) + std::int64_t(size);
    if (held > gMostHeld.load(std::memory_order_relaxed)) gMostHeld.store(held, std::memory_order_relaxed);
}

void countFree(const volatile void* p) {
    if (!gCounting.load(std::memory_order_relaxed) || p == nullptr) return;
    gHeld.fetch_sub(std::int64_t(__sanitizer_get_allocated_size(const_cast<const void*>(p))),
                    std::memory_order_relaxed);
}

// What one reading ends with, as text: its facts, one to a line, or its
// message. copied counts the bytes of names and markers, each with a NUL,
// as the readers count what they copy out.
struct Verdict {
    std::string text;
    std::uint64_t copied = 0;

    void add(const char* what, const std::string& value) {
        text += what;
        text += ' ';
        text += value;
        text += '\n';
        copied += value.size() + 1;
    }
    void add(const char* what, const std::vector<std::string>& values) {
        for (const std::string& value : values) add(what, value);
    }
    void add(const std::vector<Marker>& markers) {
        for (const Marker& m : markers)
            add(("marker " + std::to_string(m.id) + " " + std::to_string(m.language)).c_str(), m.text);
    }
};

Verdict elfVerdict(const ByteSource& source) {
    Verdict v;
    const ElfFacts facts = readElfFacts(source);
    v.add("needed", facts.needed);
    v.add("defines", facts.definedGlobals);
    v.add("imports", facts.imports);
    v.add(facts.markers);
    v.text += facts.registersInitialisers ? "initialisers\n" : "no initialisers\n";
    return v;
}

Verdict elfLoadVerdict(const ByteSource& source) {
    checkElfBeforeLoading(source);
    return Verdict{"loadable\n", 0};
}

Verdict peVerdict(const ByteSource& source, bool beforeLoading) {
    Verdict v;
    const PeFacts facts = beforeLoading ? checkPeBeforeLoading(source) : readPeFacts(source);
    v.add("exports", facts.exports);
    v.add("forwards", facts.forwarders);
    for (const auto& [dll, functions] : facts.imports) {
        v.add("dll", dll);
        v.add("function", functions);
    }
    v.add(facts.markers);
    v.text += (facts.is64 ? "PE32+ entry " : "PE32 entry ") + std::to_string(facts.entryPoint) +
              (facts.hasTlsCallbacks ? " tls callbacks\n" : "\n");
    return v;
}

// One reading, watched: its facts or its message, within its bounds.
template <class Read>
Verdict watched(const char* reader, Read read, const ByteSource& source) {
    Verdict v;
    gHeld = 0;
    gMostHeld = 0;
    gCounting = true;
    try {
        v = read(source);
    } catch (const ModuleFileError& error) {
        v = Verdict{std::string("error: ") + error.what(), 0};
    } catch (const std::exception& other) {
        gCounting = false;
        finding(std::string(reader) + " threw something other than its error: " + other.what());
    }
    gCounting = false;
    if (gMostHeld > kMaxHeap)
        finding(std::string(reader) + " held " + std::to_string(gMostHeld) + " bytes of heap at once on " +
                std::to_string(source.size()) + " bytes");
    if (v.copied > source.size())
        finding(std::string(reader) + " handed back " + std::to_string(v.copied) +
                " bytes of names and markers from " + std::to_string(source.size()) + " bytes");
    return v;
}

template <class Read>
void readTwice(const char* reader, Read read, const ByteSource& source) {
    const Verdict first = watched(reader, read, source);
    const Verdict second = watched(reader, read, source);
    if (first.text != second.text)
        finding(std::string(reader) + " read the same bytes two ways:\n" + first.text + "\nthen\n" + second.text);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    __sanitizer_install_malloc_and_free_hooks(countMalloc, countFree);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const MemorySource source(std::span(data, size), "input");
    readTwice("the ELF reader", elfVerdict, source);
    readTwice("the ELF checks before loading", elfLoadVerdict, source);
    readTwice("the PE reader", [](const ByteSource& s) { return peVerdict(s, false); }, source);
    readTwice("the PE checks before loading", [](const ByteSource& s) { return peVerdict(s, true); }, source);
    return 0;
}
