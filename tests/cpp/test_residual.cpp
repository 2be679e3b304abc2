// The relative residual of a given pressure is the one a multigrid solve
// reports for that pressure as its start (history[0]), of the double system
// of the same values: on domains with holes, several pieces and isolated
// cells bit for bit; on grids without holes, where one pass removes the one
// piece's means from its sums, to rounding. The same on any team.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "base/threading.h"
#include "multigrid/multigrid.h"
#include "multigrid/residual.h"
#include "test_support.h"

namespace {

using zelkor::SolverParameters;

enum class Domain { Full, Scattered, Walls };

struct ResidualCase {
    int nx, ny, nz, kernel;
    double dx, dy, dz;
    Domain domain;
    int weightsNdim;  // 3 on a grid of one layer: rows with an excess, L not singular
};

std::string caseName(const ::testing::TestParamInfo<ResidualCase>& info) {
    const ResidualCase& c = info.param;
    const char* domains[] = {"Full", "Scattered", "Walls"};
    return std::to_string(c.nx) + "x" + std::to_string(c.ny) + "x" + std::to_string(c.nz) +
           (c.kernel == zelkor::FACE_CROSSING ? "Face" : "Cell") + domains[static_cast<int>(c.domain)] +
           (c.weightsNdim == 3 && c.nz == 1 ? "Weights3D" : "");
}

SolverParameters<double> recordOf(const ResidualCase& c) {
    SolverParameters<double> p;
    zelkor::setBoxSize(p, c.nx, c.ny, c.nz);
    p.BoxDeltas[0] = c.dx;
    p.BoxDeltas[1] = c.dy;
    p.BoxDeltas[2] = c.dz;
    p.Kernel = c.kernel;
    zelkor::computeWeights(p, c.weightsNdim);
    return p;
}

// Random sources and a random pressure in T, NaN in Sx outside the domain;
// and the same values in double.
template <typename T>
struct Fields {
    std::vector<T> x, Sx, Sy, Sz;

    Fields() = default;
    Fields(const ResidualCase& c, unsigned seed) {
        const std::int64_t n = std::int64_t(c.nx) * c.ny * c.nz;
        x = testsupport::randomField<T>(n, seed, -3.0, 3.0);
        Sx = testsupport::randomField<T>(n, seed + 1);
        Sy = testsupport::randomField<T>(n, seed + 2);
        Sz = testsupport::randomField<T>(n, seed + 3);
        std::uint32_t hash = 2024u;
        for (int k = 0; k < c.nz; ++k)
            for (int j = 0; j < c.ny; ++j)
                for (int i = 0; i < c.nx; ++i) {
                    hash = hash * 1664525u + 1013904223u;
                    // Walls two cells thick across x and y: four pieces under
                    // either stencil.
                    const bool out = c.domain == Domain::Scattered
                                         ? (hash >> 8) % 100 < 20
                                         : c.domain == Domain::Walls && (i / 2 == c.nx / 6 || j / 2 == c.ny / 4);
                    if (out) Sx[i + std::int64_t(c.nx) * (j + std::int64_t(c.ny) * k)] = std::numeric_limits<T>::quiet_NaN();
                }
    }
    Fields<double> widened() const {
        Fields<double> d;
        d.x.assign(x.begin(), x.end());
        d.Sx.assign(Sx.begin(), Sx.end());
        d.Sy.assign(Sy.begin(), Sy.end());
        d.Sz.assign(Sz.begin(), Sz.end());
        return d;
    }
};

// history[0] of a double multigrid solve started from x: its relative
// residual, as the solve measures it.
double reportedResidual(const Fields<double>& f, const std::vector<double>& x, const SolverParameters<double>& p) {
    zelkor::MultigridOptions o;
    o.maxIterations = 1;
    std::vector<double> start = x;
    const zelkor::MultigridResult result =
        zelkor::multigridSolve<double>(start.data(), f.Sx.data(), f.Sy.data(), f.Sz.data(), p, o);
    EXPECT_FALSE(result.history.empty());
    return result.history.empty() ? std::nan("") : result.history[0];
}

// A pressure near the solution: a multigrid solve's to a tight tolerance.
std::vector<double> nearAnswer(const Fields<double>& f, const SolverParameters<double>& p) {
    zelkor::MultigridOptions o;
    o.rtol = 1e-9;
    std::vector<double> x(f.x.size(), 0.0);
    zelkor::multigridSolve<double>(x.data(), f.Sx.data(), f.Sy.data(), f.Sz.data(), p, o);
    for (std::size_t c = 0; c < x.size(); ++c)
        if (std::isnan(x[c])) x[c] = f.x[c];  // outside the domain: any value, never read
    return x;
}

class ResidualOfAPressure : public ::testing::TestWithParam<ResidualCase> {
protected:
    template <typename T>
    void check() {
        const ResidualCase& c = GetParam();
        const SolverParameters<double> p = recordOf(c);
        const Fields<T> f(c, 5);
        const Fields<double> wide = f.widened();
        const bool holes = c.domain != Domain::Full;
        const auto residualOf = [&](const std::vector<T>& x) {
            return zelkor::relativeResidual<T>(x.data(), f.Sx.data(), f.Sy.data(), f.Sz.data(), p, true);
        };
        // A far pressure, and one near the answer (in T, as a solve in T
        // would return it), whose residual is near the rounding of T.
        std::vector<T> near;
        for (const double v : nearAnswer(wide, p)) near.push_back(static_cast<T>(v));
        for (const std::vector<T>* x : {&f.x, static_cast<const std::vector<T>*>(&near)}) {
            const std::vector<double> xd(x->begin(), x->end());
            const double want = reportedResidual(wide, xd, p);
            const double got = residualOf(*x);
            ASSERT_TRUE(std::isfinite(want) && want > 0);
            if (holes)
                EXPECT_EQ(got, want);
            else
                EXPECT_NEAR(got, want, 1e-10 * want);
        }
        if (!holes) {
            // Without holes, the pass that takes every cell as inside.
            EXPECT_EQ(zelkor::relativeResidual<T>(f.x.data(), f.Sx.data(), f.Sy.data(), f.Sz.data(), p, false),
                      residualOf(f.x));
        }
    }
};

TEST_P(ResidualOfAPressure, IsTheMultigridsInDouble) { check<double>(); }
TEST_P(ResidualOfAPressure, IsTheMultigridsOfTheWidenedFloatFields) { check<float>(); }

constexpr int kFace = zelkor::FACE_CROSSING, kCell = zelkor::CELL_CENTERED;

INSTANTIATE_TEST_SUITE_P(
    Grids, ResidualOfAPressure,
    ::testing::Values(ResidualCase{37, 29, 1, kFace, 0.5, 2.0, 1.0, Domain::Full, 2},
                      ResidualCase{37, 29, 1, kCell, 1.0, 1.5, 1.0, Domain::Full, 2},
                      ResidualCase{37, 29, 1, kFace, 0.7, 1.3, 1.0, Domain::Scattered, 2},
                      ResidualCase{40, 33, 1, kCell, 1.0, 1.0, 1.0, Domain::Walls, 2},
                      ResidualCase{2, 31, 1, kFace, 1.0, 0.25, 1.0, Domain::Full, 2},
                      ResidualCase{23, 1, 1, kFace, 1.0, 1.0, 1.0, Domain::Full, 2},
                      ResidualCase{21, 19, 1, kFace, 1.0, 0.8, 1.0, Domain::Full, 3},
                      ResidualCase{21, 19, 1, kFace, 1.0, 0.8, 1.0, Domain::Scattered, 3},
                      ResidualCase{13, 11, 9, kFace, 1.0, 2.0, 0.7, Domain::Full, 3},
                      ResidualCase{13, 11, 9, kCell, 0.6, 1.0, 1.5, Domain::Full, 3},
                      ResidualCase{14, 12, 10, kFace, 1.0, 1.0, 1.3, Domain::Walls, 3},
                      ResidualCase{13, 11, 9, kCell, 1.0, 1.0, 1.0, Domain::Scattered, 3},
                      ResidualCase{1, 8, 7, kFace, 2.0, 1.0, 0.5, Domain::Full, 3},
                      ResidualCase{9, 11, 2, kCell, 0.6, 1.0, 1.5, Domain::Full, 3}),
    caseName);

// Grids large enough to be shared out among the threads, and cut into many
// blocks: the same bits on a team of one and one of five.
TEST(ResidualOfAPressureTeams, GivesTheSameBitsOnAnyTeam) {
    for (const ResidualCase& c : {ResidualCase{150, 140, 1, kFace, 1.0, 0.75, 1.0, Domain::Full, 2},
                                  ResidualCase{150, 140, 1, kCell, 1.0, 0.75, 1.0, Domain::Scattered, 2},
                                  ResidualCase{40, 30, 28, kFace, 1.0, 0.75, 1.5, Domain::Full, 3}}) {
        const SolverParameters<double> p = recordOf(c);
        const Fields<float> f(c, 9);
        double alone = 0, shared = 0;
        {
            const zelkor::ThreadCountScope team(1);
            alone = zelkor::relativeResidual<float>(f.x.data(), f.Sx.data(), f.Sy.data(), f.Sz.data(), p, true);
        }
        {
            const zelkor::ThreadCountScope team(5);
            shared = zelkor::relativeResidual<float>(f.x.data(), f.Sx.data(), f.Sy.data(), f.Sz.data(), p, true);
        }
        EXPECT_TRUE(testsupport::sameBits(alone, shared)) << caseName({c, 0}) << ": " << alone << " vs " << shared;
    }
}

// The edge cases: nothing to measure, a right-hand side that vanishes, and
// a NaN where every cell is taken as inside.
TEST(ResidualOfAPressureCases, ZeroInfAndNaN) {
    const ResidualCase grid{12, 10, 1, kFace, 1.0, 1.0, 1.0, Domain::Full, 2};
    const SolverParameters<double> p = recordOf(grid);
    const std::int64_t n = 120;
    const std::vector<double> zero(n, 0.0), constant(n, 2.5), ramp = testsupport::randomField<double>(n, 3);
    const auto residual = [&](const std::vector<double>& x, const std::vector<double>& Sx, bool holes) {
        return zelkor::relativeResidual<double>(x.data(), Sx.data(), zero.data(), zero.data(), p, holes);
    };
    EXPECT_EQ(residual(constant, zero, true), 0.0);  // f = 0 and L x = 0
    EXPECT_EQ(residual(ramp, zero, true), std::numeric_limits<double>::infinity());
    std::vector<double> withNan = ramp;
    withNan[37] = std::nan("");
    // A NaN in Sx: a hole of the domain, or without holes a NaN of f.
    EXPECT_TRUE(std::isfinite(residual(ramp, withNan, true)));
    EXPECT_TRUE(std::isnan(residual(ramp, withNan, false)));
    EXPECT_TRUE(std::isnan(residual(withNan, ramp, false)));
    // One cell: no cell takes part.
    const SolverParameters<double> one = recordOf({1, 1, 1, kFace, 1.0, 1.0, 1.0, Domain::Full, 2});
    const double v = 1.0;
    EXPECT_EQ(zelkor::relativeResidual<double>(&v, &v, &v, &v, one, true), 0.0);
}

}  // namespace
