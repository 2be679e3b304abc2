// Transfers between levels: the restriction of residuals, the prolongation of corrections.
#pragma once

#include "multigrid/cycle_rows.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>

namespace zelkor {
namespace mg {
namespace {

// out[I] for the nx cells of a coarse line: the sum, in double, of the
// residuals of the fine cells of each, read from `lines` fine lines of fnx
// values one after the other in res (fine cell i of a line belongs to coarse
// cell i >> sx), line by line and along each line in cell order, rounded once
// to U. Four coarse cells go at a time, each lane adding its own terms in
// that order.
template <typename T, typename U>
void sumAggregates(const T* res, int lines, std::int64_t fnx, int sx, U* out, std::int64_t nx) {
    using D = typename VectorOf<double, 32>::type;
    using Two = typename VectorOf<T, 8 * static_cast<int>(sizeof(T))>::type;
    using One = typename VectorOf<T, 4 * static_cast<int>(sizeof(T))>::type;
    using Out = typename VectorOf<U, 4 * static_cast<int>(sizeof(U))>::type;
    std::int64_t I = 0;
    if (sx == 1) {
        for (; 2 * (I + 4) <= fnx; I += 4) {
            D s{};
            for (int q = 0; q < lines; ++q) {
                const Two v = loadLanes<T, sizeof(Two)>(res + q * fnx + 2 * I);
                s = s + __builtin_convertvector(__builtin_shufflevector(v, v, 0, 2, 4, 6), D);
                s = s + __builtin_convertvector(__builtin_shufflevector(v, v, 1, 3, 5, 7), D);
            }
            storeLanes(out + I, __builtin_convertvector(s, Out));
        }
    } else {
        for (; I + 4 <= nx; I += 4) {
            D s{};
            for (int q = 0; q < lines; ++q)
                s = s + __builtin_convertvector(loadLanes<T, sizeof(One)>(res + q * fnx + I), D);
            storeLanes(out + I, __builtin_convertvector(s, Out));
        }
    }
    for (; I < nx; ++I) {
        const std::int64_t i0 = I << sx, i1 = std::min(fnx, i0 + (1 << sx));
        double sum = 0;
        for (int q = 0; q < lines; ++q)
            for (std::int64_t i = i0; i < i1; ++i) sum += static_cast<double>(res[q * fnx + i]);
        out[I] = static_cast<U>(sum);
    }
}

// Coarse line `line` of level g, restricted from the finer level fg: calls
// rowsOf(fineLine, out) for each of its fine lines, which writes the
// residuals of that line's cells to out[0, fg.nx) (0 outside the level), then
// sums them into b[line * g.nx ...). `scratch` holds, per thread, room for
// the residuals of the fine lines of one coarse line (4 fg.nx values).
template <typename T, typename U, typename RowsOf>
inline void restrictLine(const GridExtent& fg, const GridExtent& g, const int shift[3], std::int64_t line,
                         T* scratch, std::size_t scratchPerThread, U* b, RowsOf&& rowsOf) {
    const int sx = shift[0], sy = shift[1], sz = shift[2];
    const std::int64_t J = line % g.ny, K = line / g.ny;
    T* res = scratch + scratchPerThread * static_cast<std::size_t>(teamThreadIndex());
    int lines = 0;
    for (std::int64_t k = K << sz; k < std::min(fg.nz, (K << sz) + (1 << sz)); ++k)
        for (std::int64_t j = J << sy; j < std::min(fg.ny, (J << sy) + (1 << sy)); ++j, ++lines)
            rowsOf(j + fg.ny * k, res + lines * fg.nx);
    sumAggregates(res, lines, fg.nx, sx, b + line * g.nx, g.nx);
}

// N.b = P^T (C.b - A C.x), with the fields of C in F and those of N in FN:
// each coarse cell sums the residuals of its cells, line by line and along
// each line in cell order.
template <Stencil St, typename T>
void restrictResidual(const CoarseLevel<T>& C, const LevelFields<T>& F, const CoarseLevel<T>& N, LevelFields<T>& FN,
                      T* scratch, std::size_t scratchPerThread) {
    using V = RowLanes<St, T>;
    const GridExtent fg = C.g;
    const float* d = C.plane(0);
    const T* x = F.x();
    const T* b = F.b.get();
    LineBlocks lb = coarseBlocks(N.g);
    lb.cells = fg.nx * fg.ny * fg.nz / kCoarseParallelFactor;
    forEachLine(lb, [&](std::int64_t line) {
        restrictLine(fg, N.g, N.shift, line, scratch, scratchPerThread, FN.b.get(), [&](std::int64_t fl, T* out) {
            const std::int64_t base = fl * fg.nx;
            forCoarseLineRows<St>(
                C, x, fl,
                [&](std::int64_t c, const V& row) {
                    storeLanes(out + (c - base),
                               loadCoefficients<St, T>(d + c) > T(0) ? loadLanes<T, kRowBytes<St>>(b + c) - row : V{});
                },
                [&](std::int64_t c, T row) { out[c - base] = d[c] > 0 ? b[c] - row : T(0); });
        });
    });
}

// x[i] += scale e[i >> sx] for the n cells of a line where d[i] > 0 (d
// the line's diagonals; d = nullptr: every cell), e taken to T first. Along a
// coarsened axis each value of e serves two cells; four of them go at a time.
template <typename T, typename E>
inline void addProlonged(T* x, const E* e, const float* d, std::int64_t n, int sx, T scale) {
    using V = typename VectorOf<T, 8 * static_cast<int>(sizeof(T))>::type;
    using Half = typename VectorOf<T, 4 * static_cast<int>(sizeof(T))>::type;
    using HalfE = typename VectorOf<E, 4 * static_cast<int>(sizeof(E))>::type;
    using F = typename VectorOf<float, 8 * static_cast<int>(sizeof(float))>::type;
    std::int64_t i = 0;
    if (sx == 1) {
        for (; i + 8 <= n; i += 8) {
            const Half s = scale * __builtin_convertvector(loadLanes<E, sizeof(HalfE)>(e + i / 2), Half);
            V add = __builtin_shufflevector(s, s, 0, 0, 1, 1, 2, 2, 3, 3);
            if (d != nullptr) add = __builtin_convertvector(loadLanes<float, sizeof(F)>(d + i), V) > T(0) ? add : V{};
            storeLanes(x + i, loadLanes<T, sizeof(V)>(x + i) + add);
        }
    }
    for (; i < n; ++i) {
        const T s = scale * static_cast<T>(e[i >> sx]);
        x[i] = x[i] + (d == nullptr || d[i] > 0 ? s : T(0));
    }
}

// C.x += scale P N.x, the fields of C in F and those of N in FN. Cells
// outside the level hold 0 and stay so.
template <Stencil St, typename T>
void prolongInto(const CoarseLevel<T>& C, LevelFields<T>& F, const CoarseLevel<T>& N, const LevelFields<T>& FN,
                 T scale) {
    const int sx = N.shift[0], sy = N.shift[1], sz = N.shift[2];
    forEachLine(coarseBlocks(C.g), [&](std::int64_t line) {
        const std::int64_t j = line % C.g.ny, k = line / C.g.ny, base = line * C.g.nx;
        addProlonged(F.x() + base, FN.x() + N.g.nx * ((j >> sy) + N.g.ny * (k >> sz)), C.plane(0) + base, C.g.nx, sx,
                     scale);
    });
}

}  // namespace

}  // namespace mg
}  // namespace zelkor
