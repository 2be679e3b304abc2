// The coarse levels: axes coarsened, Galerkin operators, lambda_max estimates, damping.
#pragma once

#include "multigrid/cycle_galerkin.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <utility>
#include <vector>

namespace zelkor {
namespace mg {
namespace {

// A reproducible start vector for the power iteration: a hash of the cell.
inline double hashUnit(std::int64_t c) {
    std::uint64_t z = static_cast<std::uint64_t>(c) + 0x9E3779B97F4A7C15ull;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    z ^= z >> 31;
    return static_cast<double>(z >> 11) * (2.0 / 9007199254740992.0) - 1.0;
}

// lambda_max of D^-1 A on a coarse level by the power iteration with
// Rayleigh quotients in the D inner product (a lower bound that rises with the
// iterations), from the hashed start, with v and w for work.
template <Stencil St, typename T>
double estimateLambdaMax(const CoarseLevel<T>& C, int iterations, T* v, T* w, std::vector<double>& partials) {
    const GridExtent& g = C.g;
    const float* diag = C.plane(0);
    const LineBlocks lb(g);
    forEachLine(lb, [&](std::int64_t line) {
        for (std::int64_t c = line * g.nx; c < (line + 1) * g.nx; ++c)
            v[c] = diag[c] > 0 ? static_cast<T>(hashUnit(c)) : T(0);
    });
    double lambda = 0;
    for (int it = 0; it < iterations; ++it) {
        const auto s = reduceLines<3>(lb, partials, [&](std::int64_t line, std::array<double, 3>& acc) {
            const auto cell = [&](std::int64_t c, T row) {
                const double d = diag[c];
                if (!(d > 0)) {
                    w[c] = 0;
                    return;
                }
                const double ax = row;
                acc[0] += static_cast<double>(v[c]) * ax;
                acc[1] += static_cast<double>(v[c]) * v[c] * d;
                const double y = ax / d;
                w[c] = static_cast<T>(y);
                acc[2] += y * y * d;
            };
            forCoarseLineRows<St>(
                C, v, line,
                [&](std::int64_t c, const RowLanes<St, T>& row) {
                    for (int l = 0; l < kRowLanes<St, T>; ++l) cell(c + l, row[l]);
                },
                cell);
        });
        if (!(s[1] > 0) || !(s[2] > 0)) break;
        lambda = std::max(lambda, s[0] / s[1]);
        const T scale = static_cast<T>(1.0 / std::sqrt(s[2]));
        forEachLine(lb, [&](std::int64_t line) {
            for (std::int64_t c = line * g.nx; c < (line + 1) * g.nx; ++c) v[c] = w[c] * scale;
        });
    }
    // The estimate lies below lambda_max; a diagonally dominant A has
    // lambda_max(D^-1 A) <= 2.
    return lambda > 0 ? std::min(2.0, 1.05 * lambda) : 2.0;
}

// lambda_max of D^-1 L on the finest level from the symbol of a row with every
// neighbour present, 1 - sum w_n cos(theta . e_n), sampled on a grid of
// wave numbers; rows at the mask and the grid edge have d < 1 and come close
// to it (a diagonally dominant L has lambda_max(D^-1 L) <= 2). In 3D the
// samples are shared out over the block loops' team, one plane of them a
// block (a 2D grid's few take less time than waking it): their maximum is
// the same whichever thread finds it.
template <Stencil St, typename T>
double sampledLambdaMax(const SolverParameters<T>& p) {
    constexpr int samples = 32;
    const double pi = 3.14159265358979323846;
    const int kz = is3D<St>() ? samples : 0;
    std::array<double, samples + 1> best{};
    const auto plane = [&](std::int64_t a) {
        double most = 0;
        for (int b = 0; b <= samples; ++b)
            for (int cz = 0; cz <= kz; ++cz) {
                const double th[3] = {pi * static_cast<double>(a) / samples, pi * b / samples, pi * cz / samples};
                double v = 1;
                forEachNeighbour<St>([&](auto e) {
                    using E = decltype(e);
                    v -= static_cast<double>(weightOf<E::set>(p)) * std::cos(th[0] * E::di + th[1] * E::dj + th[2] * E::dk);
                });
                most = std::max(most, v);
            }
        best[static_cast<std::size_t>(a)] = most;
    };
    if (is3D<St>())
        forEachBlock(samples + 1, plane);
    else
        for (int a = 0; a <= samples; ++a) plane(a);
    return std::min(2.0, 1.05 * *std::max_element(best.begin(), best.end()));
}

// sampledLambdaMax, remembered for the last few sets of weights: a series of
// snapshots on one grid asks for the same one at every solve. Two calls that
// miss at once both compute it (the same value).
template <Stencil St, typename T>
double symbolLambdaMax(const SolverParameters<T>& p) {
    struct Entry {
        T weights[SET_COUNT];
        double lambda;
    };
    static std::mutex lock;
    static std::vector<Entry> kept;  // most recent first
    constexpr std::size_t kKept = 8;
    Entry mine{{p.WeightX, p.WeightY, p.WeightZ, p.WeightXY, p.WeightXZ, p.WeightYZ, p.WeightXYZ}, 0.0};
    const auto same = [&](const Entry& e) { return std::memcmp(e.weights, mine.weights, sizeof mine.weights) == 0; };
    {
        const std::lock_guard<std::mutex> held(lock);
        const auto found = std::find_if(kept.begin(), kept.end(), same);
        if (found != kept.end()) return found->lambda;
    }
    mine.lambda = sampledLambdaMax<St>(p);
    const std::lock_guard<std::mutex> held(lock);
    if (std::find_if(kept.begin(), kept.end(), same) == kept.end()) {
        kept.insert(kept.begin(), mine);
        if (kept.size() > kKept) kept.pop_back();
    }
    return mine.lambda;
}

// The strength of a row's couplings along each axis: the sum of the
// magnitudes of its couplings to the neighbours offset along that axis.
template <typename VisitRow>
std::array<double, 3> axisStrengths(VisitRow&& visitRow) {
    std::array<double, 3> s{};
    visitRow([&](int di, int dj, int dk, double v) {
        const double a = std::abs(v);
        if (di != 0) s[0] += a;
        if (dj != 0) s[1] += a;
        if (dk != 0) s[2] += a;
    });
    return s;
}

// axisStrengths summed over the rows of every `stride`-th line of a level of
// extent g, rowOf(i, j, k, c, couple) visiting row c = (i, j, k) as
// galerkin's rowOf does; summed block by block in block order (the same on
// any team). Weighted levels have no typical row: their edge factors may
// weaken one axis everywhere (a component of the gradient noisier than the
// others) or vary from cell to cell.
template <typename RowOf>
std::array<double, 3> summedAxisStrengths(const GridExtent& g, const LineBlocks& lb, std::int64_t stride,
                                          std::vector<double>& partials, RowOf&& rowOf) {
    return reduceLines<3>(lb, partials, [&](std::int64_t line, std::array<double, 3>& acc) {
        if (line % stride != 0) return;
        const std::int64_t j = line % g.ny, k = line / g.ny;
        for (std::int64_t i = 0; i < g.nx; ++i) {
            const auto s = axisStrengths([&](auto&& couple) { rowOf(i, j, k, line * g.nx + i, couple); });
            for (int a = 0; a < 3; ++a) acc[a] += s[a];
        }
    });
}

// An axis whose couplings are weaker than this fraction of the strongest
// axis's is not coarsened: the smoother leaves the error smooth only along
// the strong axes. Aggregating pairs along the strong axes alone halves the
// ratio of the strengths at each level, until every axis is coarsened.
// Measured at 1024^2 (dy / dx = 2, 4, 8, 30) and 128^3 (dz / dx = 2, 4; 1:2:4,
// 1:4:4), both stencils: in 2D 0.7 took 0 to 4 more iterations than 0.5 in
// every case; in 3D 0.5 took 5 more at 1:1:2 and 1 more at 1:1:4, 2 fewer at
// 1:4:4 (face-crossing), the same elsewhere.
template <Stencil St>
constexpr double kWeakAxis = is3D<St>() ? 0.7 : 0.5;

template <typename T>
T dampingOf(double lambdaMax, double ratio) {
    return static_cast<T>(2.0 / (lambdaMax * (1.0 + 1.0 / ratio)));
}

template <Stencil St, typename T>
void buildHierarchy(const FineLevel<T>& fine, const CycleOptions& o, std::vector<CoarseLevel<CycleReal>>& levels,
                    double& fineLambda, T& fineOmega, CycleWork<T>& work) {
    // Edge factors leave the symbol of the unweighted row no bound: 2 bounds
    // lambda_max(D^-1 L) of any diagonally dominant L. On the 5- and 7-point
    // stencils it is the value itself: their graph is bipartite, so the
    // spectrum of D^-1 L is symmetric about 1, and a singular piece reaches 2.
    // On the 9- and 27-point ones the power iteration of the coarse levels,
    // run on the weighted fine rows, took 1 to 4 iterations off (spread
    // variances, bad cells, patches; 512^2, 64^3) but its ten steps cost more
    // than they saved (64^3: set-up 0.018 -> 0.045 s, solve 0.06 -> 0.08 s).
    fineLambda = fine.weighted ? 2.0 : symbolLambdaMax<St>(fine.p);
    const double ratio = o.smoothingRatio > 0 ? o.smoothingRatio
                         : St == Stencil::Cell2D || St == Stencil::Cell3D ? 1.5
                         : St == Stencil::Face3D                          ? 6.0
                                                                          : 3.0;
    fineOmega = dampingOf<T>(fineLambda, ratio);

    GridExtent fg = fine.g;
    std::int64_t active = fine.active;
    const auto fineRow = [&](std::int64_t i, std::int64_t j, std::int64_t k, std::int64_t c, auto&& couple) {
        const std::uint8_t cls = fine.cls[c];
        return isActive(cls) ? visitFineRow<St>(fine, c, i, j, k, cls, couple) : 0.0;
    };
    // The strengths of the typical row of the level above (that of a full
    // fine cell, then each level's common row); taken as equal without a
    // common row, so that every axis is coarsened. Those of a weighted
    // level are summed over its rows: on the finest, those of every fourth
    // line (the 27-point rows, formed from the variances, would otherwise
    // add a third to its set-up at 64^3).
    std::array<double, 3> strength =
        fine.weighted ? summedAxisStrengths(fine.g, fine.blocks(), 4, work.partials, fineRow)
                      : axisStrengths([&](auto&& couple) { visitFineRow<St>(fine, 0, 0, 0, 0, kFull, couple); });
    while (true) {
        if (active <= o.coarsestCells && !levels.empty()) break;
        if (fg.nx == 1 && fg.ny == 1 && fg.nz == 1) break;
        CoarseLevel<CycleReal> C;
        const std::int64_t n[3] = {fg.nx, fg.ny, fg.nz};
        double strongest = 0;
        for (int a = 0; a < 3; ++a)
            if (n[a] > 1) strongest = std::max(strongest, strength[a]);
        for (int a = 0; a < 3; ++a)
            C.shift[a] = n[a] > 1 && strength[a] >= kWeakAxis<St> * strongest ? 1 : 0;
        // Of three axes, one alone is not coarsened: such levels cost more
        // than they save (128^3 at 1:4:4: 15 iterations instead of 18, in
        // 1.3 to 1.4 times the time).
        if ((n[0] > 1) + (n[1] > 1) + (n[2] > 1) == 3 && C.shift[0] + C.shift[1] + C.shift[2] == 1)
            C.shift[0] = C.shift[1] = C.shift[2] = 1;
        std::int64_t m[3];
        for (int a = 0; a < 3; ++a) m[a] = (n[a] + (1 << C.shift[a]) - 1) >> C.shift[a];
        C.g = {m[0], m[1], m[2]};
        if (levels.empty()) {
            galerkin<St>(fg, C, fine.singular, fineRow,
                         [&](auto&& couple) { return visitFineRow<St>(fine, 0, 0, 0, 0, kFull, couple); },
                         [&](std::int64_t I, std::int64_t J, std::int64_t K) {
                             return fullAggregateOf<St>(fine, C.shift, I, J, K);
                         });
        } else {
            const CoarseLevel<CycleReal>& F = levels.back();
            galerkin<St>(fg, C, fine.singular,
                         [&](std::int64_t i, std::int64_t j, std::int64_t k, std::int64_t c, auto&& couple) {
                             return visitCoarseRow<St>(F, c, i, j, k, couple);
                         },
                         [&](auto&& couple) { return visitCommonRow<St>(F, couple); },
                         [&](std::int64_t I, std::int64_t J, std::int64_t K) {
                             return commonAggregateOf<St>(F, C.shift, I, J, K);
                         });
        }
        // Levels of a quarter (an eighth) of the cells above are visited
        // twice; those of half the cells, aggregated along one axis, once,
        // or twice below one visited once, so that two such levels cost at
        // most half of the level above them.
        const bool halving = C.shift[0] + C.shift[1] + C.shift[2] < 2;
        C.visits = !halving || (!levels.empty() && levels.back().visits == 1) ? o.coarseVisits : 1;
        markCommonRows<St>(C);
        strength = fine.weighted
                       ? summedAxisStrengths(C.g, coarseBlocks(C.g), 1, work.partials,
                                             [&](std::int64_t i, std::int64_t j, std::int64_t k, std::int64_t c,
                                                 auto&& couple) { return visitCoarseRow<St>(C, c, i, j, k, couple); })
                   : C.common != nullptr ? axisStrengths([&](auto&& couple) { visitCommonRow<St>(C, couple); })
                                         : std::array<double, 3>{1, 1, 1};
        levels.push_back(std::move(C));
        work.levels.emplace_back(levels.back());
        fg = levels.back().g;
        active = levels.back().active;
    }
    // Only where the cycle reaches the level above the coarsest four times or
    // more: from fewer visits, one each leaves the coarse error too much
    // (29 x 23: 19 iterations instead of 15; 14 x 11 x 9, and 31 x 20 at
    // spacings 1:7, whose levels halve the cells: 26 for 20 and 22 for 18).
    if (o.onceAboveCoarsest && levels.size() >= 2) {
        int reached = 1;
        for (std::size_t l = 0; l + 2 < levels.size(); ++l) reached *= levels[l].visits;
        if (reached >= 4) levels[levels.size() - 2].visits = 1;
    }
    for (std::size_t l = 0; l + 1 < levels.size(); ++l) {
        CoarseLevel<CycleReal>& C = levels[l];
        LevelFields<CycleReal>& F = work.levels[l];
        C.lambdaMax = estimateLambdaMax<St>(C, o.powerIterations, F.x(), F.t(), work.partials);
        C.omega = dampingOf<CycleReal>(C.lambdaMax, ratio);
    }
}

}  // namespace

}  // namespace mg
}  // namespace zelkor
