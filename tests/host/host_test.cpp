// The stand-in host on its own: its interface from C, the files its loader
// refuses, and a result it hands back for a module to fill in place.

#if defined(_WIN32)
#include <process.h>
#define getpid _getpid
#else
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <bit>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "kw_host.h"
#include "module.h"
#include "support/module/module_call.h"
#include "zor_host.h"

extern "C" void doubleInC(int nlhs, kwHandle* plhs[], int nrhs, const kwHandle* prhs[]);

namespace {

using tembrax::testing::loadedModule;

// An entry point compiled as C, and without unwind tables, sees the same
// services, and a host error raised from C abandons its call: nothing
// unwinds through it (an exception thrown across it would end the program).
TEST(HostApiFromC, ServicesAndErrors) {
    const double values[] = {1, 2, 3, 4, 5, 6};
    const kw::Array matrix = kw::makeDouble(2, 3, values);
    const kw::Array text = kw::makeText("abc");
    kw::CreationLog created;

    kwHandle* slots[1] = {nullptr};
    const kwHandle* args[1] = {matrix.get()};
    ASSERT_FALSE(zor::invoke(doubleInC, 1, slots, 1, args));
    ASSERT_TRUE(created.contains(slots[0]));
    ASSERT_EQ(kwGetM(slots[0]), 2);
    ASSERT_EQ(kwGetN(slots[0]), 3);
    for (int i = 0; i < 6; ++i) EXPECT_EQ(kwGetPr(slots[0])[i], 2 * values[i]);

    kwHandle* untouched[1] = {nullptr};
    args[0] = text.get();
    EXPECT_EQ(zor::invoke(doubleInC, 1, untouched, 1, args), "Give one double array.");
    EXPECT_EQ(untouched[0], nullptr);
}

// Entry points that nest calls, the way a module calling back into the host
// would: the outer one calls the inner one through the host, notes what came
// back, and then raises its own error. Nothing with a destructor is alive
// where either raises.
void raisesInner(int, kwHandle*[], int, const kwHandle*[]) { zorErrMsgTxt("Inner error."); }

thread_local bool tInnerErrorCameBack = false;

void callsThenRaises(int nlhs, kwHandle* plhs[], int nrhs, const kwHandle* prhs[]) {
    {
        const std::optional<std::string> inner = zor::invoke(raisesInner, nlhs, plhs, nrhs, prhs);
        tInnerErrorCameBack = inner == "Inner error.";
    }
    zorErrMsgTxt("Outer error.");
}

// A host error abandons the innermost call alone: its message comes back to
// the call that made it, which goes on until it raises its own.
TEST(HostErrors, NestedCallsAreAbandonedOneAtATime) {
    kwHandle* slots[1] = {nullptr};
    tInnerErrorCameBack = false;
    EXPECT_EQ(zor::invoke(callsThenRaises, 1, slots, 0, nullptr), "Outer error.");
    EXPECT_TRUE(tInnerErrorCameBack);
    EXPECT_EQ(zor::invoke(raisesInner, 1, slots, 0, nullptr), "Inner error.");
    EXPECT_EQ(slots[0], nullptr);
}

// The benchmark times the module filling an array the host hands back
// instead of a new one: the call must fill exactly that array, and only a
// request of its shape may get it.
TEST(ResultReuse, AHostHandingBackOneResultHasItFilledInPlace) {
    const kw::Array reused = kw::makeDouble(1, 3);
    const kw::Array year = kw::makeScalar(2000), day = kw::makeScalar(1);
    const std::vector<double> months = {1, 2, 3};
    const kw::Array month = kw::makeDouble(1, 3, months);
    const kwHandle* prhs[] = {year.get(), month.get(), day.get()};
    kwHandle* plhs[1] = {nullptr};
    {
        const kw::ResultReuse reuse(reused.get());
        ASSERT_FALSE(zor::invoke(loadedModule().entry(), 1, plhs, 3, prhs));
        EXPECT_EQ(plhs[0], reused.get());
        const double* out = kwGetPr(reused.get());
        EXPECT_EQ(std::vector<double>(out, out + 3), (std::vector<double>{730486, 730517, 730546}));

        const kw::Array column = kw::makeDouble(3, 1, months);
        const kwHandle* other[] = {year.get(), column.get(), day.get()};
        ASSERT_FALSE(zor::invoke(loadedModule().entry(), 1, plhs, 3, other));
        EXPECT_NE(plhs[0], reused.get());
        kw::destroy(plhs[0]);
    }
    ASSERT_FALSE(zor::invoke(loadedModule().entry(), 1, plhs, 3, prhs));
    EXPECT_NE(plhs[0], reused.get());
    kw::destroy(plhs[0]);
}

// A host that lends its own memory (the Python package) has the module read
// the arguments there and write its result there, with nothing copied: the
// arrays answer with the lender's pointers, and releasing them leaves the
// memory as the call left it.
TEST(ResultReuse, ALentResultIsFilledInTheLendersMemory) {
    std::vector<double> years = {2000, 2000, 2001}, months = {1, 3, 1}, day = {1};
    std::vector<double> out(3, -1.0);
    {
        const kw::Array year = kw::borrowDouble(3, 1, years.data());
        const kw::Array month = kw::borrowDouble(3, 1, months.data());
        const kw::Array lentDay = kw::borrowDouble(1, 1, day.data());
        const kw::Array result = kw::borrowDouble(3, 1, out.data());
        EXPECT_EQ(kwGetPr(year.get()), years.data());
        EXPECT_EQ(kwGetNumberOfElements(year.get()), 3);
        const kwHandle* prhs[] = {year.get(), month.get(), lentDay.get()};
        kwHandle* plhs[1] = {nullptr};
        const kw::ResultReuse reuse(result.get());
        ASSERT_FALSE(zor::invoke(loadedModule().entry(), 1, plhs, 3, prhs));
        EXPECT_EQ(plhs[0], result.get());
    }
    EXPECT_EQ(out, (std::vector<double>{730486, 730546, 730852}));
    EXPECT_EQ(kwGetPr(kw::borrowDouble(0, 3, nullptr).get()), nullptr);
}

// The host may make arrays of its own without zeros (zorhost fills its
// matrices at once), but an array a module asks for is all zeros still,
// also in memory that such an array left with other values.
TEST(UnsetArrays, AModulesNewArrayIsZerosWhateverTheHostLeftBehind) {
    constexpr int kRows = 1000, kCols = 6;
    for (int round = 0; round < 3; ++round) {
        kw::Array unset = kw::makeUnsetDouble(kRows, kCols);
        ASSERT_EQ(kwGetNumberOfElements(unset.get()), kRows * kCols);
        std::fill_n(kwGetPr(unset.get()), kRows * kCols, -1.5);
        unset.reset();
        const kw::CreationLog created;
        const kwHandle* fresh = kwCreateDoubleMatrix(kRows, kCols, 0);
        const double* values = kwGetPr(fresh);
        EXPECT_TRUE(std::all_of(values, values + kRows * kCols, [](double v) {
            return std::bit_cast<std::uint64_t>(v) == 0;
        }));
    }
}

// A file that is not a module the loader can use is refused with a
// message that names it, before anything of it is mapped or run. (A module
// cut short is refused on ELF systems in identity_test, length by length.)
TEST(Loader, NamesTheFileItCannotUse) {
    const std::filesystem::path dir =
        std::filesystem::temp_directory_path() / ("host_test." + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    auto put = [&dir](const char* name, std::string_view bytes) {
        const std::string path = (dir / name).string();
        std::ofstream(path, std::ios::binary) << bytes;
        return path;
    };
    struct Case {
        std::string path;
        const char* says;
    };
    std::vector<Case> cases = {
        {"/nonexistent/tembrax.so", "cannot load module '/nonexistent/tembrax.so'"},
#if defined(_WIN32)
        {KW_LIBRARY_FILE, "has no zorFunction"},
#else
        // The C++ runtime's thread-local storage is refused before the
        // entry point is looked for.
        {KW_LIBRARY_FILE, "it has thread-local storage"},
#endif
        {dir.string(), "not a regular file"},
    };
#if defined(_WIN32)
    std::string image;
    {
        std::ifstream in(TEMBRAX_MODULE_FILE, std::ios::binary);
        image.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    cases.push_back({put("cut.dll", std::string_view(image).substr(0, image.size() / 2)), ""});
#else
    // Opening a FIFO would wait for a writer for ever.
    const std::string fifo = (dir / "fifo.so").string();
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    cases.push_back({fifo, "not a regular file"});
    cases.push_back({put("text.so", "zorFunction is not in here\n"), "not an ELF file"});
    cases.push_back({put("empty.so", ""), "not an ELF file"});
    cases.push_back({"/tmp/" + std::string(4'210, 'n'), "cannot be opened: File name too long"});
#endif
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        try {
            zorhost::Module loaded(c.path);
            ADD_FAILURE() << "loaded";
        } catch (const zorhost::LoadError& error) {
            const std::string what = error.what();
            EXPECT_NE(what.find(c.says), std::string::npos) << what;
            EXPECT_NE(what.find(c.path), std::string::npos) << what;
        }
    }
    std::filesystem::remove_all(dir);
}

}  // namespace
