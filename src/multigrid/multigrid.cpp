#include "multigrid/multigrid.h"

#include <chrono>
#include <cmath>
#include <limits>

#include "cg/CgMonitor.h"
#include "multigrid/cycle.h"
#include "multigrid/fine_level.h"
#include "multigrid/pieces.h"

namespace zelkor {
namespace {

using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

// A piece that stops setting new lows of the residual for this many
// iterations has stagnated.
constexpr std::int64_t kStagnationWindow = 50;

// Writes the result outside the iteration: NaN outside the domain, 0 on the
// isolated cells, and with `clear` 0 on every active cell too.
template <typename T>
void finishField(const mg::FineLevel<T>& fine, T* x, bool clear) {
    mg::forEachLine(mg::LineBlocks(fine.g), [&](std::int64_t line) {
        const std::int64_t base = line * fine.g.nx;
        for (std::int64_t c = base; c < base + fine.g.nx; ++c) {
            const std::uint8_t cls = fine.cls[c];
            if (cls == mg::kOutside)
                x[c] = maskedValue<T>();
            else if (cls == mg::kIsolated || clear)
                x[c] = 0;
        }
    });
}

template <Stencil St, typename T>
void solveSt(T* x, const T* Sx, const T* Sy, const T* Sz, const mg::FineLevel<T>& fine, const mg::Pieces& pieces,
             mg::Cycle<T>& cycle, const MultigridOptions& options, MultigridResult& result) {
    const GridExtent g = fine.g;
    const std::int64_t n = g.nx * g.ny * g.nz;
    const mg::LineBlocks lb(g);
    const SolverParameters<T>& p = fine.p;
    std::vector<double> partials, work;
    std::vector<T> rv(n), zv(n), pv(n), qv(n);
    T* r = rv.data();
    T* z = zv.data();
    T* pd = pv.data();
    T* q = qv.data();

    // r = f - L x with f = D b, b the right-hand side of the host operator;
    // also |b|^2, the residual norm of a cold start.
    const auto start = mg::reduceLines<1>(lb, partials, [&](std::int64_t line, std::array<double, 1>& acc) {
        mg::forLineCells(fine, line, [&](std::int64_t c, std::int64_t i, std::int64_t j, std::int64_t k,
                                         std::uint8_t cls) {
            if (!mg::isActive(cls)) {
                if (cls == mg::kIsolated) x[c] = 0;
                r[c] = 0;
                return;
            }
            T diag;
            const T lx = mg::fineRow<St>(fine, x, c, i, j, k, cls, diag);
            const T b = rhsCell<St, false>(Sx, Sy, Sz, i, j, k, g, p);
            r[c] = diag * b - lx;
            acc[0] += static_cast<double>(b) * static_cast<double>(b);
        });
    });
    const double bNorm = std::sqrt(start[0]);
    if (!(bNorm > 0)) {
        result.reason = bNorm == 0 ? StopReason::NothingToSolve : StopReason::NoProgress;
        result.converged = bNorm == 0;
        finishField(fine, x, bNorm == 0);
        return;
    }
    if (fine.singular) mg::removePieceMeans(fine, pieces, r, work);

    // |D^-1 r|, the residual of A x = b.
    const auto residualNorm = [&]() {
        const auto s = mg::reduceLines<1>(lb, partials, [&](std::int64_t line, std::array<double, 1>& acc) {
            mg::forLineCells(fine, line, [&](std::int64_t c, std::int64_t i, std::int64_t j, std::int64_t k,
                                             std::uint8_t cls) {
                if (!mg::isActive(cls)) return;
                const double v = static_cast<double>(r[c]) / mg::fineDiagonal<St>(fine, c, i, j, k, cls);
                acc[0] += v * v;
            });
        });
        return std::sqrt(s[0]);
    };
    const double r0 = residualNorm();
    result.history.assign(1, 1.0);
    const double target = std::max(options.atol, options.rtol * r0);
    if (r0 == 0 || r0 <= std::max(options.atol, options.rtol * bNorm)) {
        result.residual = r0 / bNorm;
        result.converged = true;
        result.reason = StopReason::Converged;
    } else if (!std::isfinite(r0)) {
        result.residual = r0;
        result.reason = StopReason::NoProgress;
    } else {
        const std::int64_t maxIt = options.maxIterations > 0 ? options.maxIterations : 500;
        double rho = cycle.apply(r, z);
        mg::forEachLine(lb, [&](std::int64_t line) {
            for (std::int64_t c = line * g.nx; c < (line + 1) * g.nx; ++c) pd[c] = z[c];
        });
        double best = r0;
        std::int64_t bestAt = 0;
        result.reason = StopReason::IterationLimit;
        for (std::int64_t it = 1; it <= maxIt; ++it) {
            pollInterrupt();
            if (!(rho > 0) || !std::isfinite(rho)) {
                result.reason = StopReason::NoProgress;
                break;
            }
            // q = L p, pq = p . q
            const auto pq = mg::reduceLines<1>(lb, partials, [&](std::int64_t line, std::array<double, 1>& acc) {
                mg::forLineCells(fine, line, [&](std::int64_t c, std::int64_t i, std::int64_t j, std::int64_t k,
                                                 std::uint8_t cls) {
                    T diag;
                    const T v = mg::isActive(cls) ? mg::fineRow<St>(fine, pd, c, i, j, k, cls, diag) : T(0);
                    q[c] = v;
                    acc[0] += static_cast<double>(v) * static_cast<double>(pd[c]);
                });
            });
            if (!(pq[0] > 0) || !std::isfinite(pq[0])) {
                result.reason = StopReason::NoProgress;
                break;
            }
            const double alpha = rho / pq[0];
            const T a = static_cast<T>(alpha);
            // x += alpha p, r -= alpha q, |D^-1 r|^2
            const auto rr = mg::reduceLines<1>(lb, partials, [&](std::int64_t line, std::array<double, 1>& acc) {
                mg::forLineCells(fine, line, [&](std::int64_t c, std::int64_t i, std::int64_t j, std::int64_t k,
                                                 std::uint8_t cls) {
                    if (!mg::isActive(cls)) return;
                    x[c] = x[c] + a * pd[c];
                    r[c] = r[c] - a * q[c];
                    const double v = static_cast<double>(r[c]) / mg::fineDiagonal<St>(fine, c, i, j, k, cls);
                    acc[0] += v * v;
                });
            });
            const double res = std::sqrt(rr[0]);
            result.iterations = it;
            result.history.push_back(res / r0);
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
            const double rhoNew = cycle.apply(r, z);
            const T beta = static_cast<T>(rhoNew / rho);
            rho = rhoNew;
            mg::forEachLine(lb, [&](std::int64_t line) {
                const std::int64_t base = line * g.nx;
                for (std::int64_t c = base; c < base + g.nx; ++c) pd[c] = z[c] + beta * pd[c];
            });
        }
        result.residual = result.history.back();
    }
    finishField(fine, x, false);
    if (fine.singular) mg::removePieceMeans(fine, pieces, x, work);
}

}  // namespace

template <typename T>
MultigridResult multigridSolve(T* x, const T* Sx, const T* Sy, const T* Sz, const SolverParameters<T>& parameters,
                               const MultigridOptions& options) {
    const auto t0 = Clock::now();
    MultigridResult result;
    mg::FineLevel<T> fine;
    mg::buildFineLevel(fine, Sx, parameters);
    mg::Pieces pieces;
    mg::findPieces(fine, pieces);
    result.pieces = pieces.count();
    result.pieceSizes = pieces.sizes;
    if (fine.active == 0) {
        result.converged = true;
        result.reason = StopReason::NothingToSolve;
        finishField(fine, x, true);
        result.setupSeconds = secondsSince(t0);
        return result;
    }
    mg::Cycle<T> cycle(fine, mg::cycleOptionsOf(options));
    const auto t1 = Clock::now();
    result.setupSeconds = std::chrono::duration<double>(t1 - t0).count();
    mg::withStencil(fine.stencil, [&](auto st) {
        solveSt<decltype(st)::value>(x, Sx, Sy, Sz, fine, pieces, cycle, options, result);
    });
    result.solveSeconds = secondsSince(t1);
    return result;
}

template MultigridResult multigridSolve(float*, const float*, const float*, const float*,
                                        const SolverParameters<float>&, const MultigridOptions&);
template MultigridResult multigridSolve(double*, const double*, const double*, const double*,
                                        const SolverParameters<double>&, const MultigridOptions&);

}  // namespace zelkor
