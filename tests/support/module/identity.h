// identity.h - what the built module file must say of itself on every
// platform, for the identity suites of ELF and PE builds alike.
#ifndef TEMBRAX_TESTS_SUPPORT_IDENTITY_H
#define TEMBRAX_TESTS_SUPPORT_IDENTITY_H

#include <set>
#include <string>
#include <vector>

#include "module_file.h"

namespace tembrax::testing {

inline const std::string kModuleFile = TEMBRAX_MODULE_FILE;
inline const std::string kKwLibraryFile = KW_LIBRARY_FILE;

// The module's marker strings: id, language, text.
inline const std::vector<zorhost::Marker> kModuleMarkers = {
    {100, 1033, "Quobel R11 native"},
    {101, 1033, "not inlined"},
};

// The services of libkw that the module calls, and that libkw defines;
// zorErrMsgTxt, the one of libzor, besides.
inline const std::set<std::string> kKwServices = {
    "kwIsDouble", "kwIsEmpty", "kwGetM", "kwGetN", "kwGetNumberOfElements", "kwGetPr",
    "kwCreateDoubleMatrix"};

}  // namespace tembrax::testing

// A build that links sanitizer runtimes into the module gives up its
// standalone linkage (TEMBRAX_STRICT_MODULE_LINK=OFF); only the exports and
// markers hold there.
#define SKIP_UNLESS_STANDALONE_LINK()                                                   \
    if (!TEMBRAX_STRICT_MODULE_LINK) GTEST_SKIP() << "module built without its standalone link"

#endif  // TEMBRAX_TESTS_SUPPORT_IDENTITY_H
