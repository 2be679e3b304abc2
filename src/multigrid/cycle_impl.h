// The cycle: smoothing, the visit of a level and z = M^-1 r, with the parts it
// is built of, for the files that instantiate it: cycle.cpp (float) and
// cycle_double.cpp (double). The two instances build in parallel;
// each takes minutes under the sanitizers, and one file with both was the
// longest step of the sanitizer build.
#pragma once

#include "multigrid/cycle.h"
#include "multigrid/cycle_coarsest.h"
#include "multigrid/cycle_hierarchy.h"
#include "multigrid/cycle_rows.h"
#include "multigrid/cycle_transfers.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <utility>

#include <omp.h>

namespace zelkor {
namespace mg {

namespace {

// out = x + omega D^-1 (b - A x) on a coarse level (x = nullptr: from zero).
template <Stencil St, typename T>
void coarseSweep(const CoarseLevel<T>& C, const T* x, const T* b, T* out) {
    using V = RowLanes<St, T>;
    const T w = C.omega;
    const float* d = C.plane(0);
    forEachLine(coarseBlocks(C.g), [&](std::int64_t line) {
        const std::int64_t base = line * C.g.nx;
        if (x == nullptr) {
            for (std::int64_t c = base; c < base + C.g.nx; ++c) out[c] = (w * b[c]) * inverseOf<T>(static_cast<T>(d[c]));
            return;
        }
        forCoarseLineRows<St>(
            C, x, line,
            [&](std::int64_t c, const V& row) {
                const V inv = inverseOf<T>(loadCoefficients<St, T>(d + c));
                const V v = loadLanes<T, kRowBytes<St>>(x + c) + (w * (loadLanes<T, kRowBytes<St>>(b + c) - row)) * inv;
                storeLanes(out + c, inv > T(0) ? v : V{});
            },
            [&](std::int64_t c, T row) {
                const T inv = inverseOf<T>(static_cast<T>(d[c]));
                out[c] = inv > 0 ? x[c] + (w * (b[c] - row)) * inv : T(0);
            });
    });
}

}  // namespace

template <typename T>
Cycle<T>::Cycle(const FineLevel<T>& fine, const CycleOptions& options, CycleWork<T>& work)
    : fine_(fine), options_(options) {
    build(work);
}

template <typename T>
void Cycle<T>::build(CycleWork<T>& work) {
    work = CycleWork<T>{};
    withStencil(fine_.stencil, [&](auto st) {
        buildHierarchy<decltype(st)::value>(fine_, options_, levels_, fineLambdaMax_, fineOmega_, work);
    });
    factorCoarsest();
}

template <typename T>
CycleWork<T> Cycle<T>::newWork() const {
    CycleWork<T> work;
    work.levels.reserve(levels_.size());
    for (const CoarseLevel<CycleReal>& C : levels_) work.levels.emplace_back(C);
    return work;
}

template <typename T>
std::size_t CycleWork<T>::nbytes() const {
    std::size_t bytes = sizeof(double) * (denseB.capacity() + denseMean.capacity() + partials.capacity()) +
                        sizeof(T) * restrictScratch.capacity() + sizeof(CycleReal) * coarseScratch.capacity();
    for (const LevelFields<CycleReal>& F : levels) bytes += sizeof(CycleReal) * (3 * F.cells + 4 * F.pad);
    return bytes;
}

template <typename T>
std::size_t Cycle<T>::nbytes() const {
    std::size_t bytes = sizeof(double) * (chol_.capacity() + inverse_.capacity()) +
                        sizeof(std::int64_t) * denseCells_.capacity() +
                        sizeof(std::int32_t) * densePiece_.capacity() + densePinned_.capacity() +
                        sizeof(std::int64_t) * densePieceSize_.capacity();
    for (const CoarseLevel<CycleReal>& C : levels_)
        bytes += sizeof(float) * C.coefficients() + (C.common != nullptr ? static_cast<std::size_t>(C.cells) : 0);
    return bytes;
}

template <typename T>
void Cycle<T>::solveLevel(CycleWork<T>& work, std::size_t l) const {
    if (l + 1 == levels_.size()) {
        solveCoarsest(work);
        return;
    }
    withStencil(fine_.stencil, [&](auto st) {
        constexpr Stencil St = decltype(st)::value;
        const CoarseLevel<CycleReal>& C = levels_[l];
        const CoarseLevel<CycleReal>& N = levels_[l + 1];
        LevelFields<CycleReal>& F = work.levels[l];
        LevelFields<CycleReal>& FN = work.levels[l + 1];
        // A level visited once does not scale its coarse correction: a
        // scaled correction over-corrects the coarse error (by up to s - 1),
        // which a second visit squares away, while after one visit the level
        // above would scale it again, by up to s^2 in all, past the 2 that
        // keeps M positive.
        const int visits = C.visits;
        const CycleReal scale = static_cast<CycleReal>(visits >= 2 ? options_.correctionScale : 1.0);
        for (int v = 0; v < visits; ++v) {
            if (v == 0) {
                coarseSweep<St>(C, static_cast<const CycleReal*>(nullptr), F.b.get(), F.x());
            } else {
                coarseSweep<St>(C, F.x(), F.b.get(), F.t());
                std::swap(F.xs, F.ts);
            }
            restrictResidual<St>(C, F, N, FN, work.coarseScratch.data(), work.coarseScratchPerThread);
            solveLevel(work, l + 1);
            prolongInto<St>(C, F, N, FN, scale);
            coarseSweep<St>(C, F.x(), F.b.get(), F.t());
            std::swap(F.xs, F.ts);
        }
    });
}

template <typename T>
double Cycle<T>::apply(CycleWork<T>& work, const T* r, CycleReal* z, T* t, bool presmoothed, const Pieces* pieces,
                       double* runSums) const {
    const FineLevel<T>& f = fine_;
    const CoarseLevel<CycleReal>& C = levels_.front();
    LevelFields<CycleReal>& F = work.levels.front();
    const T w = fineOmega_;
    return withStencil(f.stencil, [&](auto st) {
        constexpr Stencil St = decltype(st)::value;
        using V = RowLanes<St, T>;
        constexpr int NL = kRowLanes<St, T>;
        constexpr int B = kRowBytes<St>;
        const GridExtent fg = f.g, g = C.g;
        const int sx = C.shift[0], sy = C.shift[1], sz = C.shift[2];
        // Pre-smoothing from zero, t = w D^-1 r.
        if (!presmoothed)
            forEachLine(f.blocks(), [&](std::int64_t line) {
                forLineCells(f, line, [&](std::int64_t c, std::int64_t i, std::int64_t j, std::int64_t k, std::uint8_t cl) {
                    t[c] = isActive(cl) ? (w * r[c]) * fineInverseDiagonal<St>(f, c, i, j, k, cl) : T(0);
                });
            });
        // Restriction of its residual: each coarse cell sums r - L t over its
        // cells, line by line and along each line in cell order.
        {
            // As many coarse cells a block as the fine level's blocks hold
            // fine cells (fewer fine lines a block than theirs).
            LineBlocks lb(g, f.blockCells);
            lb.cells = fg.nx * fg.ny * fg.nz;
            // Scratch lines per thread, allocated here: nothing may throw
            // inside the parallel region. The first coarse level's lines are
            // the longest below the finest.
            const auto threads = static_cast<std::size_t>(omp_get_max_threads());
            work.restrictScratchPerThread = static_cast<std::size_t>(fg.nx) * 4;
            work.restrictScratch.resize(work.restrictScratchPerThread * threads);
            work.coarseScratchPerThread = static_cast<std::size_t>(g.nx) * 4;
            work.coarseScratch.resize(work.coarseScratchPerThread * threads);
            forEachLine(lb, [&](std::int64_t line) {
                restrictLine(fg, g, C.shift, line, work.restrictScratch.data(), work.restrictScratchPerThread,
                             F.b.get(),
                             [&](std::int64_t fl, T* out) {
                                 const std::int64_t base = fl * fg.nx;
                                 forLineRows<St>(
                                     f, fl, t,
                                     [&](std::int64_t c, const V& lt) {
                                         storeLanes(out + (c - base), loadLanes<T, B>(r + c) - lt);
                                     },
                                     [&](std::int64_t c, std::int64_t, std::int64_t, std::int64_t, std::uint8_t,
                                         T lt) { out[c - base] = r[c] - lt; },
                                     [&](std::int64_t c) { out[c - base] = T(0); });
                             });
            });
        }
        solveLevel(work, 0);
        // Prolongation of the correction, u = t + s P e, into t; then the
        // post-smoothing z = u + w D^-1 (r - L u), its sums taken of z as
        // stored.
        const T scale = static_cast<T>(options_.correctionScale);
        const CycleReal* e = F.x();
        forEachLine(f.blocks(), [&](std::int64_t line) {
            const std::int64_t j = line % fg.ny, k = line / fg.ny, base = line * fg.nx;
            addProlonged(t + base, e + g.nx * ((j >> sy) + g.ny * (k >> sz)), static_cast<const float*>(nullptr),
                         fg.nx, sx, scale);
        });
        const auto rz = reduceLines<1>(f.blocks(), work.partials, [&](std::int64_t line, std::array<double, 1>& acc) {
            // The sums of the full groups go lane by lane (r . z, and z and r
            // over the run that holds the group: a group of full cells lies in
            // one run); those of the other cells one by one.
            LaneSums<NL> dot, runZ, runR;
            std::int64_t run = pieces != nullptr ? pieces->lineRuns[line] : 0;
            const auto flushRun = [&]() {
                runSums[2 * run] += runZ.total();
                runSums[2 * run + 1] += runR.total();
                runZ = runR = LaneSums<NL>{};
            };
            const auto toRunOf = [&](std::int64_t c) {
                while (c >= pieces->first[run] + pieces->length[run]) {
                    flushRun();
                    ++run;
                }
            };
            forLineRows<St>(
                f, line, t,
                [&](std::int64_t c, const V& lu) {
                    // Full cells: 1 / d = 1, and multiplying by it is exact.
                    const V rc = loadLanes<T, B>(r + c);
                    storeLanesAs(z + c, loadLanes<T, B>(t + c) + w * (rc - lu));
                    const V v = loadLanesAs<T, B>(z + c);
                    dot.addProduct(rc, v);
                    if (pieces == nullptr) return;
                    toRunOf(c);
                    runZ.add(v);
                    runR.add(rc);
                },
                [&](std::int64_t c, std::int64_t i, std::int64_t j, std::int64_t k, std::uint8_t cl, T lu) {
                    z[c] = static_cast<CycleReal>(t[c] + (w * (r[c] - lu)) * fineInverseDiagonal<St>(f, c, i, j, k, cl));
                    const T v = z[c];
                    acc[0] += static_cast<double>(r[c]) * static_cast<double>(v);
                    if (pieces == nullptr) return;
                    toRunOf(c);
                    runSums[2 * run] += static_cast<double>(v);
                    runSums[2 * run + 1] += static_cast<double>(r[c]);
                },
                [&](std::int64_t c) { z[c] = 0; });
            acc[0] += dot.total();
            if (pieces != nullptr && pieces->lineRuns[line] < pieces->lineRuns[line + 1]) flushRun();
        });
        return rz[0];
    });
}

template <typename T>
void Cycle<T>::smoothFine(const T* x, const T* b, T* z) const {
    const FineLevel<T>& f = fine_;
    withStencil(f.stencil, [&](auto st) {
        constexpr Stencil St = decltype(st)::value;
        forEachLine(f.blocks(), [&](std::int64_t line) {
            forLineCells(f, line, [&](std::int64_t c, std::int64_t i, std::int64_t j, std::int64_t k, std::uint8_t cl) {
                z[c] = isActive(cl) ? x[c] + (fineOmega_ * (b[c] - fineRowOf<St>(f, x, c, i, j, k, cl))) *
                                                 fineInverseDiagonal<St>(f, c, i, j, k, cl)
                                    : T(0);
            });
        });
    });
}

}  // namespace mg
}  // namespace zelkor
