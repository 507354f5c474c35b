// expect.h - the support's checks as GoogleTest assertions, for the suites
// (the fuzzers and the benchmark use the plain functions):
//
//   EXPECT_TRUE(gives(watchedCall(handles(args)), Expected::failure(kArgCount)));
//   EXPECT_TRUE(sameBinary64(date(2000, 1, 1), 730486));
#ifndef TEMBRAX_TESTS_SUPPORT_EXPECT_H
#define TEMBRAX_TESTS_SUPPORT_EXPECT_H

#include <string>

#include <gtest/gtest.h>

#include "support/module/bits.h"
#include "support/module/module_call.h"

namespace tembrax::testing {

template <class Call>
::testing::AssertionResult gives(const Call& call, const Expected& expected) {
    const std::string wrong = whatIsWrong(call, expected);
    if (wrong.empty()) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << wrong;
}

inline ::testing::AssertionResult sameBinary64(double got, double expected) {
    if (sameBits(got, expected)) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << showBits(got) << ", expected " << showBits(expected);
}

}  // namespace tembrax::testing

#endif  // TEMBRAX_TESTS_SUPPORT_EXPECT_H
