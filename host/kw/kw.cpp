// kw.cpp - libkw: the host's arrays.
//
// An array is a class (double or text), a shape and its elements in
// column-major order (kw_array.h). Text elements are character codes and
// are kept apart from the double data, so a text array has no kwGetPr data
// at all. Every query on an array is counted, for the tests
// (kw_test_hooks.h).

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <limits>
#include <new>
#include <stdexcept>
#include <vector>

#include "kw_array.h"
#include "kw_host.h"
#include "zor.h"

namespace {

thread_local kw::CreationLog* tCreationLog = nullptr;
thread_local kwHandle* tReusedResult = nullptr;

const kwHandle& counted(const kwHandle* array) {
    array->queries.fetch_add(1, std::memory_order_relaxed);
    return *array;
}

kwHandle* newArray(bool isDouble, int rows, int cols) {
    auto* array = new kwHandle{isDouble, rows, cols, {}, nullptr, {}};
    kw::detail::arrayMade();
    return array;
}

}  // namespace

extern "C" {

bool kwIsDouble(const kwHandle* array) { return counted(array).isDouble; }

bool kwIsEmpty(const kwHandle* array) {
    const kwHandle& a = counted(array);
    return a.rows == 0 || a.cols == 0;
}

int kwGetM(const kwHandle* array) { return counted(array).rows; }

int kwGetN(const kwHandle* array) { return counted(array).cols; }

int kwGetNumberOfElements(const kwHandle* array) {
    const kwHandle& a = counted(array);
    return a.rows * a.cols;
}

double* kwGetPr(const kwHandle* array) {
    const kwHandle& a = counted(array);
    if (!a.isDouble || a.rows == 0 || a.cols == 0) return nullptr;
    if (a.borrowed != nullptr) return a.borrowed;
    return const_cast<double*>(a.values.data());
}

// Negative sizes count as 0. A shape whose element count does not fit in int
// cannot be a host array; like running out of memory, it is a host error.
// zorErrMsgTxt jumps straight back to the host's call, past this frame, so
// it is raised only where nothing here needs destroying: never inside the
// try block.
kwHandle* kwCreateDoubleMatrix(int rows, int cols, int /*flag*/) {
    rows = std::max(rows, 0);
    cols = std::max(cols, 0);
    const std::int64_t count = static_cast<std::int64_t>(rows) * cols;
    if (count > std::numeric_limits<int>::max())
        zorErrMsgTxt("Requested array exceeds the maximum array size.");
    if (kw::detail::creationFails()) zorErrMsgTxt("Out of memory.");
    if (tReusedResult != nullptr && tReusedResult->rows == rows && tReusedResult->cols == cols)
        return tReusedResult;
    kwHandle* array = nullptr;
    try {
        array = newArray(true, rows, cols);
        array->values.resize(static_cast<std::size_t>(count), 0.0);
        if (tCreationLog != nullptr) tCreationLog->record(array);
    } catch (const std::bad_alloc&) {
        kw::destroy(array);
        array = nullptr;
    }
    if (array == nullptr) zorErrMsgTxt("Out of memory.");
    return array;
}

}  // extern "C"

namespace kw {

ResultReuse::ResultReuse(kwHandle* array) : outer_(tReusedResult) { tReusedResult = array; }

ResultReuse::~ResultReuse() { tReusedResult = outer_; }

void destroy(kwHandle* array) {
    if (array == nullptr) return;
    delete array;
    kw::detail::arrayReleased();
}

Array makeDouble(int rows, int cols, std::span<const double> values) {
    rows = std::max(rows, 0);
    cols = std::max(cols, 0);
    if (static_cast<std::int64_t>(rows) * cols > std::numeric_limits<int>::max())
        throw std::length_error("a host array holds at most INT_MAX elements");
    Array array(newArray(true, rows, cols));
    const auto count = static_cast<std::size_t>(rows) * static_cast<std::size_t>(cols);
    if (values.empty()) {
        array->values.resize(count, 0.0);
    } else {
        array->values.assign(values.begin(), values.begin() + std::min(count, values.size()));
        array->values.resize(count, 0.0);
    }
    return array;
}

Array makeUnsetDouble(int rows, int cols) {
    rows = std::max(rows, 0);
    cols = std::max(cols, 0);
    if (static_cast<std::int64_t>(rows) * cols > std::numeric_limits<int>::max())
        throw std::length_error("a host array holds at most INT_MAX elements");
    Array array(newArray(true, rows, cols));
    array->values.resize(static_cast<std::size_t>(rows) * static_cast<std::size_t>(cols));
    return array;
}

Array borrowDouble(int rows, int cols, double* values) {
    rows = std::max(rows, 0);
    cols = std::max(cols, 0);
    if (static_cast<std::int64_t>(rows) * cols > std::numeric_limits<int>::max())
        throw std::length_error("a host array holds at most INT_MAX elements");
    Array array(newArray(true, rows, cols));
    array->borrowed = values;
    return array;
}

Array makeScalar(double value) { return makeDouble(1, 1, {&value, 1}); }

Array makeRow(std::span<const double> values) {
    return makeDouble(values.empty() ? 0 : 1, static_cast<int>(values.size()), values);
}

Array makeText(std::string_view text) {
    if (text.size() > static_cast<std::size_t>(std::numeric_limits<int>::max()))
        throw std::length_error("a host array holds at most INT_MAX elements");
    const int n = static_cast<int>(text.size());
    Array array(newArray(false, n == 0 ? 0 : 1, n));
    for (unsigned char code : text) array->text.push_back(code);
    return array;
}

CreationLog::CreationLog() : outer_(tCreationLog) { tCreationLog = this; }

CreationLog::~CreationLog() {
    releaseAll();
    tCreationLog = outer_;
}

void CreationLog::record(kwHandle* array) { created_.push_back(array); }

bool CreationLog::contains(const kwHandle* array) const {
    return std::find(created_.begin(), created_.end(), array) != created_.end();
}

Array CreationLog::take(kwHandle* array) {
    const auto it = std::find(created_.begin(), created_.end(), array);
    if (it == created_.end()) return nullptr;
    created_.erase(it);
    return Array(array);
}

void CreationLog::releaseAll() {
    for (kwHandle* array : created_) destroy(array);
    created_.clear();
}

}  // namespace kw
