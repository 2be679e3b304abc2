// The passes over the field around the DCT-II pair of the exact solve of a
// grid without holes: its right-hand side, the eigenvalues of its operator,
// and the division of the transformed right-hand side by them.
#pragma once

#include <cstdint>
#include <vector>

#include "base/SolverParameters.h"
#include "operator/stencil.h"

namespace zelkor {

// f = D b of every cell of the full grid of p (x fastest), written to f: the
// right-hand side of the symmetric system L x = f that the multigrid solves
// (rhsCell times the cell's denominator; on cells whose neighbours are all
// present, rhsCell itself), in T, for the sources Sx, Sy, Sz (Sz not read in
// 2D, and may be null). One pass, on the calling thread's team. Returns
// whether every value of f is finite. The face-crossing stencil only
// (std::invalid_argument for the other).
template <typename T>
bool fullGridRhs(const T* Sx, const T* Sy, const T* Sz, const SolverParameters<T>& p, T* f);

// The eigenvalues of L on the full grid of p under the face-crossing stencil
// along axis a (0, 1, 2): 4 w_a sin^2(pi k / (2 n_a)) for k < n_a, w_a the
// weight of that axis's neighbours, formed in double and rounded to T once.
// The Neumann Laplacian of one weight per axis that L is there is
// diagonalised by the DCT-II, its eigenvalues the sums of one of each axis.
// std::invalid_argument for the cell-centered stencil.
template <typename T>
std::vector<T> faceCrossingEigenvalues(const SolverParameters<T>& p, int axis);

// x_c = x_c / (ex[i] + (ey[j] + ez[k])) on the grid g (x fastest), with the
// first cell, the constant's coefficient, set to 0: the transformed
// right-hand side divided by the eigenvalues, the zero-mean solution. One
// pass, on the calling thread's team. Returns whether every coefficient, the
// first one as it was given, is finite.
template <typename T>
bool divideByEigenvalues(T* x, const T* ex, const T* ey, const T* ez, const GridExtent& g);

}  // namespace zelkor
