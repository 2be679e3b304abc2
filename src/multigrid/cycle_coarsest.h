// The coarsest level's dense solve: Cholesky, a cell of each piece pinned, means projected out.
#pragma once

#include "multigrid/cycle_rows.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

namespace zelkor {
namespace mg {

template <typename T>
void Cycle<T>::factorCoarsest() {
    const CoarseLevel<CycleReal>& C = levels_.back();
    const std::int64_t cells = C.cells;
    std::vector<std::int64_t> index(cells, -1);
    denseCells_.clear();
    for (std::int64_t c = 0; c < cells; ++c)
        if (C.diagonal(c) > 0) {
            index[c] = static_cast<std::int64_t>(denseCells_.size());
            denseCells_.push_back(c);
        }
    const std::int64_t m = static_cast<std::int64_t>(denseCells_.size());
    std::vector<double>& A = chol_;
    A.assign(static_cast<std::size_t>(m * m), 0.0);
    withStencil(fine_.stencil, [&](auto st) {
        constexpr Stencil St = decltype(st)::value;
        for (std::int64_t a = 0; a < m; ++a) {
            const std::int64_t c = denseCells_[a];
            const std::int64_t i = c % C.g.nx, j = (c / C.g.nx) % C.g.ny, k = c / (C.g.nx * C.g.ny);
            A[a * m + a] = C.diagonal(c);
            visitCoarseRow<St>(C, c, i, j, k, [&](int di, int dj, int dk, double v) {
                const std::int64_t b = index[c + offsetOf(di, dj, dk, C.g)];
                if (b >= 0) A[a * m + b] = v;
            });
        }
    });
    // Pieces of the coarsest graph, in order of their first cell.
    densePiece_.assign(m, -1);
    densePieceSize_.clear();
    densePinned_.assign(m, 0);
    std::vector<std::int64_t> stack;
    for (std::int64_t a = 0; a < m; ++a) {
        if (densePiece_[a] >= 0) continue;
        const std::int32_t id = static_cast<std::int32_t>(densePieceSize_.size());
        densePieceSize_.push_back(0);
        if (fine_.singular) densePinned_[a] = 1;
        densePiece_[a] = id;
        stack.assign(1, a);
        while (!stack.empty()) {
            const std::int64_t u = stack.back();
            stack.pop_back();
            ++densePieceSize_[id];
            for (std::int64_t b = 0; b < m; ++b)
                if (b != u && A[u * m + b] != 0 && densePiece_[b] < 0) {
                    densePiece_[b] = id;
                    stack.push_back(b);
                }
        }
    }
    // Pinning a cell of each piece of a singular operator: its row and column
    // become those of the identity.
    for (std::int64_t a = 0; a < m; ++a)
        if (densePinned_[a]) {
            for (std::int64_t b = 0; b < m; ++b) A[a * m + b] = A[b * m + a] = 0;
            A[a * m + a] = 1;
        }
    // Cholesky, lower triangle in place; a pivot lost to rounding pins its cell.
    for (std::int64_t a = 0; a < m; ++a) {
        double d = A[a * m + a];
        for (std::int64_t q = 0; q < a; ++q) d -= A[a * m + q] * A[a * m + q];
        if (!(d > 1e-12 * std::fabs(A[a * m + a]))) {
            for (std::int64_t q = 0; q < a; ++q) A[a * m + q] = 0;
            for (std::int64_t b = a + 1; b < m; ++b) A[b * m + a] = 0;
            densePinned_[a] = 1;
            d = 1;
        }
        const double l = std::sqrt(d);
        A[a * m + a] = l;
        for (std::int64_t b = a + 1; b < m; ++b) {
            double s = A[b * m + a];
            for (std::int64_t q = 0; q < a; ++q) s -= A[b * m + q] * A[a * m + q];
            A[b * m + a] = s / l;
        }
    }
    inverse_.clear();
    if (!options_.denseInverse) return;
    // The whole solve as one matrix, its column q the solve of the q-th unit
    // vector.
    inverse_.assign(static_cast<std::size_t>(m * m), 0.0);
    std::vector<double> y, mean;
    for (std::int64_t q = 0; q < m; ++q) {
        y.assign(static_cast<std::size_t>(m), 0.0);
        y[q] = 1;
        denseSolve(y, mean);
        std::copy(y.begin(), y.end(), inverse_.begin() + q * m);
    }
}

// y in place: each piece's mean projected out, the pinned cells 0, the
// Cholesky solves, and the means projected out again.
template <typename T>
void Cycle<T>::denseSolve(std::vector<double>& y, std::vector<double>& mean) const {
    const std::int64_t m = static_cast<std::int64_t>(denseCells_.size());
    mean.resize(densePieceSize_.size());
    const auto project = [&]() {
        if (!fine_.singular) return;
        std::fill(mean.begin(), mean.end(), 0.0);
        for (std::int64_t a = 0; a < m; ++a) mean[densePiece_[a]] += y[a];
        for (std::size_t q = 0; q < mean.size(); ++q) mean[q] /= static_cast<double>(densePieceSize_[q]);
        for (std::int64_t a = 0; a < m; ++a) y[a] -= mean[densePiece_[a]];
    };
    project();
    for (std::int64_t a = 0; a < m; ++a)
        if (densePinned_[a]) y[a] = 0;
    const double* L = chol_.data();
    for (std::int64_t a = 0; a < m; ++a) {
        double s = y[a];
        for (std::int64_t q = 0; q < a; ++q) s -= L[a * m + q] * y[q];
        y[a] = s / L[a * m + a];
    }
    for (std::int64_t a = m - 1; a >= 0; --a) {
        double s = y[a];
        for (std::int64_t b = a + 1; b < m; ++b) s -= L[b * m + a] * y[b];
        y[a] = s / L[a * m + a];
    }
    project();
}

template <typename T>
void Cycle<T>::solveCoarsest(CycleWork<T>& work) const {
    const CoarseLevel<CycleReal>& C = levels_.back();
    LevelFields<CycleReal>& F = work.levels.back();
    const std::int64_t m = static_cast<std::int64_t>(denseCells_.size());
    std::vector<double>& y = work.denseB;
    if (inverse_.empty()) {
        y.resize(static_cast<std::size_t>(m));
        for (std::int64_t a = 0; a < m; ++a) y[a] = F.b[denseCells_[a]];
        denseSolve(y, work.denseMean);
    } else {
        // Column by column, y += G_q b_q: a vector of rows at a time, where
        // the triangular solves go a cell at a time.
        y.assign(static_cast<std::size_t>(m), 0.0);
        double* out = y.data();
        for (std::int64_t q = 0; q < m; ++q) {
            const double bq = F.b[denseCells_[q]];
            const double* g = inverse_.data() + q * m;
            for (std::int64_t a = 0; a < m; ++a) out[a] += g[a] * bq;
        }
    }
    std::fill_n(F.xs.get(), C.cells + 2 * C.pad, CycleReal(0));
    for (std::int64_t a = 0; a < m; ++a) F.x()[denseCells_[a]] = static_cast<CycleReal>(y[a]);
}

}  // namespace mg
}  // namespace zelkor
