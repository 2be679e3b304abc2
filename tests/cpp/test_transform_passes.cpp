// The passes of the transform solve of a grid without holes: the right-hand
// side is the cell loop's d * rhsCell bit for bit, edges, thin axes and the
// vector lanes between a line's ends included; the division by the
// eigenvalues is that of each cell by the sum of its axes' eigenvalues, the
// constant's coefficient 0; both the same on any team.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "base/threading.h"
#include "multigrid/transform_passes.h"
#include "operator/stencil.h"
#include "operator/weights.h"
#include "test_support.h"

namespace {

using zelkor::SolverParameters;

struct GridCase {
    int nx, ny, nz;
    double dx, dy, dz;
    int weightsNdim;  // 3 on a grid of one layer: the mirrored field of a 3D grid one cell across x
};

std::string caseName(const ::testing::TestParamInfo<GridCase>& info) {
    const GridCase& c = info.param;
    return std::to_string(c.nx) + "x" + std::to_string(c.ny) + "x" + std::to_string(c.nz) +
           (c.weightsNdim == 3 && c.nz == 1 ? "Weights3D" : "");
}

template <typename T>
SolverParameters<T> recordOf(const GridCase& c) {
    SolverParameters<T> p;
    zelkor::setBoxSize(p, c.nx, c.ny, c.nz);
    p.BoxDeltas[0] = static_cast<T>(c.dx);
    p.BoxDeltas[1] = static_cast<T>(c.dy);
    p.BoxDeltas[2] = static_cast<T>(c.dz);
    p.Kernel = zelkor::FACE_CROSSING;
    zelkor::computeWeights(p, c.weightsNdim);
    return p;
}

// The record of a case, its extent and its number of cells.
template <typename T>
struct Grid {
    SolverParameters<T> p;
    zelkor::GridExtent g;
    std::int64_t n;

    explicit Grid(const GridCase& c) : p(recordOf<T>(c)), g(zelkor::gridExtent(p)), n(g.nx * g.ny * g.nz) {}
};

template <typename T>
bool sameBits(T a, T b) {
    return std::memcmp(&a, &b, sizeof a) == 0;
}

class TransformPasses : public ::testing::TestWithParam<GridCase> {
protected:
    template <typename T>
    void rhsIsTheCellLoops() const {
        const Grid<T> grid(GetParam());
        const SolverParameters<T>& p = grid.p;
        const zelkor::GridExtent g = grid.g;
        const std::int64_t n = grid.n;
        const std::vector<T> Sx = testsupport::randomField<T>(n, 7, -2.0, 2.0);
        const std::vector<T> Sy = testsupport::randomField<T>(n, 8, -2.0, 2.0);
        const std::vector<T> Sz = testsupport::randomField<T>(n, 9, -2.0, 2.0);
        std::vector<T> f(n, std::numeric_limits<T>::quiet_NaN()), again(n);
        {
            const zelkor::ThreadCountScope team(1);
            ASSERT_TRUE(zelkor::fullGridRhs(Sx.data(), Sy.data(), g.nz > 1 ? Sz.data() : nullptr, p, f.data()));
        }
        const zelkor::Stencil st = zelkor::stencilOf(p);
        std::int64_t wrong = 0;
        zelkor::withStencil(st, [&](auto s) {
            constexpr zelkor::Stencil St = decltype(s)::value;
            for (std::int64_t k = 0; k < g.nz; ++k)
                for (std::int64_t j = 0; j < g.ny; ++j)
                    for (std::int64_t i = 0; i < g.nx; ++i) {
                        const std::int64_t cell = i + g.nx * (j + g.ny * k);
                        const zelkor::Neighbourhood nb = zelkor::neighbourhoodOf<St>(Sx.data(), cell, i, j, k, g);
                        const T d = zelkor::denominator<St, false>(nb, p);
                        const T b = zelkor::rhsCell<St, false>(Sx.data(), Sy.data(), Sz.data(), i, j, k, g, p);
                        const T expected = nb.present == zelkor::allNeighbours<St>() && d == T(1) ? b : d * b;
                        wrong += !sameBits(f[cell], expected);
                    }
        });
        EXPECT_EQ(wrong, 0);
        {
            const zelkor::ThreadCountScope team(5);
            ASSERT_TRUE(zelkor::fullGridRhs(Sx.data(), Sy.data(), g.nz > 1 ? Sz.data() : nullptr, p, again.data()));
        }
        EXPECT_EQ(std::memcmp(f.data(), again.data(), sizeof(T) * f.size()), 0);
    }

    template <typename T>
    void divisionIsEachCells() const {
        const Grid<T> grid(GetParam());
        const SolverParameters<T>& p = grid.p;
        const zelkor::GridExtent g = grid.g;
        const std::int64_t n = grid.n;
        const std::vector<T> ex = zelkor::faceCrossingEigenvalues(p, 0), ey = zelkor::faceCrossingEigenvalues(p, 1),
                             ez = zelkor::faceCrossingEigenvalues(p, 2);
        ASSERT_EQ(static_cast<std::int64_t>(ex.size() * ey.size() * ez.size()), n);
        const std::vector<T> given = testsupport::randomField<T>(n, 3, -5.0, 5.0);
        std::vector<T> x = given, again = given;
        {
            const zelkor::ThreadCountScope team(1);
            ASSERT_TRUE(zelkor::divideByEigenvalues(x.data(), ex.data(), ey.data(), ez.data(), g));
        }
        std::int64_t wrong = 0;
        for (std::int64_t k = 0; k < g.nz; ++k)
            for (std::int64_t j = 0; j < g.ny; ++j)
                for (std::int64_t i = 0; i < g.nx; ++i) {
                    const std::int64_t cell = i + g.nx * (j + g.ny * k);
                    const T expected = cell == 0 ? T(0) : given[cell] / (ex[i] + (ey[j] + ez[k]));
                    wrong += !sameBits(x[cell], expected);
                }
        EXPECT_EQ(wrong, 0);
        {
            const zelkor::ThreadCountScope team(5);
            ASSERT_TRUE(zelkor::divideByEigenvalues(again.data(), ex.data(), ey.data(), ez.data(), g));
        }
        EXPECT_EQ(std::memcmp(x.data(), again.data(), sizeof(T) * x.size()), 0);
    }
};

TEST_P(TransformPasses, RhsIsTheCellLoopsInFloat) { rhsIsTheCellLoops<float>(); }
TEST_P(TransformPasses, RhsIsTheCellLoopsInDouble) { rhsIsTheCellLoops<double>(); }
TEST_P(TransformPasses, DivisionIsEachCellsInFloat) { divisionIsEachCells<float>(); }
TEST_P(TransformPasses, DivisionIsEachCellsInDouble) { divisionIsEachCells<double>(); }

// Lines long enough for several vectors and a scalar tail between the ends,
// grids of more cells than one thread takes alone (kParallelMinCells), and
// axes of one, two and three cells.
INSTANTIATE_TEST_SUITE_P(
    Grids, TransformPasses,
    ::testing::Values(GridCase{203, 97, 1, 0.7, 1.3, 1, 2}, GridCase{37, 29, 1, 0.5, 2.0, 1, 2},
                      GridCase{1, 9, 1, 1.0, 0.3, 1, 2}, GridCase{9, 1, 1, 0.4, 1.0, 1, 2},
                      GridCase{2, 7, 1, 1.0, 0.25, 1, 2}, GridCase{3, 11, 1, 2.0, 0.5, 1, 2},
                      GridCase{31, 27, 23, 1.0, 0.6, 1.7, 3}, GridCase{11, 9, 7, 1.0, 2.0, 0.7, 3},
                      GridCase{1, 6, 5, 2.0, 1.0, 0.5, 3}, GridCase{6, 1, 5, 1.0, 0.5, 2.0, 3},
                      GridCase{6, 5, 2, 0.7, 1.0, 1.3, 3}, GridCase{7, 6, 1, 0.5, 1.0, 2.0, 3}),
    caseName);

TEST(TransformPassesFinite, NonFiniteValuesAreReported) {
    const Grid<double> grid(GridCase{40, 9, 3, 1.0, 0.5, 2.0, 3});
    const SolverParameters<double>& p = grid.p;
    const zelkor::GridExtent g = grid.g;
    const std::int64_t n = grid.n;
    for (const std::int64_t cell : {std::int64_t(0), std::int64_t(17 + 40 * 4), n - 1}) {
        std::vector<double> Sx = testsupport::randomField<double>(n, 1), Sy = Sx, Sz = Sx, f(n);
        Sy[cell] = std::numeric_limits<double>::infinity();
        EXPECT_FALSE(zelkor::fullGridRhs(Sx.data(), Sy.data(), Sz.data(), p, f.data())) << cell;
        std::vector<double> x = testsupport::randomField<double>(n, 2);
        const std::vector<double> ex = zelkor::faceCrossingEigenvalues(p, 0),
                                  ey = zelkor::faceCrossingEigenvalues(p, 1),
                                  ez = zelkor::faceCrossingEigenvalues(p, 2);
        x[cell] = std::numeric_limits<double>::quiet_NaN();
        EXPECT_FALSE(zelkor::divideByEigenvalues(x.data(), ex.data(), ey.data(), ez.data(), g)) << cell;
    }
}

}  // namespace
