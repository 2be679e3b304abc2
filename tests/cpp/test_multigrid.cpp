// The multigrid solve of the symmetric form of the omnidirectional system:
// its pieces against simple twins on small masked grids, and whole solves
// against a tightly converged host CG and analytic fields.
#include <gtest/gtest.h>
#include <omp.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "cg/cg_cpu.h"
#include "multigrid/multigrid.h"
#include "operator/operator_cpu.h"
#include "operator/stencil.h"
#include "test_support.h"

namespace {

using testsupport::gridRecord;
using zelkor::MultigridOptions;
using zelkor::MultigridResult;
using zelkor::SolverParameters;
using zelkor::StopReason;

// Sources of a smooth pressure field with closed-form gradient on a grid
// with spacings (dx, dy, dz), with NaN wherever `outside(i, j, k)` holds.
template <typename T>
struct Problem {
    SolverParameters<T> p;
    std::vector<T> Sx, Sy, Sz, exact;
    std::int64_t n() const { return p.TotalBoxSize; }

    Problem(int nx, int ny, int nz, int kernel, int ndim, double dx, double dy, double dz,
            const std::function<bool(int, int, int)>& outside) {
        p.BoxSize[0] = nx;
        p.BoxSize[1] = ny;
        p.BoxSize[2] = nz;
        p.TotalBoxSize = std::int64_t(nx) * ny * nz;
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
                    const double x = i * dx, y = j * dy, z = k * dz;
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

// Largest difference over the domain after removing the mean of each.
template <typename T>
double maxDiffZeroMean(const std::vector<T>& x, const std::vector<double>& ref, const std::vector<T>& mask) {
    double mx = 0, mr = 0;
    std::int64_t m = 0;
    for (std::size_t c = 0; c < x.size(); ++c)
        if (!std::isnan(mask[c])) {
            mx += x[c];
            mr += ref[c];
            ++m;
        }
    mx /= m;
    mr /= m;
    double d = 0, scale = 0;
    for (std::size_t c = 0; c < x.size(); ++c)
        if (!std::isnan(mask[c])) {
            d = std::max(d, std::fabs((x[c] - mx) - (ref[c] - mr)));
            scale = std::max(scale, std::fabs(ref[c] - mr));
        }
    return d / scale;
}

struct SolveCase {
    int nx, ny, nz, kernel, ndim;
    double dx, dy, dz;
    bool single;
};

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
    EXPECT_LT(maxDiffZeroMean(x, ref, pr.Sx), sizeof(T) == 4 ? 1e-3 : 1e-4);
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
                                           SolveCase{14, 13, 11, zelkor::CELL_CENTERED, 3, 1, 0.7, 1, true}),
                         caseName);

}  // namespace
