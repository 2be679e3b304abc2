// The residual of the symmetric system L x = f on the finest level, and its
// norm, as the multigrid measures them: the solve's start and restarts, and
// the residual of a given pressure.
#pragma once

#include <array>
#include <cmath>
#include <cstdint>
#include <vector>

#include "multigrid/fine_level.h"
#include "multigrid/grid_loops.h"
#include "multigrid/pieces.h"
#include "operator/lanes.h"
#include "operator/stencil.h"

namespace zelkor {
namespace mg {

// The cells of one line inside the domain (active or isolated) where a
// component of the gradient is not finite: a gradient whose NaN pattern is
// not the domain's, or one with an infinite value there. (In 2D, Sz may be
// any field of the grid, or null.)
template <typename T>
std::int64_t nonFiniteOnLine(const FineLevel<T>& fine, std::int64_t line, const T* Sx, const T* Sy, const T* Sz) {
    std::int64_t count = 0;
    const std::uint8_t* cl = fine.cls.get();
    for (std::int64_t c = line * fine.g.nx; c < (line + 1) * fine.g.nx; ++c) {
        const bool finite = std::isfinite(Sx[c]) && std::isfinite(Sy[c]) && (Sz == nullptr || std::isfinite(Sz[c]));
        count += cl[c] != kOutside && !finite;
    }
    return count;
}

// The same over the whole grid.
template <typename T>
std::int64_t nonFiniteInside(const FineLevel<T>& fine, const T* Sx, const T* Sy, const T* Sz,
                             std::vector<double>& partials) {
    const auto s = reduceLines<1>(fine.blocks(), partials, [&](std::int64_t line, std::array<double, 1>& acc) {
        acc[0] += static_cast<double>(nonFiniteOnLine(fine, line, Sx, Sy, Sz));
    });
    return static_cast<std::int64_t>(s[0]);
}

// The walk of forLineRows along a line without forming L u: full(c) for each
// group of kRowLanes<St, T> consecutive full cells at the places where
// forLineRows forms them a vector at a time (a group starts at a full cell
// right after another group or after a cell that is not full; the groups of
// partial cells it forms together hold no full cell), one(c, i, j, k, cls)
// for every other active cell and none(c) for the cells outside the
// iteration.
template <Stencil St, typename T, typename Full, typename One, typename None>
inline void forLineGroups(const FineLevel<T>& f, std::int64_t line, Full&& full, One&& one, None&& none) {
    const std::int64_t nx = f.g.nx, j = line % f.g.ny, k = line / f.g.ny, base = line * nx;
    const std::uint8_t* cls = f.cls.get();
    constexpr int W = kRowLanes<St, T>;
    for (std::int64_t i = 0; i < nx;) {
        const std::int64_t c = base + i;
        if (i + W <= nx && fullLanes<W>(cls + c)) {
            full(c);
            i += W;
            continue;
        }
        if (isActive(cls[c]))
            one(c, i, j, k, cls[c]);
        else
            none(c);
        ++i;
    }
}

// r = f - L v on the active cells (0 on the others), f = D b with b the
// right-hand side of the host operator for Sx, Sy, Sz (Sx the mask of the
// fine level; on a weighted level f is that of the weighted rows and
// b = D^-1 f), less each piece's mean where L is singular. Returns |b|^2 and
// the number of active cells where v is not 0. Where `isolated` is given, it
// is set to 0 on the isolated cells (their value is fixed at 0).
// The right-hand side of full cells goes a vector at a time when the
// weights give them d = 1. With Check, a third sum: the cells inside the
// domain where the gradient is not finite (nonFiniteOnLine), found while the
// line's gradient is in cache. With ZeroStart, v is the zero field, never
// read (v and `isolated` may be null): L 0 is 0 in floating point, so r is
// f itself, the cells' b taken as for any v, and the pass reads the
// gradient alone.
template <Stencil St, bool Check = false, typename T, bool ZeroStart = false>
std::array<double, Check ? 3 : 2> fineResidual(const FineLevel<T>& fine, const Pieces& pieces, const T* Sx, const T* Sy,
                                   const T* Sz, const T* v, T* r, T* isolated, std::vector<double>& partials,
                                   std::vector<double>& work) {
    static_assert(!(Check && ZeroStart), "the check goes with the start's own residual");
    using V = RowLanes<St, T>;
    constexpr int NL = kRowLanes<St, T>;
    const GridExtent g = fine.g;
    const SolverParameters<T>& p = fine.p;
    const bool rhsLanes = fullDenominatorIsOne<St>(p);
    constexpr int M = Check ? 3 : 2;
    const auto s = reduceLines<M>(fine.blocks(), partials, [&](std::int64_t line, std::array<double, M>& acc) {
        if constexpr (Check) acc[2] += static_cast<double>(nonFiniteOnLine(fine, line, Sx, Sy, Sz));
        const std::int64_t j = line % g.ny, k = line / g.ny, base = line * g.nx;
        const auto cellWith = [&](std::int64_t c, T d, T lx, T b) {
            r[c] = d * b - lx;
            acc[0] += static_cast<double>(b) * static_cast<double>(b);
            if constexpr (!ZeroStart) acc[1] += v[c] != 0;
        };
        const auto cell = [&](std::int64_t c, T d, T lx) {
            if (fine.weighted) {
                // f_c itself; b = D^-1 f.
                const T fc = weightedRhsOf<St>(fine, Sx, Sy, Sz, c);
                const T b = fc * fine.inverseDiagonal[c];
                r[c] = fc - lx;
                acc[0] += static_cast<double>(b) * static_cast<double>(b);
                if constexpr (!ZeroStart) acc[1] += v[c] != 0;
                return;
            }
            cellWith(c, d, lx, rhsCell<St, false>(Sx, Sy, Sz, c - base, j, k, g, p));
        };
        const auto full = [&](std::int64_t c, const V& lx) {
            if (rhsLanes) {
                const V b = fullRhsLanes<St>(Sx, Sy, Sz, c, g, p);
                for (int l = 0; l < NL; ++l) cellWith(c + l, T(1), lx[l], b[l]);
                return;
            }
            for (int l = 0; l < NL; ++l) cell(c + l, T(1), lx[l]);
        };
        const auto one = [&](std::int64_t c, std::int64_t i, std::int64_t, std::int64_t, std::uint8_t cls, T lx) {
            cell(c, fineDiagonal<St>(fine, c, i, j, k, cls), lx);
        };
        const auto none = [&](std::int64_t c) {
            if (isolated != nullptr && fine.cls[c] == kIsolated) isolated[c] = 0;
            r[c] = 0;
        };
        if constexpr (ZeroStart)
            forLineGroups<St>(
                fine, line, [&](std::int64_t c) { full(c, V{}); },
                [&](std::int64_t c, std::int64_t i, std::int64_t jj, std::int64_t kk, std::uint8_t cls) {
                    one(c, i, jj, kk, cls, T(0));
                },
                none);
        else
            forLineRows<St>(fine, line, v, full, one, none);
    });
    if (fine.singular && s[0] > 0) removePieceMeans(fine, pieces, r, work);
    return s;
}

// The residual of the zero start, f less each piece's mean where L is
// singular, into r (fineResidual with ZeroStart): |b|^2 and 0.
template <Stencil St, typename T>
std::array<double, 2> fineZeroStartResidual(const FineLevel<T>& fine, const Pieces& pieces, const T* Sx, const T* Sy,
                                            const T* Sz, T* r, std::vector<double>& partials,
                                            std::vector<double>& work) {
    return fineResidual<St, false, T, true>(fine, pieces, Sx, Sy, Sz, static_cast<const T*>(nullptr), r,
                                            static_cast<T*>(nullptr), partials, work);
}

// |D^-1 r|, the residual of A x = b for the residual r of L x = f.
template <Stencil St, typename T>
double fineResidualNorm(const FineLevel<T>& fine, const T* r, std::vector<double>& partials) {
    const auto s = reduceLines<1>(fine.blocks(), partials, [&](std::int64_t line, std::array<double, 1>& acc) {
        forLineCells(fine, line, [&](std::int64_t c, std::int64_t i, std::int64_t j, std::int64_t k,
                                     std::uint8_t cls) {
            if (!isActive(cls)) return;
            const double v = static_cast<double>(r[c]) * static_cast<double>(fineInverseDiagonal<St>(fine, c, i, j, k, cls));
            acc[0] += v * v;
        });
    });
    return std::sqrt(s[0]);
}

}  // namespace mg
}  // namespace zelkor
