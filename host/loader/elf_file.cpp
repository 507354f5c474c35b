// elf_file.cpp - what a host reads off a module file, before loading it:
// its facts, and that the tables the dynamic loader will trust hold
// together.
//
// The file is read in parts, through a ByteSource: the headers, then each
// table they name, each range checked against the file before it is read.
// Both classes (ELF32, ELF64) and both byte orders are read, whatever the
// host's own.
//
// The dynamic array is read the way the dynamic loader reads it: through
// PT_DYNAMIC and the PT_LOAD segments, at addresses, as the loader maps
// them: page by page, no page shared by two segments. That is what decides
// which libraries get loaded and which initialisers run, and every table
// the loader will trust without a check is checked here first: the string
// and symbol tables, the hash tables (whose chains it follows and whose
// bucket count it divides by), the relocation tables (whose every entry
// names a symbol and a place it writes to) and the initialiser arrays. A
// file that fails is never handed to dlopen. The symbols are those the hash
// tables and relocations reach, as the loader counts them; the markers come
// from the SHT_NOTE sections.

#include "elf_file.h"

#include <elf.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <utility>

#include "elf_reading.h"

namespace zorhost {

namespace elf {

ElfModel ElfReading::read() {
    readHeaders();
    readTags();
    readRelocations();
    readSymbols();
    readVersionsAndArrays();
    readMarkers();
    return std::move(m_);
}

void ElfReading::readHeaders() {
    readHeader();
    readSegments();
}

std::vector<unsigned char> ElfReading::bytes(std::uint64_t offset, std::uint64_t size,
                                             PartName what) {
    return file_.bytes(offset, size, what);
}

std::vector<unsigned char> ElfReading::table(std::uint64_t offset, std::uint64_t count,
                                             std::uint64_t entrySize, PartName what) {
    if (count > kNoLimit / entrySize) fail(damage::truncated(what.str()));
    return bytes(offset, count * entrySize, what);
}

void ElfReading::readHeader() {
    const auto ident = bytes(0, std::min<std::uint64_t>(file_.size(), EI_NIDENT), "");
    if (ident.size() < SELFMAG || std::memcmp(ident.data(), ELFMAG, SELFMAG) != 0)
        fail("not an ELF file");
    if (ident.size() < EI_NIDENT) fail("truncated: the identification is cut short");
    if (ident[EI_CLASS] == ELFCLASS32) {
        m_.elfClass = &kElf32;
    } else if (ident[EI_CLASS] == ELFCLASS64) {
        m_.elfClass = &kElf64;
    } else {
        fail("not an ELF file of a known class (EI_CLASS " + std::to_string(ident[EI_CLASS]) + ")");
    }
    if (ident[EI_DATA] != ELFDATA2LSB && ident[EI_DATA] != ELFDATA2MSB)
        fail("not an ELF file of a known byte order (EI_DATA " + std::to_string(ident[EI_DATA]) + ")");
    m_.decoder = Decoder(ident[EI_DATA] == ELFDATA2MSB);
    m_.header = m_.elfClass->header(m_.decoder, bytes(0, m_.elfClass->ehdr, "the ELF header").data());
    m_.machine = machineOf(m_.header.machine);
    const std::string bits = std::to_string(m_.elfClass->bits);
    if (m_.header.phnum != 0 && m_.header.phentsize != m_.elfClass->phdr)
        fail("program header entries are not " + bits + "-bit ones");
    if (m_.header.shnum != 0 && m_.header.shentsize != m_.elfClass->shdr)
        fail("section header entries are not " + bits + "-bit ones");
}

void ElfReading::readSegments() {
    const auto raw = table(m_.header.phoff, m_.header.phnum, m_.elfClass->phdr, "the program header table");
    for (std::uint64_t i = 0; i < m_.header.phnum; ++i) {
        const Segment segment = m_.elfClass->segment(m_.decoder, raw.data() + i * m_.elfClass->phdr);
        if (segment.type == PT_LOAD || segment.type == PT_DYNAMIC) {
            // So that an address inside a segment's file part maps to an
            // offset inside the file.
            const char* what = segment.type == PT_LOAD ? "a PT_LOAD segment" : "the PT_DYNAMIC segment";
            if (!file_.holds(segment.offset, segment.filesz)) fail(damage::truncated(what));
            if (segment.vaddr > kNoLimit - segment.mapped())
                fail(std::string(what) + " at " + hex(segment.vaddr) + " wraps around the address space");
        }
        if (segment.type == PT_LOAD) {
            // The loader reserves the span from the first segment to the
            // last and maps each in order inside it, whole pages of the
            // file at a time, each over what was mapped before: a page two
            // segments share holds the later one's file bytes (or its
            // zeros), whatever the earlier one's bytes say, and has its
            // protection. Each segment's bytes are then what is mapped
            // only when no two share a page.
            if (!m_.loads.empty() && segment.vaddr < m_.loads.back().vaddr)
                fail("the PT_LOAD segments are not in ascending address order");
            if (!m_.loads.empty() && segment.vaddr / m_.page <= m_.lastPage(m_.loads.back()))
                fail("the PT_LOAD segments at " + hex(m_.loads.back().vaddr) + " and " + hex(segment.vaddr) +
                     " share a page (of " + hex(m_.page) + " bytes), which the loader would map from the "
                     "second alone");
            m_.loads.add(segment);
        }
        if (segment.type == PT_DYNAMIC) {
            // The loader reads the entries in place as words.
            if (segment.vaddr % m_.elfClass->word != 0)
                fail("the PT_DYNAMIC segment at " + hex(segment.vaddr) + " is not aligned to " +
                     std::to_string(m_.elfClass->word) + " bytes");
            m_.dynamic = segment;  // the loader keeps the last
        }
        if (segment.type == PT_GNU_RELRO) m_.relro = segment;
        if (segment.type == PT_GNU_STACK) m_.stack = segment;
        if (segment.type == PT_TLS || segment.type == PT_NOTE || segment.type == PT_GNU_PROPERTY)
            m_.readAtLoad.push_back(segment);
    }
    if (m_.loads.empty()) fail("no PT_LOAD segment: nothing to load");
    // After relocating, the loader makes this span read-only with
    // mprotect, which would as well change whatever else is mapped
    // there: it must lie in the span reserved for the image.
    if (m_.relro) {
        std::uint64_t end = 0;
        for (const Segment& load : m_.loads) end = std::max(end, load.vaddr + load.mapped());
        const Segment& relro = *m_.relro;
        if (relro.vaddr < m_.loads.front().vaddr || relro.vaddr > end || relro.memsz > end - relro.vaddr)
            fail("the PT_GNU_RELRO segment at " + hex(m_.relro->vaddr) + " (p_memsz " + hex(m_.relro->memsz) +
                 ") runs past the image");
    }
    // The loader reads these from the image: the thread-local data it
    // copies for every thread (then clears the rest of its block), and
    // the notes it looks through for the CPU's features.
    for (const Segment& segment : m_.readAtLoad) {
        const char* what = segment.type == PT_TLS ? "the PT_TLS segment" : "a note segment";
        checkInImage(segment.vaddr, segment.type == PT_TLS ? segment.filesz : segment.memsz, what);
        if (segment.type == PT_TLS && segment.filesz > segment.memsz)
            fail(std::string(what) + " at " + hex(segment.vaddr) + " holds more file bytes than its block");
    }
}

std::uint64_t ElfReading::systemPageSize() {
    const long size = sysconf(_SC_PAGESIZE);
    return size > 0 ? static_cast<std::uint64_t>(size) : 4096;
}

void ElfReading::readSections() {
    if (m_.header.shoff == 0 || m_.header.shnum == 0) return;
    const auto raw = table(m_.header.shoff, m_.header.shnum, m_.elfClass->shdr, "the section header table");
    for (std::uint64_t i = 0; i < m_.header.shnum; ++i)
        m_.sections.push_back(m_.elfClass->section(m_.decoder, raw.data() + i * m_.elfClass->shdr));
}

void ElfReading::checkInImage(std::uint64_t address, std::uint64_t size, PartName what) {
    if (m_.loadAt(address) == nullptr) fail(damage::outsideImage(what.str(), address));
    if (!m_.inImage(address, size)) fail(damage::pastImage(what.str(), address, size));
}

std::vector<unsigned char> ElfReading::mappedTable(std::uint64_t address, std::uint64_t count,
                                                   std::uint64_t entrySize, PartName what) {
    if (count > kNoLimit / entrySize) fail(damage::pastImage(what.str(), address, kNoLimit));
    return mapped(address, count * entrySize, what);
}

std::uint64_t ElfReading::partner(std::int64_t which, const char* name, const char* of) {
    const auto value = m_.tag(which);
    if (!value) fail(std::string(of) + " without " + name);
    return *value;
}

void ElfReading::readTags() {
    readSections();
    ElfFacts& facts = m_.facts;
    if (!m_.dynamic) return;
    const std::uint64_t count = m_.dynamic->filesz / m_.elfClass->dyn;
    const auto raw = mappedTable(m_.dynamic->vaddr, count, m_.elfClass->dyn, "the dynamic section");
    std::vector<std::uint64_t> neededAt;
    bool terminated = false;
    for (std::uint64_t i = 0; i < count && !terminated; ++i) {
        const Dynamic entry = m_.elfClass->dynamic(m_.decoder, raw.data() + i * m_.elfClass->dyn);
        if (entry.tag == DT_NULL) terminated = true;
        else if (entry.tag == DT_NEEDED) neededAt.push_back(entry.value);
        else m_.tags[entry.tag] = entry.value;  // the loader keeps the last of each
    }
    if (!terminated) fail("the dynamic section has no DT_NULL at its end");
    // The loader takes these for granted in every shared object and
    // reads through them unchecked.
    for (const auto& [which, name] : {std::pair{DT_STRTAB, "DT_STRTAB"}, std::pair{DT_SYMTAB, "DT_SYMTAB"}})
        if (!m_.tag(which)) fail(std::string("the dynamic section has no ") + name);
    if (!m_.tag(DT_HASH) && !m_.tag(DT_GNU_HASH)) fail("the dynamic section has no DT_HASH or DT_GNU_HASH");
    // Given DT_PLTREL or DT_PLTRELSZ, the loader relocates the table
    // DT_JMPREL names.
    if (m_.tag(DT_PLTREL) || m_.tag(DT_PLTRELSZ))
        partner(DT_JMPREL, "DT_JMPREL", m_.tag(DT_PLTREL) ? "DT_PLTREL" : "DT_PLTRELSZ");

    readStrings(neededAt);
    for (std::uint64_t at : neededAt)
        facts.needed.push_back(file_.copy(m_.strings.at(file_, at, "a DT_NEEDED name"), "a DT_NEEDED name"));
    for (const auto& [which, name] : {std::pair{DT_SONAME, "the DT_SONAME name"},
                                      std::pair{DT_RPATH, "the DT_RPATH"},
                                      std::pair{DT_RUNPATH, "the DT_RUNPATH"},
                                      std::pair{DT_AUXILIARY, "the DT_AUXILIARY name"},
                                      std::pair{DT_FILTER, "the DT_FILTER name"}})
        if (const auto at = m_.tag(which)) m_.strings.at(file_, *at, name);
}

void ElfReading::readRelocations() {
    if (!m_.dynamic) return;
    // With lazy binding the loader writes its own two words there.
    if (const auto got = m_.tag(DT_PLTGOT)) checkInImage(*got, 3 * m_.elfClass->word, "the DT_PLTGOT table");

    std::uint64_t symbols = 0;
    symbols = std::max(symbols, checkHash());
    symbols = std::max(symbols, checkGnuHash());
    symbols = std::max(symbols, checkRelocations(DT_RELA, DT_RELASZ, DT_RELAENT, m_.elfClass->rela,
                                                 "DT_RELA", "DT_RELASZ", "DT_RELAENT"));
    symbols = std::max(symbols, checkRelocations(DT_REL, DT_RELSZ, DT_RELENT, m_.elfClass->rel,
                                                 "DT_REL", "DT_RELSZ", "DT_RELENT"));
    if (const auto plt = m_.tag(DT_JMPREL)) {
        const std::uint64_t kind = partner(DT_PLTREL, "DT_PLTREL", "DT_JMPREL");
        if (kind != DT_REL && kind != DT_RELA)
            fail("DT_PLTREL " + std::to_string(kind) + " is neither DT_REL nor DT_RELA");
        const bool rela = kind == DT_RELA;
        // Bound lazily, the loader writes its own two words there.
        partner(DT_PLTGOT, "DT_PLTGOT", "DT_JMPREL");
        symbols = std::max(symbols, checkRelocations(DT_JMPREL, DT_PLTRELSZ, -1,
                                                     rela ? m_.elfClass->rela : m_.elfClass->rel,
                                                     "DT_JMPREL", "DT_PLTRELSZ", ""));
    }
    checkRelativeRelocations();
    m_.symbolCount = symbols;
}

void ElfReading::readVersionsAndArrays() {
    checkVersions();
    checkInitialisers();
}

void ElfReading::readStrings(const std::vector<std::uint64_t>& neededAt) {
    const auto address = m_.tag(DT_STRTAB);
    if (!address) {
        if (!neededAt.empty() || m_.tag(DT_SYMTAB) || m_.tag(DT_SONAME) || m_.tag(DT_RPATH) || m_.tag(DT_RUNPATH))
            fail("the dynamic section names strings but has no DT_STRTAB");
        return;
    }
    const std::uint64_t size = partner(DT_STRSZ, "DT_STRSZ", "DT_STRTAB");
    m_.strings = StringTable(mapped(*address, size, "the DT_STRTAB table"));
}

std::uint64_t ElfReading::checkHash() {
    const auto address = m_.tag(DT_HASH);
    if (!address) return 0;
    const auto head = mapped(*address, 8, "the DT_HASH table");
    const std::uint64_t buckets = m_.decoder.get<std::uint32_t>(head.data());
    const std::uint64_t chains = m_.decoder.get<std::uint32_t>(head.data() + 4);
    if (buckets == 0) fail("the DT_HASH table at " + hex(*address) + " has no buckets");
    const auto words = mappedTable(*address, 2 + buckets + chains, 4, "the DT_HASH table");
    auto word = [&](std::uint64_t i) { return m_.decoder.get<std::uint32_t>(words.data() + 4 * (2 + i)); };
    // Each link is followed once: 1 while on the walk in hand, 2 once
    // known to end.
    std::vector<unsigned char> state(chains, 0);
    for (std::uint64_t b = 0; b < buckets; ++b) {
        std::vector<std::uint64_t> walk;
        for (std::uint64_t s = word(b); s != 0; s = word(buckets + s)) {
            if (s >= chains)
                fail("the DT_HASH table at " + hex(*address) + " links to symbol " +
                     std::to_string(s) + ", past its " + std::to_string(chains));
            if (state[s] == 2) break;
            if (state[s] == 1) fail("the DT_HASH table at " + hex(*address) + " has a chain that loops");
            state[s] = 1;
            walk.push_back(s);
        }
        for (std::uint64_t s : walk) state[s] = 2;
    }
    return chains;
}

std::uint64_t ElfReading::checkGnuHash() {
    const auto address = m_.tag(DT_GNU_HASH);
    if (!address) return 0;
    const std::string what = "the DT_GNU_HASH table";
    const auto head = mapped(*address, 16, what);
    const std::uint64_t buckets = m_.decoder.get<std::uint32_t>(head.data());
    const std::uint64_t first = m_.decoder.get<std::uint32_t>(head.data() + 4);
    const std::uint64_t bloom = m_.decoder.get<std::uint32_t>(head.data() + 8);
    if (buckets == 0) fail(what + " at " + hex(*address) + " has no buckets");
    if (bloom == 0) fail(what + " at " + hex(*address) + " has no bloom filter words");
    // The loader masks a word index with bloom - 1, and stops the process
    // with an assertion when that is not a mask.
    if ((bloom & (bloom - 1)) != 0)
        fail(what + " at " + hex(*address) + " has " + std::to_string(bloom) +
             " bloom filter words, not a power of two");
    // Wrapping past the top of the address space would land anywhere.
    if (16 + bloom * m_.elfClass->word > kNoLimit - *address) fail(damage::pastImage(what, *address, kNoLimit));
    // Every bloom word can be read in a lookup.
    mappedTable(*address + 16, bloom, m_.elfClass->word, [&] { return what + "'s bloom filter"; });
    const std::uint64_t bucketsAt = *address + 16 + bloom * m_.elfClass->word;
    const auto bucketWords = mappedTable(bucketsAt, buckets, 4, [&] { return what + "'s buckets"; });
    std::uint64_t last = 0;  // the highest first symbol of a chain
    for (std::uint64_t b = 0; b < buckets; ++b) {
        const std::uint64_t symbol = m_.decoder.get<std::uint32_t>(bucketWords.data() + 4 * b);
        if (symbol != 0 && symbol < first)
            fail(what + " at " + hex(*address) + " has a bucket at symbol " + std::to_string(symbol) +
                 ", below its first hashed symbol " + std::to_string(first));
        last = std::max(last, symbol);
    }
    if (last == 0) return first;
    // Every chain ends at the first end bit from its start on, so the
    // one from the highest start ends last; its end is the symbol count.
    if (4 * buckets + 4 * (last - first) > kNoLimit - bucketsAt) fail(damage::pastImage(what, *address,
        kNoLimit));
    const std::uint64_t chainsAt = bucketsAt + 4 * buckets;
    std::uint64_t symbol = last;
    for (;;) {
        const std::uint64_t at = chainsAt + 4 * (symbol - first);
        const Segment* segment = m_.loadAt(at);
        if (segment == nullptr || at - segment->vaddr >= segment->filesz)
            fail(damage::outsideImage(what + "'s chain for symbol " + std::to_string(symbol), at));
        // What is left of the segment's file part, a page at a time.
        const std::uint64_t left = (segment->filesz - (at - segment->vaddr)) / 4;
        if (left == 0) fail(damage::pastImage(what + "'s chains", chainsAt, at + 4 - chainsAt));
        const std::uint64_t run = std::min<std::uint64_t>(left, 1024);
        const auto hashes = mapped(at, 4 * run, [&] { return what + "'s chains"; });
        for (std::uint64_t i = 0; i < run; ++i, ++symbol)
            if (m_.decoder.get<std::uint32_t>(hashes.data() + 4 * i) & 1) return symbol + 1;
    }
}

std::uint64_t ElfReading::checkRelocations(std::int64_t tableTag, std::int64_t sizeTag, std::int64_t entryTag,
                                           std::uint64_t entrySize, const char* tableName,
                                           const char* sizeName, const char* entryName) {
    const auto address = m_.tag(tableTag);
    if (!address) return 0;
    const std::uint64_t size = partner(sizeTag, sizeName, tableName);
    if (entryTag >= 0) {
        const std::uint64_t entry = partner(entryTag, entryName, tableName);
        if (entry != entrySize)
            fail(std::string(entryName) + " " + std::to_string(entry) + " is not the " +
                 std::to_string(entrySize) + " bytes of a " + std::to_string(m_.elfClass->bits) +
                 "-bit relocation");
    }
    const std::string what = "the " + std::string(tableName) + " table";
    auto raw = mapped(*address, size, what);
    if (size % entrySize != 0)
        fail(what + " at " + hex(*address) + " (" + std::string(sizeName) + " " + hex(size) +
             ") is not a whole number of entries");
    const bool rela = entrySize == m_.elfClass->rela;
    // The loader takes the first DT_RELACOUNT (DT_RELCOUNT) entries as
    // relative ones whatever their type says.
    const std::uint64_t relative =
        tableTag == DT_RELA ? m_.tag(DT_RELACOUNT).value_or(0)
        : tableTag == DT_REL ? m_.tag(DT_RELCOUNT).value_or(0)
                             : 0;
    const RelocationTable& table =
        m_.relocations.emplace_back(RelocationTable{what, rela, entrySize, relative, std::move(raw)});
    const auto place = [&] { return "the place a relocation of " + what + " writes to"; };
    std::uint64_t symbols = 0;
    m_.forEachWrite(table, [&](const Relocation& r, bool) {
        checkInImage(r.offset, m_.elfClass->word, place);
        symbols = std::max(symbols, r.symbol + 1);
        // The loader calls the resolver such a relocation names, found
        // in its addend or, for REL, in the word it writes over.
        if (m_.machine == nullptr || r.type != m_.machine->indirect) return;
        const std::uint64_t resolver =
            rela ? r.addend
                 : m_.word(mapped(r.offset, m_.elfClass->word, "an indirect relocation's resolver").data());
        if (!m_.inCode(resolver))
            fail("an indirect relocation of " + what + " names a resolver at " + hex(resolver) +
                 " outside the image's code");
    });
    return symbols;
}

void ElfReading::checkRelativeRelocations() {
    const auto address = m_.tag(DT_RELR);
    if (!address) return;
    const std::uint64_t size = partner(DT_RELRSZ, "DT_RELRSZ", "DT_RELR");
    const std::uint64_t word = m_.elfClass->word;
    if (const std::uint64_t entry = partner(DT_RELRENT, "DT_RELRENT", "DT_RELR"); entry != word)
        fail("DT_RELRENT " + std::to_string(entry) + " is not the " + std::to_string(word) + " bytes of a " +
             std::to_string(m_.elfClass->bits) + "-bit word");
    const char* what = "the DT_RELR table";
    m_.relr = mapped(*address, size, what);
    if (size % word != 0)
        fail(std::string(what) + " at " + hex(*address) + " (DT_RELRSZ " + hex(size) +
             ") is not a whole number of entries");
    const auto place = [&] { return "the place a relocation of " + std::string(what) + " writes to"; };
    if (!m_.forEachRelativePlace([&](std::uint64_t at) { checkInImage(at, word, place); }))
        fail(std::string(what) + " at " + hex(*address) + " starts with a bitmap, before any place");
}

void ElfReading::readSymbols() {
    const std::uint64_t count = m_.symbolCount;
    ElfFacts& facts = m_.facts;
    const auto address = m_.tag(DT_SYMTAB);
    if (!address) {
        if (count > 1) fail("the dynamic section names symbols but has no DT_SYMTAB");
        return;
    }
    if (const auto entry = m_.tag(DT_SYMENT); entry && *entry != m_.elfClass->sym)
        fail("DT_SYMENT " + std::to_string(*entry) + " is not the " + std::to_string(m_.elfClass->sym) +
             " bytes of a " + std::to_string(m_.elfClass->bits) + "-bit symbol");
    m_.symbols = mappedTable(*address, count, m_.elfClass->sym,
                                 [&] { return "the DT_SYMTAB table of " + std::to_string(count) + " symbols"; });
    for (std::uint64_t i = 0; i < count; ++i) {
        const Symbol symbol = m_.symbol(i);
        const std::string_view name = m_.strings.at(file_, symbol.name, "a symbol name");
        // A function is called where its symbol says, and an indirect
        // function's resolver by the loader itself while it relocates:
        // either must be in the image's code.
        const unsigned type = ELF64_ST_TYPE(symbol.info);
        const bool placed = symbol.shndx != SHN_UNDEF && symbol.shndx != SHN_ABS && symbol.shndx != SHN_COMMON;
        if ((type == STT_FUNC || type == STT_GNU_IFUNC) && placed && !m_.inCode(symbol.value))
            fail("the function " + std::string(name) + " at " + hex(symbol.value) +
                 " lies outside the image's code");
        const unsigned binding = ELF64_ST_BIND(symbol.info);
        // GNU unique symbols are globals the loader keeps one copy of;
        // they are exports as much as the others.
        const bool visible = binding == STB_GLOBAL || binding == STB_WEAK || binding == STB_GNU_UNIQUE;
        if (!visible) continue;
        (symbol.shndx != SHN_UNDEF ? facts.definedGlobals : facts.imports)
            .push_back(file_.copy(name, "a symbol name"));
    }
}

void ElfReading::checkVersions() {
    const std::uint64_t symbols = m_.symbolCount;
    const std::vector<std::string>& needed = m_.facts.needed;
    std::uint64_t highest = 1;  // 0 and 1 are local and global, always there
    auto walk = [&](std::uint64_t at, std::uint64_t size, const char* what, auto visit) {
        for (;;) {
            const auto record = mapped(at, size, what);
            const std::uint64_t next = visit(at, record);
            if (next == 0) return;
            if (at > kNoLimit - next) fail(damage::outsideImage(what, at));
            at += next;
        }
    };
    if (const auto address = m_.tag(DT_VERNEED)) {
        walk(*address, 16, "a DT_VERNEED entry", [&](std::uint64_t at, const std::vector<unsigned char>& r) {
            const std::string_view file =
                m_.strings.at(file_, m_.decoder.get<std::uint32_t>(r.data() + 4), "a DT_VERNEED file name");
            if (std::find(needed.begin(), needed.end(), file) == needed.end())
                fail("a DT_VERNEED entry at " + hex(at) + " names '" + std::string(file) +
                     "', which is not among its DT_NEEDED libraries");
            walk(at + m_.decoder.get<std::uint32_t>(r.data() + 8), 16, "a DT_VERNEED version",
                 [&](std::uint64_t, const std::vector<unsigned char>& v) {
                     m_.strings.at(file_, m_.decoder.get<std::uint32_t>(v.data() + 8),
                                   "a DT_VERNEED version name");
                     highest = std::max<std::uint64_t>(highest,
                                                       m_.decoder.get<std::uint16_t>(v.data() + 6) & 0x7fff);
                     return std::uint64_t{m_.decoder.get<std::uint32_t>(v.data() + 12)};
                 });
            return std::uint64_t{m_.decoder.get<std::uint32_t>(r.data() + 12)};
        });
    }
    if (const auto address = m_.tag(DT_VERDEF)) {
        walk(*address, 20, "a DT_VERDEF entry", [&](std::uint64_t at, const std::vector<unsigned char>& r) {
            highest = std::max<std::uint64_t>(highest, m_.decoder.get<std::uint16_t>(r.data() + 4) & 0x7fff);
            walk(at + m_.decoder.get<std::uint32_t>(r.data() + 12), 8, "a DT_VERDEF name",
                 [&](std::uint64_t, const std::vector<unsigned char>& n) {
                     m_.strings.at(file_, m_.decoder.get<std::uint32_t>(n.data()), "a DT_VERDEF name");
                     return std::uint64_t{m_.decoder.get<std::uint32_t>(n.data() + 4)};
                 });
            return std::uint64_t{m_.decoder.get<std::uint32_t>(r.data() + 16)};
        });
    }
    if (const auto address = m_.tag(DT_VERSYM)) {
        // Without either table the loader has no versions to index into.
        if (!m_.tag(DT_VERNEED) && !m_.tag(DT_VERDEF)) fail("DT_VERSYM without DT_VERNEED or DT_VERDEF");
        const auto versions = mappedTable(*address, symbols, 2, "the DT_VERSYM table");
        for (std::uint64_t i = 0; i < symbols; ++i) {
            const std::uint64_t version = m_.decoder.get<std::uint16_t>(versions.data() + 2 * i) & 0x7fff;
            if (version > highest)
                fail("the DT_VERSYM table at " + hex(*address) + " gives symbol " + std::to_string(i) +
                     " version " + std::to_string(version) + ", past the highest defined or needed (" +
                     std::to_string(highest) + ")");
        }
    }
}

void ElfReading::checkInitialisers() {
    ElfFacts& facts = m_.facts;
    for (const auto& [which, name] : {std::pair{DT_INIT, "DT_INIT"}, std::pair{DT_FINI, "DT_FINI"}}) {
        if (const auto address = m_.tag(which)) {
            // The loader calls it at load (unload) time.
            if (!m_.inCode(*address))
                fail(std::string("the ") + name + " function at " + hex(*address) +
                     " lies outside the image's code");
            facts.registersInitialisers = true;
        }
    }
    const struct {
        std::int64_t array, size;
        const char *arrayName, *sizeName;
    } arrays[] = {
        {DT_INIT_ARRAY, DT_INIT_ARRAYSZ, "DT_INIT_ARRAY", "DT_INIT_ARRAYSZ"},
        {DT_FINI_ARRAY, DT_FINI_ARRAYSZ, "DT_FINI_ARRAY", "DT_FINI_ARRAYSZ"},
        {DT_PREINIT_ARRAY, DT_PREINIT_ARRAYSZ, "DT_PREINIT_ARRAY", "DT_PREINIT_ARRAYSZ"},
    };
    for (const auto& a : arrays) {
        if (const auto address = m_.tag(a.array)) {
            const std::uint64_t size = partner(a.size, a.sizeName, a.arrayName);
            checkInImage(*address, size, [&] { return std::string("the ") + a.arrayName + " array"; });
        }
        if (const auto size = m_.tag(a.size)) facts.registersInitialisers |= *size > 0;
    }
}

void ElfReading::readMarkers() {
    ElfFacts& facts = m_.facts;
    for (const Section& section : m_.sections) {
        if (section.type != SHT_NOTE) continue;
        const auto notes = bytes(section.offset, section.size, "a note section");
        forEachMarker(
            notes, noteAlignment(section.addralign), m_.decoder,
            [&](std::uint32_t id, std::uint32_t language, std::string_view text) {
                facts.markers.push_back({id, language, file_.copy(text, "a marker")});
            },
            [&](const char* reason) { fail(reason); });
    }
}

}  // namespace elf

ElfFacts readElfFacts(const ByteSource& source) {
    FileReading file(source, "ELF");
    return elf::ElfReading(file).read().facts;
}

ElfFacts readElfFacts(const std::string& path) { return readElfFacts(*openModuleFile(path, "ELF")); }

}  // namespace zorhost
