// The system matrix and the right-hand side of the omnidirectional stencil on
// the host. Both write every cell; every cell is computed by the same fixed
// sequence of operations, so the result does not depend on the thread count.
#pragma once

#include <cstdint>

#include "setup/SolverParameters.h"

namespace zelkor {

// out = A x; rhs supplies the mask (NaN cells are outside the domain).
// out must be distinct from x and rhs.
template <typename T>
void MatrixMul_Omnidirectional_CPU(T* out, const T* x, const T* rhs, const SolverParameters<T>* parameters);

// out = A x at the cells [begin, end) only, on the calling thread: the values
// of the whole-field call at those cells. The host CG driver's fused
// iteration gives each thread of its team a block of cells this way. With
// `full` (the marks of markFullCells_CPU for this rhs) the test of whether a
// run of cells takes the full row reads one byte per cell, not the mask
// values of the cells and all their neighbours; the values are the same.
template <typename T>
void MatrixMul_Omnidirectional_Cells(T* out, const T* x, const T* rhs, const SolverParameters<T>* parameters,
                                     std::int64_t begin, std::int64_t end, const std::uint8_t* full = nullptr);

// full[c] = 1 for the cells whose neighbours all lie inside the grid and
// which, with all their neighbours, are unmasked in rhs; 0 for the others.
template <typename T>
void markFullCells_CPU(std::uint8_t* full, const T* rhs, const SolverParameters<T>* parameters);

// b from the source terms; Sx supplies the mask. x is not read.
// b must be distinct from Sx, Sy and Sz.
template <typename T>
void UpdateRHS_Vector_CPU(const T* x, T* b, const T* Sx, const T* Sy, const T* Sz,
                          const SolverParameters<T>* parameters);

}  // namespace zelkor
