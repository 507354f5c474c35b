// elf_loaded_image.cpp - a module once the system loader has loaded it: its
// markers, read again from its note segments in memory, and whether an
// address lies in its code.

#include "elf_file.h"

#include <dlfcn.h>
#include <link.h>
#include <unistd.h>

#include <bit>
#include <cstring>

#include "elf_format.h"

namespace zorhost {

namespace {

struct LoadedObject {
    const char* name;
    ElfW(Addr) base;
    const ElfW(Phdr)* segments = nullptr;
    ElfW(Half) segmentCount = 0;
};

// Only copies what it finds: an exception must not unwind through
// dl_iterate_phdr, which holds the loader's lock while it calls back.
int matchLoadedObject(dl_phdr_info* info, std::size_t, void* data) noexcept {
    auto* wanted = static_cast<LoadedObject*>(data);
    if (info->dlpi_addr != wanted->base || info->dlpi_name == nullptr ||
        std::strcmp(info->dlpi_name, wanted->name) != 0)
        return 0;
    wanted->segments = info->dlpi_phdr;
    wanted->segmentCount = info->dlpi_phnum;
    return 1;
}

// Whether [start, start + size) lies in a readable PT_LOAD segment, so in
// memory that the loader mapped.
bool isMapped(const LoadedObject& object, ElfW(Addr) start, ElfW(Addr) size) {
    for (ElfW(Half) i = 0; i < object.segmentCount; ++i) {
        const ElfW(Phdr)& segment = object.segments[i];
        if (segment.p_type != PT_LOAD || (segment.p_flags & PF_R) == 0) continue;
        if (start >= segment.p_vaddr && start - segment.p_vaddr <= segment.p_memsz &&
            size <= segment.p_memsz - (start - segment.p_vaddr))
            return true;
    }
    return false;
}


// The loaded object behind a dlopen handle, with its segments as mapped.
LoadedObject loadedObject(void* dlopenHandle, std::string& where) {
    link_map* map = nullptr;
    if (dlinfo(dlopenHandle, RTLD_DI_LINKMAP, &map) != 0 || map == nullptr) {
        const char* reason = dlerror();
        throw ModuleFileError(std::string("cannot find the loaded module: ") +
                       (reason != nullptr ? reason : "unknown error"));
    }
    LoadedObject object{map->l_name, map->l_addr};
    // The loader knows it by its sealed copy's descriptor, which would
    // mean nothing to the user.
    where = "the loaded module";
    dl_iterate_phdr(matchLoadedObject, &object);
    if (object.segments == nullptr) throw ModuleFileError(where + ": not among the loaded objects");
    return object;
}

}  // namespace

bool isInLoadedCode(void* dlopenHandle, const void* address) {
    std::string where;
    LoadedObject object{};
    try {
        object = loadedObject(dlopenHandle, where);
    } catch (const ModuleFileError&) {
        return false;
    }
    const auto at = reinterpret_cast<ElfW(Addr)>(address);
    if (at < object.base) return false;
    const ElfW(Addr) offset = at - object.base;
    // The pages PT_GNU_RELRO covers were made read-only after relocation,
    // whatever their segment's flags: no longer code.
    const ElfW(Addr) page = static_cast<ElfW(Addr)>(sysconf(_SC_PAGESIZE));
    for (ElfW(Half) i = 0; i < object.segmentCount; ++i) {
        const ElfW(Phdr)& segment = object.segments[i];
        if (segment.p_type == PT_GNU_RELRO && offset >= segment.p_vaddr / page * page &&
            offset < (segment.p_vaddr + segment.p_memsz) / page * page)
            return false;
    }
    for (ElfW(Half) i = 0; i < object.segmentCount; ++i) {
        const ElfW(Phdr)& segment = object.segments[i];
        if (segment.p_type == PT_LOAD && (segment.p_flags & PF_X) != 0 && offset >= segment.p_vaddr &&
            offset - segment.p_vaddr < segment.p_memsz)
            return true;
    }
    return false;
}

std::vector<Marker> markersInLoadedImage(void* dlopenHandle) {
    if (dlopenHandle == nullptr) throw ModuleFileError("no loaded module to read markers from");
    std::string where;
    const LoadedObject object = loadedObject(dlopenHandle, where);

    std::vector<Marker> markers;
    const Decoder native(std::endian::native == std::endian::big);
    for (ElfW(Half) i = 0; i < object.segmentCount; ++i) {
        const ElfW(Phdr)& segment = object.segments[i];
        if (segment.p_type != PT_NOTE) continue;
        if (!isMapped(object, segment.p_vaddr, segment.p_memsz))
            throw ModuleFileError(where + ": a note segment lies outside the mapped image");
        const auto* start = reinterpret_cast<const unsigned char*>(object.base + segment.p_vaddr);
        elf::forEachMarker(
            Bytes(start, segment.p_memsz), elf::noteAlignment(segment.p_align), native,
            [&](std::uint32_t id, std::uint32_t language, std::string_view text) {
                markers.push_back({id, language, std::string(text)});
            },
            [&](const char* reason) { throw ModuleFileError(where + ": " + reason); });
    }
    return markers;
}

}  // namespace zorhost
