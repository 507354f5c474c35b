// elf_reading.h - an ELF file read into a model of what the dynamic loader
// will see (elf_file.cpp), and the checks of what loading it would do to the
// host, a pass over that model (elf_load_checks.cpp). Not part of the
// loader's interface.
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

// ---- The file as read -----------------------------------------------------

constexpr std::uint64_t kNoLimit = UINT64_MAX;

// One relocation table the dynamic array names, as the file holds it.
struct RelocationTable {
    std::string what;  // "the DT_RELA table"
    bool rela;
    std::uint64_t entrySize;
    // The first entries, which the loader takes as relative whatever their
    // type says (DT_RELACOUNT, DT_RELCOUNT).
    std::uint64_t relative;
    std::vector<unsigned char> raw;
};

// An ELF file as the dynamic loader will see it, read once and then only
// looked at: its segments, the dynamic array's tags, and the tables the
// loader trusts, each already found to hold together. The facts a host
// reads off it come with it; the checks before loading are a pass over it.
struct ElfModel {
    std::uint64_t page = 0;  // the page size the system loader maps segments by
    const ElfClass* elfClass = nullptr;
    const Machine* machine = nullptr;  // null for one the host does not run on
    Decoder decoder{false};
    Header header{};
    AddressMap<Segment> loads;
    std::optional<Segment> dynamic;
    std::optional<Segment> relro;
    std::optional<Segment> stack;
    std::vector<Segment> readAtLoad;  // PT_TLS and the note segments
    std::vector<Section> sections;
    std::map<std::int64_t, std::uint64_t> tags;  // the last of each but DT_NEEDED
    StringTable strings;
    std::vector<RelocationTable> relocations;  // DT_RELA, DT_REL, DT_JMPREL, those there are
    std::vector<unsigned char> relr;           // the DT_RELR words
    std::uint64_t symbolCount = 0;             // as many as the hash tables and relocations reach
    std::vector<unsigned char> symbols;        // the DT_SYMTAB entries
    ElfFacts facts;

    std::optional<std::uint64_t> tag(std::int64_t which) const {
        const auto found = tags.find(which);
        return found == tags.end() ? std::nullopt : std::optional(found->second);
    }

    // The PT_LOAD segment that maps address, if any.
    const Segment* loadAt(std::uint64_t address) const { return loads.at(address); }

    // Whether size bytes at address are all mapped by one PT_LOAD segment.
    bool inImage(std::uint64_t address, std::uint64_t size) const {
        const Segment* segment = loadAt(address);
        return segment != nullptr && size <= segment->mapped() - (address - segment->vaddr);
    }

    // In an executable segment. (Before loading, a PT_GNU_RELRO that would
    // take code out of the executable pages is refused.)
    bool inCode(std::uint64_t address) const {
        const Segment* segment = loadAt(address);
        return segment != nullptr && (segment->flags & PF_X) != 0;
    }

    // The page holding a segment's last byte (for an empty one, the page
    // at its start, which the loader maps all the same).
    std::uint64_t lastPage(const Segment& segment) const {
        const std::uint64_t length = segment.mapped();
        return (segment.vaddr + length - (length > 0 ? 1 : 0)) / page;
    }

    std::uint64_t word(const unsigned char* at) const { return decoder.word(at, elfClass->word); }

    // The bytes the loader finds at address once the file is loaded. Tables
    // must come from the file, not from the zeros of a segment's tail.
    std::vector<unsigned char> mapped(FileReading& file, std::uint64_t address, std::uint64_t size,
                                      PartName what) const {
        const Segment* segment = loadAt(address);
        if (segment == nullptr || address - segment->vaddr >= segment->filesz)
            file.fail(damage::outsideImage(what.str(), address));
        const std::uint64_t into = address - segment->vaddr;
        if (size > segment->filesz - into) file.fail(damage::pastImage(what.str(), address, size));
        return file.bytes(segment->offset + into, size, what);
    }

    // Calls visit(relocation, byBase) for each entry of table that writes
    // (R_*_NONE, on every machine, writes nothing); byBase for one by the
    // image's base alone.
    template <class Visit>
    void forEachWrite(const RelocationTable& table, Visit visit) const {
        for (std::uint64_t at = 0; at < table.raw.size(); at += table.entrySize) {
            const Relocation r = elfClass->relocation(decoder, table.raw.data() + at, table.rela);
            const bool relative = at / table.entrySize < table.relative;
            if (r.type == 0 && !relative) continue;
            visit(r, relative || (machine != nullptr && r.type == machine->relative));
        }
    }

    // Calls visit(place) for each place DT_RELR adds the image's base to.
    // An even word is a place; an odd one a bitmap of the next 31 or 63
    // words after the last place, bit 0 aside. False for a table that
    // starts with a bitmap, before any place.
    template <class Visit>
    bool forEachRelativePlace(Visit visit) const {
        const std::uint64_t w = elfClass->word;
        std::optional<std::uint64_t> next;  // the first word a bitmap covers
        for (std::uint64_t at = 0; at < relr.size(); at += w) {
            const std::uint64_t entry = word(relr.data() + at);
            if ((entry & 1) == 0) {
                visit(entry);
                next = entry + w;
                continue;
            }
            if (!next) return false;
            for (std::uint64_t bit = 1; bit < 8 * w; ++bit)
                if ((entry >> bit) & 1) visit(*next + (bit - 1) * w);
            *next += (8 * w - 1) * w;
        }
        return true;
    }

    Symbol symbol(std::uint64_t i) const {
        return elfClass->symbol(decoder, symbols.data() + i * elfClass->sym);
    }
};

// Reads a file into its model, failing on the first table the loader would
// trust that does not hold together.
class ElfReading {
public:
    explicit ElfReading(FileReading& file) : file_(file) { m_.page = systemPageSize(); }

    // The whole file.
    ElfModel read();

    // The parts read() reads, in its order, each after those before it: the
    // ELF header and the segments; the section headers, and the dynamic
    // array's tags with the strings and libraries they name; the hash and
    // relocation tables; the symbols they reach; the version tables and the
    // initialiser arrays; the markers.
    void readHeaders();
    void readTags();
    void readRelocations();
    void readSymbols();
    void readVersionsAndArrays();
    void readMarkers();

    // What has been read so far.
    const ElfModel& model() const { return m_; }

private:
    [[noreturn]] void fail(const std::string& reason) { file_.fail(reason); }

    std::vector<unsigned char> bytes(std::uint64_t offset, std::uint64_t size, PartName what);

    // count entries of entrySize bytes each at offset, all in the file.
    std::vector<unsigned char> table(std::uint64_t offset, std::uint64_t count, std::uint64_t entrySize,
                                     PartName what);

    void readHeader();

    void readSegments();

    void readSections();

    void checkInImage(std::uint64_t address, std::uint64_t size, PartName what);

    std::vector<unsigned char> mapped(std::uint64_t address, std::uint64_t size, PartName what) {
        return m_.mapped(file_, address, size, what);
    }

    std::vector<unsigned char> mappedTable(std::uint64_t address, std::uint64_t count,
                                           std::uint64_t entrySize, PartName what);

    // The value of a tag another one needs, as "DT_RELA without DT_RELASZ".
    std::uint64_t partner(std::int64_t which, const char* name, const char* of);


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
    void checkRelativeRelocations();

    // The version tables: the loader walks DT_VERNEED and DT_VERDEF by
    // their next links, and takes each symbol's DT_VERSYM entry as an index
    // into the versions they define, unchecked. It finds the library each
    // DT_VERNEED entry names among those loaded for this file, and stops
    // the process with an assertion when it is not there.
    void checkVersions();

    void checkInitialisers();

    // The page size the system loader maps segments by.
    static std::uint64_t systemPageSize();

    FileReading& file_;
    ElfModel m_;
};

}  // namespace zorhost::elf

#endif  // ZORHOST_ELF_READING_H
