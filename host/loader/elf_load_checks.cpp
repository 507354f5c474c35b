// elf_load_checks.cpp - what loading an ELF module that reads well would do
// to the host, refused before it is loaded. Loading runs the module's code,
// and no check makes a hostile module safe; these stop a file that would
// crash the host in the loader or in its initialisers, or would weaken the
// whole process: an executable stack, code made writable or taken out of
// reach, a write outside the writable data, a call into anything but the
// module's code, thread-local storage laid out from sizes taken on trust,
// and any library loaded with the module but the host's and the C
// runtime's.

#include "elf_file.h"

#include <elf.h>

#include <algorithm>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "elf_reading.h"

namespace zorhost {

namespace elf {

namespace {

// The libraries a module may need, by the bare names the loader finds them
// by: the host's two, and the C runtime's own. Any other would be loaded
// unchecked with the module, its initialisers run and its stack
// requirements imposed on the whole process; a path names a file that
// nobody checked, and a directory to search is the file's own choice.
constexpr std::string_view kLibrariesAModuleMayNeed[] = {
    "libkw.so", "libzor.so",
    "libc.so.6", "libm.so.6", "libdl.so.2", "libpthread.so.0", "librt.so.1",
    "ld-linux-x86-64.so.2", "ld-linux.so.2", "ld-linux-aarch64.so.1",
};

// Tags by which the loader would load, or look for, libraries the module
// does not name as needed.
constexpr struct {
    std::int64_t tag;
    const char* refusal;
} kLoadingTags[] = {
    {DT_RPATH, "a DT_RPATH, directories of its own where the loader would look for its libraries"},
    {DT_RUNPATH, "a DT_RUNPATH, directories of its own where the loader would look for its libraries"},
    {DT_FILTER, "a DT_FILTER, a library the loader would load to stand in for it"},
    {DT_AUXILIARY, "a DT_AUXILIARY, a library the loader would load to stand in for it"},
    {DT_AUDIT, "a DT_AUDIT, an audit library for the loader to load"},
    {DT_DEPAUDIT, "a DT_DEPAUDIT, an audit library for the loader to load"},
};

// The checks, as passes over a model: each over the parts read in one step
// of the reading. file is the reading the model comes from; the checks read
// the initialiser entries the loader calls through it, charged to the same
// allowance.
class LoadChecks {
public:
    LoadChecks(const ElfModel& model, FileReading& file) : m_(model), file_(file) {}

    // The segments: thread-local storage, where the dynamic section lies,
    // and what PT_GNU_RELRO makes read-only.
    void checkSegments();
    // The dynamic section's tags: the relocation tables the machine's loader
    // applies, the arrays it calls, and the libraries it would load with the
    // module.
    void checkTags();
    // Each relocation.
    void checkRelocations() {
        for (const RelocationTable& table : m_.relocations) {
            const auto place = [&] { return "the place a relocation of " + table.what + " writes to"; };
            m_.forEachWrite(table, [&](const Relocation& r, bool byBase) {
                if (!byBase) checkRelocationType(r.type, table.what);
                checkWrite(r.offset, place, byBase, table.rela ? std::optional(r.addend) : std::nullopt);
            });
        }
        const auto place = [] { return std::string("the place a relocation of the DT_RELR table writes to"); };
        m_.forEachRelativePlace([&](std::uint64_t at) { checkWrite(at, place, true, std::nullopt); });
    }
    // Each dynamic symbol: one the loader may look up or relocate by.
    void checkSymbols() {
        for (std::uint64_t i = 0; i < m_.symbols.size() / m_.elfClass->sym; ++i) checkSymbol(m_.symbol(i));
    }
    // The arrays the loader calls.
    void checkCalledArrays() {
        for (const auto& [array, size, name] : kCalledArrays)
            if (const auto address = m_.tag(array)) checkCalledEntries(*address, *m_.tag(size), name);
    }
    // The stack and text relocations.
    void checkStackAndText();

private:
    [[noreturn]] void fail(const std::string& reason) { file_.fail(reason); }

    void checkSymbol(const Symbol& symbol);
    // A relocation's type, of a table named what.
    void checkRelocationType(std::uint64_t type, const std::string& what);
    // A place a relocation writes to; byBase for a relocation by the
    // image's base alone, with its addend where the table gives one.
    void checkWrite(std::uint64_t place, PartName what, bool byBase, std::optional<std::uint64_t> addend);
    // The loader calls every entry of the array as it is after relocation:
    // each must be relocated once, by the image's base, to the image's code.
    void checkCalledEntries(std::uint64_t address, std::uint64_t size, const char* name);

    bool inInitialiserArray(std::uint64_t place) const;

    // The initialiser and finaliser arrays the loader calls each entry of.
    // (dlopen runs a library's DT_PREINIT_ARRAY too, as a program's: it is
    // refused with the tags.)
    struct CalledArray {
        std::int64_t array, size;
        const char* name;
    };
    static constexpr CalledArray kCalledArrays[] = {{DT_INIT_ARRAY, DT_INIT_ARRAYSZ, "DT_INIT_ARRAY"},
                                                    {DT_FINI_ARRAY, DT_FINI_ARRAYSZ, "DT_FINI_ARRAY"}};

    // What one relocation makes of an initialiser entry: the image's base
    // plus target, or (not byBase) a symbol's address.
    struct InitialiserRelocation {
        bool byBase;
        std::uint64_t target;
    };

    const ElfModel& m_;
    FileReading& file_;
    // The relocations of each initialiser entry.
    std::map<std::uint64_t, std::vector<InitialiserRelocation>> initialiserRelocations_;
};

void LoadChecks::checkSegments() {
    // The loader lays thread-local storage out for every thread from the
    // segment's size and alignment, unchecked (an alignment of 0 divides by
    // zero); the host's modules have none.
    for (const Segment& segment : m_.readAtLoad)
        if (segment.type == PT_TLS)
            fail("it has thread-local storage (PT_TLS at " + hex(segment.vaddr) + "), which no module needs");
    // The loader writes the relocated addresses of the dynamic section's
    // tables into it.
    if (m_.dynamic) {
        const Segment* load = m_.loadAt(m_.dynamic->vaddr);
        if (load != nullptr && (load->flags & PF_W) == 0)
            fail("the PT_DYNAMIC segment at " + hex(m_.dynamic->vaddr) +
                 " lies in a segment that is not writable, and the loader writes into it");
    }
    // Once relocated, the loader leaves read-only, and not executable, the
    // pages from the one holding PT_GNU_RELRO's start to the one holding
    // its end, that one left out.
    if (m_.relro) {
        const std::uint64_t start = m_.relro->vaddr / m_.page * m_.page;
        const std::uint64_t end = (m_.relro->vaddr + m_.relro->memsz) / m_.page * m_.page;
        for (const Segment& load : m_.loads)
            if ((load.flags & PF_X) != 0 && start < load.vaddr + load.mapped() && load.vaddr < end)
                fail("the PT_GNU_RELRO segment at " + hex(m_.relro->vaddr) + " covers code at " +
                     hex(std::max(start, load.vaddr)) +
                     ", which the loader would leave read-only and no longer executable");
    }
}

void LoadChecks::checkTags() {
    if (m_.machine != nullptr) {
        const std::int64_t other = m_.machine->relocationTable == DT_RELA ? DT_REL : DT_RELA;
        const char* otherName = other == DT_RELA ? "DT_RELA" : "DT_REL";
        if (m_.tag(DT_PLTREL) == static_cast<std::uint64_t>(other))
            fail(std::string("DT_PLTREL is ") + otherName + ", a kind of table this machine's loader does not take");
        // Skipped by the loader, a table of the other kind would still pass
        // for relocating the initialiser entries it names.
        if (m_.tag(other))
            fail(std::string("it has a ") + otherName + " table, which this machine's loader never applies");
    }
    if (m_.tag(DT_PREINIT_ARRAY))
        fail("it has a DT_PREINIT_ARRAY, whose entries dlopen would call as it calls a program's");
    for (const std::string& name : m_.facts.needed) {
        const bool listed = std::find(std::begin(kLibrariesAModuleMayNeed), std::end(kLibrariesAModuleMayNeed),
                                      name) != std::end(kLibrariesAModuleMayNeed);
        if (name.find('/') != std::string::npos)
            fail("it needs the library at the path '" + name +
                 "', which the loader would load unchecked; a module needs the host's libraries and the C "
                 "runtime's by name alone");
        if (!listed)
            fail("it needs '" + name + "', which the loader would load unchecked; a module needs the host's "
                 "libraries and the C runtime's alone");
    }
    for (const auto& [which, refusal] : kLoadingTags)
        if (m_.tag(which)) fail(std::string("it has ") + refusal);
}

void LoadChecks::checkSymbol(const Symbol& symbol) {
    // Looked up, a thread-local symbol is an offset into the storage
    // refused with the segments.
    if (ELF64_ST_TYPE(symbol.info) == STT_TLS)
        fail("the symbol " + std::string(m_.strings.at(file_, symbol.name, "a symbol name")) +
             " is thread-local, and a module has no thread-local storage");
}

void LoadChecks::checkRelocationType(std::uint64_t type, const std::string& what) {
    if (m_.machine == nullptr) return;
    // Written at a place, they may need more than a word (a TLS
    // descriptor is two), and their values come from thread-local storage
    // the module does not have.
    if (m_.machine->isThreadLocal(type))
        fail("a relocation of " + what + " is of type " + std::to_string(type) +
             ", for thread-local storage, which no module has");
    // Copies as many bytes as the symbol it names says: a library of
    // position-independent code never has them.
    if (type == m_.machine->copy)
        fail("a relocation of " + what + " is a copy relocation, which would write as many bytes as another "
             "library's symbol holds");
}

// A place the loader writes to while it relocates must be in a writable
// segment: text relocations are refused, so nothing else may be written.
// What a relocation makes of an initialiser or finaliser entry is kept for
// checkCalledEntries: the image's base plus addend (or, without one, plus
// the word in place), or a symbol's address.
void LoadChecks::checkWrite(std::uint64_t place, PartName what, bool byBase, std::optional<std::uint64_t> addend) {
    const Segment* segment = m_.loadAt(place);
    if (segment != nullptr && (segment->flags & PF_W) == 0)
        fail(what.str() + " at " + hex(place) + " lies in a segment that is not writable");
    if (!inInitialiserArray(place)) return;
    const std::uint64_t target =
        addend ? *addend : m_.word(m_.mapped(file_, place, m_.elfClass->word, "an initialiser entry").data());
    initialiserRelocations_[place].push_back({byBase, target});
}

bool LoadChecks::inInitialiserArray(std::uint64_t place) const {
    for (const auto& [array, size, name] : kCalledArrays) {
        const auto address = m_.tag(array);
        if (address && place >= *address && place - *address < m_.tag(size).value_or(0)) return true;
    }
    return false;
}

void LoadChecks::checkCalledEntries(std::uint64_t address, std::uint64_t size, const char* name) {
    const std::uint64_t w = m_.elfClass->word;
    const auto array = [&] { return std::string("the ") + name + " array at " + hex(address); };
    if (size % w != 0) fail(array() + " is not a whole number of entries");
    const auto words = m_.mapped(file_, address, size, array);
    for (std::uint64_t i = 0; i < size / w; ++i) {
        const auto entry = [&] { return "entry " + std::to_string(i) + " of " + array(); };
        const auto found = initialiserRelocations_.find(address + i * w);
        if (found == initialiserRelocations_.end())
            fail(entry() + " is not relocated: the loader would call " + hex(m_.word(words.data() + i * w)) +
                 " as it stands");
        if (found->second.size() > 1) fail(entry() + " is relocated more than once");
        const InitialiserRelocation& r = found->second.front();
        if (!r.byBase) fail(entry() + " is set from a symbol rather than relocated by the image's base");
        if (!m_.inCode(r.target)) fail(entry() + " points to " + hex(r.target) + ", outside the image's code");
    }
}

void LoadChecks::checkStackAndText() {
    // The loader makes the stack of every thread executable, for good,
    // for a module that asks; without PT_GNU_STACK it takes the module
    // to ask on x86.
    if (!m_.stack)
        fail("it has no PT_GNU_STACK, which the loader takes as asking for an executable stack "
             "for the whole process");
    if ((m_.stack->flags & PF_X) != 0)
        fail("it asks for an executable stack (PT_GNU_STACK with PF_X), which loading it would give "
             "the whole process");
    // Text relocations make the loader turn the module's code writable
    // while it relocates, and the check on where relocations write would
    // have to let them into the code. A module built as position-
    // independent code never has them: refused.
    if (m_.tag(DT_TEXTREL) || (m_.tag(DT_FLAGS).value_or(0) & DF_TEXTREL) != 0)
        fail("it has text relocations (DT_TEXTREL), for which the loader would make its code writable");
}

}  // namespace

}  // namespace elf

// Each part read is checked before the next is read, so that a file with
// more than one fault is named for the one met first.
void checkElfBeforeLoading(const ByteSource& source) {
    FileReading file(source, "ELF");
    elf::ElfReading reading(file);
    elf::LoadChecks checks(reading.model(), file);
    reading.readHeaders();
    checks.checkSegments();
    reading.readTags();
    checks.checkTags();
    reading.readRelocations();
    checks.checkRelocations();
    reading.readSymbols();
    checks.checkSymbols();
    reading.readVersionsAndArrays();
    checks.checkCalledArrays();
    reading.readMarkers();
    checks.checkStackAndText();
}

}  // namespace zorhost
