// The definitions of the multigrid solve, for the files that instantiate it:
// multigrid.cpp (float) and multigrid_double.cpp (double), which build in
// parallel; under the sanitizers each takes minutes.
#pragma once

#include "multigrid/multigrid.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <memory>
#include <mutex>
#include <utility>

#include "base/field_memory.h"
#include "cg/CgMonitor.h"
#include "multigrid/cycle.h"
#include "multigrid/fine_level.h"
#include "multigrid/fine_residual.h"
#include "multigrid/pieces.h"

namespace zelkor {
namespace mg {

// What a set-up keeps: everything of a solve that depends on the domain and
// the weights alone, fixed once built.
template <typename T>
struct SetupLevels {
    FineLevel<T> fine;
    Pieces pieces;
    FieldPtr<T> mask;              // the fine level's mask, when it reads one after the build
    FieldPtr<T> variance[3];       // the set-up's own copies of the variances of a weighted level
    std::unique_ptr<Cycle<T>> cycle;  // none without an active cell
    double setupSeconds = 0;
    std::size_t nbytes = 0;
};

// The blocks of a kept set-up's finest level: 64 or more, so that each
// thread of a team of 15 finds four or more in every loop and a thread that
// the system deschedules holds back little, of 2048 to 8192 cells. On 15
// threads, blocks of 2048 cells took 0.7 times the time of 8192 at 256^2 and
// 0.87 at 512^2; at 1024^2 and 128^3 every size from 2048 to 8192 took the
// same time (bench_plan.py).
inline std::int64_t keptBlockCells(const GridExtent& g) {
    return std::clamp<std::int64_t>(g.nx * g.ny * g.nz / 64, 2048, kBlockCells);
}

// What one solve writes: the fine work fields (left uninitialised: the first
// pass that uses each writes every cell, on all threads, so that their pages
// are first touched where they are used), the cycle's own fields, and the
// partial sums and per-piece sums of the iteration.
template <typename T>
struct SolveWork {
    FieldPtr<T> r, pd, q;
    FieldPtr<CycleReal> z;  // the cycle's result, of the cycle's own type
    CycleWork<T> cycle;
    std::vector<double> partials, work, runSums, pieceMean, pieceR;

    SolveWork(std::size_t n, CycleWork<T>&& cycleWork)
        : r(allocateField<T>(n)), pd(allocateField<T>(n)), q(allocateField<T>(n)),
          z(allocateField<CycleReal>(n)), cycle(std::move(cycleWork)) {}
    static std::size_t fieldBytes(std::size_t n) { return n * (3 * sizeof(T) + sizeof(CycleReal)); }
};

}  // namespace mg

namespace {

using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

// A piece that stops setting new lows of the residual for this many
// iterations has stagnated.
constexpr std::int64_t kStagnationWindow = 50;
constexpr int kMaxBreakdownRestarts = 3;
// A residual that falls by less than a tenth over three iterations has
// stalled, where an iteration takes it down three to five times. Such a stall
// restarts the iteration (within the restarts above) as a breakdown does. In
// float32, rows of L formed as d x_c - sum of w_n x_n would let the recurred
// residual of a 3D solve sit still for fifteen or twenty iterations once it
// has parted from the true one; the rows formed as differences do not let it
// on any grid tried, and this stays as the guard.
constexpr std::int64_t kStallSpan = 3;
constexpr double kStallFactor = 0.9;

// Writes the result outside the iteration: NaN outside the domain, 0 on the
// isolated cells, and with `clear` 0 on every active cell too; with
// `removeMeans`, then shifts each piece to zero mean. Returns the cells inside
// the domain where the result is NaN. The pass that writes the outside counts
// the active cells that are not finite; only if there is one (a mean taken
// over one may spread it over its piece) does a second pass count the NaN.
template <typename T>
std::int64_t finishField(const mg::FineLevel<T>& fine, const mg::Pieces& pieces, T* x, bool clear, bool removeMeans,
                         std::vector<double>& partials, std::vector<double>& work) {
    const mg::LineBlocks lb = fine.blocks();
    const auto nonFinite = mg::reduceLines<1>(lb, partials, [&](std::int64_t line, std::array<double, 1>& acc) {
        const std::int64_t base = line * fine.g.nx;
        for (std::int64_t c = base; c < base + fine.g.nx; ++c) {
            const std::uint8_t cls = fine.cls[c];
            if (cls == mg::kOutside)
                x[c] = maskedValue<T>();
            else if (cls == mg::kIsolated || clear)
                x[c] = 0;
            else
                acc[0] += !std::isfinite(x[c]);
        }
    });
    if (removeMeans) mg::removePieceMeans(fine, pieces, x, work);
    if (nonFinite[0] == 0) return 0;
    const auto nan = mg::reduceLines<1>(lb, partials, [&](std::int64_t line, std::array<double, 1>& acc) {
        for (std::int64_t c = line * fine.g.nx; c < (line + 1) * fine.g.nx; ++c)
            acc[0] += fine.cls[c] != mg::kOutside && isMasked(x[c]);
    });
    return static_cast<std::int64_t>(nan[0]);
}

template <Stencil St, typename T>
void solveSt(T* x, const T* Sx, const T* Sy, const T* Sz, const mg::SetupLevels<T>& levels,
             const MultigridOptions& options, mg::SolveWork<T>& sw, MultigridResult& result) {
    const mg::FineLevel<T>& fine = levels.fine;
    const mg::Pieces& pieces = levels.pieces;
    const mg::Cycle<T>& cycle = *levels.cycle;
    T* const r = sw.r.get();
    T* const pd = sw.pd.get();
    T* const q = sw.q.get();
    mg::CycleReal* const z = sw.z.get();
    const GridExtent g = fine.g;
    const mg::LineBlocks lb = fine.blocks();
    std::vector<double>& partials = sw.partials;
    std::vector<double>& work = sw.work;
    using V = RowLanes<St, T>;
    constexpr int NL = kRowLanes<St, T>;
    constexpr int B = kRowBytes<St>;

    // r = f - L v (f = D b, less each piece's mean when L is singular);
    // |b|^2 and the number of active cells where v is not 0.
    const auto residualOf = [&](const T* v) {
        return mg::fineResidual<St>(fine, pieces, Sx, Sy, Sz, v, r, x, partials, work);
    };
    const auto trueResidual = [&]() { return residualOf(x); };
    const auto finish = [&](bool clear, bool removeMeans) {
        result.nanInside = finishField(fine, pieces, x, clear, removeMeans, partials, work);
    };
    std::array<double, 2> start;
    if (options.checkDomain) {
        const auto checked = mg::fineResidual<St, true>(fine, pieces, Sx, Sy, Sz, x, r, x, partials, work);
        result.mismatched = static_cast<std::int64_t>(checked[2]);
        if (result.mismatched > 0) {
            result.reason = StopReason::DomainMismatch;
            finishField(fine, pieces, x, true, false, partials, work);
            return;
        }
        start = {checked[0], checked[1]};
    } else {
        start = trueResidual();
    }
    const double bNorm = std::sqrt(start[0]);
    if (!(bNorm > 0)) {
        result.reason = bNorm == 0 ? StopReason::NothingToSolve : StopReason::NoProgress;
        result.converged = bNorm == 0;
        finish(bNorm == 0, false);
        return;
    }

    // |D^-1 r|, the residual of A x = b.
    const auto residualNorm = [&]() { return mg::fineResidualNorm<St>(fine, r, partials); };
    // rtol is relative to the residual of the zero start, whatever x holds,
    // measured as the iteration measures its own (|D^-1 r|, piece means
    // removed): relative to the start's own residual, a far guess would
    // loosen the answer. A cold start is its own zero start. A warm one's
    // zero-start residual is f itself, formed in pd (which the iteration
    // writes in full before it reads it), so that r keeps the start's.
    double scale = 0;
    if (start[1] > 0) {
        mg::fineZeroStartResidual<St>(fine, pieces, Sx, Sy, Sz, pd, partials, work);
        scale = mg::fineResidualNorm<St>(fine, pd, partials);
    }
    const double r0 = residualNorm();
    if (start[1] == 0) scale = r0;
    if (scale == 0) {
        // f has no part that L x can meet (b is constant on each piece): every
        // piece's constant solves the system.
        result.reason = StopReason::NothingToSolve;
        result.converged = true;
        finish(true, false);
        return;
    }
    result.history.assign(1, r0 / scale);
    const double target = std::max(options.atol, options.rtol * scale);
    if (r0 <= target) {
        result.residual = r0 / scale;
        result.converged = true;
        result.reason = StopReason::Converged;
    } else if (!std::isfinite(r0) || !std::isfinite(scale)) {
        result.residual = r0;
        result.reason = StopReason::NoProgress;
    } else {
        const std::int64_t maxIt = options.maxIterations > 0 ? options.maxIterations : 500;
        // z = M^-1 r, then p = z' + beta p with z' = z less the mean of z
        // on each piece of a singular L: the iteration then stays clear of
        // the null space, which rounding would otherwise let grow.
        const std::int64_t runs = static_cast<std::int64_t>(pieces.first.size());
        std::vector<double>& runSums = sw.runSums;
        std::vector<double>& pieceMean = sw.pieceMean;
        std::vector<double>& pieceR = sw.pieceR;
        const auto precondition = [&](bool presmoothed) {
            if (!fine.singular) return cycle.apply(sw.cycle, r, z, q, presmoothed);
            runSums.assign(static_cast<std::size_t>(2 * runs), 0.0);
            double rz = cycle.apply(sw.cycle, r, z, q, presmoothed, &pieces, runSums.data());
            pieceMean.assign(pieces.count(), 0.0);
            pieceR.assign(pieces.count(), 0.0);
            for (std::int64_t u = 0; u < runs; ++u) {
                pieceMean[pieces.piece[u]] += runSums[2 * u];
                pieceR[pieces.piece[u]] += runSums[2 * u + 1];
            }
            for (std::int64_t u = 0; u < pieces.count(); ++u) {
                pieceMean[u] = pieces.activeSizes[u] > 0 ? pieceMean[u] / pieces.activeSizes[u] : 0.0;
                rz -= pieceMean[u] * pieceR[u];
            }
            return rz;
        };
        const auto updateDirection = [&](double beta, bool first) {
            const T b = static_cast<T>(beta);
            mg::forEachLine(lb, [&](std::int64_t line) {
                const std::int64_t base = line * g.nx;
                if (!fine.singular) {
                    for (std::int64_t c = base; c < base + g.nx; ++c) {
                        const T zc = z[c];
                        pd[c] = first ? zc : zc + b * pd[c];
                    }
                    return;
                }
                if (first)
                    for (std::int64_t c = base; c < base + g.nx; ++c) pd[c] = 0;
                // Without branches, so that the runs go a vector at a time.
                const std::uint8_t* cl = fine.cls.get();
                for (std::int64_t u = pieces.lineRuns[line]; u < pieces.lineRuns[line + 1]; ++u) {
                    const T m = static_cast<T>(pieceMean[pieces.piece[u]]);
                    const std::int64_t from = pieces.first[u], to = from + pieces.length[u];
                    if (first)
                        for (std::int64_t c = from; c < to; ++c)
                            pd[c] = mg::isActive(cl[c]) ? static_cast<T>(z[c]) - m : pd[c];
                    else
                        for (std::int64_t c = from; c < to; ++c) {
                            const T v = (static_cast<T>(z[c]) - m) + b * pd[c];
                            pd[c] = mg::isActive(cl[c]) ? v : pd[c];
                        }
                }
            });
        };
        double rho = precondition(false);
        updateDirection(0.0, true);
        double best = r0;
        std::int64_t bestAt = 0;
        int restarts = 0;
        std::int64_t restartedAfter = 0;  // iterations done when the iteration last (re)started
        // A breakdown (r . z or p . L p no longer positive, as rounding can
        // make them near the limit of the precision) or a stall restarts the
        // iteration from the true residual of the current x, a few times at
        // most.
        const auto restartFromTrueResidual = [&]() {
            if (restarts >= kMaxBreakdownRestarts) return false;
            ++restarts;
            restartedAfter = result.iterations;
            trueResidual();
            rho = precondition(false);
            updateDirection(0.0, true);
            return rho > 0 && std::isfinite(rho);
        };
        result.reason = StopReason::IterationLimit;
        for (std::int64_t it = 1; it <= maxIt; ++it) {
            pollInterrupt();
            if (!(rho > 0) || !std::isfinite(rho)) {
                if (restartFromTrueResidual()) {
                    --it;  // the restart is not an iteration
                    continue;
                }
                result.reason = StopReason::NoProgress;
                break;
            }
            // q = L p, pq = p . q
            const auto pq = mg::reduceLines<1>(lb, partials, [&](std::int64_t line, std::array<double, 1>& acc) {
                mg::LaneSums<NL> lanes;
                mg::forLineRows<St>(
                    fine, line, pd,
                    [&](std::int64_t c, const V& v) {
                        storeLanes(q + c, v);
                        lanes.addProduct(v, loadLanes<T, B>(pd + c));
                    },
                    [&](std::int64_t c, std::int64_t, std::int64_t, std::int64_t, std::uint8_t, T v) {
                        q[c] = v;
                        acc[0] += static_cast<double>(v) * static_cast<double>(pd[c]);
                    },
                    [&](std::int64_t c) { q[c] = 0; });
                acc[0] += lanes.total();
            });
            if (!(pq[0] > 0) || !std::isfinite(pq[0])) {
                if (restartFromTrueResidual()) {
                    --it;  // the restart is not an iteration
                    continue;
                }
                result.reason = StopReason::NoProgress;
                break;
            }
            const double alpha = rho / pq[0];
            const T a = static_cast<T>(alpha);
            // x += alpha p, r -= alpha q, |D^-1 r|^2, and in q (now free) the
            // first smoothing step of the next cycle, t = w D^-1 r.
            const T w = cycle.fineOmega();
            const auto rr = mg::reduceLines<1>(lb, partials, [&](std::int64_t line, std::array<double, 1>& acc) {
                // Groups of full cells a vector at a time (their 1 / d is 1),
                // the other cells one by one.
                mg::LaneSums<NL> lanes;
                const std::int64_t j = line % g.ny, k = line / g.ny, base = line * g.nx;
                const std::uint8_t* cl = fine.cls.get();
                for (std::int64_t i = 0; i < g.nx;) {
                    const std::int64_t c = base + i;
                    if (i + NL <= g.nx && mg::fullLanes<NL>(cl + c)) {
                        storeLanes(x + c, loadLanes<T, B>(x + c) + a * loadLanes<T, B>(pd + c));
                        const V rc = loadLanes<T, B>(r + c) - a * loadLanes<T, B>(q + c);
                        storeLanes(r + c, rc);
                        storeLanes(q + c, w * rc);
                        lanes.addProduct(rc, rc);
                        i += NL;
                        continue;
                    }
                    ++i;
                    if (!mg::isActive(cl[c])) continue;
                    x[c] = x[c] + a * pd[c];
                    const T rc = r[c] - a * q[c];
                    r[c] = rc;
                    const T inv = mg::fineInverseDiagonal<St>(fine, c, i - 1, j, k, cl[c]);
                    q[c] = (w * rc) * inv;
                    const double v = static_cast<double>(rc) * static_cast<double>(inv);
                    acc[0] += v * v;
                }
                acc[0] += lanes.total();
            });
            const double res = std::sqrt(rr[0]);
            result.iterations = it;
            result.history.push_back(res / scale);
            if (!std::isfinite(res)) {
                result.reason = StopReason::NoProgress;
                break;
            }
            if (res <= target) {
                result.reason = StopReason::Converged;
                result.converged = true;
                break;
            }
            if (res < best) {
                best = res;
                bestAt = it;
            } else if (it - bestAt >= kStagnationWindow) {
                result.reason = StopReason::NoProgress;
                break;
            }
            const bool stalled = it - restartedAfter > kStallSpan &&
                                 result.history[it] > kStallFactor * result.history[it - kStallSpan];
            if (stalled && restarts < kMaxBreakdownRestarts) {
                restartFromTrueResidual();  // a breakdown right after it is met at the top of the loop
                continue;
            }
            const double rhoNew = precondition(true);
            const double beta = rhoNew / rho;
            rho = rhoNew;
            updateDirection(beta, false);
        }
        result.residual = result.history.back();
    }
    finish(false, fine.singular);
}

}  // namespace

// The workspace of one solve, taken from the set-up's pool (or made when
// the pool is empty) and given back on every path.
template <typename T>
struct MultigridSetup<T>::WorkspaceLease {
    const MultigridSetup& setup;
    std::unique_ptr<mg::SolveWork<T>> work;

    explicit WorkspaceLease(const MultigridSetup& s) : setup(s) {
        {
            const std::lock_guard<std::mutex> held(s.poolLock_);
            if (!s.pool_.empty()) {
                work = std::move(s.pool_.back());
                s.pool_.pop_back();
                return;
            }
            // Room for every workspace made, so that giving one back never
            // allocates.
            s.pool_.reserve(s.made_ + 1);
            ++s.made_;
        }
        try {
            work = s.newWork();
        } catch (...) {
            const std::lock_guard<std::mutex> held(s.poolLock_);
            --s.made_;
            throw;
        }
    }
    ~WorkspaceLease() {
        const std::lock_guard<std::mutex> held(setup.poolLock_);
        setup.pool_.push_back(std::move(work));
    }
    WorkspaceLease(const WorkspaceLease&) = delete;
    WorkspaceLease& operator=(const WorkspaceLease&) = delete;
};

// Where the weighted rows form their couplings from the variances at every
// visit, a set-up that outlives its arguments keeps copies of its own, held
// by the levels it builds; elsewhere the build reads the caller's.
template <typename T>
GradientVariance<T> keepVariances(mg::SetupLevels<T>& s, const GradientVariance<T>& variance,
                                  const SolverParameters<T>& parameters) {
    if (!variance.given() || mg::keepsCouplingPlanes(stencilOf(parameters))) return variance;
    const GridExtent g = gridExtent(parameters);
    GradientVariance<T> kept;
    const auto n = static_cast<std::size_t>(g.nx * g.ny * g.nz);
    for (int a = 0; a < (g.nz > 1 ? 3 : 2); ++a) {
        s.variance[a] = allocateField<T>(n);
        T* to = s.variance[a].get();
        const T* from = variance.component[a];
        mg::forEachLine(mg::LineBlocks(g), [&](std::int64_t line) {
            std::copy(from + line * g.nx, from + (line + 1) * g.nx, to + line * g.nx);
        });
        kept.component[a] = to;
    }
    return kept;
}

template <typename T>
MultigridSetup<T>::MultigridSetup(const T* Sx, const SolverParameters<T>& parameters,
                                  const MultigridOptions& options)
    : MultigridSetup(Sx, GradientVariance<T>{}, parameters, options) {}

template <typename T>
MultigridSetup<T>::MultigridSetup(const T* Sx, const GradientVariance<T>& variance,
                                  const SolverParameters<T>& parameters, const MultigridOptions& options) {
    auto held = std::make_unique<mg::SetupLevels<T>>();
    const GradientVariance<T> kept = keepVariances(*held, variance, parameters);
    build(Sx, parameters, options, kept, std::move(held));
    mg::SetupLevels<T>& s = *levels_;
    if (s.fine.mask == nullptr) return;
    // The cells outside the table read their neighbourhoods from the mask at
    // every visit: a mask of the set-up's own, with the NaN of Sx.
    const GridExtent g = s.fine.g;
    s.mask = allocateField<T>(static_cast<std::size_t>(g.nx * g.ny * g.nz));
    T* mask = s.mask.get();
    mg::forEachLine(mg::LineBlocks(g), [&](std::int64_t line) {
        for (std::int64_t c = line * g.nx; c < (line + 1) * g.nx; ++c)
            mask[c] = isMasked(Sx[c]) ? maskedValue<T>() : T(0);
    });
    s.fine.mask = mask;
    s.nbytes += sizeof(T) * static_cast<std::size_t>(g.nx * g.ny * g.nz);
}

template <typename T>
MultigridSetup<T>::MultigridSetup(const T* Sx, const SolverParameters<T>& parameters, const MultigridOptions& options,
                                  BorrowedMask, const GradientVariance<T>& variance) {
    build(Sx, parameters, options, variance);
}

template <typename T>
MultigridSetup<T>::MultigridSetup(const std::uint8_t* inside, const SolverParameters<T>& parameters,
                                  const MultigridOptions& options, const GradientVariance<T>& variance) {
    const GridExtent g = gridExtent(parameters);
    const auto n = static_cast<std::size_t>(g.nx * g.ny * g.nz);
    FieldPtr<T> mask = allocateField<T>(n);
    T* m = mask.get();
    mg::forEachLine(mg::LineBlocks(g), [&](std::int64_t line) {
        for (std::int64_t c = line * g.nx; c < (line + 1) * g.nx; ++c) m[c] = inside[c] != 0 ? T(0) : maskedValue<T>();
    });
    auto held = std::make_unique<mg::SetupLevels<T>>();
    const GradientVariance<T> kept = keepVariances(*held, variance, parameters);
    build(m, parameters, options, kept, std::move(held));
    mg::SetupLevels<T>& s = *levels_;
    if (s.fine.mask == nullptr) return;
    s.mask = std::move(mask);
    s.nbytes += sizeof(T) * n;
}

template <typename T>
MultigridSetup<T>::~MultigridSetup() = default;

template <typename T>
void MultigridSetup<T>::build(const T* mask, const SolverParameters<T>& parameters, const MultigridOptions& options,
                              const GradientVariance<T>& variance, std::unique_ptr<mg::SetupLevels<T>> held) {
    const auto t0 = Clock::now();
    levels_ = held != nullptr ? std::move(held) : std::make_unique<mg::SetupLevels<T>>();
    mg::SetupLevels<T>& s = *levels_;
    mg::buildFineLevel(s.fine, mask, parameters, variance);
    if (options.kept) s.fine.blockCells = mg::keptBlockCells(s.fine.g);
    pollInterrupt();
    mg::findPieces(s.fine, s.pieces);
    const GridExtent g = s.fine.g;
    const auto n = static_cast<std::size_t>(g.nx * g.ny * g.nz);
    const auto bytesOf = [](const auto& v) { return v.capacity() * sizeof(v[0]); };
    const mg::Pieces& pc = s.pieces;
    s.nbytes = n + bytesOf(pc.first) + bytesOf(pc.length) + bytesOf(pc.piece) + bytesOf(pc.lineRuns) +
               bytesOf(pc.sizes) + bytesOf(pc.activeSizes);
    if (s.fine.weighted) s.nbytes += n * (sizeof(std::uint32_t) + 2 * sizeof(T));
    if (s.fine.couplings != nullptr)
        s.nbytes += n * sizeof(T) * withStencil(s.fine.stencil, [](auto st) { return HalfStencil<decltype(st)::value>::H; });
    for (const FieldPtr<T>& v : s.variance)
        if (v != nullptr) s.nbytes += n * sizeof(T);
    if (s.fine.active > 0) {
        pollInterrupt();
        mg::CycleWork<T> cycleWork;
        s.cycle = std::make_unique<mg::Cycle<T>>(s.fine, mg::cycleOptionsOf(options), cycleWork);
        s.nbytes += s.cycle->nbytes();
        // The build's workspace, with the fields its power iterations used,
        // is the first solve's.
        pool_.reserve(1);
        pool_.push_back(std::make_unique<mg::SolveWork<T>>(n, std::move(cycleWork)));
        made_ = 1;
        workBytes_ = mg::SolveWork<T>::fieldBytes(n) + pool_.back()->cycle.nbytes();
    }
    // Past the build, the fine level reads its mask only for the cells the
    // table has no room for.
    if (!s.fine.readsMask) s.fine.mask = nullptr;
    s.setupSeconds = secondsSince(t0);
}

template <typename T>
std::unique_ptr<mg::SolveWork<T>> MultigridSetup<T>::newWork() const {
    const GridExtent g = levels_->fine.g;
    return std::make_unique<mg::SolveWork<T>>(static_cast<std::size_t>(g.nx * g.ny * g.nz),
                                              levels_->cycle->newWork());
}

template <typename T>
MultigridResult MultigridSetup<T>::solve(T* x, const T* Sx, const T* Sy, const T* Sz,
                                         const MultigridOptions& options) const {
    const auto t0 = Clock::now();
    const mg::SetupLevels<T>& s = *levels_;
    MultigridResult result;
    result.pieces = s.pieces.count();
    result.pieceSizes = s.pieces.sizes;
    if (s.fine.active == 0) {
        // Isolated cells alone (or none): nothing to iterate, but the check
        // still reads their gradient.
        std::vector<double> partials, work;
        if (options.checkDomain) result.mismatched = mg::nonFiniteInside(s.fine, Sx, Sy, Sz, partials);
        result.reason = result.mismatched > 0 ? StopReason::DomainMismatch : StopReason::NothingToSolve;
        result.converged = result.mismatched == 0;
        finishField(s.fine, s.pieces, x, true, false, partials, work);
        return result;
    }
    const WorkspaceLease lease(*this);
    withStencil(s.fine.stencil, [&](auto st) {
        solveSt<decltype(st)::value>(x, Sx, Sy, Sz, s, options, *lease.work, result);
    });
    result.solveSeconds = secondsSince(t0);
    return result;
}

template <typename T>
std::int64_t MultigridSetup<T>::pieces() const {
    return levels_->pieces.count();
}

template <typename T>
const std::vector<std::int64_t>& MultigridSetup<T>::pieceSizes() const {
    return levels_->pieces.sizes;
}

template <typename T>
double MultigridSetup<T>::setupSeconds() const {
    return levels_->setupSeconds;
}

template <typename T>
std::size_t MultigridSetup<T>::nbytes() const {
    const std::lock_guard<std::mutex> held(poolLock_);
    return levels_->nbytes + made_ * workBytes_;
}

template <typename T>
MultigridResult multigridSolve(T* x, const T* Sx, const T* Sy, const T* Sz, const SolverParameters<T>& parameters,
                               const MultigridOptions& options) {
    return multigridSolve(x, Sx, Sy, Sz, parameters, options, GradientVariance<T>{});
}

template <typename T>
MultigridResult multigridSolve(T* x, const T* Sx, const T* Sy, const T* Sz, const SolverParameters<T>& parameters,
                               const MultigridOptions& options, const GradientVariance<T>& variance) {
    const MultigridSetup<T> setup(Sx, parameters, options, typename MultigridSetup<T>::BorrowedMask{}, variance);
    MultigridResult result = setup.solve(x, Sx, Sy, Sz, options);
    result.setupSeconds = setup.setupSeconds();
    return result;
}

}  // namespace zelkor
