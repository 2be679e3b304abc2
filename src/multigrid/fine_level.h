// The finest level of the multigrid solve: the symmetric form L = D - W of the
// omnidirectional operator on the grid itself, applied without storing it.
//
// Row c of L is d_c u_c - sum over present n of w_n u_n, with the neighbour
// sets, absence test, weights and denominator d_c of the host operator (so
// L = D A), evaluated as differences, e u_c + sum of w_n (u_c - u_n)
// (differenceRow, e the row's excess). Each cell gets one byte: outside the
// domain; isolated (inside, without a present neighbour: a piece of its own,
// whose value is fixed at 0); full (every neighbour present and d = 1); or
// partial, with the index of its neighbourhood and denominator in a small
// table of the distinct ones (or, when the table is full, a mark to find them
// again from the mask).
#pragma once

#include <cstdint>

#include "base/SolverParameters.h"
#include "base/field_memory.h"
#include "multigrid/grid_loops.h"
#include "operator/lanes.h"
#include "operator/neighbourhood_table.h"
#include "operator/stencil.h"

namespace zelkor {
namespace mg {

enum CellClass : std::uint8_t { kOutside = 0, kIsolated = 1, kFull = 2, kPartialRecompute = 3, kPartialTable = 4 };

// A cell that takes part in the iteration.
inline bool isActive(std::uint8_t cls) { return cls >= kFull; }

template <typename T>
struct FineLevel {
    GridExtent g{1, 1, 1};
    Stencil stencil = Stencil::Face2D;
    SolverParameters<T> p;
    const T* mask = nullptr;  // NaN outside the domain (Sx, or a field of the same NaN)
    // Whether some partial cells found no room in the table (kPartialRecompute):
    // their neighbourhoods are read from `mask` again at every visit, so the
    // mask must then stay valid for as long as the level is used.
    bool readsMask = false;
    // One class per cell, left uninitialised until the classification writes
    // every cell, on the threads that read it later (which also spreads the
    // first touch of its pages).
    FieldPtr<std::uint8_t> cls;
    NeighbourhoodTable<T> table;  // of the partial cells, indexed by cls - kPartialTable
    T inverse[256] = {};          // 1 / d by class: 0 outside the iteration, 1 for full cells
    std::int64_t active = 0;      // full and partial cells
    // Rows of L sum to zero (up to rounding): each piece has a constant null
    // vector. False when the weights of the neighbourhood sum to less than one
    // (a 2D neighbourhood with 3D weights), which leaves every row an excess
    // and L positive definite.
    bool singular = true;
    double rowExcess = 0;  // 1 - (sum of the weights of the full neighbourhood)
};

// Classifies the cells of the grid of p, with Sx as the mask.
template <typename T>
void buildFineLevel(FineLevel<T>& fine, const T* Sx, const SolverParameters<T>& p);

// The neighbourhood of a partial cell.
template <Stencil St, typename T>
inline Neighbourhood partialNeighbourhood(const FineLevel<T>& f, std::int64_t c, std::int64_t i, std::int64_t j,
                                          std::int64_t k, std::uint8_t cls) {
    if (cls >= kPartialTable) return f.table.neighbourhoods[cls - kPartialTable];
    return neighbourhoodOf<St, false>(f.mask, c, i, j, k, f.g);
}

// The diagonal d_c of an active cell.
template <Stencil St, typename T>
inline T fineDiagonal(const FineLevel<T>& f, std::int64_t c, std::int64_t i, std::int64_t j, std::int64_t k,
                      std::uint8_t cls) {
    if (cls == kFull) return 1;
    if (cls >= kPartialTable) return f.table.denominators[cls - kPartialTable];
    return denominator<St, false>(neighbourhoodOf<St, false>(f.mask, c, i, j, k, f.g), f.p);
}

// 1 / d_c of an active cell, 0 for any other.
template <Stencil St, typename T>
inline T fineInverseDiagonal(const FineLevel<T>& f, std::int64_t c, std::int64_t i, std::int64_t j, std::int64_t k,
                             std::uint8_t cls) {
    if (cls == kPartialRecompute)
        return T(1) / denominator<St, false>(neighbourhoodOf<St, false>(f.mask, c, i, j, k, f.g), f.p);
    return f.inverse[cls];
}

// The excess of every row of L over its couplings: 0 when L is singular.
template <typename T>
inline T rowExcessOf(const FineLevel<T>& f) {
    return f.singular ? T(0) : static_cast<T>(f.rowExcess);
}

// (L u)_c of a cell with neighbourhood nb, as differences (differenceRow).
// at(offset) gives u at the cell plus offset as V: a T, or a vector of
// consecutive cells that share nb.
template <Stencil St, typename V, typename At, typename T>
inline V partialRowOf(At&& at, const Neighbourhood& nb, const FineLevel<T>& f) {
    return differenceRow<St, V>(at, nb.present, rowExcessOf(f), f.g, f.p);
}

// (L u)_c of full cells, whose neighbours are all present.
template <Stencil St, typename V, typename At, typename T>
inline V fullRowOf(At&& at, const FineLevel<T>& f) {
    return differenceRow<St, V>(at, allNeighbours<St>(), rowExcessOf(f), f.g, f.p);
}

// (L x)_c of an active cell (i, j, k) for a field x.
template <Stencil St, typename T>
inline T fineRowOf(const FineLevel<T>& f, const T* x, std::int64_t c, std::int64_t i, std::int64_t j, std::int64_t k,
                   std::uint8_t cls) {
    const auto at = [&](std::int64_t o) { return x[c + o]; };
    if (cls == kFull) return fullRowOf<St, T>(at, f);
    return partialRowOf<St, T>(at, partialNeighbourhood<St>(f, c, i, j, k, cls), f);
}

// True when the W classes from cls on (W at most 8) are all kFull.
template <int W>
inline bool fullLanes(const std::uint8_t* cls) {
    return allBytesAre<W>(cls, kFull);
}

// Goes once along a line with (L u)_c: full(c, lu) for each group of
// kRowLanes<St, T> consecutive full cells (lu a RowLanes<St, T>), one(c, i, j, k, cls, lu) for every
// other active cell and none(c) for the cells outside the iteration.
template <Stencil St, typename T, typename Full, typename One, typename None>
inline void forLineRows(const FineLevel<T>& f, std::int64_t line, const T* u, Full&& full, One&& one, None&& none) {
    const std::int64_t nx = f.g.nx, j = line % f.g.ny, k = line / f.g.ny, base = line * nx;
    const bool edgeLine = !(j > 0 && j + 1 < f.g.ny && (!is3D<St>() || (k > 0 && k + 1 < f.g.nz)));
    const std::uint8_t* cls = f.cls.get();
    constexpr int W = kRowLanes<St, T>;
    using V = RowLanes<St, T>;
    std::int64_t i = 0;
    while (i < nx) {
        const std::int64_t c = base + i;
        if constexpr (St == Stencil::Cell3D) {
            if (i + 2 * W <= nx && fullLanes<W>(cls + c) && fullLanes<W>(cls + c + W)) {
                const auto v = fullRowOf<St, LanePair<V>>(pairLanesAt<St>(u, c), f);
                full(c, v.a);
                full(c + W, v.b);
                i += 2 * W;
                continue;
            }
        }
        if (i + W <= nx && fullLanes<W>(cls + c)) {
            full(c, fullRowOf<St, V>([&](std::int64_t offset) { return loadLanes<T, kRowBytes<St>>(u + c + offset); }, f));
            i += W;
            continue;
        }
        // Partial cells that share one neighbourhood, a vector at a time
        // (each lane does its cell's row): a run of one table entry, or on a
        // line at the edge of the grid in y or z, cells beyond the table
        // whose mask shows one.
        const std::uint8_t cl = cls[c];
        if (cl >= kPartialTable && i + W <= nx && allBytesAre<W>(cls + c, cl)) {
            const int t = cl - kPartialTable;
            const V v = partialRowOf<St, V>([&](std::int64_t o) { return loadLanes<T, kRowBytes<St>>(u + c + o); },
                                            f.table.neighbourhoods[t], f);
            for (int l = 0; l < W; ++l) one(c + l, i + l, j, k, cl, v[l]);
            i += W;
            continue;
        }
        Neighbourhood nb;
        if (edgeLine && i >= 1 && i + W < nx && allBytesAre<W>(cls + c, kPartialRecompute) &&
            sharedNeighbourhood<St>(f.mask, c, i, j, k, f.g, nb)) {
            const V v =
                partialRowOf<St, V>([&](std::int64_t o) { return loadLanes<T, kRowBytes<St>>(u + c + o); }, nb, f);
            for (int l = 0; l < W; ++l) one(c + l, i + l, j, k, cl, v[l]);
            i += W;
            continue;
        }
        if (isActive(cl))
            one(c, i, j, k, cl, fineRowOf<St>(f, u, c, i, j, k, cl));
        else
            none(c);
        ++i;
    }
}

// Calls cell(c, i, j, k, cls) for every cell of one line.
template <typename T, typename F>
inline void forLineCells(const FineLevel<T>& f, std::int64_t line, F&& cell) {
    const std::int64_t j = line % f.g.ny, k = line / f.g.ny, base = line * f.g.nx;
    for (std::int64_t i = 0; i < f.g.nx; ++i) cell(base + i, i, j, k, f.cls[base + i]);
}

// out = L x on the active cells, 0 elsewhere.
template <typename T>
void applyFine(const FineLevel<T>& f, const T* x, T* out);

}  // namespace mg
}  // namespace zelkor
