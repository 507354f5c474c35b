// The host interface from C: an entry point compiled as C sees the same
// services, and a host error raised from C abandons its call.

#include <gtest/gtest.h>

#include "kw_host.h"
#include "zor_host.h"

extern "C" void doubleInC(int nlhs, kwHandle* plhs[], int nrhs, const kwHandle* prhs[]);

namespace {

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

}  // namespace
