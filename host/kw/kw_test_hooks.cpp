// kw_test_hooks.cpp - libkw's hooks for the tests (kw_test_hooks.h), and the
// state they keep. The state is file-scope, so libkw exports no data: a
// second copy of the library (the loader's tests load it as a module file)
// shares nothing with the first.

#include "kw_test_hooks.h"

#include <algorithm>
#include <atomic>

#include "kw_array.h"

namespace {

std::atomic<std::int64_t> gLiveArrays{0};
thread_local int tCreationsToFail = 0;

}  // namespace

namespace kw::detail {

void arrayMade() { gLiveArrays.fetch_add(1, std::memory_order_relaxed); }

void arrayReleased() { gLiveArrays.fetch_sub(1, std::memory_order_relaxed); }

bool creationFails() {
    if (tCreationsToFail == 0) return false;
    --tCreationsToFail;
    return true;
}

}  // namespace kw::detail

namespace kw {

int queryCount(const kwHandle* array) {
    return array->queries.load(std::memory_order_relaxed);
}

std::vector<char16_t> textOf(const kwHandle* array) { return array->text; }

std::int64_t liveArrays() { return gLiveArrays.load(std::memory_order_relaxed); }

void failNextCreations(int count) { tCreationsToFail = std::max(count, 0); }

}  // namespace kw
