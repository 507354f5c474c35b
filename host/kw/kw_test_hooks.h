// kw_test_hooks.h - what the tests and the benchmark ask of libkw that no
// host needs: how often an array was queried, the text of a text array, the
// arrays still alive, and creations made to fail. Built into libkw, since
// they read and set the state its services keep; zorhost never includes
// this header.
#ifndef ZORHOST_KW_TEST_HOOKS_H
#define ZORHOST_KW_TEST_HOOKS_H

#include <cstdint>
#include <vector>

#include "kw.h"

namespace kw {

// How many kw queries (kwIsDouble, kwIsEmpty, kwGetM, kwGetN,
// kwGetNumberOfElements, kwGetPr) this array has answered.
int queryCount(const kwHandle* array);
// The character codes of a text array; empty for a double array.
std::vector<char16_t> textOf(const kwHandle* array);
// Arrays made by this library and not yet released, in the whole process.
std::int64_t liveArrays();

// Makes the next count calls of kwCreateDoubleMatrix on this thread fail the
// way they do when the host is out of memory: they make nothing and raise
// the host error "Out of memory.". 0 ends it early.
void failNextCreations(int count);

}  // namespace kw

#endif  // ZORHOST_KW_TEST_HOOKS_H
