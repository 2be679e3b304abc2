// The system matrix and the right-hand side of the omnidirectional stencil on
// the host. Both write every cell; every cell is computed by the same fixed
// sequence of operations, so the result does not depend on the thread count.
#pragma once

#include "setup/SolverParameters.h"

namespace zelkor {

// out = A x; rhs supplies the mask (NaN cells are outside the domain).
// out must be distinct from x and rhs.
template <typename T>
void MatrixMul_Omnidirectional_CPU(T* out, const T* x, const T* rhs, const SolverParameters<T>* parameters);

// b from the source terms; Sx supplies the mask. x is not read.
// b must be distinct from Sx, Sy and Sz.
template <typename T>
void UpdateRHS_Vector_CPU(const T* x, T* b, const T* Sx, const T* Sy, const T* Sz,
                          const SolverParameters<T>* parameters);

}  // namespace zelkor
