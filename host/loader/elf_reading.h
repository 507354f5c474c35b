// elf_reading.h - one reading of an ELF file, shared by the two jobs done
// on a file before it is loaded: reading its facts (elf_file.cpp) and the
// checks of what loading it would do to the host (elf_load_checks.cpp). Not
// part of the loader's interface.
#ifndef ZORHOST_ELF_READING_H
#define ZORHOST_ELF_READING_H

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "elf_file.h"
#include "elf_format.h"
#include "module_file.h"

namespace zorhost::elf {

// ---- A string table --------------------------------------------------------

// The strings of one table, each found in time that does not grow with the
// number of names that point into it: a name shared by many entries is
// scanned once, when the ends of all names are found.
class StringTable {
public:
    StringTable() = default;
    explicit StringTable(std::vector<unsigned char> bytes) : bytes_(std::move(bytes)) {
        for (std::uint64_t i = 0; i < bytes_.size(); ++i)
            if (bytes_[i] == 0) ends_.push_back(i);
    }

    // The string at offset, or the reason there is none.
    std::string_view at(FileReading& reading, std::uint64_t offset, const char* what) const {
        if (offset >= bytes_.size())
            reading.fail(std::string(what) + " at " + hex(offset) + " lies outside its string table");
        const auto end = std::lower_bound(ends_.begin(), ends_.end(), offset);
        if (end == ends_.end())
            reading.fail(std::string(what) + " at " + hex(offset) +
                         " runs past the end of its string table");
        return {reinterpret_cast<const char*>(bytes_.data()) + offset,
                static_cast<std::size_t>(*end - offset)};
    }

private:
    std::vector<unsigned char> bytes_;
    std::vector<std::uint64_t> ends_;  // where each NUL is, ascending
};

// ---- The file ------------------------------------------------------------

constexpr std::uint64_t kNoLimit = UINT64_MAX;

class ElfReading {
public:
    // beforeLoading: refuse too what the file would do to the host once
    // loaded, not only what keeps it from being read.
    ElfReading(const ByteSource& source, bool beforeLoading)
        : file_(source, "ELF"), beforeLoading_(beforeLoading), page_(systemPageSize()) {}

    ElfFacts read();

private:
    [[noreturn]] void fail(const std::string& reason) { file_.fail(reason); }

    std::vector<unsigned char> bytes(std::uint64_t offset, std::uint64_t size, PartName what);

    // count entries of entrySize bytes each at offset, all in the file.
    std::vector<unsigned char> table(std::uint64_t offset, std::uint64_t count, std::uint64_t entrySize,
                                     PartName what);

    void readHeader();

    void readSegments();

    void readSections();

    // The PT_LOAD segment that maps address, if any.
    const Segment* loadAt(std::uint64_t address) const;

    // Whether size bytes at address are all mapped by one PT_LOAD segment.
    bool inImage(std::uint64_t address, std::uint64_t size) const;

    // In an executable segment. (Before loading, a PT_GNU_RELRO that would
    // take code out of the executable pages is refused.)
    bool inCode(std::uint64_t address) const;

    // The page holding a segment's last byte (for an empty one, the page
    // at its start, which the loader maps all the same).
    std::uint64_t lastPage(const Segment& segment) const;

    void checkInImage(std::uint64_t address, std::uint64_t size, PartName what);

    // The bytes the loader finds at address once the file is loaded. Tables
    // must come from the file, not from the zeros of a segment's tail.
    std::vector<unsigned char> mapped(std::uint64_t address, std::uint64_t size, PartName what);

    std::vector<unsigned char> mappedTable(std::uint64_t address, std::uint64_t count,
                                           std::uint64_t entrySize, PartName what);

    std::optional<std::uint64_t> tag(std::int64_t which) const;

    // The value of a tag another one needs, as "DT_RELA without DT_RELASZ".
    std::uint64_t partner(std::int64_t which, const char* name, const char* of);

    void readDynamic(ElfFacts& facts);

    void readStrings(const std::vector<std::uint64_t>& neededAt);

    // DT_HASH: nbucket, nchain, the buckets, then one chain link a symbol.
    // The loader takes the symbol count from nchain, divides by nbucket and
    // follows links until index 0. Returns the symbols it covers.
    std::uint64_t checkHash();

    // DT_GNU_HASH: nbuckets, symoffset, bloom size (a power of two) and
    // shift, the bloom words, the buckets (each the first symbol of its
    // chain, or 0), then one hash a symbol from symoffset on, the last of a
    // chain with bit 0 set.
    // The loader divides by nbuckets, masks with bloom size - 1 and walks a
    // chain until its end bit. Returns the symbols it covers.
    std::uint64_t checkGnuHash();

    // One relocation table: it must lie in the image, its entries be of the
    // class's size, each name a symbol and write inside the image. Returns
    // the symbols it names.
    std::uint64_t checkRelocations(std::int64_t tableTag, std::int64_t sizeTag, std::int64_t entryTag,
                                   std::uint64_t entrySize, const char* tableName, const char* sizeName,
                                   const char* entryName);

    // DT_RELR: the places the loader adds the image's base to, as words.
    // An even word is a place; an odd one a bitmap of the next 31 or 63
    // words after the last place, bit 0 aside.
    void checkRelativeRelocations();

    std::uint64_t word(const unsigned char* at) const;

    void readSymbols(std::uint64_t count, ElfFacts& facts);

    // The version tables: the loader walks DT_VERNEED and DT_VERDEF by
    // their next links, and takes each symbol's DT_VERSYM entry as an index
    // into the versions they define, unchecked. It finds the library each
    // DT_VERNEED entry names among those loaded for this file, and stops
    // the process with an assertion when it is not there.
    void checkVersions(std::uint64_t symbols, const std::vector<std::string>& needed);

    void checkInitialisers(ElfFacts& facts);

    void readMarkers(ElfFacts& facts);

    // ---- Checks before loading (elf_load_checks.cpp) ----------------------
    // What loading a file that reads well would do to the host. The reading
    // calls them where it meets what they check.

    // The segments: thread-local storage, where the dynamic section lies,
    // and what PT_GNU_RELRO makes read-only.
    void checkSegmentsBeforeLoading();
    // The dynamic section's tags: the relocation tables the machine's loader
    // applies, the arrays it calls, and the libraries it would load with the
    // module (needed: the DT_NEEDED names, in order).
    void checkDynamicBeforeLoading(const std::vector<std::string>& needed);
    // A dynamic symbol the loader may look up or relocate by.
    void checkSymbolBeforeLoading(const Symbol& symbol, std::string_view name);
    // A place a relocation writes to; byBase for a relocation by the
    // image's base alone, with its addend where the table gives one.
    void checkRelocationBeforeLoading(std::uint64_t place, PartName what, bool byBase,
                                      std::optional<std::uint64_t> addend);
    // A relocation's type, of a table named what.
    void checkRelocationTypeBeforeLoading(std::uint64_t type, PartName what);
    // The loader calls every entry of the array as it is after relocation:
    // each must be relocated once, by the image's base, to the image's code.
    void checkCalledEntries(std::uint64_t address, std::uint64_t size, const char* name);
    // The stack and text relocations, once the whole file has been read.
    void checkWhatLoadingWouldDo();

    // The initialiser and finaliser arrays the loader calls each entry of.
    // (dlopen runs a library's DT_PREINIT_ARRAY too, as a program's: it is
    // refused before loading.)
    static constexpr std::pair<std::int64_t, std::int64_t> kCalledArrays[] = {
        {DT_INIT_ARRAY, DT_INIT_ARRAYSZ}, {DT_FINI_ARRAY, DT_FINI_ARRAYSZ}};
    bool inInitialiserArray(std::uint64_t place) const;

    // What one relocation makes of an initialiser entry: the image's base
    // plus target, or (not byBase) a symbol's address.
    struct InitialiserRelocation {
        bool byBase;
        std::uint64_t target;
    };

    // The page size the system loader maps segments by.
    static std::uint64_t systemPageSize();

    FileReading file_;
    bool beforeLoading_;
    std::uint64_t page_;
    const ElfClass* class_ = nullptr;
    const Machine* machine_ = nullptr;  // null for one the host does not run on
    Decoder decoder_{false};
    Header header_{};
    AddressMap<Segment> loads_;
    std::optional<Segment> dynamic_;
    std::optional<Segment> relro_;
    std::optional<Segment> stack_;
    std::vector<Segment> readAtLoad_;  // PT_TLS and the note segments
    std::vector<Section> sections_;
    std::map<std::int64_t, std::uint64_t> tags_;
    StringTable strings_;
    // Before loading: the relocations of each initialiser entry.
    std::map<std::uint64_t, std::vector<InitialiserRelocation>> initialiserRelocations_;
};

}  // namespace zorhost::elf

#endif  // ZORHOST_ELF_READING_H
