// The domain of a solve weighted by the variance of the gradient as the
// weighted multigrid sees it (its pieces), and the part of a measured
// gradient that a pressure does not explain, edge by edge (what a solve
// weighted by estimated variances reads to estimate them).
#pragma once

#include <cstdint>
#include <vector>

#include "base/SolverParameters.h"
#include "operator/edge_weights.h"
#include "operator/stencil.h"

namespace zelkor {

// For each component a of the gradient (x, y[, z]) and each cell c of the
// domain `inside`: the mean over the face edges along axis a that join c to a
// neighbour n inside of r^2 / (h_a^2 / 2), r = increment - (x[n] - x[c]) the
// residual of the edge's datum (edgeIncrement: the trapezoid of S_a) against
// the pressure x. With S_a noise of variance s^2 at both ends, the datum's
// variance is (h_a^2 / 4) (2 s^2): the figure is then an estimate of s^2, less
// the part the pressure absorbs. NaN at the cells outside the domain and at
// those with no such edge. `out[a]` holds one field of U per component; the
// residuals are formed in double. Runs on the calling thread's team; the
// result does not depend on its size.
template <typename U>
void faceEdgeResiduals(const U* x, const U* const S[3], const std::uint8_t* inside, const GridExtent& g,
                       const double h[3], int ndim, U* const out[3]);

// Labels the pieces of the weighted multigrid's fine level on the domain of
// Sx (NaN outside) with the variances v into labels (core layout): 0 outside,
// 1, 2, ... in the order in which a scan in cell order first meets them,
// joined along the edges of nonzero factor only (an untrusted edge joins
// nothing). Returns the sizes of the pieces, in that order.
template <typename T>
std::vector<std::int64_t> weightedPieceLabels(const T* Sx, const SolverParameters<T>& p,
                                              const GradientVariance<T>& v, std::int32_t* labels);

}  // namespace zelkor
