// The multigrid solve of the symmetric form of the omnidirectional system:
// its pieces against simple twins on small masked grids, and whole solves
// against a tightly converged host CG and analytic fields.
#include <gtest/gtest.h>
#include <omp.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "cg/CgMonitor.h"
#include "cg/cg_cpu.h"
#include "multigrid/cycle.h"
#include "multigrid/fine_level.h"
#include "multigrid/multigrid.h"
#include "multigrid/pieces.h"
#include "operator/neighbourhood_table.h"
#include "operator/operator_cpu.h"
#include "operator/stencil.h"
#include "test_support.h"

namespace {

using testsupport::gridRecord;
using zelkor::MultigridOptions;
using zelkor::MultigridResult;
using zelkor::SolverParameters;
using zelkor::StopReason;
using zelkor::Stencil;

// Sources of a smooth pressure field with closed-form gradient on a grid
// with spacings (dx, dy, dz), with NaN wherever `outside(i, j, k)` holds.
template <typename T>
struct Problem {
    SolverParameters<T> p;
    std::vector<T> Sx, Sy, Sz, exact;
    std::int64_t n() const { return p.TotalBoxSize; }

    Problem(int nx, int ny, int nz, int kernel, int ndim, double dx, double dy, double dz,
            const std::function<bool(int, int, int)>& outside) {
        zelkor::setBoxSize(p, nx, ny, nz);
        p.BoxDeltas[0] = T(dx);
        p.BoxDeltas[1] = T(dy);
        p.BoxDeltas[2] = T(dz);
        p.Kernel = kernel;
        zelkor::computeWeights(p, ndim);
        Sx.resize(n());
        Sy.resize(n());
        Sz.resize(n());
        exact.resize(n());
        const double Lx = nx * dx, Ly = ny * dy, Lz = nz * dz;
        const double ax = 2.1 / Lx, ay = 1.7 / Ly, az = 1.3 / Lz;
        for (int k = 0; k < nz; ++k)
            for (int j = 0; j < ny; ++j)
                for (int i = 0; i < nx; ++i) {
                    const std::int64_t c = i + std::int64_t(nx) * (j + std::int64_t(ny) * k);
                    const double x = (i + 0.5) * dx, y = (j + 0.5) * dy, z = (k + 0.5) * dz;
                    exact[c] = T(std::sin(ax * x) * std::cos(ay * y) + std::cos(az * z));
                    Sx[c] = T(ax * std::cos(ax * x) * std::cos(ay * y));
                    Sy[c] = T(-ay * std::sin(ax * x) * std::sin(ay * y));
                    Sz[c] = T(-az * std::sin(az * z));
                    if (outside(i, j, k)) Sx[c] = std::numeric_limits<T>::quiet_NaN();
                }
    }

    MultigridResult solve(std::vector<T>& x, MultigridOptions o = {}) const {
        x.resize(n(), T(0));
        return zelkor::multigridSolve<T>(x.data(), Sx.data(), Sy.data(), Sz.data(), p, o);
    }

    // A tightly converged host CG of A x = b, in double.
    std::vector<double> reference() const {
        SolverParameters<double> q;
        for (int a = 0; a < 3; ++a) {
            q.BoxSize[a] = p.BoxSize[a];
            q.BoxDeltas[a] = p.BoxDeltas[a];
        }
        q.TotalBoxSize = p.TotalBoxSize;
        q.Kernel = p.Kernel;
        q.WeightX = p.WeightX;
        q.WeightY = p.WeightY;
        q.WeightZ = p.WeightZ;
        q.WeightXY = p.WeightXY;
        q.WeightXZ = p.WeightXZ;
        q.WeightYZ = p.WeightYZ;
        q.WeightXYZ = p.WeightXYZ;
        q.solverToleranceRel = 1e-13;
        q.solverToleranceAbs = 1e-300;
        std::vector<double> sx(Sx.begin(), Sx.end()), sy(Sy.begin(), Sy.end()), sz(Sz.begin(), Sz.end());
        std::vector<double> x(n(), 0.0), b(n(), 0.0);
        ::testing::internal::CaptureStdout();
        zelkor::cgSolveCPU(x.data(), b.data(), q, testsupport::dataFor(q, sx, sy, sz));
        ::testing::internal::GetCapturedStdout();
        return x;
    }
};

bool none(int, int, int) { return false; }

// A disc of NaN in the middle and a ragged lower edge.
std::function<bool(int, int, int)> discAndEdge(int nx, int ny, int nz) {
    return [=](int i, int j, int k) {
        const double cx = 0.5 * nx, cy = 0.5 * ny, cz = 0.5 * nz;
        const double r = 0.22 * std::min(nx, ny);
        const double dz = nz > 1 ? (k - cz) : 0.0;
        if ((i - cx) * (i - cx) + (j - cy) * (j - cy) + dz * dz < r * r) return true;
        return j < 1 + (i * 7 + k * 3) % 3;
    };
}

// Largest difference over the cells where `in` holds, relative to the largest
// value of ref there, after removing the mean of each over those cells (unless
// removeMean is false).
template <typename T, typename R>
double maxDiff(const std::vector<T>& x, const std::vector<R>& ref, const std::function<bool(std::size_t)>& in,
               bool removeMean = true) {
    double mx = 0, mr = 0;
    std::int64_t m = 0;
    for (std::size_t c = 0; c < x.size(); ++c)
        if (in(c)) {
            mx += x[c];
            mr += ref[c];
            ++m;
        }
    if (!removeMean || m == 0) {
        mx = mr = 0;
        m = 1;
    }
    mx /= m;
    mr /= m;
    double d = 0, scale = 0;
    for (std::size_t c = 0; c < x.size(); ++c)
        if (in(c)) {
            d = std::max(d, std::fabs((x[c] - mx) - (ref[c] - mr)));
            scale = std::max(scale, std::fabs(ref[c] - mr));
        }
    return d / scale;
}

template <typename T, typename R>
double maxDiffZeroMean(const std::vector<T>& x, const std::vector<R>& ref, const std::vector<T>& mask,
                       bool removeMean = true) {
    return maxDiff(x, ref, [&](std::size_t c) { return !std::isnan(mask[c]); }, removeMean);
}

struct SolveCase {
    int nx, ny, nz, kernel, ndim;
    double dx, dy, dz;
    bool single;
};

void PrintTo(const SolveCase& s, std::ostream* os) {
    *os << s.nx << "x" << s.ny << "x" << s.nz << (s.kernel == zelkor::CELL_CENTERED ? " cell" : " face") << " ndim "
        << s.ndim << " spacing " << s.dx << "," << s.dy << "," << s.dz << (s.single ? " float" : " double");
}

std::string caseName(const ::testing::TestParamInfo<SolveCase>& info) {
    const SolveCase& s = info.param;
    return std::to_string(s.nx) + "x" + std::to_string(s.ny) + "x" + std::to_string(s.nz) +
           (s.kernel == zelkor::CELL_CENTERED ? "_cell" : "_face") + (s.single ? "_float" : "_double");
}

class AgreesWithHostCg : public ::testing::TestWithParam<SolveCase> {};

template <typename T>
void checkAgainstCg(const SolveCase& s) {
    const Problem<T> pr(s.nx, s.ny, s.nz, s.kernel, s.ndim, s.dx, s.dy, s.dz, discAndEdge(s.nx, s.ny, s.nz));
    std::vector<T> x;
    MultigridOptions o;
    o.rtol = 1e-6;
    const MultigridResult res = pr.solve(x, o);
    ASSERT_EQ(res.reason, StopReason::Converged);
    EXPECT_TRUE(res.converged);
    EXPECT_LE(res.residual, 1e-6);
    EXPECT_EQ(res.history.front(), 1.0);
    EXPECT_EQ(static_cast<std::int64_t>(res.history.size()), res.iterations + 1);
    const std::vector<double> ref = pr.reference();
    // The error of a solve to rtol, relative to the field, is of the order of
    // rtol times the condition of the grid.
    EXPECT_LT(maxDiffZeroMean(x, ref, pr.Sx, pr.p.BoxSize[2] > 1 || s.ndim == 2), sizeof(T) == 4 ? 1e-3 : 1e-4);
    for (std::int64_t c = 0; c < pr.n(); ++c)
        if (std::isnan(pr.Sx[c])) EXPECT_TRUE(testsupport::sameBits(x[c], zelkor::maskedValue<T>()));
}

TEST_P(AgreesWithHostCg, MaskedGrid) {
    if (GetParam().single)
        checkAgainstCg<float>(GetParam());
    else
        checkAgainstCg<double>(GetParam());
}

INSTANTIATE_TEST_SUITE_P(Grids, AgreesWithHostCg,
                         ::testing::Values(SolveCase{40, 33, 1, zelkor::FACE_CROSSING, 2, 1, 1, 1, false},
                                           SolveCase{40, 33, 1, zelkor::CELL_CENTERED, 2, 0.5, 1.3, 1, false},
                                           SolveCase{40, 33, 1, zelkor::FACE_CROSSING, 2, 1, 1, 1, true},
                                           SolveCase{40, 33, 1, zelkor::CELL_CENTERED, 2, 1, 1, 1, true},
                                           SolveCase{14, 13, 11, zelkor::FACE_CROSSING, 3, 1, 1.2, 0.8, false},
                                           SolveCase{14, 13, 11, zelkor::CELL_CENTERED, 3, 1, 1, 1, false},
                                           SolveCase{14, 13, 11, zelkor::FACE_CROSSING, 3, 1, 1, 1, true},
                                           SolveCase{14, 13, 11, zelkor::CELL_CENTERED, 3, 1, 0.7, 1, true},
                                           // A 2D neighbourhood with 3D weights: L is definite, the
                                           // solution unique, and no mean is removed.
                                           SolveCase{30, 27, 1, zelkor::FACE_CROSSING, 3, 1, 1, 1, false},
                                           SolveCase{30, 27, 1, zelkor::CELL_CENTERED, 3, 1, 1, 1, true},
                                           // Two layers, and a single column.
                                           SolveCase{20, 18, 2, zelkor::CELL_CENTERED, 3, 1, 1, 1, false},
                                           SolveCase{1, 50, 1, zelkor::FACE_CROSSING, 2, 1, 1, 1, false},
                                           SolveCase{1, 9, 8, zelkor::CELL_CENTERED, 3, 1, 1, 1, false},
                                           // Unequal weights: levels aggregated along some axes only.
                                           SolveCase{90, 70, 3, zelkor::FACE_CROSSING, 3, 1, 0.7, 1.3, false},
                                           SolveCase{90, 70, 3, zelkor::CELL_CENTERED, 3, 1, 0.7, 1.3, true}),
                         caseName);

// ---------------------------------------------------------------------------
// The pieces alone, on small masked grids with scattered holes and unequal
// spacings.

struct PieceCase {
    int nx, ny, nz, kernel;
    double dy = 1.4;
};

void PrintTo(const PieceCase& c, std::ostream* os) {
    *os << c.nx << "x" << c.ny << "x" << c.nz << (c.kernel == zelkor::CELL_CENTERED ? " cell" : " face") << " dy "
        << c.dy;
}

std::string pieceName(const ::testing::TestParamInfo<PieceCase>& info) {
    return std::to_string(info.param.nx) + "x" + std::to_string(info.param.ny) + "x" + std::to_string(info.param.nz) +
           (info.param.kernel == zelkor::CELL_CENTERED ? "_cell" : "_face") + (info.param.dy > 2 ? "_anisotropic" : "");
}

// Scattered holes, and a ragged hole in the middle.
std::function<bool(int, int, int)> scattered(int nx, int ny, int nz) {
    return [=](int i, int j, int k) {
        if ((i * 7 + j * 13 + k * 5) % 11 == 3) return true;
        return std::abs(2 * i - nx) + std::abs(2 * j - ny) + (nz > 1 ? std::abs(2 * k - nz) : 0) < std::min(nx, ny) / 2;
    };
}

class Pieces : public ::testing::TestWithParam<PieceCase> {
protected:
    Problem<double> problem() const {
        const PieceCase& c = GetParam();
        return Problem<double>(c.nx, c.ny, c.nz, c.kernel, c.nz == 1 ? 2 : 3, 1.0, c.dy, 0.7, scattered(c.nx, c.ny, c.nz));
    }
};

// L x equals D (A x) of the host operator, cell by cell.
TEST_P(Pieces, FineOperatorIsDTimesHostOperator) {
    const Problem<double> pr = problem();
    zelkor::mg::FineLevel<double> fine;
    zelkor::mg::buildFineLevel(fine, pr.Sx.data(), pr.p);
    const std::vector<double> x = testsupport::randomField<double>(pr.n(), 7);
    std::vector<double> lx(pr.n()), ax(pr.n());
    zelkor::mg::applyFine(fine, x.data(), lx.data());
    zelkor::MatrixMul_Omnidirectional_CPU(ax.data(), x.data(), pr.Sx.data(), &pr.p);
    std::int64_t partial = 0;
    for (std::int64_t c = 0; c < pr.n(); ++c) {
        if (!zelkor::mg::isActive(fine.cls[c])) continue;
        const std::int64_t i = c % pr.p.BoxSize[0], j = (c / pr.p.BoxSize[0]) % pr.p.BoxSize[1],
                           k = c / (std::int64_t(pr.p.BoxSize[0]) * pr.p.BoxSize[1]);
        const double d = zelkor::withStencil(fine.stencil, [&](auto st) {
            return zelkor::mg::fineDiagonal<decltype(st)::value>(fine, c, i, j, k, fine.cls[c]);
        });
        partial += d != 1.0;
        EXPECT_NEAR(lx[c], d * ax[c], 1e-14 * 8) << c;
    }
    EXPECT_GT(partial, 0);
}

// The table of partial neighbourhoods is filled in the order in which a walk
// of the grid in cell order meets them, on any team, also once it is full;
// each cell's class is the walk's. A 3D cell-centred grid with random holes
// has far more distinct neighbourhoods than the table holds; with none in
// the first two planes, the table takes neighbourhoods that recur further on,
// also among cells met after a block of lines has seen a table's worth.
TEST(FineLevel, ClassesFollowAWalkInCellOrderOnAnyTeam) {
    const int nx = 70, ny = 60, nz = 40;
    const Problem<double> pr(nx, ny, nz, zelkor::CELL_CENTERED, 3, 1.0, 1.4, 0.7, [](int i, int j, int k) {
        std::uint32_t h = (std::uint32_t(i) * 73856093u) ^ (std::uint32_t(j) * 19349663u) ^ (std::uint32_t(k) * 83492791u);
        h = (h ^ (h >> 13)) * 0x5bd1e995u;
        return k >= 2 && (h ^ (h >> 15)) % 100 < 4;
    });
    const zelkor::GridExtent g{nx, ny, nz};
    zelkor::NeighbourhoodTable<double> table;
    std::vector<std::uint8_t> walk(pr.n());
    for (std::int64_t c = 0; c < pr.n(); ++c) {
        const std::int64_t i = c % nx, j = (c / nx) % ny, k = c / (std::int64_t(nx) * ny);
        const zelkor::Neighbourhood nb = zelkor::neighbourhoodOf<Stencil::Cell3D>(pr.Sx.data(), c, i, j, k, g);
        if (std::isnan(pr.Sx[c])) {
            walk[c] = zelkor::mg::kOutside;
        } else if (nb.present == 0) {
            walk[c] = zelkor::mg::kIsolated;
        } else if (nb.present == zelkor::allNeighbours<Stencil::Cell3D>()) {
            walk[c] = zelkor::mg::kFull;
        } else {
            const int t = table.entryOf<Stencil::Cell3D>(nb, pr.p, 256 - zelkor::mg::kPartialTable);
            walk[c] = static_cast<std::uint8_t>(t >= 0 ? zelkor::mg::kPartialTable + t : zelkor::mg::kPartialRecompute);
        }
    }
    ASSERT_EQ(table.neighbourhoods.size(), 256u - zelkor::mg::kPartialTable);
    ASSERT_GT(std::count(walk.begin(), walk.end(), zelkor::mg::kPartialRecompute), 0);
    const int outer = omp_get_max_threads();
    for (int threads : {1, 3, 7}) {
        omp_set_num_threads(threads);
        zelkor::mg::FineLevel<double> fine;
        zelkor::mg::buildFineLevel(fine, pr.Sx.data(), pr.p);
        EXPECT_TRUE(std::equal(walk.begin(), walk.end(), fine.cls.get(), fine.cls.get() + walk.size())) << threads;
        ASSERT_EQ(fine.table.neighbourhoods.size(), table.neighbourhoods.size());
        for (std::size_t t = 0; t < table.neighbourhoods.size(); ++t) {
            EXPECT_EQ(fine.table.neighbourhoods[t].present, table.neighbourhoods[t].present) << t;
            EXPECT_EQ(fine.table.denominators[t], table.denominators[t]) << t;
        }
    }
    omp_set_num_threads(outer);
}

// Rows formed as differences hold the constant null vector exactly: L 1 is 0
// to the last bit on every active cell, through the vector runs of full and
// partial cells as through the cell-by-cell rows (formed as d x_c - sum of
// w_n x_n, a row left rounding noise).
template <typename T>
void expectConstantInNullSpace(int nx, int ny, int nz, int kernel) {
    const Problem<T> pr(nx, ny, nz, kernel, nz == 1 ? 2 : 3, 1.0, 1.4, 0.7, scattered(nx, ny, nz));
    zelkor::mg::FineLevel<T> fine;
    zelkor::mg::buildFineLevel(fine, pr.Sx.data(), pr.p);
    ASSERT_TRUE(fine.singular);
    const std::vector<T> one(pr.n(), T(1) / T(3));
    std::vector<T> lanes(pr.n(), T(7)), cells(pr.n(), T(7));
    zelkor::withStencil(fine.stencil, [&](auto st) {
        constexpr Stencil St = decltype(st)::value;
        constexpr int W = zelkor::kRowLanes<St, T>;
        for (std::int64_t line = 0; line < std::int64_t(ny) * nz; ++line)
            zelkor::mg::forLineRows<St>(
                fine, line, one.data(),
                [&](std::int64_t c, const zelkor::RowLanes<St, T>& v) {
                    for (int l = 0; l < W; ++l) lanes[c + l] = v[l];
                },
                [&](std::int64_t c, std::int64_t, std::int64_t, std::int64_t, std::uint8_t, T v) { lanes[c] = v; },
                [&](std::int64_t c) { lanes[c] = 0; });
    });
    zelkor::mg::applyFine(fine, one.data(), cells.data());
    std::int64_t active = 0, notZero = 0;
    for (std::int64_t c = 0; c < pr.n(); ++c) {
        notZero += lanes[c] != T(0) || cells[c] != T(0);
        active += zelkor::mg::isActive(fine.cls[c]);
    }
    EXPECT_EQ(notZero, 0) << nx << "x" << ny << "x" << nz << " kernel " << kernel;
    EXPECT_GT(active, pr.n() / 2);
}

TEST(FineOperator, ConstantIsInTheNullSpaceToTheBit) {
    for (int kernel : {zelkor::FACE_CROSSING, zelkor::CELL_CENTERED}) {
        expectConstantInNullSpace<float>(43, 31, 1, kernel);
        expectConstantInNullSpace<double>(43, 31, 1, kernel);
        expectConstantInNullSpace<float>(37, 18, 9, kernel);
        expectConstantInNullSpace<double>(37, 18, 9, kernel);
    }
}

template <typename T>
std::vector<double> denseOfFine(const zelkor::mg::FineLevel<T>& fine) {
    const std::int64_t n = fine.g.nx * fine.g.ny * fine.g.nz;
    std::vector<double> A(n * n);
    std::vector<T> e(n, T(0)), col(n);
    for (std::int64_t b = 0; b < n; ++b) {
        e[b] = 1;
        zelkor::mg::applyFine(fine, e.data(), col.data());
        for (std::int64_t a = 0; a < n; ++a) A[a * n + b] = zelkor::mg::isActive(fine.cls[b]) ? col[a] : 0.0;
        e[b] = 0;
    }
    return A;
}

template <Stencil St, typename T>
std::vector<double> denseOfCoarse(const zelkor::mg::CoarseLevel<T>& C) {
    const zelkor::GridExtent g = C.g;
    const std::int64_t n = g.nx * g.ny * g.nz;
    constexpr zelkor::mg::HalfStencil<St> hs;
    std::vector<double> A(n * n, 0.0);
    for (std::int64_t c = 0; c < n; ++c) {
        const std::int64_t i = c % g.nx, j = (c / g.nx) % g.ny, k = c / (g.nx * g.ny);
        A[c * n + c] = C.diagonal(c);
        for (int h = 0; h < hs.H; ++h)
            if (zelkor::insideGrid(i, j, k, hs.di[h], hs.dj[h], hs.dk[h], g)) {
                const std::int64_t o = c + zelkor::offsetOf(hs.di[h], hs.dj[h], hs.dk[h], g);
                A[c * n + o] = A[o * n + c] = C.coupling(h, c);
            }
    }
    return A;
}

// P^T A P with P the piecewise-constant prolongation from a grid of extent fg
// to the level C aggregates it into.
template <typename T>
std::vector<double> galerkinOf(const std::vector<double>& A, const zelkor::GridExtent& fg,
                               const zelkor::mg::CoarseLevel<T>& C) {
    const std::int64_t n = fg.nx * fg.ny * fg.nz, m = C.g.nx * C.g.ny * C.g.nz;
    std::vector<std::int64_t> agg(n);
    for (std::int64_t c = 0; c < n; ++c) {
        const std::int64_t i = c % fg.nx, j = (c / fg.nx) % fg.ny, k = c / (fg.nx * fg.ny);
        agg[c] = (i >> C.shift[0]) + C.g.nx * ((j >> C.shift[1]) + C.g.ny * (k >> C.shift[2]));
    }
    std::vector<double> G(m * m, 0.0);
    for (std::int64_t a = 0; a < n; ++a)
        for (std::int64_t b = 0; b < n; ++b) G[agg[a] * m + agg[b]] += A[a * n + b];
    return G;
}

double maxAbsDiff(const std::vector<double>& a, const std::vector<double>& b) {
    double d = 0;
    for (std::size_t q = 0; q < a.size(); ++q) d = std::max(d, std::fabs(a[q] - b[q]));
    return d;
}

// The first two coarse operators are the Galerkin products P^T A P.
TEST_P(Pieces, CoarseOperatorsAreGalerkinProducts) {
    const Problem<double> pr = problem();
    zelkor::mg::FineLevel<double> fine;
    zelkor::mg::buildFineLevel(fine, pr.Sx.data(), pr.p);
    zelkor::mg::CycleOptions o;
    o.coarsestCells = 1;
    zelkor::mg::CycleWork<double> work;
    const zelkor::mg::Cycle<double> cycle(fine, o, work);
    ASSERT_GE(cycle.levels().size(), 2u);
    zelkor::withStencil(fine.stencil, [&](auto st) {
        constexpr Stencil St = decltype(st)::value;
        const auto& L = cycle.levels();
        const std::vector<double> A0 = denseOfFine(fine);
        const std::vector<double> A1 = denseOfCoarse<St>(L[0]);
        // The coarse coefficients are kept in float: each is the product
        // rounded once (entries are at most 8 here).
        EXPECT_LT(maxAbsDiff(A1, galerkinOf(A0, fine.g, L[0])), 8 * 6e-8);
        EXPECT_LT(maxAbsDiff(denseOfCoarse<St>(L[1]), galerkinOf(A1, L[0].g, L[1])), 8 * 6e-8);
    });
}

template <typename T>
double energy(const zelkor::mg::FineLevel<T>& fine, const std::vector<T>& e) {
    std::vector<T> le(e.size());
    zelkor::mg::applyFine(fine, e.data(), le.data());
    double s = 0;
    for (std::size_t c = 0; c < e.size(); ++c) s += double(e[c]) * le[c];
    return s;
}

template <typename T>
void zeroOutside(const zelkor::mg::FineLevel<T>& fine, std::vector<T>& v) {
    for (std::size_t c = 0; c < v.size(); ++c)
        if (!zelkor::mg::isActive(fine.cls[c])) v[c] = 0;
}

// A Jacobi step on L e = 0 lowers the energy of a rough error, and of a
// smooth one at least does not raise it.
TEST_P(Pieces, SmootherReducesErrorEnergy) {
    const Problem<double> pr = problem();
    zelkor::mg::FineLevel<double> fine;
    zelkor::mg::buildFineLevel(fine, pr.Sx.data(), pr.p);
    std::vector<double> zero(pr.n(), 0.0), e1(pr.n());
    zelkor::mg::CycleWork<double> work;
    const zelkor::mg::Cycle<double> cycle(fine, {}, work);
    std::vector<double> e = testsupport::randomField<double>(pr.n(), 3);
    zeroOutside(fine, e);
    cycle.smoothFine(e.data(), zero.data(), e1.data());
    EXPECT_LT(energy(fine, e1), 0.5 * energy(fine, e));
    std::vector<double> smooth(pr.exact.begin(), pr.exact.end());
    zeroOutside(fine, smooth);
    cycle.smoothFine(smooth.data(), zero.data(), e1.data());
    EXPECT_LE(energy(fine, e1), energy(fine, smooth) * (1 + 1e-12));
}

// <M^-1 u, v> = <u, M^-1 v>, <M^-1 u, u> > 0 and the error of the
// preconditioned iteration e <- e - M^-1 L e contracts in the energy norm.
TEST_P(Pieces, PreconditionerIsSymmetricAndContracts) {
    const Problem<double> pr = problem();
    zelkor::mg::FineLevel<double> fine;
    zelkor::mg::buildFineLevel(fine, pr.Sx.data(), pr.p);
    zelkor::mg::Pieces pieces;
    zelkor::mg::findPieces(fine, pieces);
    std::vector<zelkor::mg::CycleReal> mu(pr.n()), mv(pr.n());
    std::vector<double> work(pr.n());
    std::vector<double> le(pr.n());
    zelkor::mg::CycleWork<double> cycleWork;
    const zelkor::mg::Cycle<double> cycle(fine, {}, cycleWork);
    std::vector<double> u = testsupport::randomField<double>(pr.n(), 11), v = testsupport::randomField<double>(pr.n(), 12);
    zeroOutside(fine, u);
    zeroOutside(fine, v);
    std::vector<double> pw;
    zelkor::mg::removePieceMeans(fine, pieces, u.data(), pw);
    zelkor::mg::removePieceMeans(fine, pieces, v.data(), pw);
    const double uMu = cycle.apply(cycleWork, u.data(), mu.data(), work.data());
    cycle.apply(cycleWork, v.data(), mv.data(), work.data());
    double a = 0, b = 0, scale = 0;
    for (std::int64_t c = 0; c < pr.n(); ++c) {
        a += mu[c] * v[c];
        b += u[c] * mv[c];
        scale += std::fabs(mu[c] * v[c]);
    }
    // Symmetric up to the rounding of the cycle, which works in float.
    EXPECT_NEAR(a, b, 1e-7 * scale);
    EXPECT_GT(uMu, 0);

    std::vector<double> e = testsupport::randomField<double>(pr.n(), 5);
    zeroOutside(fine, e);
    zelkor::mg::removePieceMeans(fine, pieces, e.data(), pw);
    double ratio = 0;
    for (int it = 0; it < 6; ++it) {
        const double before = energy(fine, e);
        zelkor::mg::applyFine(fine, e.data(), le.data());
        cycle.apply(cycleWork, le.data(), mu.data(), work.data());
        for (std::int64_t c = 0; c < pr.n(); ++c) e[c] -= mu[c];
        zelkor::mg::removePieceMeans(fine, pieces, e.data(), pw);
        ratio = std::sqrt(energy(fine, e) / before);
    }
    EXPECT_LT(ratio, 0.7);
}

INSTANTIATE_TEST_SUITE_P(Grids, Pieces,
                         ::testing::Values(PieceCase{9, 8, 1, zelkor::FACE_CROSSING}, PieceCase{9, 8, 1, zelkor::CELL_CENTERED},
                                           PieceCase{6, 5, 4, zelkor::FACE_CROSSING}, PieceCase{6, 5, 4, zelkor::CELL_CENTERED},
                                           // dy = 3 dx: the first level aggregates along x only, and is visited once.
                                           PieceCase{40, 12, 1, zelkor::FACE_CROSSING, 3.0},
                                           PieceCase{40, 12, 1, zelkor::CELL_CENTERED, 3.0}),
                         pieceName);

// Anisotropic weights: the levels aggregate along the strongly coupled axes
// until the couplings of every axis are alike, then along all of them; an
// axis of one cell is left alone.
TEST(MultigridHierarchy, CoarsensTheStrongAxesFirst) {
    struct Case {
        int nx, ny, nz;
        double dx, dy, dz;
        std::vector<std::array<int, 3>> shifts;  // of the first levels
    };
    const Case cases[] = {
        // Weights 8 : 1, halved per level down to 2 : 1.
        {64, 64, 1, 1.0, 8.0, 1.0, {{1, 0, 0}, {1, 0, 0}, {1, 1, 0}}},
        {64, 64, 1, 8.0, 1.0, 1.0, {{0, 1, 0}, {0, 1, 0}, {1, 1, 0}}},
        // Weights 4 : 4 : 1 in 3D, down to equal ones.
        {16, 16, 16, 1.0, 1.0, 4.0, {{1, 1, 0}, {1, 1, 0}, {1, 1, 1}}},
        {16, 16, 16, 1.0, 1.0, 1.0, {{1, 1, 1}, {1, 1, 1}}},
        // One strong axis of three: all of them.
        {16, 16, 16, 0.25, 1.0, 1.0, {{1, 1, 1}, {1, 1, 1}}},
        {1, 16, 16, 0.1, 1.0, 1.0, {{0, 1, 1}, {0, 1, 1}}},
    };
    for (const Case& t : cases) {
        const Problem<double> pr(t.nx, t.ny, t.nz, zelkor::FACE_CROSSING, t.nz == 1 ? 2 : 3, t.dx, t.dy, t.dz,
                                 [](int, int, int) { return false; });
        zelkor::mg::FineLevel<double> fine;
        zelkor::mg::buildFineLevel(fine, pr.Sx.data(), pr.p);
        zelkor::mg::CycleOptions o;
        o.coarsestCells = 1;
        zelkor::mg::CycleWork<double> work;
        const zelkor::mg::Cycle<double> cycle(fine, o, work);
        const auto& L = cycle.levels();
        ASSERT_GE(L.size(), t.shifts.size());
        for (std::size_t l = 0; l < t.shifts.size(); ++l)
            EXPECT_EQ((std::array<int, 3>{L[l].shift[0], L[l].shift[1], L[l].shift[2]}), t.shifts[l])
                << t.nx << "x" << t.ny << "x" << t.nz << " spacing " << t.dx << "," << t.dy << "," << t.dz << " level "
                << l;
    }
}

// ---------------------------------------------------------------------------
// Whole solves.

// A smooth field is recovered to the order of the discretisation, and the
// error falls by about four when the cells are halved.
TEST(MultigridSolve, RecoversAnalyticField) {
    for (int kernel : {zelkor::FACE_CROSSING, zelkor::CELL_CENTERED}) {
        double previous = 0;
        for (int n : {32, 64}) {
            const Problem<double> pr(n, n, 1, kernel, 2, 1.0 / n, 1.0 / n, 1, discAndEdge(n, n, 1));
            std::vector<double> x;
            MultigridOptions o;
            o.rtol = 1e-10;
            ASSERT_TRUE(pr.solve(x, o).converged);
            const double err = maxDiffZeroMean(x, pr.exact, pr.Sx);
            EXPECT_LT(err, 3e-3) << n;
            if (previous > 0) EXPECT_LT(err, 0.4 * previous) << n;
            previous = err;
        }
    }
    const Problem<double> pr(16, 14, 12, zelkor::CELL_CENTERED, 3, 1.0 / 16, 1.0 / 16, 1.0 / 16, discAndEdge(16, 14, 12));
    std::vector<double> x;
    ASSERT_TRUE(pr.solve(x).converged);
    EXPECT_LT(maxDiffZeroMean(x, pr.exact, pr.Sx), 1e-2);
}

// Pieces of the domain: two halves split by a masked column, a one-cell
// island, and (under the cell-centered stencil) two blocks that touch only at
// a corner. Each piece is solved on its own, to zero mean; the island is 0.
TEST(MultigridSolve, DisconnectedPieces) {
    const int nx = 30, ny = 20;
    // Cells (22..29, 0..5) and (17..21, 6..9) are the corner blocks: they touch
    // diagonally at (21, 6) - (22, 5).
    const auto outside = [](int i, int j, int) {
        if (i == 14) return true;
        if (i >= 3 && i <= 7 && j >= 12 && j <= 16) return !(i == 5 && j == 14);  // island at (5, 14)
        if (i > 14) {
            const bool blockA = i >= 22 && j <= 5, blockB = i >= 17 && i <= 21 && j >= 6 && j <= 9;
            const bool rest = j >= 12;
            return !(blockA || blockB || rest);
        }
        return false;
    };
    for (int kernel : {zelkor::FACE_CROSSING, zelkor::CELL_CENTERED}) {
        const Problem<double> pr(nx, ny, 1, kernel, 2, 1, 1, 1, outside);
        std::vector<double> x;
        MultigridOptions o;
        o.rtol = 1e-9;
        const MultigridResult res = pr.solve(x, o);
        ASSERT_EQ(res.reason, StopReason::Converged);
        // Left part, island, then on the right: block A (first cell (22, 0)), block B, the top rest.
        const std::int64_t expected = kernel == zelkor::CELL_CENTERED ? 4 : 5;
        EXPECT_EQ(res.pieces, expected);
        ASSERT_EQ(static_cast<std::int64_t>(res.pieceSizes.size()), expected);
        EXPECT_EQ(x[5 + nx * 14], 0.0);
        const std::vector<double> ref = pr.reference();
        const auto pieceOf = [&](std::size_t c) {
            const int i = c % nx, j = static_cast<int>(c / nx);
            if (std::isnan(pr.Sx[c])) return -1;
            if (i < 14) return i == 5 && j == 14 ? 1 : 0;
            if (j >= 12) return 2;
            if (kernel == zelkor::CELL_CENTERED) return 3;
            return i >= 22 ? 3 : 4;
        };
        for (int q = 0; q <= 4; ++q) {
            if (q == 1) continue;
            const auto in = [&](std::size_t c) { return pieceOf(c) == q; };
            double mean = 0, m = 0;
            for (std::size_t c = 0; c < x.size(); ++c)
                if (in(c)) {
                    mean += x[c];
                    ++m;
                }
            if (m == 0) continue;
            EXPECT_NEAR(mean / m, 0.0, 1e-12) << q;
            EXPECT_LT(maxDiff(x, ref, in), 1e-6) << "kernel " << kernel << " piece " << q;
        }
    }
}

TEST(MultigridSolve, FullyMaskedGrid) {
    const Problem<float> pr(7, 6, 1, zelkor::FACE_CROSSING, 2, 1, 1, 1, [](int, int, int) { return true; });
    std::vector<float> x(pr.n(), 3.0f);
    const MultigridResult res = pr.solve(x);
    EXPECT_EQ(res.reason, StopReason::NothingToSolve);
    EXPECT_EQ(res.iterations, 0);
    EXPECT_EQ(res.pieces, 0);
    for (float v : x) EXPECT_TRUE(testsupport::sameBits(v, zelkor::maskedValue<float>()));
}

TEST(MultigridSolve, ZeroRightHandSide) {
    Problem<double> pr(12, 9, 1, zelkor::CELL_CENTERED, 2, 1, 1, 1, discAndEdge(12, 9, 1));
    for (std::int64_t c = 0; c < pr.n(); ++c) {
        if (!std::isnan(pr.Sx[c])) pr.Sx[c] = 0;
        pr.Sy[c] = 0;
    }
    std::vector<double> x(pr.n(), 2.5);  // a warm start: the answer is still zero
    const MultigridResult res = pr.solve(x);
    EXPECT_EQ(res.reason, StopReason::NothingToSolve);
    for (std::int64_t c = 0; c < pr.n(); ++c) {
        if (std::isnan(pr.Sx[c]))
            EXPECT_TRUE(std::isnan(x[c]));
        else
            EXPECT_EQ(x[c], 0.0);
    }
}

// A single cell inside the domain: no present neighbour, value 0.
TEST(MultigridSolve, SingleCell) {
    const Problem<double> pr(1, 1, 1, zelkor::FACE_CROSSING, 2, 1, 1, 1, none);
    std::vector<double> x(1, 4.0);
    const MultigridResult res = pr.solve(x);
    EXPECT_EQ(res.reason, StopReason::NothingToSolve);
    EXPECT_EQ(res.pieces, 1);
    EXPECT_EQ(x[0], 0.0);
}

// The same bits for any team size, on grids large enough for the threads to share them out.
TEST(MultigridSolve, BitIdenticalForAnyThreadCount) {
    const Problem<double> p2(140, 120, 1, zelkor::CELL_CENTERED, 2, 1, 1.3, 1, discAndEdge(140, 120, 1));
    const Problem<float> p3(26, 26, 25, zelkor::FACE_CROSSING, 3, 1, 1, 0.8, discAndEdge(26, 26, 25));
    const int outer = omp_get_max_threads();
    std::vector<double> x2ref, x2;
    std::vector<float> x3ref, x3;
    std::vector<double> h2ref, h3ref;
    for (int threads : {1, 2, 3, 7}) {
        omp_set_num_threads(threads);
        const MultigridResult r2 = p2.solve(threads == 1 ? x2ref : (x2 = {}, x2));
        const MultigridResult r3 = p3.solve(threads == 1 ? x3ref : (x3 = {}, x3));
        if (threads == 1) {
            h2ref = r2.history;
            h3ref = r3.history;
            continue;
        }
        EXPECT_EQ(r2.history, h2ref) << threads;
        EXPECT_EQ(r3.history, h3ref) << threads;
        EXPECT_EQ(std::memcmp(x2.data(), x2ref.data(), x2.size() * sizeof(double)), 0) << threads;
        EXPECT_EQ(std::memcmp(x3.data(), x3ref.data(), x3.size() * sizeof(float)), 0) << threads;
    }
    omp_set_num_threads(outer);
}

TEST(MultigridSolve, WarmStartFromTheSolutionStopsAtOnce) {
    const Problem<double> pr(40, 31, 1, zelkor::FACE_CROSSING, 2, 1, 1, 1, discAndEdge(40, 31, 1));
    std::vector<double> x;
    ASSERT_TRUE(pr.solve(x).converged);
    for (std::int64_t c = 0; c < pr.n(); ++c)
        if (std::isnan(x[c])) x[c] = 0;
    const MultigridResult again = pr.solve(x);
    EXPECT_EQ(again.reason, StopReason::Converged);
    EXPECT_EQ(again.iterations, 0);
    EXPECT_EQ(again.history.size(), 1u);
}

TEST(MultigridSolve, IterationLimit) {
    const Problem<float> pr(40, 31, 1, zelkor::CELL_CENTERED, 2, 1, 1, 1, discAndEdge(40, 31, 1));
    std::vector<float> x;
    MultigridOptions o;
    o.maxIterations = 2;
    const MultigridResult res = pr.solve(x, o);
    EXPECT_EQ(res.reason, StopReason::IterationLimit);
    EXPECT_FALSE(res.converged);
    EXPECT_EQ(res.iterations, 2);
    EXPECT_EQ(res.history.size(), 3u);
    EXPECT_GT(res.residual, 1e-6);
}

// The interrupt check is polled once per iteration; its exception leaves the
// solve with everything released.
TEST(MultigridSolve, Interrupt) {
    const Problem<double> pr(40, 31, 1, zelkor::FACE_CROSSING, 2, 1, 1, 1, discAndEdge(40, 31, 1));
    static int polls;
    polls = 0;
    zelkor::InterruptScope scope([]() { return ++polls >= 3; });
    std::vector<double> x;
    EXPECT_THROW(pr.solve(x), zelkor::SolveInterrupted);
    EXPECT_EQ(polls, 3);
}

}  // namespace
