// The fine level of a grid without holes, in miniature: what a pass over a
// full grid needs to know of each cell's neighbourhood, without a field of
// classes of the grid's size.
#pragma once

#include <algorithm>
#include <cstdint>
#include <vector>

#include "base/SolverParameters.h"
#include "multigrid/fine_level.h"
#include "operator/stencil.h"

namespace zelkor {
namespace mg {

// The fine level of the grid of at most three cells along each axis, with
// the same weights, whose cells stand for the cells of the grid at the same
// place relative to its edges (the first, the last, or one between along
// each axis). Each shares their neighbourhood, denominator and class: which
// neighbours lie inside the grid is decided axis by axis, and only at the
// edges. (Its fine level points into `inside`: a Miniature is not copied.)
template <typename T>
struct Miniature {
    std::vector<T> inside;  // its mask: no cell outside
    FineLevel<T> fine;
    GridExtent g;  // the grid's

    explicit Miniature(const SolverParameters<T>& p) : g(gridExtent(p)) {
        SolverParameters<T> q = p;
        setBoxSize(q, std::min<std::int64_t>(g.nx, 3), std::min<std::int64_t>(g.ny, 3),
                   std::min<std::int64_t>(g.nz, 3));
        inside.assign(static_cast<std::size_t>(q.TotalBoxSize), T(0));
        buildFineLevel(fine, inside.data(), q);
    }
    Miniature(const Miniature&) = delete;
    Miniature& operator=(const Miniature&) = delete;
};

// The place of index i of an axis of `extent` cells in the miniature's axis
// of `small` cells.
inline std::int64_t miniaturePlace(std::int64_t i, std::int64_t extent, std::int64_t small) {
    return i == 0 ? 0 : (i + 1 == extent ? small - 1 : 1);
}

}  // namespace mg
}  // namespace zelkor
