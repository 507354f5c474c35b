// module_win.cpp - the host's module loader on Windows: LoadLibrary and
// GetProcAddress in place of dlopen and dlsym. The rest of the loader's
// behaviour is the same as on other platforms (module.h).

#include "module.h"

#include "pe_file.h"

#include <windows.h>

#include <algorithm>
#include <filesystem>
#include <system_error>
#include <utility>

namespace zorhost {

namespace {

// The system's text for an error code, without its trailing line break.
std::string systemMessage(DWORD code) {
    char* text = nullptr;
    const DWORD length = FormatMessageA(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
        nullptr, code, 0, reinterpret_cast<char*>(&text), 0, nullptr);
    std::string message = length != 0 && text != nullptr ? std::string(text, length)
                                                         : "error " + std::to_string(code);
    if (text != nullptr) LocalFree(text);
    while (!message.empty() && (message.back() == '\n' || message.back() == '\r' ||
                                message.back() == ' ' || message.back() == '.'))
        message.pop_back();
    return message;
}

HMODULE asModule(void* handle) { return static_cast<HMODULE>(handle); }

}  // namespace

Module::Module(const std::string& path) : path_(path) {
    std::error_code error;
    const auto status = std::filesystem::status(path, error);
    if (std::filesystem::exists(status) && !std::filesystem::is_regular_file(status))
        throw LoadError("cannot load module '" + path + "': not a regular file");
    // LoadLibrary searches the system's directories for a bare name; a module
    // is a file. Its own imports, libkw.dll and libzor.dll, are the host's:
    // already loaded, or found beside the host's program.
    const std::filesystem::path file = std::filesystem::absolute(path, error);
    if (!std::filesystem::exists(status))
        throw LoadError("cannot load module '" + path + "': no such file");
    // What the system says of a file that is not a module at all is vague
    // ("Bad EXE format"); the reader names what is wrong.
    try {
        readPeFacts(file.string());
    } catch (const PeError& peError) {
        throw LoadError("cannot load module " + std::string(peError.what()));
    }
    // No dialog box for a file that is not a module: the error comes back.
    const UINT oldMode = SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOOPENFILEERRORBOX);
    handle_ = LoadLibraryW(file.c_str());
    const DWORD code = GetLastError();
    SetErrorMode(oldMode);
    if (handle_ == nullptr)
        throw LoadError("cannot load module '" + path + "': " + systemMessage(code));
    FARPROC symbol = GetProcAddress(asModule(handle_), "zorFunction");
    if (symbol == nullptr) {
        FreeLibrary(asModule(handle_));
        handle_ = nullptr;
        throw LoadError("module '" + path + "' has no zorFunction");
    }
    entry_ = reinterpret_cast<zor::EntryPoint>(reinterpret_cast<void (*)()>(symbol));
}

Module::~Module() {
    if (handle_ != nullptr) FreeLibrary(asModule(handle_));
}

Module::Module(Module&& other) noexcept
    : path_(std::move(other.path_)),
      handle_(std::exchange(other.handle_, nullptr)),
      entry_(std::exchange(other.entry_, nullptr)) {}

Module& Module::operator=(Module&& other) noexcept {
    if (this != &other) {
        if (handle_ != nullptr) FreeLibrary(asModule(handle_));
        path_ = std::move(other.path_);
        handle_ = std::exchange(other.handle_, nullptr);
        entry_ = std::exchange(other.entry_, nullptr);
    }
    return *this;
}

}  // namespace zorhost
