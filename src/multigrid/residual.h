// The relative residual of a given pressure, measured as the multigrid
// measures its own.
#pragma once

#include "base/SolverParameters.h"

namespace zelkor {

// |D^-1 (r - m_r)| / |D^-1 (f - m_f)| with r = f - L x, for the system of
// multigridSolve (L = D A the symmetric form of the host operator, f = D b)
// on the grid and weights of `parameters`: the residual the multigrid stops
// on, relative to that of the zero start, m the mean of each piece of the
// domain over its active cells where L is singular (none is removed where
// it is not). Computed in double whatever U, with the host rules of the
// cells in double (the weights are those of `parameters`): for float fields
// it is the residual of the double system of the same values, so that a
// float pressure's residual is that pressure's and not the rounding of the
// pass. With `holes`, the domain is where Sx is not NaN, and a domain with
// holes is classified as the multigrid classifies it (its fine level, its
// pieces, a few fields of double); without, every cell is inside and the
// fields are read once, in one pass (a NaN then gives NaN).
//
// Returns 0 where no cell is active (a grid of one cell) or where f less its
// means and r less theirs both vanish; +inf where only the first does; NaN
// (or inf) where x, or the sources inside the domain, hold NaN or infinite
// values. Runs on the calling thread's team; the result is bit-identical for
// any team size. std::bad_alloc when memory runs out.
template <typename U>
double relativeResidual(const U* x, const U* Sx, const U* Sy, const U* Sz, const SolverParameters<double>& parameters,
                        bool holes);

}  // namespace zelkor
