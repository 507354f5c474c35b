// load_race_test.cpp - the loader loads what it checked, and the file asked
// for. While one thread puts a good module, a refused one and a FIFO in
// turn at one path (by rename, then by flipping a symlink), the host loads
// that path again and again. A load either gives the good module or is
// refused: the refused module's initialiser, which ends the process with a
// status of its own, never runs, no load ends in a signal, and none waits
// on the FIFO.

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "elf_file.h"
#include "module.h"
#include "support/crafted/crafted_files.h"

namespace {

namespace fs = std::filesystem;

// Loads in each round: at least the first, until both outcomes have been
// seen, but never more than the second.
constexpr int kLoads = 300;
constexpr int kMostLoads = 20000;
constexpr auto kAllowed = std::chrono::seconds(40);

// The child's verdicts, beside REFUSED_MODULE_STATUS.
constexpr int kWrongModule = 3;   // a load gave a module that is not the good one
constexpr int kNeverBoth = 4;     // the swaps never gave both outcomes: no race was run
constexpr int kSetUpFailed = 5;

enum class Swap { kRename, kSymlink };

// What one round of loads saw.
struct Tally {
    int loaded = 0;
    int refused = 0;
};

// Puts each of targets at path in turn until stop, each as a new name
// renamed over path: a hard link of the file, or a symlink to it.
void swapUntil(const std::atomic<bool>& stop, Swap swap, const std::string& path,
               const std::vector<std::string>& targets) {
    const std::string next = path + ".next";
    for (std::size_t k = 0; !stop.load(); ++k) {
        const std::string& target = targets[k % targets.size()];
        std::error_code ignored;
        fs::remove(next, ignored);
        const int made = swap == Swap::kRename ? link(target.c_str(), next.c_str())
                                               : symlink(target.c_str(), next.c_str());
        if (made == 0) std::rename(next.c_str(), path.c_str());
    }
}

int loadWhileSwapping(Swap swap, const std::string& path, const std::vector<std::string>& targets,
                      Tally& tally) {
    const std::vector<zorhost::Marker> good = zorhost::readElfFacts(std::string(TEMBRAX_MODULE_FILE)).markers;
    std::atomic<bool> stop{false};
    std::thread swapper(swapUntil, std::cref(stop), swap, path, std::cref(targets));
    int verdict = 0;
    for (int i = 0; verdict == 0 && i < kMostLoads && (i < kLoads || tally.loaded == 0 || tally.refused == 0);
         ++i) {
        try {
            const zorhost::Module module(path);
            if (zorhost::markersInLoadedImage(module.handle()) == good) ++tally.loaded;
            else verdict = kWrongModule;
        } catch (const zorhost::LoadError&) {
            ++tally.refused;
        }
    }
    stop = true;
    swapper.join();
    return verdict;
}

// The whole race, in the child: its exit status is the verdict.
int race(const fs::path& dir) {
    const std::string good = (dir / "good.so").string(), refused = (dir / "refused.so").string();
    const std::string fifo = (dir / "fifo").string(), path = (dir / "module.so").string();
    std::error_code error;
    fs::copy_file(TEMBRAX_MODULE_FILE, good, error);
    if (!error) fs::copy_file(REFUSED_MODULE_FILE, refused, error);
    if (error || mkfifo(fifo.c_str(), 0600) != 0) return kSetUpFailed;
    const std::vector<std::string> targets = {good, refused, fifo};
    for (const Swap swap : {Swap::kRename, Swap::kSymlink}) {
        Tally tally;
        if (const int verdict = loadWhileSwapping(swap, path, targets, tally)) return verdict;
        if (tally.loaded == 0 || tally.refused == 0) return kNeverBoth;
        fs::remove(path, error);
    }
    return 0;
}

TEST(LoadRace, NoLoadOfAFileSwappedInAfterTheChecks) {
    // Refused outright, so that a failure below is the race's.
    const zorhost::FileSource refused(REFUSED_MODULE_FILE);
    EXPECT_THROW(zorhost::checkElfBeforeLoading(refused), zorhost::ModuleFileError);

    const fs::path dir = fs::temp_directory_path() / ("load_race_test." + std::to_string(getpid()));
    fs::create_directories(dir);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) _exit(race(dir));

    int status = 0;
    const auto deadline = std::chrono::steady_clock::now() + kAllowed;
    pid_t ended = 0;
    while ((ended = waitpid(child, &status, WNOHANG)) == 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    if (ended == 0) {
        kill(child, SIGKILL);
        waitpid(child, &status, 0);
    }
    fs::remove_all(dir);
    ASSERT_NE(ended, 0) << "the loads did not end within " << kAllowed.count() << " s: one waits";
    ASSERT_FALSE(WIFSIGNALED(status)) << "a load ended in signal " << WTERMSIG(status);
    ASSERT_TRUE(WIFEXITED(status));
    switch (WEXITSTATUS(status)) {
    case 0: break;
    case REFUSED_MODULE_STATUS: FAIL() << "the refused module was loaded: its initialiser ran"; break;
    case kWrongModule: FAIL() << "a load gave a module other than the good one"; break;
    case kNeverBoth: FAIL() << "the loads were never both loaded and refused: no race was run"; break;
    default: FAIL() << "the race ended with status " << WEXITSTATUS(status);
    }
}

// Each load is a sealed copy, named by its descriptor; a descriptor's
// number comes free again once its module is loaded. A second module loaded
// while the first is must still be the file asked for, not the first one
// again under the number it was loaded by.
TEST(LoadRace, EachLoadIsTheFileAskedForWhileOthersAreLoaded) {
    tembrax::testing::BuiltModule edited(tembrax::testing::bytesOfFile(TEMBRAX_MODULE_FILE));
    edited.bytes[edited.firstMarkerText()] = 'q';  // "quobel R11 native"
    const fs::path path = fs::temp_directory_path() / ("load_race_test.edited." + std::to_string(getpid()));
    {
        std::ofstream out(path, std::ios::binary);
        out.write(reinterpret_cast<const char*>(edited.bytes.data()),
                  static_cast<std::streamsize>(edited.bytes.size()));
    }
    const std::string original = "Quobel R11 native", changed = "quobel R11 native";
    auto firstMarker = [](const zorhost::Module& module) {
        const auto markers = zorhost::markersInLoadedImage(module.handle());
        return markers.empty() ? std::string() : markers.front().text;
    };
    {
        const zorhost::Module first(TEMBRAX_MODULE_FILE);
        for (int round = 0; round < 3; ++round) {
            SCOPED_TRACE("round " + std::to_string(round));
            const zorhost::Module second(path.string());
            EXPECT_EQ(firstMarker(second), changed);
            const zorhost::Module third(TEMBRAX_MODULE_FILE);
            EXPECT_EQ(firstMarker(third), original);
            EXPECT_NE(second.handle(), first.handle());
        }
        EXPECT_EQ(firstMarker(first), original);
    }
    fs::remove(path);
}

}  // namespace
