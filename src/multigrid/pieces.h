// Connected pieces of the domain: the components of the graph whose nodes are
// the cells inside the domain and whose edges join present neighbours of the
// stencil in use (under the cell-centered stencil a diagonal joins two cells
// even when the face neighbours between them are outside the domain). On an
// edge-weighted level only the edges of nonzero factor join cells, and a run
// ends where the edge to the next cell along x has factor 0.
//
// The cells of one line that lie inside the domain form runs of consecutive
// cells, each connected along x; the labelling joins runs of neighbouring
// lines, so its cost grows with the number of runs, not of cells.
#pragma once

#include <cstdint>
#include <vector>

#include "multigrid/fine_level.h"

namespace zelkor {
namespace mg {

struct Pieces {
    // Runs in cell order: run r covers cells [first[r], first[r] + length[r]).
    std::vector<std::int64_t> first;
    std::vector<std::int32_t> length;
    std::vector<std::int32_t> piece;          // piece of each run
    std::vector<std::int64_t> lineRuns;       // runs of line l: [lineRuns[l], lineRuns[l + 1])
    std::vector<std::int64_t> sizes;          // cells of each piece, in order of their first cell
    std::vector<std::int64_t> activeSizes;    // active cells of each piece
    std::int64_t count() const { return static_cast<std::int64_t>(sizes.size()); }
};

template <typename T>
void findPieces(const FineLevel<T>& fine, Pieces& pieces);

// Labels the pieces of the cells where inside (core layout) is nonzero, under
// the stencil st, into labels, whose cell (i, j, k) lies at i * strides[0] +
// j * strides[1] + k * strides[2] (strides >= 0, in elements): 0 outside the
// domain and in pieces of fewer than minSize cells, 1, 2, ... in the others,
// numbered in the order in which a scan of the labels' memory first meets
// them. Returns the sizes of the numbered pieces, in that order.
std::vector<std::int64_t> labelPieces(const std::uint8_t* inside, const GridExtent& g, Stencil st,
                                      std::int64_t minSize, std::int32_t* labels, const std::int64_t strides[3]);

// Subtracts from v, on the active cells of each piece, the piece's mean over
// them. Sums per run in cell order, then per piece in run order.
template <typename T>
void removePieceMeans(const FineLevel<T>& fine, const Pieces& pieces, T* v, std::vector<double>& work);

}  // namespace mg
}  // namespace zelkor
