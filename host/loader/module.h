// module.h - loading a module file and calling its entry point, the way the
// host does: open the file by path, find zorFunction by name, call it, and
// release every array the call created that it does not hand back.
#ifndef ZORHOST_MODULE_H
#define ZORHOST_MODULE_H

#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "kw_host.h"
#include "zor_host.h"

namespace zorhost {

// A module file that cannot be loaded, or that has no zorFunction. The
// message names the file.
class LoadError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct CallOutcome {
    // One entry a result slot (at least one); null where the module left the
    // slot empty. Empty when the call raised an error.
    std::vector<kw::Array> results;
    // The host error's message; nullopt when the call succeeded.
    std::optional<std::string> error;
};

class Module {
public:
    // Loads the file at path; a path without a slash means the current
    // directory, never the library search path.
    explicit Module(const std::string& path);
    ~Module();
    Module(const Module&) = delete;
    Module& operator=(const Module&) = delete;

    // Calls zorFunction with max(nlhs, 1) result slots.
    CallOutcome call(int nlhs, std::span<const kwHandle* const> args) const;

    zor::EntryPoint entry() const { return entry_; }
    // The handle dlopen (on Windows, LoadLibrary) gave, for reading the
    // loaded image.
    void* handle() const { return handle_; }
    const std::string& path() const { return path_; }

private:
    std::string path_;
    void* handle_ = nullptr;
    zor::EntryPoint entry_ = nullptr;
};

}  // namespace zorhost

#endif  // ZORHOST_MODULE_H
