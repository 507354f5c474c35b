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
#include <string_view>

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

}  // namespace

void ElfReading::checkSegmentsBeforeLoading() {
    // The loader lays thread-local storage out for every thread from the
    // segment's size and alignment, unchecked (an alignment of 0 divides by
    // zero); the host's modules have none.
    for (const Segment& segment : readAtLoad_)
        if (segment.type == PT_TLS)
            fail("it has thread-local storage (PT_TLS at " + hex(segment.vaddr) + "), which no module needs");
    // The loader writes the relocated addresses of the dynamic section's
    // tables into it.
    if (dynamic_) {
        const Segment* load = loadAt(dynamic_->vaddr);
        if (load != nullptr && (load->flags & PF_W) == 0)
            fail("the PT_DYNAMIC segment at " + hex(dynamic_->vaddr) +
                 " lies in a segment that is not writable, and the loader writes into it");
    }
    // Once relocated, the loader leaves read-only, and not executable, the
    // pages from the one holding PT_GNU_RELRO's start to the one holding
    // its end, that one left out.
    if (relro_) {
        const std::uint64_t start = relro_->vaddr / page_ * page_;
        const std::uint64_t end = (relro_->vaddr + relro_->memsz) / page_ * page_;
        for (const Segment& load : loads_)
            if ((load.flags & PF_X) != 0 && start < load.vaddr + load.mapped() && load.vaddr < end)
                fail("the PT_GNU_RELRO segment at " + hex(relro_->vaddr) + " covers code at " +
                     hex(std::max(start, load.vaddr)) +
                     ", which the loader would leave read-only and no longer executable");
    }
}

void ElfReading::checkDynamicBeforeLoading(const std::vector<std::string>& needed) {
    if (machine_ != nullptr) {
        const std::int64_t other = machine_->relocationTable == DT_RELA ? DT_REL : DT_RELA;
        const char* otherName = other == DT_RELA ? "DT_RELA" : "DT_REL";
        if (tag(DT_PLTREL) == static_cast<std::uint64_t>(other))
            fail(std::string("DT_PLTREL is ") + otherName + ", a kind of table this machine's loader does not take");
        // Skipped by the loader, a table of the other kind would still pass
        // for relocating the initialiser entries it names.
        if (tag(other))
            fail(std::string("it has a ") + otherName + " table, which this machine's loader never applies");
    }
    if (tag(DT_PREINIT_ARRAY))
        fail("it has a DT_PREINIT_ARRAY, whose entries dlopen would call as it calls a program's");
    for (const std::string& name : needed) {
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
        if (tag(which)) fail(std::string("it has ") + refusal);
}

void ElfReading::checkSymbolBeforeLoading(const Symbol& symbol, std::string_view name) {
    // Looked up, a thread-local symbol is an offset into the storage
    // refused above.
    if (ELF64_ST_TYPE(symbol.info) == STT_TLS)
        fail("the symbol " + std::string(name) + " is thread-local, and a module has no thread-local storage");
}

void ElfReading::checkRelocationTypeBeforeLoading(std::uint64_t type, PartName what) {
    if (machine_ == nullptr) return;
    // Written at a place, they may need more than a word (a TLS
    // descriptor is two), and their values come from thread-local storage
    // the module does not have.
    if (machine_->isThreadLocal(type))
        fail("a relocation of " + what.str() + " is of type " + std::to_string(type) +
             ", for thread-local storage, which no module has");
    // Copies as many bytes as the symbol it names says: a library of
    // position-independent code never has them.
    if (type == machine_->copy)
        fail("a relocation of " + what.str() + " is a copy relocation, which would write as many bytes as another "
             "library's symbol holds");
}

// A place the loader writes to while it relocates must be in a writable
// segment: text relocations are refused, so nothing else may be written.
// What a relocation makes of an initialiser or finaliser entry is kept for
// checkCalledEntries: the image's base plus addend (or, without one, plus
// the word in place), or a symbol's address.
void ElfReading::checkRelocationBeforeLoading(std::uint64_t place, PartName what, bool byBase,
                                              std::optional<std::uint64_t> addend) {
    const Segment* segment = loadAt(place);
    if (segment != nullptr && (segment->flags & PF_W) == 0)
        fail(what.str() + " at " + hex(place) + " lies in a segment that is not writable");
    if (!inInitialiserArray(place)) return;
    const std::uint64_t target =
        addend ? *addend : word(mapped(place, class_->word, "an initialiser entry").data());
    initialiserRelocations_[place].push_back({byBase, target});
}

bool ElfReading::inInitialiserArray(std::uint64_t place) const {
    for (const auto& [array, size] : kCalledArrays) {
        const auto address = tag(array);
        if (address && place >= *address && place - *address < tag(size).value_or(0)) return true;
    }
    return false;
}

void ElfReading::checkCalledEntries(std::uint64_t address, std::uint64_t size, const char* name) {
    const std::uint64_t w = class_->word;
    const std::string array = std::string("the ") + name + " array at " + hex(address);
    if (size % w != 0) fail(array + " is not a whole number of entries");
    const auto words = mapped(address, size, array);
    for (std::uint64_t i = 0; i < size / w; ++i) {
        const auto entry = [&] { return "entry " + std::to_string(i) + " of " + array; };
        const auto found = initialiserRelocations_.find(address + i * w);
        if (found == initialiserRelocations_.end())
            fail(entry() + " is not relocated: the loader would call " + hex(word(words.data() + i * w)) +
                 " as it stands");
        if (found->second.size() > 1) fail(entry() + " is relocated more than once");
        const InitialiserRelocation& r = found->second.front();
        if (!r.byBase) fail(entry() + " is set from a symbol rather than relocated by the image's base");
        if (!inCode(r.target))
            fail(entry() + " points to " + hex(r.target) + ", outside the image's code");
    }
}

void ElfReading::checkWhatLoadingWouldDo() {
    // The loader makes the stack of every thread executable, for good,
    // for a module that asks; without PT_GNU_STACK it takes the module
    // to ask on x86.
    if (!stack_)
        fail("it has no PT_GNU_STACK, which the loader takes as asking for an executable stack "
             "for the whole process");
    if ((stack_->flags & PF_X) != 0)
        fail("it asks for an executable stack (PT_GNU_STACK with PF_X), which loading it would give "
             "the whole process");
    // Text relocations make the loader turn the module's code writable
    // while it relocates, and the check on where relocations write would
    // have to let them into the code. A module built as position-
    // independent code never has them: refused.
    if (tag(DT_TEXTREL) || (tag(DT_FLAGS).value_or(0) & DF_TEXTREL) != 0)
        fail("it has text relocations (DT_TEXTREL), for which the loader would make its code writable");
}

}  // namespace elf

void checkElfBeforeLoading(const ByteSource& source) { elf::ElfReading(source, true).read(); }

}  // namespace zorhost
