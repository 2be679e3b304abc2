// Rows of the coarse levels: (A x)_c a cell or a vector of cells at a time; visits of a row.
#pragma once

#include "multigrid/cycle.h"

#include <cstdint>
#include <type_traits>
#include <utility>

namespace zelkor {
namespace mg {
namespace {

// Loops over a coarse level share it out only from this many times the
// host's threshold: a coarse level is visited many times per cycle, and each
// parallel region costs a wake-up and a barrier of the whole team, which on
// a busy machine can outweigh a small level's work.
constexpr std::int64_t kCoarseParallelFactor = 2;

// Cells per block of a coarse level's loops, aimed at. Smaller than the fine
// level's blocks: the levels that are shared out hold only tens to hundreds
// of thousands of cells, and blocks of 8192 leave most of the team idle
// (blocks of 2048 cut a tenth off a 15-thread solve at 2048^2 and 192^3). The
// Galerkin products use them too, for the same reason (at 256^3 the second
// and third levels had 32 and 4 blocks of 8192). Only elementwise loops and
// counts use them, so no sum depends on the size.
constexpr std::int64_t kCoarseBlockCells = 2048;

inline LineBlocks coarseBlocks(const GridExtent& g) {
    LineBlocks lb(g, kCoarseBlockCells);
    lb.cells /= kCoarseParallelFactor;
    return lb;
}

template <Stencil St>
constexpr int stride() {
    return HalfStencil<St>::H + 1;
}

// Calls cell(c, i, j, k) for the cells of one line of g.
template <typename F>
inline void forGridLine(const GridExtent& g, std::int64_t line, F&& cell) {
    const std::int64_t j = line % g.ny, k = line / g.ny, base = line * g.nx;
    for (std::int64_t i = 0; i < g.nx; ++i) cell(base + i, i, j, k);
}

// The coefficients of kRowLanes<St, T> consecutive cells from a on, as T
// (the coarse rows go as many cells at a time as the fine ones).
template <Stencil St, typename T>
inline RowLanes<St, T> loadCoefficients(const float* a) {
    return loadLanesAs<T, kRowBytes<St>>(a);
}

// (A x)_c of a coarse level: the diagonal, then for each offset of the half
// stencil the coupling stored at c (to c + offset) and the one stored at
// c - offset (to c - offset), gathered in four partial sums (a fixed order
// that keeps the chains of dependent additions short). at(m, o) gives plane m
// of the coefficients at c + o and u(o) x at c + o, both as V (a T, or a
// vector of consecutive cells, each lane doing the operations of its cell).
// Neighbours outside the grid come in with zero couplings (the level's pads).
// (The offsets of the half stencil go in as constants, so that the partial
// sums stay in registers.)
template <Stencil St, typename V, typename At, typename U, int... H>
inline __attribute__((always_inline)) V coarseRowOver(At&& at, U&& u, const GridExtent& g,
                                                      std::integer_sequence<int, H...>) {
    static constexpr HalfStencil<St> hs{};
    V s[4] = {at(0, 0) * u(0), V{}, V{}, V{}};
    const auto step = [&](auto hc) __attribute__((always_inline)) {
        constexpr int h = decltype(hc)::value;
        const std::int64_t off = offsetOf(hs.di[h], hs.dj[h], hs.dk[h], g);
        s[(2 * h + 1) % 4] = s[(2 * h + 1) % 4] + at(h + 1, 0) * u(off);
        s[(2 * h + 2) % 4] = s[(2 * h + 2) % 4] + at(h + 1, -off) * u(-off);
    };
    (step(std::integral_constant<int, H>{}), ...);
    return (s[0] + s[1]) + (s[2] + s[3]);
}

template <Stencil St, typename V, typename At, typename U>
inline __attribute__((always_inline)) V coarseRowFrom(At&& at, U&& u, const GridExtent& g) {
    return coarseRowOver<St, V>(at, u, g, std::make_integer_sequence<int, HalfStencil<St>::H>{});
}

template <Stencil St, typename T>
inline __attribute__((always_inline)) T coarseRowAt(const CoarseLevel<T>& L, const T* x, std::int64_t c) {
    return coarseRowFrom<St, T>(
        [&](int m, std::int64_t o) __attribute__((always_inline)) { return static_cast<T>(L.plane(m)[c + o]); },
        [&](std::int64_t o) __attribute__((always_inline)) { return x[c + o]; }, L.g);
}

// The rows of kRowLanes<St, T> consecutive cells from c on.
template <Stencil St, typename T>
inline __attribute__((always_inline)) RowLanes<St, T> coarseRowLanes(const CoarseLevel<T>& L, const T* x,
                                                                     std::int64_t c) {
    return coarseRowFrom<St, RowLanes<St, T>>(
        [&](int m, std::int64_t o) __attribute__((always_inline)) {
            return loadCoefficients<St, T>(L.plane(m) + c + o);
        },
        [&](std::int64_t o) __attribute__((always_inline)) { return loadLanes<T, kRowBytes<St>>(x + c + o); }, L.g);
}

// The index in CoarseLevel::commonRow of at(m, o) in coarseRowFrom. (On a
// level one cell wide an offset of the half stencil can be 0, +x -y when nx
// is 1; both of its terms then take entry 2 m - 1, the value at the cell, as
// coarseRowLanes reads it for both.)
inline int commonIndex(int m, std::int64_t o) {
    return m == 0 ? 0 : 2 * m - (o == 0 ? 1 : 0);
}

// The rows of kRowLanes<St, T> consecutive cells from c on whose rows are
// all the level's common one: the same operations on the same values as
// coarseRowLanes, the couplings taken from commonRow.
template <Stencil St, typename T>
inline __attribute__((always_inline)) RowLanes<St, T> commonRowLanes(const CoarseLevel<T>& L, const T* x,
                                                                     std::int64_t c) {
    using V = RowLanes<St, T>;
    return coarseRowFrom<St, V>(
        [&](int m, std::int64_t o) __attribute__((always_inline)) {
            // Every lane the value itself (subtracting +0 changes no value).
            return static_cast<T>(L.commonRow[commonIndex(m, o)]) - V{};
        },
        [&](std::int64_t o) __attribute__((always_inline)) { return loadLanes<T, kRowBytes<St>>(x + c + o); }, L.g);
}

// Goes once along a line of a coarse level with (A x)_c, x a field with the
// level's pads: group(c, v) for groups of kRowLanes<St, T> consecutive cells
// (v a vector), one(c, v) for the cells left at the end of the line.
template <Stencil St, typename T, typename Group, typename One>
inline void forCoarseLineRows(const CoarseLevel<T>& L, const T* x, std::int64_t line, Group&& group, One&& one) {
    constexpr int W = kRowLanes<St, T>;
    const std::int64_t nx = L.g.nx, base = line * nx;
    const std::uint8_t* common = L.common.get();
    std::int64_t i = 0;
    for (; i + W <= nx; i += W) {
        const std::int64_t c = base + i;
        group(c, common != nullptr && allBytesAre<W>(common + c, 1) ? commonRowLanes<St>(L, x, c)
                                                                    : coarseRowLanes<St>(L, x, c));
    }
    for (; i < nx; ++i) one(base + i, coarseRowAt<St>(L, x, base + i));
}

// 1 / d_c on the cells with a positive diagonal, 0 on the others; d a T or a
// vector of T.
template <typename T, typename V>
inline V inverseOf(const V& d) {
    const V one = V{} + T(1);
    return d > T(0) ? one / d : V{};
}

// Calls couple(di, dj, dk, value) for the couplings of a coarse row towards
// the neighbours for which inside(di, dj, dk), with value(r) the row's values
// in the order of CoarseLevel::commonRow (the diagonal, then per offset h of
// the half stencil the coupling to +offset and the one to -offset); returns
// the row sum (the excess of the diagonal over the couplings).
template <Stencil St, typename Value, typename Inside, typename F>
inline double visitRowValues(Value&& value, Inside&& inside, F&& couple) {
    constexpr HalfStencil<St> hs;
    double sum = value(0);
    for (int h = 0; h < hs.H; ++h)
        for (int side = 0; side < 2; ++side) {
            const int sign = side == 0 ? 1 : -1;
            if (!inside(sign * hs.di[h], sign * hs.dj[h], sign * hs.dk[h])) continue;
            couple(sign * hs.di[h], sign * hs.dj[h], sign * hs.dk[h], static_cast<double>(value(2 * h + 1 + side)));
            sum += value(2 * h + 1 + side);
        }
    return sum;
}

// Calls couple(di, dj, dk, value) for every coupling of row c of a coarse
// level; returns the row sum.
template <Stencil St, typename T, typename F>
inline double visitCoarseRow(const CoarseLevel<T>& L, std::int64_t c, std::int64_t i, std::int64_t j, std::int64_t k,
                             F&& couple) {
    constexpr HalfStencil<St> hs;
    return visitRowValues<St>(
        [&](int r) {
            if (r == 0) return L.diagonal(c);
            const int h = (r - 1) / 2;
            return L.coupling(h, r % 2 == 1 ? c : c - offsetOf(hs.di[h], hs.dj[h], hs.dk[h], L.g));
        },
        [&](int di, int dj, int dk) { return insideGrid(i, j, k, di, dj, dk, L.g); }, couple);
}

// visitFineRow of a weighted cell: couple(di, dj, dk, -w e) for every
// neighbour joined to it. Out of line: inlined, the weighted branch slowed
// the unweighted set-up of the 27-point stencil by a sixth.
template <Stencil St, typename T, typename F>
__attribute__((noinline)) double visitWeightedFineRow(const FineLevel<T>& f, std::int64_t c, F&& couple) {
    const std::uint32_t present = f.present[c];
    double excess = f.diagonal[c];
    forEachNeighbour<St>([&](auto e) {
        using E = decltype(e);
        if (!((present >> E::n) & 1u)) return;
        const double w = fineCoupling<St, E>(f, c);
        couple(E::di, E::dj, E::dk, -w);
        excess -= w;
    });
    return excess;
}

// Calls couple(di, dj, dk, -w) for every present neighbour of an active fine
// cell (-w e with edge factors); returns d_c minus those couplings.
template <Stencil St, typename T, typename F>
inline double visitFineRow(const FineLevel<T>& f, std::int64_t c, std::int64_t i, std::int64_t j, std::int64_t k,
                           std::uint8_t cls, F&& couple) {
    if (__builtin_expect(f.weighted, 0) && cls == kPartialRecompute) return visitWeightedFineRow<St>(f, c, couple);
    Neighbourhood nb;
    if (cls == kFull)
        nb.present = allNeighbours<St>();
    else
        nb = partialNeighbourhood<St>(f, c, i, j, k, cls);
    double excess = fineDiagonal<St>(f, c, i, j, k, cls);
    forEachNeighbour<St>([&](auto e) {
        using E = decltype(e);
        if (!nb.has(E::n)) return;
        const double w = weightOf<E::set>(f.p);
        couple(E::di, E::dj, E::dk, -w);
        excess -= w;
    });
    return excess;
}

}  // namespace

}  // namespace mg
}  // namespace zelkor
