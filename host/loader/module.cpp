// module.cpp - the host's module loader.

#include "module.h"

#include "elf_file.h"

#include <dlfcn.h>

#include <algorithm>
#include <filesystem>
#include <system_error>
#include <utility>

namespace zorhost {

namespace {

std::string lastDlError() {
    const char* text = dlerror();
    return text != nullptr ? text : "unknown error";
}

}  // namespace

Module::Module(const std::string& path) : path_(path) {
    // dlopen would wait for ever on a FIFO, and reads devices as they come.
    std::error_code error;
    const auto status = std::filesystem::status(path, error);
    if (std::filesystem::exists(status) && !std::filesystem::is_regular_file(status))
        throw LoadError("cannot load module '" + path + "': not a regular file");
    // dlopen searches the library path for a bare name; a module is a file.
    const std::string file = path.find('/') == std::string::npos ? "./" + path : path;
    // dlopen maps segments without asking whether the file holds them, and
    // the first touch of a page past the end of a file cut short is a SIGBUS
    // that takes the host down. The reader checks the file whole first.
    try {
        readElfFacts(file);
    } catch (const ElfError& error) {
        throw LoadError("cannot load module '" + path + "': " + error.what());
    }
    handle_ = dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle_ == nullptr)
        throw LoadError("cannot load module '" + path + "': " + lastDlError());
    dlerror();
    void* symbol = dlsym(handle_, "zorFunction");
    if (symbol == nullptr) {
        dlclose(handle_);
        handle_ = nullptr;
        throw LoadError("module '" + path + "' has no zorFunction");
    }
    entry_ = reinterpret_cast<zor::EntryPoint>(symbol);
}

Module::~Module() {
    if (handle_ != nullptr) dlclose(handle_);
}

Module::Module(Module&& other) noexcept
    : path_(std::move(other.path_)),
      handle_(std::exchange(other.handle_, nullptr)),
      entry_(std::exchange(other.entry_, nullptr)) {}

Module& Module::operator=(Module&& other) noexcept {
    if (this != &other) {
        if (handle_ != nullptr) dlclose(handle_);
        path_ = std::move(other.path_);
        handle_ = std::exchange(other.handle_, nullptr);
        entry_ = std::exchange(other.entry_, nullptr);
    }
    return *this;
}

}  // namespace zorhost
