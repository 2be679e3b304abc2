// Consecutive cells of a line in one vector of T: every lane does the
// operations of one cell, in the same order, so the result is bit for bit
// that of the cell loop. Host code only (GCC vector extensions).
#pragma once

#include <cstring>

namespace zelkor {

template <typename T>
struct LanesOf;
template <>
struct LanesOf<float> {
    typedef float type __attribute__((vector_size(32)));
};
template <>
struct LanesOf<double> {
    typedef double type __attribute__((vector_size(32)));
};
template <typename T>
using Lanes = typename LanesOf<T>::type;

template <typename T>
constexpr int kLanes = 32 / sizeof(T);

template <typename T>
inline __attribute__((always_inline)) Lanes<T> loadLanes(const T* from) {
    Lanes<T> v;
    std::memcpy(&v, from, sizeof v);
    return v;
}

template <typename T>
inline __attribute__((always_inline)) void storeLanes(T* to, const Lanes<T>& v) {
    std::memcpy(to, &v, sizeof v);
}

}  // namespace zelkor
