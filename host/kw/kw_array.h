// kw_array.h - libkw's own: what a host array is, and what the services
// (kw.cpp) tell the test hooks (kw_test_hooks.cpp). Nothing outside libkw
// includes it.
#ifndef ZORHOST_KW_ARRAY_H
#define ZORHOST_KW_ARRAY_H

#include <atomic>
#include <memory>
#include <new>
#include <utility>
#include <vector>

#include "kw.h"

namespace kw::detail {

// Leaves new elements unset, so that an array the host fills at once is not
// zeroed first; kwCreateDoubleMatrix zeroes its arrays itself.
template <typename T>
struct UnsetAllocator : std::allocator<T> {
    template <typename U>
    struct rebind {
        using other = UnsetAllocator<U>;
    };
    UnsetAllocator() = default;
    template <typename U>
    UnsetAllocator(const UnsetAllocator<U>&) noexcept {}
    template <typename U>
    void construct(U* place) noexcept {
        ::new (static_cast<void*>(place)) U;
    }
    template <typename U, typename... Args>
    void construct(U* place, Args&&... args) {
        ::new (static_cast<void*>(place)) U(std::forward<Args>(args)...);
    }
};

// What the services tell the test hooks (kw_test_hooks.cpp), which keep the
// count of live arrays and the creations still to fail.
void arrayMade();
void arrayReleased();
// Whether this call of kwCreateDoubleMatrix is to fail as if the host were
// out of memory; a failure asked for is used up by it.
bool creationFails();

}  // namespace kw::detail

struct kwHandle {
    bool isDouble;
    int rows;
    int cols;
    std::vector<double, kw::detail::UnsetAllocator<double>> values;
    double* borrowed;  // the data of a lent array, which values then leaves empty
    std::vector<char16_t> text;
    // Every query a service answers, so that a test can tell which
    // arguments a module looked at (kw::queryCount).
    mutable std::atomic<int> queries{0};
};

#endif  // ZORHOST_KW_ARRAY_H
