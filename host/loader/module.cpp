// module.cpp - the host's module loader. What differs between platforms is
// four small functions each: open a module file, find its entry point, check
// that the entry point lies in the module's code, and close it again.
// Everything else (which files are refused, the messages, the handle's
// lifetime) is the one body below them.

#include "module.h"

#include "module_file.h"

#if defined(_WIN32)
#include "pe_file.h"

#include <windows.h>

#include <filesystem>
#include <system_error>
#else
#include "elf_file.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>
#endif

#include <memory>
#include <utility>
#include <vector>

namespace zorhost {

namespace {

// The library's handle, or null with the reason in error. It never searches
// for a module: a path without a slash means the current directory.
void* openLibrary(const std::string& path, std::string& error);
// The library's zorFunction; null when it has none.
zor::EntryPoint findEntry(void* handle);
// Whether the entry point lies in the library's own code, so that calling
// it runs the module's instructions rather than jumping into data, another
// library or nothing.
bool isInCode(void* handle, zor::EntryPoint entry);
void closeLibrary(void* handle);

#if defined(_WIN32)

// The system's text for an error code, without its trailing line break,
// with the file named where the text has its insert (%1): "Bad EXE format
// for %1" names the file rather than a placeholder.
std::string systemMessage(DWORD code, const std::string& path) {
    char* text = nullptr;
    const DWORD length = FormatMessageA(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
        nullptr, code, 0, reinterpret_cast<char*>(&text), 0, nullptr);
    std::string message = length != 0 && text != nullptr ? std::string(text, length)
                                                         : "error " + std::to_string(code);
    if (text != nullptr) LocalFree(text);
    for (std::size_t at = message.find("%1"); at != std::string::npos;
         at = message.find("%1", at + path.size() + 2))
        message.replace(at, 2, "'" + path + "'");
    while (!message.empty() && (message.back() == '\n' || message.back() == '\r' ||
                                message.back() == ' ' || message.back() == '.'))
        message.pop_back();
    return message;
}

HMODULE asModule(void* handle) { return static_cast<HMODULE>(handle); }

void* openLibrary(const std::string& path, std::string& error) {
    // LoadLibrary would search the system's directories for a relative name:
    // the module is named by its absolute path.
    std::error_code ignored;
    const std::filesystem::path file = std::filesystem::absolute(path, ignored);
    // What the system says of a file that is not a module at all is vague
    // ("Bad EXE format"), and a damaged directory can crash it: the reader
    // checks what it will trust and names what is wrong, and refuses
    // imports and forwarded exports that would load any DLL but the host's
    // and the system's. The file stays open, shared for reading alone,
    // until LoadLibrary has mapped it, so that what it maps is what was
    // checked.
    std::unique_ptr<FileSource> held;
    try {
        held = openModuleFile(file.string(), "PE");
        checkPeBeforeLoading(*held);
    } catch (const ModuleFileError& fileError) {
        error = fileError.what();
        return nullptr;
    }
    // The module's imports are found where the system's are, and beside the
    // host's program (libkw.dll and libzor.dll, which the host has loaded
    // already), never in the current directory or the module's own.
    const DWORD search = LOAD_LIBRARY_SEARCH_APPLICATION_DIR | LOAD_LIBRARY_SEARCH_SYSTEM32;
    // No dialog box for a file that is not a module: the error comes back.
    const UINT oldMode = SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOOPENFILEERRORBOX);
    HMODULE module = LoadLibraryExW(file.c_str(), nullptr, search);
    const DWORD code = GetLastError();
    SetErrorMode(oldMode);
    if (module == nullptr) error = systemMessage(code, path);
    return module;
}

zor::EntryPoint findEntry(void* handle) {
    FARPROC symbol = GetProcAddress(asModule(handle), "zorFunction");
    return reinterpret_cast<zor::EntryPoint>(reinterpret_cast<void (*)()>(symbol));
}

bool isInCode(void* handle, zor::EntryPoint entry) {
    MEMORY_BASIC_INFORMATION region{};
    if (VirtualQuery(reinterpret_cast<const void*>(entry), &region, sizeof region) == 0) return false;
    const DWORD code = PAGE_EXECUTE | PAGE_EXECUTE_READ | PAGE_EXECUTE_READWRITE | PAGE_EXECUTE_WRITECOPY;
    return region.AllocationBase == handle && region.State == MEM_COMMIT && (region.Protect & code) != 0;
}

void closeLibrary(void* handle) { FreeLibrary(asModule(handle)); }

#else

// text, with the user's path wherever the system names the sealed copy.
std::string naming(std::string text, const std::string& copyName, const std::string& path) {
    for (std::size_t at = text.find(copyName); at != std::string::npos;
         at = text.find(copyName, at + path.size()))
        text.replace(at, copyName.size(), path);
    return text;
}

void* openLibrary(const std::string& path, std::string& error) {
    // dlopen searches the library path for a bare name.
    const std::string file = path.find('/') == std::string::npos ? "./" + path : path;
    // dlopen maps segments without asking whether the file holds them (the
    // first touch of a page past the end of a file cut short is a SIGBUS),
    // and follows hash chains and applies relocations as the file gives
    // them. The reader checks all of that first, on a sealed copy of the
    // file, which is then what dlopen maps: a file changed or replaced
    // after the checks cannot reach it.
    std::unique_ptr<FileSource> copy;
    try {
        const std::unique_ptr<FileSource> original = openModuleFile(file, "ELF");
        try {
            copy = sealedCopy(*original);
        } catch (const SourceError& sourceError) {
            throw ModuleFileError("ELF file '" + file + "': " + sourceError.what());
        }
        checkElfBeforeLoading(*copy);
    } catch (const ModuleFileError& fileError) {
        error = fileError.what();
        return nullptr;
    }
    // dlopen hands back an object already loaded under the same name: a
    // module loaded before under this descriptor's number (still in use, or
    // kept by the loader after its dlclose) would come back instead. The copy
    // moves up to a number no loaded object is named by.
    int descriptor = copy->descriptor();
    std::vector<int> moved;
    std::string name = "/proc/self/fd/" + std::to_string(descriptor);
    while (void* taken = dlopen(name.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NOLOAD)) {
        dlclose(taken);
        descriptor = fcntl(descriptor, F_DUPFD_CLOEXEC, descriptor + 1);
        if (descriptor < 0) break;
        moved.push_back(descriptor);
        name = "/proc/self/fd/" + std::to_string(descriptor);
    }
    dlerror();  // the probe's "not loaded" is no error of the load
    void* handle = descriptor < 0 ? nullptr : dlopen(name.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
        const char* text = descriptor < 0 ? "no descriptor left for its copy" : dlerror();
        error = naming(text != nullptr ? text : "unknown error", name, file);
    }
    // The loader keeps its mappings; the copy's descriptors are no longer needed.
    for (int extra : moved) close(extra);
    return handle;
}

zor::EntryPoint findEntry(void* handle) {
    return reinterpret_cast<zor::EntryPoint>(dlsym(handle, "zorFunction"));
}

bool isInCode(void* handle, zor::EntryPoint entry) {
    return isInLoadedCode(handle, reinterpret_cast<const void*>(entry));
}

void closeLibrary(void* handle) { dlclose(handle); }

#endif

}  // namespace

Module::Module(const std::string& path) : path_(path) {
    if (const auto why = whyNotARegularFile(path))
        throw LoadError("cannot load module '" + path + "': " + *why);
    std::string error;
    handle_ = openLibrary(path, error);
    if (handle_ == nullptr) throw LoadError("cannot load module '" + path + "': " + error);
    entry_ = findEntry(handle_);
    if (entry_ == nullptr) {
        closeLibrary(std::exchange(handle_, nullptr));
        throw LoadError("module '" + path + "' has no zorFunction");
    }
    if (!isInCode(handle_, entry_)) {
        closeLibrary(std::exchange(handle_, nullptr));
        entry_ = nullptr;
        throw LoadError("module '" + path + "': its zorFunction lies outside its code");
    }
}

Module::~Module() {
    if (handle_ != nullptr) closeLibrary(handle_);
}

}  // namespace zorhost
