// output_file.cpp - the results written to a new file beside the one
// named, which takes its place once the job has succeeded, or straight to
// standard output, a device or a pipe.

#include "output_file.h"

#include <sys/stat.h>

#include <cerrno>
#include <optional>
#include <system_error>
#include <utility>

namespace zorhost::cli {

namespace {

std::string lastError() { return systemMessage(lastErrorCode()); }

}  // namespace

bool isStandardOutput(const std::string& path) { return path.empty() || path == "-"; }

ResultOutput::ResultOutput(const std::string& path, std::span<const KeptFile> kept)
    : name_(isStandardOutput(path) ? "standard output" : path),
      standardOutput_(isStandardOutput(path)) {
    // Which file the output would land in, whatever the spelling.
    std::optional<FileIdentity> identity;
    bool regular = true;
    PathEnd end;
    if (standardOutput_) {
        identity = identityOf(1);
        regular = regularFileSize(1).has_value();
    } else {
        // As a shell's redirection takes the path: through links to the
        // file they lead to, made if need be, and never to the null device
        // that stands in for a descriptor the process was started without.
        end = followLinks(path);
        if (end.loop) throw OutputError("cannot open " + name_ + ": " + systemMessage(ELOOP));
        if (end.descriptor && closedAtStart(*end.descriptor))
            throw OutputError("cannot write to " + standardStreamName(*end.descriptor) +
                              ": it is closed");
        identity = identityOfPath(path);
        regular = isRegularPath(path).value_or(true);
        // /dev/stdout and the like: the descriptor as it was given, which
        // may append to its file.
        if (identity && identity == identityOf(1)) standardOutput_ = true;
    }
    for (const KeptFile& file : kept)
        if (regular && identity && *identity == file.identity)
            throw OutputError(name_ + " is " + file.what + "; write the output to another file");

    if (standardOutput_) {
        handle_ = handleOf(1);
        return;
    }
    if (!regular) {
        // A device or a pipe: written as it comes, like standard output.
        handle_ = openToWrite(path);
        if (handle_ == -1) throw OutputError("cannot open " + name_ + ": " + systemMessage(errno));
        return;
    }

    // The file a rename replaces: a link's target, so that the link stays.
    target_ = end.path;
    struct stat old {};
    const bool replacesOld = ::stat(target_.c_str(), &old) == 0;
    replaced_ = regularFileStateOfPath(target_);
    // A file this process could not write into is not replaced either.
    if (replacesOld && !isWritablePath(target_))
        throw OutputError("cannot open " + name_ + ": " + systemMessage(EACCES));
    // Made with no more permissions than the old file's, and then given
    // exactly those; a new OUT gets the usual ones.
    const unsigned mode = replacesOld ? unsigned(old.st_mode & 0777) : 0666;
    try {
        temporary_.emplace(target_, mode);
    } catch (const std::system_error& error) {
        throw OutputError("cannot open " + name_ + ": " + systemMessage(error.code().value()));
    }
    if (replacesOld) giveOwnerAndMode(temporary_->handle(), old);
}

// A device's descriptor goes; the new file goes with temporary_ unless it
// was committed or kept.
ResultOutput::~ResultOutput() {
    if (handle_ != -1 && !standardOutput_) closeHandle(handle_);
}

void ResultOutput::write(std::string_view text) {
    const std::intptr_t handle = temporary_ ? temporary_->handle() : handle_;
    while (!text.empty()) {
        const std::optional<std::size_t> put = writeSome(handle, text);
        if (!put) throw OutputError("cannot write to " + name_ + ": " + lastError());
        text.remove_prefix(*put);
        written_ += *put;
    }
}

void ResultOutput::commit() {
    // Standard output belongs to whoever started the process.
    if (standardOutput_) return;
    // A file is closed to learn whether its last write held; the new file
    // is on the disk first.
    if (!temporary_) {
        if (!closeHandle(std::exchange(handle_, -1)))
            throw OutputError("cannot write to " + name_ + ": " + lastError());
        return;
    }
    try {
        temporary_->close();
    } catch (const std::system_error& error) {
        throw OutputError("cannot write to " + name_ + ": " + systemMessage(error.code().value()));
    }
    // A file that is no longer the one the job set out to replace is the
    // user's new work: it stays, and so does the output, beside it.
    const auto keepAside = [&] {
        temporary_->keep();
        return OutputError(name_ + " changed while the job ran, so it was not replaced; the "
                                   "output is in " + temporary_->path());
    };
    if (regularFileStateOfPath(target_) != replaced_) throw keepAside();
    bool replaced = false;
    try {
        replaced = temporary_->replaceTarget(replaced_.has_value());
    } catch (const std::system_error& error) {
        throw OutputError("cannot replace " + name_ + ": " + systemMessage(error.code().value()));
    }
    if (!replaced) throw keepAside();
}

}  // namespace zorhost::cli
