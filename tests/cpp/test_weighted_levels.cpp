// The finest level weighted by the variances of the gradient, and the first
// coarse level built from it, on small grids with holes, unequal spacings and
// untrusted components.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "multigrid/cycle.h"
#include "multigrid/fine_level.h"
#include "multigrid/multigrid.h"
#include "operator/edge_weights.h"
#include "operator/stencil.h"
#include "test_support.h"

namespace {

using zelkor::GridExtent;
using zelkor::SolverParameters;
using zelkor::Stencil;

struct WeightedCase {
    int nx, ny, nz, kernel;
};

void PrintTo(const WeightedCase& c, std::ostream* os) {
    *os << c.nx << "x" << c.ny << "x" << c.nz << (c.kernel == zelkor::CELL_CENTERED ? " cell" : " face");
}

std::string weightedName(const ::testing::TestParamInfo<WeightedCase>& info) {
    return std::to_string(info.param.nx) + "x" + std::to_string(info.param.ny) + "x" + std::to_string(info.param.nz) +
           (info.param.kernel == zelkor::CELL_CENTERED ? "_cell" : "_face");
}

// A grid with holes scattered about one cell in `stride` and spacings 1, 1.4,
// 0.7 (or `h`), and per component a variance field: `spread` decades of random
// variances, or with spread 0 the value 0.3 everywhere; with `untrusted`, a
// few components +inf or NaN, as sparse as the holes.
template <typename T>
struct WeightedGrid {
    SolverParameters<T> p;
    std::vector<T> mask, var[3];

    WeightedGrid(const WeightedCase& c, double spread, bool untrusted, unsigned seed, std::int64_t stride = 61,
                 const double (&h)[3] = {1.0, 1.4, 0.7})
        : p(testsupport::gridRecord<T>(c.nx, c.ny, c.nz, c.kernel, T(h[0]), T(h[1]), T(h[2]))) {
        const std::int64_t n = cells();
        mask.assign(n, T(0));
        for (std::int64_t q = 0; q < n; ++q)
            if ((q * 7 + 3) % stride == 0) mask[q] = std::numeric_limits<T>::quiet_NaN();
        std::mt19937 rng(seed);
        std::uniform_real_distribution<double> u(-spread, 0.0);
        for (int a = 0; a < 3; ++a) {
            var[a].resize(n);
            for (std::int64_t q = 0; q < n; ++q) var[a][q] = spread > 0 ? T(std::pow(10.0, u(rng))) : T(0.3);
        }
        if (untrusted)
            for (std::int64_t q = 5; q < n; q += stride + stride / 2) {
                var[1][q] = std::numeric_limits<T>::infinity();
                var[0][q + 9 < n ? q + 9 : q] = std::numeric_limits<T>::quiet_NaN();
            }
    }
    std::int64_t cells() const { return std::int64_t(p.BoxSize[0]) * p.BoxSize[1] * p.BoxSize[2]; }
    zelkor::GradientVariance<T> variance() const { return {{var[0].data(), var[1].data(), var[2].data()}}; }
};

class WeightedLevels : public ::testing::TestWithParam<WeightedCase> {};

// The weighted L is symmetric to the bit (the factor of an edge is formed
// alike from either end, and a coupling read at the neighbour is the one
// stored there), and the first coarse operator is P^T L P of the weighted
// rows: each coarse coupling the sum of the fine couplings between the two
// aggregates, each diagonal minus the sum of the coarse row's couplings.
TEST_P(WeightedLevels, CoarseOperatorIsTheGalerkinProductOfTheWeightedRows) {
    const WeightedGrid<double> w(GetParam(), 2.0, true, 3);
    zelkor::mg::FineLevel<double> fine;
    zelkor::mg::buildFineLevel(fine, w.mask.data(), w.p, w.variance());
    ASSERT_TRUE(fine.weighted);
    const std::int64_t n = w.cells();
    std::vector<double> A(n * n), e(n, 0.0), col(n);
    for (std::int64_t b = 0; b < n; ++b) {
        e[b] = 1;
        zelkor::mg::applyFine(fine, e.data(), col.data());
        for (std::int64_t a = 0; a < n; ++a) A[a * n + b] = zelkor::mg::isActive(fine.cls[b]) ? col[a] : 0.0;
        e[b] = 0;
    }
    for (std::int64_t a = 0; a < n; ++a)
        for (std::int64_t b = 0; b < a; ++b)
            ASSERT_TRUE(testsupport::sameBits(A[a * n + b], A[b * n + a])) << a << " " << b;

    zelkor::mg::CycleOptions o;
    o.coarsestCells = 1;
    zelkor::mg::CycleWork<double> work;
    const zelkor::mg::Cycle<double> cycle(fine, o, work);
    const auto& C = cycle.levels().front();
    const GridExtent fg = fine.g, g = C.g;
    const std::int64_t m = g.nx * g.ny * g.nz;
    std::vector<std::int64_t> agg(n);
    for (std::int64_t c = 0; c < n; ++c) {
        const std::int64_t i = c % fg.nx, j = (c / fg.nx) % fg.ny, k = c / (fg.nx * fg.ny);
        agg[c] = (i >> C.shift[0]) + g.nx * ((j >> C.shift[1]) + g.ny * (k >> C.shift[2]));
    }
    std::vector<double> G(m * m, 0.0);
    double largest = 0;
    for (std::int64_t a = 0; a < n; ++a)
        for (std::int64_t b = 0; b < n; ++b) {
            G[agg[a] * m + agg[b]] += A[a * n + b];
            largest = std::max(largest, std::fabs(A[a * n + b]));
        }
    zelkor::withStencil(fine.stencil, [&](auto st) {
        constexpr zelkor::HalfStencil<decltype(st)::value> hs;
        for (std::int64_t c = 0; c < m; ++c) {
            const std::int64_t i = c % g.nx, j = (c / g.nx) % g.ny, k = c / (g.nx * g.ny);
            // Kept in float: rounded once from sums of at most 8 entries.
            EXPECT_NEAR(C.diagonal(c), G[c * m + c], 8 * 6e-8 * largest) << c;
            for (int h = 0; h < hs.H; ++h) {
                if (!zelkor::insideGrid(i, j, k, hs.di[h], hs.dj[h], hs.dk[h], g)) continue;
                const std::int64_t o = c + zelkor::offsetOf(hs.di[h], hs.dj[h], hs.dk[h], g);
                EXPECT_NEAR(C.coupling(h, c), G[c * m + o], 8 * 6e-8 * largest) << c << " " << h;
            }
        }
    });
}

// The rows that go a vector of cells at a time (cells whose every neighbour
// is joined by an edge of nonzero factor) are those of the cell loop, to the
// bit.
template <typename T>
void expectVectorRowsAreCellRows(const WeightedCase& wc) {
    // Sparse holes, so that the 27-point stencil has whole groups too.
    const WeightedGrid<T> w(wc, 3.0, true, 5, 401);
    zelkor::mg::FineLevel<T> fine;
    zelkor::mg::buildFineLevel(fine, w.mask.data(), w.p, w.variance());
    ASSERT_TRUE(fine.weighted);
    const std::int64_t n = w.cells();
    const std::vector<T> x = testsupport::randomField<T>(n, 11);
    std::vector<T> cellRows(n), lineRows(n, T(-7));
    zelkor::mg::applyFine(fine, x.data(), cellRows.data());
    std::int64_t groups = 0;
    zelkor::withStencil(fine.stencil, [&](auto st) {
        constexpr Stencil St = decltype(st)::value;
        for (std::int64_t line = 0; line < fine.g.ny * fine.g.nz; ++line)
            zelkor::mg::forLineRows<St>(
                fine, line, x.data(), [&](std::int64_t, const zelkor::RowLanes<St, T>&) { ADD_FAILURE(); },
                [&](std::int64_t c, std::int64_t, std::int64_t, std::int64_t, std::uint8_t, T v) { lineRows[c] = v; },
                [&](std::int64_t c) { lineRows[c] = 0; });
        constexpr int W = zelkor::kRowLanes<St, T>;
        for (std::int64_t c = 0; c + W <= n; c += W) {
            bool all = true;
            for (int l = 0; l < W; ++l) all = all && fine.present[c + l] == zelkor::allNeighbours<St>();
            groups += all;
        }
    });
    ASSERT_GT(groups, 2);
    for (std::int64_t c = 0; c < n; ++c)
        ASSERT_TRUE(testsupport::sameBits(cellRows[c], lineRows[c])) << c << ": " << cellRows[c] << " " << lineRows[c];
}

TEST_P(WeightedLevels, VectorRowsAreTheCellRows) {
    expectVectorRowsAreCellRows<float>(GetParam());
    expectVectorRowsAreCellRows<double>(GetParam());
}

// One cell of another variance: every edge away from it keeps a factor of
// exactly 1 (whatever the spacings), so the rows of the cells that do not
// touch it are the unweighted rows to the bit, and its own row is not.
template <typename T>
void expectUnitFactorsAwayFromAnOutlier(const WeightedCase& wc) {
    WeightedGrid<T> w(wc, 0.0, false, 0);
    const std::int64_t n = w.cells(), nx = wc.nx, ny = wc.ny;
    const std::int64_t odd = nx / 2 + nx * (ny / 2 + ny * (wc.nz / 2));
    w.mask[odd] = 0;
    for (int a = 0; a < 3; ++a) w.var[a][odd] = T(4);
    zelkor::mg::FineLevel<T> weighted, plain;
    zelkor::mg::buildFineLevel(weighted, w.mask.data(), w.p, w.variance());
    zelkor::mg::buildFineLevel(plain, w.mask.data(), w.p);
    ASSERT_TRUE(weighted.weighted);
    const std::vector<T> x = testsupport::randomField<T>(n, 13);
    std::vector<T> a(n), b(n);
    zelkor::mg::applyFine(weighted, x.data(), a.data());
    zelkor::mg::applyFine(plain, x.data(), b.data());
    const std::int64_t oi = odd % nx, oj = (odd / nx) % ny, ok = odd / (nx * ny);
    for (std::int64_t c = 0; c < n; ++c) {
        const std::int64_t i = c % nx, j = (c / nx) % ny, k = c / (nx * ny);
        if (std::abs(i - oi) <= 1 && std::abs(j - oj) <= 1 && std::abs(k - ok) <= 1) continue;
        ASSERT_TRUE(testsupport::sameBits(a[c], b[c])) << c;
    }
    EXPECT_NE(a[odd], b[odd]);
}

TEST_P(WeightedLevels, UnitFactorsAwayFromAnOutlier) {
    expectUnitFactorsAwayFromAnOutlier<float>(GetParam());
    expectUnitFactorsAwayFromAnOutlier<double>(GetParam());
}

// A weighted solve converges, and the kept set-ups (from the gradient's mask
// or from a mask of bytes) give its bits at every solve, the caller's
// variances overwritten after the build.
template <typename T>
void expectKeptSetupsGiveTheSolveBits(const WeightedCase& wc) {
    WeightedGrid<T> w(wc, 2.0, true, 17);
    const std::int64_t n = w.cells();
    std::vector<T> S[3];
    for (int a = 0; a < 3; ++a) {
        S[a] = testsupport::randomField<T>(n, 20 + a);
        for (std::int64_t c = 0; c < n; ++c)
            if (zelkor::isMasked(w.mask[c])) S[a][c] = w.mask[c];
    }
    zelkor::MultigridOptions o;
    o.rtol = sizeof(T) == 4 ? 1e-5 : 1e-9;
    std::vector<T> x(n, T(0));
    const zelkor::MultigridResult once =
        zelkor::multigridSolve<T>(x.data(), S[0].data(), S[1].data(), S[2].data(), w.p, o, w.variance());
    ASSERT_TRUE(once.converged) << once.iterations;
    std::vector<std::uint8_t> inside(n);
    for (std::int64_t c = 0; c < n; ++c) inside[c] = !zelkor::isMasked(w.mask[c]);
    const zelkor::MultigridSetup<T> fromSx(S[0].data(), w.variance(), w.p, o);
    const zelkor::MultigridSetup<T> fromBytes(inside.data(), w.p, o, w.variance());
    for (auto& v : w.var) std::fill(v.begin(), v.end(), T(1));
    for (const zelkor::MultigridSetup<T>* setup : {&fromSx, &fromBytes})
        for (int round = 0; round < 2; ++round) {
            std::vector<T> y(n, T(0));
            const zelkor::MultigridResult r = setup->solve(y.data(), S[0].data(), S[1].data(), S[2].data(), o);
            EXPECT_EQ(r.iterations, once.iterations);
            EXPECT_EQ(r.pieces, once.pieces);
            for (std::int64_t c = 0; c < n; ++c) ASSERT_TRUE(testsupport::sameBits(x[c], y[c])) << c;
        }
}

// The axes that the first coarse level aggregates follow the weighted
// couplings, not the unweighted row: on equal spacings, a component 10 times
// noisier than the others weakens the edges along its axis everywhere, and
// that axis is left alone (as a spacing 10 times as large would leave it);
// variances spread over three decades alike on every axis, or a spacing
// twice as large along y whose weakness an x component twice as noisy
// matches (face stencils), coarsen every axis.
TEST_P(WeightedLevels, AxesCoarsenedFollowTheWeightedCouplings) {
    const WeightedCase c = GetParam();
    const int last = c.nz > 1 ? 2 : 1;
    const auto firstShift = [&](const WeightedGrid<double>& w) {
        zelkor::mg::FineLevel<double> fine;
        zelkor::mg::buildFineLevel(fine, w.mask.data(), w.p, w.variance());
        EXPECT_TRUE(fine.weighted);
        zelkor::mg::CycleOptions o;
        o.coarsestCells = 1;
        zelkor::mg::CycleWork<double> work;
        const zelkor::mg::Cycle<double> cycle(fine, o, work);
        const auto& C = cycle.levels().front();
        return std::vector<int>{C.shift[0], C.shift[1], C.shift[2]};
    };
    const std::vector<int> all = {1, 1, c.nz > 1 ? 1 : 0};
    {
        WeightedGrid<double> w(c, 0.0, true, 5, 61, {1.0, 1.0, 1.0});
        for (double& v : w.var[last]) v *= 100;
        std::vector<int> expected = all;
        expected[last] = 0;
        EXPECT_EQ(firstShift(w), expected);
    }
    EXPECT_EQ(firstShift(WeightedGrid<double>(c, 3.0, true, 6, 61, {1.0, 1.0, 1.0})), all);
    if (c.kernel == zelkor::FACE_CROSSING) {
        WeightedGrid<double> w(c, 0.0, false, 7, 61, {1.0, 2.0, 1.0});
        for (double& v : w.var[0]) v *= 4;
        // One cell in a hundred noisier: the variances are not uniform.
        for (std::size_t q = 0; q < w.var[0].size(); q += 100) w.var[0][q] *= 2;
        EXPECT_EQ(firstShift(w), all);
    }
}

TEST_P(WeightedLevels, KeptSetupsGiveTheSolveBits) {
    expectKeptSetupsGiveTheSolveBits<float>(GetParam());
    expectKeptSetupsGiveTheSolveBits<double>(GetParam());
}

INSTANTIATE_TEST_SUITE_P(Stencils, WeightedLevels,
                         ::testing::Values(WeightedCase{29, 23, 1, zelkor::FACE_CROSSING},
                                           WeightedCase{29, 23, 1, zelkor::CELL_CENTERED},
                                           WeightedCase{21, 11, 9, zelkor::FACE_CROSSING},
                                           WeightedCase{21, 11, 9, zelkor::CELL_CENTERED}),
                         weightedName);

}  // namespace
