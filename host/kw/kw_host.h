// kw_host.h - the stand-in host's own side of libkw: making, inspecting and
// releasing host arrays. A module never sees this header; it has only the
// services of kw.h.
#ifndef ZORHOST_KW_HOST_H
#define ZORHOST_KW_HOST_H

#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "kw.h"

namespace kw {

// Releases an array made by this library, null included.
void destroy(kwHandle* array);

struct Release {
    void operator()(kwHandle* array) const { destroy(array); }
};
using Array = std::unique_ptr<kwHandle, Release>;

// A double array of rows x cols, its values in column-major order. values
// must hold rows * cols elements; an empty span gives zeros. More than
// INT_MAX elements throw std::length_error.
Array makeDouble(int rows, int cols, std::span<const double> values = {});
// The same with its values unset, for a host that writes every one of them
// before anything reads the array.
Array makeUnsetDouble(int rows, int cols);
// A double array of rows x cols over values that stay the caller's: a host
// whose data already lies in memory of its own (a Python array) lends it
// rather than copying it. values must hold rows * cols elements and outlive
// the array; a module may write them only when the array is its result
// (ResultReuse). More than INT_MAX elements throw std::length_error.
Array borrowDouble(int rows, int cols, double* values);
Array makeScalar(double value);
// A 1 x N row (N = values.size()).
Array makeRow(std::span<const double> values);
// A text array: a 1 x N row of character codes, one per byte; the empty text
// is 0 x 0. A text array is never double, and kwGetPr gives it null.
Array makeText(std::string_view text);

// While alive, records every array that kwCreateDoubleMatrix makes on this
// thread, so that a host can tell what a module call created and release it
// whatever way the call ended. Logs nest: the innermost one records.
class CreationLog {
public:
    CreationLog();
    ~CreationLog();
    CreationLog(const CreationLog&) = delete;
    CreationLog& operator=(const CreationLog&) = delete;

    bool contains(const kwHandle* array) const;
    // Hands over one recorded array; null when it is not recorded.
    Array take(kwHandle* array);
    // Releases every array still recorded.
    void releaseAll();

    // Used by kwCreateDoubleMatrix.
    void record(kwHandle* array);

private:
    std::vector<kwHandle*> created_;
    CreationLog* outer_;
};

// While alive, kwCreateDoubleMatrix on this thread answers a request for
// exactly this array's shape with the array itself, values as they stand,
// instead of making a new one; the array stays its owner's and no creation
// log records it. zorhost hands a module the result it made itself without
// zeros this way, and the benchmark times a module's work apart from the
// host's allocation.
class ResultReuse {
public:
    explicit ResultReuse(kwHandle* array);
    ~ResultReuse();
    ResultReuse(const ResultReuse&) = delete;
    ResultReuse& operator=(const ResultReuse&) = delete;

private:
    kwHandle* outer_;
};

}  // namespace kw

#endif  // ZORHOST_KW_HOST_H
