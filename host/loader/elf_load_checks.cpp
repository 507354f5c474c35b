// elf_load_checks.cpp - what loading an ELF module that reads well would do
// to the host, refused before it is loaded. Loading runs the module's code,
// and no check makes a hostile module safe; these stop a file that would
// crash the host in the loader or in its initialisers, or would weaken the
// whole process: an executable stack, code made writable, a write outside
// the writable data, a call into anything but the module's code.

#include "elf_file.h"

#include <elf.h>

#include "elf_reading.h"

namespace zorhost {

namespace elf {

// A place the loader writes to while it relocates must be in a writable
// segment: text relocations are refused, so nothing else may be written.
// What a relocation makes of an initialiser or finaliser entry is kept for
// checkCalledEntries: the image's base plus addend (or, without one, plus
// the word in place), or a symbol's address.
void ElfReading::checkRelocationBeforeLoading(std::uint64_t place, const std::string& what, bool byBase,
                                              std::optional<std::uint64_t> addend) {
    const Segment* segment = loadAt(place);
    if (segment != nullptr && (segment->flags & PF_W) == 0)
        fail(what + " at " + hex(place) + " lies in a segment that is not writable");
    if (!inInitialiserArray(place)) return;
    const std::uint64_t target =
        addend ? *addend : word(mapped(place, class_->word, "an initialiser entry").data());
    initialiserRelocations_[place].push_back({byBase, target});
}

std::optional<std::uint64_t> ElfReading::relativeRelocation() const {
    switch (header_.machine) {
    case EM_X86_64: return R_X86_64_RELATIVE;
    case EM_386: return R_386_RELATIVE;
    case EM_AARCH64: return R_AARCH64_RELATIVE;
    default: return std::nullopt;
    }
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
        const std::string entry = "entry " + std::to_string(i) + " of " + array;
        const auto found = initialiserRelocations_.find(address + i * w);
        if (found == initialiserRelocations_.end())
            fail(entry + " is not relocated: the loader would call " + hex(word(words.data() + i * w)) +
                 " as it stands");
        if (found->second.size() > 1) fail(entry + " is relocated more than once");
        const InitialiserRelocation& r = found->second.front();
        if (!r.byBase) fail(entry + " is set from a symbol rather than relocated by the image's base");
        if (!inCode(r.target))
            fail(entry + " points to " + hex(r.target) + ", outside the image's code");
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
