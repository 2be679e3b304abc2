// The convergence history of a solve as Python gets it: one row per entry,
// (iteration, relative residual, reserved), in the solve's element type.
#pragma once

#include <pybind11/numpy.h>

#include <cstdint>
#include <vector>

#include "cg/ResidualHistory.h"

namespace zelkor {

template <typename T>
pybind11::array_t<T> historyArray(const std::vector<ResidualEntry>& entries) {
    const auto rows = static_cast<std::int32_t>(entries.size());
    pybind11::array_t<T> history({static_cast<pybind11::ssize_t>(rows), static_cast<pybind11::ssize_t>(3)});
    T* h = history.mutable_data();
    for (std::int32_t r = 0; r < rows; ++r) {
        h[3 * r + 0] = static_cast<T>(entries[r].iteration);
        h[3 * r + 1] = static_cast<T>(entries[r].relRes);
        h[3 * r + 2] = static_cast<T>(entries[r].reserved);
    }
    return history;
}

}  // namespace zelkor
