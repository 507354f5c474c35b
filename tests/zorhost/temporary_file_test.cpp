// temporary_file_test.cpp - the new file beside a target on its own: made
// under a name no other file has, gone unless it was committed or kept, and
// committed over a file only where one was there to replace.

#include "temporary_file.h"

#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>

#include <gtest/gtest.h>

#if defined(_WIN32)
#include <io.h>
#include <process.h>
#include <windows.h>
// Both spellings of the process id call become one, so the names built below need no platform
// branches.
#define getpid _getpid
#else
#include <unistd.h>
#endif

namespace {

namespace fs = std::filesystem;
using zorhost::cli::TemporaryFile;

void write(const fs::path& path, const std::string& text) {
    // The unnamed stream is destroyed at the end of the statement, which flushes and closes the
    // file before a test reads it; binary mode keeps "\n" one byte on Windows.
    std::ofstream(path, std::ios::binary) << text;
}

std::string contentsOf(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    // A file that can't be opened reads as an empty string, so a missing file shows up as a failed
    // comparison, not an exception.
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// A failed ASSERT returns from this helper only; the calling test carries on.
void put(const TemporaryFile& file, const std::string& text) {
#if defined(_WIN32)
    DWORD written = 0;
    ASSERT_TRUE(WriteFile(reinterpret_cast<HANDLE>(file.handle()), text.data(),
                          static_cast<DWORD>(text.size()), &written, nullptr));
#else
    ASSERT_EQ(::write(static_cast<int>(file.handle()), text.data(), text.size()),
              static_cast<ssize_t>(text.size()));
#endif
}

class Temporary : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() /
               ("temporary_file_test." + std::to_string(getpid()) + "." +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        // Process ids are reused, so a folder left by an earlier run could still hold a numbered
        // file and shift the attempt the tests expect.
        fs::remove_all(dir_);
        fs::create_directories(dir_);
        target_ = (dir_ / "out.csv").string();
        write(target_, "old\n");
    }
    void TearDown() override { fs::remove_all(dir_); }

    // Spells out the name expected of TemporaryFile, and must change with it: process 42, attempt
    // 0 gives out.csv.zorhost-42-0.tmp in dir_.
    std::string beside(int attempt) const {
        return target_ + ".zorhost-" + std::to_string(getpid()) + "-" + std::to_string(attempt) +
               ".tmp";
    }

    fs::path dir_;
    std::string target_;
};

TEST_F(Temporary, IsMadeBesideUnderANameNoOtherFileHas) {
    // With attempt 0 taken, the new file has to move on to attempt 1.
    write(beside(0), "someone else's\n");
    {
        const TemporaryFile file(target_, 0644);
        EXPECT_EQ(file.path(), beside(1));
        EXPECT_TRUE(fs::exists(file.path()));
        EXPECT_EQ(contentsOf(beside(0)), "someone else's\n");
    }
    EXPECT_FALSE(fs::exists(beside(1)));
    EXPECT_EQ(contentsOf(target_), "old\n");
    // A folder it cannot be made in: the system's error.
    EXPECT_THROW(TemporaryFile((dir_ / "no" / "such").string(), 0644), std::system_error);
}

TEST_F(Temporary, ReplacesTheTargetOnlyWhenCommitted) {
    {
        TemporaryFile file(target_, 0644);
        put(file, "new\n");
        file.close();
        EXPECT_TRUE(file.replaceTarget(true));
    }
    EXPECT_EQ(contentsOf(target_), "new\n");
    EXPECT_FALSE(fs::exists(beside(0)));
    // Kept, it stays; dropped, it goes; the target as it was either way.
    {
        TemporaryFile file(target_, 0644);
        put(file, "kept\n");
        file.close();
        file.keep();
    }
    EXPECT_EQ(contentsOf(beside(0)), "kept\n");
    // Frees attempt 0 again; otherwise the next file would be attempt 1 and the check after it
    // would find the kept one.
    fs::remove(beside(0));
    {
        TemporaryFile file(target_, 0644);
        put(file, "dropped\n");
    }
    EXPECT_FALSE(fs::exists(beside(0)));
    EXPECT_EQ(contentsOf(target_), "new\n");
}

TEST_F(Temporary, AFileMadeWhereThereWasNoneIsNotReplaced) {
    fs::remove(target_);
    TemporaryFile file(target_, 0644);
    put(file, "ours\n");
    file.close();
    // The target appears after the temporary file was made, so replaceTarget(false) has to refuse
    // and leave both files intact.
    write(target_, "theirs\n");
    EXPECT_FALSE(file.replaceTarget(false));
    EXPECT_EQ(contentsOf(target_), "theirs\n");
    EXPECT_EQ(contentsOf(file.path()), "ours\n");
    file.keep();
}

}  // namespace
