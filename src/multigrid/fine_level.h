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
//
// With variances of the gradient (operator/edge_weights.h) each edge carries
// its factor e_cn: an active cell is then kPartialRecompute, with its
// neighbours joined by an edge of nonzero factor, d_c and 1 / d_c kept per
// cell, and a cell all of whose edges have factor 0 is isolated. The
// couplings w_n e_cn are kept in planes, or (27-point stencil) formed from
// the variances at every visit (fineCoupling).
#pragma once

#include <algorithm>
#include <cstdint>
#include <type_traits>

#include "base/SolverParameters.h"
#include "base/field_memory.h"
#include "multigrid/grid_loops.h"
#include "operator/lanes.h"
#include "operator/edge_weights.h"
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
    // The edge-weighted rows: false without variances, or where they are
    // uniform (factors all 1: the unweighted rows are the same system).
    bool weighted = false;
    EdgeVariances<T> edges;
    FieldPtr<std::uint32_t> present;  // per cell, where weighted
    FieldPtr<T> diagonal, inverseDiagonal;
    // Per offset h of the positive half of the stencil (HalfStencil), a plane
    // of the couplings of every cell to its neighbour at that offset (0 where
    // the edge is absent); none where they are formed at every visit.
    FieldPtr<T> couplings;
    // Cells per block of the loops and sums of a solve over this level
    // (grid_loops.h): the sums, and so the bits of a solve, depend on it,
    // never on the team.
    std::int64_t blockCells = kBlockCells;

    LineBlocks blocks() const { return LineBlocks(g, blockCells); }
};

// The value at p as R: T, or a vector of T holding the cells from p on.
template <typename R, typename T>
inline __attribute__((always_inline)) R loadAs(const T* p) {
    if constexpr (std::is_same_v<R, T>)
        return *p;
    else
        return loadLanes<T, sizeof(R)>(p);
}

// Whether the weighted rows of stencil st keep their couplings in planes, one
// field of T per pair of opposite neighbours; the 27-point stencil forms them
// from the variances at every visit instead. Measured in float on 4 threads
// (1024^2 and 128^3, 3 % of the cells 20 times noisier), planes took 12 %
// off the 27-point iterations' time, for 13 fields beside the variances' 3;
// 7 %, 13 % and 19 % off those of the 5-, 9- and 7-point stencils, whose
// planes take 2, 4 and 3 fields.
inline bool keepsCouplingPlanes(Stencil st) { return st != Stencil::Cell3D; }

// The coupling w_n e_cn of the weighted cell c to its present neighbour E,
// as R: T, or a vector of T for the cells from c on.
template <Stencil St, typename E, typename R, typename T>
inline __attribute__((always_inline)) R fineCouplingAs(const FineLevel<T>& f, std::int64_t c) {
    if (f.couplings == nullptr)
        return edgeCouplingWith<E, R>(f.edges, f.g, f.p, [&](const T* field, std::int64_t o) {
            return loadAs<R>(field + c + o);
        });
    constexpr HalfStencil<St> hs{};
    constexpr int up = hs.slot[(E::di + 1) + 3 * (E::dj + 1) + 9 * (E::dk + 1)];
    const std::int64_t cells = f.g.nx * f.g.ny * f.g.nz;
    if constexpr (up >= 0) {
        return loadAs<R>(f.couplings.get() + up * cells + c);
    } else {
        // Stored at the neighbour, towards this cell.
        constexpr int down = hs.slot[(1 - E::di) + 3 * (1 - E::dj) + 9 * (1 - E::dk)];
        return loadAs<R>(f.couplings.get() + down * cells + c + offsetOf(E::di, E::dj, E::dk, f.g));
    }
}

template <Stencil St, typename E, typename T>
inline T fineCoupling(const FineLevel<T>& f, std::int64_t c) {
    return fineCouplingAs<St, E, T>(f, c);
}

// (L u)_c of the weighted cells from c on, as V (T, or a vector of cells
// that all have every neighbour present, each lane doing its cell's row).
template <Stencil St, typename V, typename T>
inline V weightedRowOf(const FineLevel<T>& f, const T* u, std::int64_t c, std::uint32_t present) {
    return differenceRowWith<St, V>([&](std::int64_t o) ZELKOR_INLINE_LAMBDA { return loadAs<V>(u + c + o); },
                                    present, rowExcessOf(f), f.g,
                                    [&](auto e) ZELKOR_INLINE_LAMBDA { return fineCouplingAs<St, decltype(e), V>(f, c); });
}

// Classifies the cells of the grid of p, with Sx as the mask, and where
// variances are given (variance.given()) weighs the edges by them; they must
// then outlive the level. Throws std::invalid_argument when a variance inside
// the domain is negative or zero.
template <typename T>
void buildFineLevel(FineLevel<T>& fine, const T* Sx, const SolverParameters<T>& p,
                    const GradientVariance<T>& variance = {});

// The neighbourhood of a partial cell.
template <Stencil St, typename T>
inline Neighbourhood partialNeighbourhood(const FineLevel<T>& f, std::int64_t c, std::int64_t i, std::int64_t j,
                                          std::int64_t k, std::uint8_t cls) {
    if (cls >= kPartialTable) return f.table.neighbourhoods[cls - kPartialTable];
    if (f.weighted) {
        Neighbourhood nb;
        nb.present = f.present[c];
        return nb;
    }
    return neighbourhoodOf<St, false>(f.mask, c, i, j, k, f.g);
}

// The diagonal d_c of an active cell.
template <Stencil St, typename T>
inline T fineDiagonal(const FineLevel<T>& f, std::int64_t c, std::int64_t i, std::int64_t j, std::int64_t k,
                      std::uint8_t cls) {
    if (cls == kFull) return 1;
    if (cls >= kPartialTable) return f.table.denominators[cls - kPartialTable];
    if (f.weighted) return f.diagonal[c];
    return denominator<St, false>(neighbourhoodOf<St, false>(f.mask, c, i, j, k, f.g), f.p);
}

// 1 / d_c of an active cell, 0 for any other.
template <Stencil St, typename T>
inline T fineInverseDiagonal(const FineLevel<T>& f, std::int64_t c, std::int64_t i, std::int64_t j, std::int64_t k,
                             std::uint8_t cls) {
    if (cls == kPartialRecompute)
        return f.weighted ? f.inverseDiagonal[c]
                          : T(1) / denominator<St, false>(neighbourhoodOf<St, false>(f.mask, c, i, j, k, f.g), f.p);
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

// (L x)_c of one weighted cell. Out of line, like the weighted line loop
// below: inlined, their code slowed the unweighted loops that hold it by up
// to a tenth.
template <Stencil St, typename T>
__attribute__((noinline)) T weightedCellRow(const FineLevel<T>& f, const T* x, std::int64_t c) {
    return weightedRowOf<St, T>(f, x, c, f.present[c]);
}

// f_c of one weighted cell.
template <Stencil St, typename T>
__attribute__((noinline)) T weightedRhsOf(const FineLevel<T>& f, const T* Sx, const T* Sy, const T* Sz,
                                          std::int64_t c) {
    return weightedRhsCell<St>(Sx, Sy, Sz, c, f.present[c], f.g, f.p,
                               [&](auto e) { return fineCoupling<St, decltype(e)>(f, c); });
}

// (L x)_c of an active cell (i, j, k) for a field x. (Always inlined: left to
// itself, GCC stops inlining it once it holds the weighted branch, which cost
// the unweighted 3D face-crossing solve 8 %.)
template <Stencil St, typename T>
inline __attribute__((always_inline)) T fineRowOf(const FineLevel<T>& f, const T* x, std::int64_t c, std::int64_t i, std::int64_t j, std::int64_t k,
                   std::uint8_t cls) {
    const auto at = [&](std::int64_t o) { return x[c + o]; };
    if (cls == kFull) return fullRowOf<St, T>(at, f);
    if (cls == kPartialRecompute && f.weighted) return weightedCellRow<St>(f, x, c);
    return partialRowOf<St, T>(at, partialNeighbourhood<St>(f, c, i, j, k, cls), f);
}

// True when the W classes from cls on (W at most 8) are all kFull.
template <int W>
inline bool fullLanes(const std::uint8_t* cls) {
    return allBytesAre<W>(cls, kFull);
}

// forLineRows of a weighted level: groups of cells whose every neighbour is
// present a vector at a time, with the operations of the cell rows; the
// others one by one.
template <Stencil St, typename T, typename One, typename None>
__attribute__((noinline)) void weightedLineRows(const FineLevel<T>& f, std::int64_t line, const T* u, One&& one,
                                                None&& none) {
    const std::int64_t nx = f.g.nx, j = line % f.g.ny, k = line / f.g.ny, base = line * nx;
    const std::uint8_t* cls = f.cls.get();
    const std::uint32_t* present = f.present.get();
    constexpr int W = kRowLanes<St, T>;
    using V = RowLanes<St, T>;
    for (std::int64_t i = 0; i < nx;) {
        const std::int64_t c = base + i;
        if (i + W <= nx &&
            std::all_of(present + c, present + c + W, [](std::uint32_t b) { return b == allNeighbours<St>(); })) {
            const V v = weightedRowOf<St, V>(f, u, c, allNeighbours<St>());
            for (int l = 0; l < W; ++l) one(c + l, i + l, j, k, cls[c + l], v[l]);
            i += W;
            continue;
        }
        if (isActive(cls[c]))
            one(c, i, j, k, cls[c], weightedCellRow<St>(f, u, c));
        else
            none(c);
        ++i;
    }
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
    if (__builtin_expect(f.weighted, 0)) return weightedLineRows<St>(f, line, u, one, none);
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
