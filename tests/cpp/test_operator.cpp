// Properties of the host operator and right-hand side: the mask, the grid
// edges, cells without neighbours, and the per-cell values whatever the
// thread count and the split of the cells.
#include <gtest/gtest.h>
#include <omp.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include "base/SolverParameters.h"
#include "operator/operator_cpu.h"
#include "operator/stencil.h"
#include "operator/weights.h"
#include "test_support.h"

using testsupport::gridRecord;
using testsupport::punchHoles;
using testsupport::randomField;
using testsupport::sameBits;
using zelkor::SolverParameters;

namespace {

template <typename T>
std::vector<T> applyA(const SolverParameters<T>& p, const std::vector<T>& x, const std::vector<T>& mask) {
    std::vector<T> out(p.TotalBoxSize, T(-7));
    zelkor::MatrixMul_Omnidirectional_CPU(out.data(), x.data(), mask.data(), &p);
    return out;
}

template <typename T>
std::vector<T> buildRhs(const SolverParameters<T>& p, const std::vector<T>& Sx, const std::vector<T>& Sy,
                        const std::vector<T>& Sz) {
    std::vector<T> b(p.TotalBoxSize, T(-7));
    zelkor::UpdateRHS_Vector_CPU<T>(nullptr, b.data(), Sx.data(), Sy.data(), Sz.data(), &p);
    return b;
}

struct Case {
    int nx, ny, nz, kernel;
};

const Case kCases[] = {
    {13, 7, 1, zelkor::FACE_CROSSING}, {13, 7, 1, zelkor::CELL_CENTERED}, {9, 6, 5, zelkor::FACE_CROSSING},
    {9, 6, 5, zelkor::CELL_CENTERED},  {1, 9, 1, zelkor::CELL_CENTERED},  {6, 5, 2, zelkor::CELL_CENTERED},
    // large enough to be split among threads (and, between the sparse holes,
    // to hold runs of full cells, which the right-hand side sums a vector of
    // cells at a time)
    {150, 121, 1, zelkor::CELL_CENTERED}, {150, 121, 1, zelkor::FACE_CROSSING}, {31, 25, 24, zelkor::CELL_CENTERED}, {31, 25, 24, zelkor::FACE_CROSSING},
    // thin grids: one or two lines, or a column of small planes, shared out by cells
    {20000, 1, 1, zelkor::FACE_CROSSING}, {9001, 2, 1, zelkor::CELL_CENTERED}, {3, 2, 3001, zelkor::CELL_CENTERED},
};

// Every cell by the per-cell rules alone, one after another: the values the
// threaded loops must reproduce, whatever cells they give each thread.
template <typename T>
void perCell(const SolverParameters<T>& p, const std::vector<T>& x, const std::vector<T>& Sx,
             const std::vector<T>& Sy, const std::vector<T>& Sz, std::vector<T>& b, std::vector<T>& out) {
    const zelkor::GridExtent g = zelkor::gridExtent(p);
    b.assign(p.TotalBoxSize, T(-7));
    out.assign(p.TotalBoxSize, T(-7));
    const auto run = [&](auto st) {
        constexpr zelkor::Stencil St = decltype(st)::value;
        for (int pass = 0; pass < 2; ++pass)
            for (std::int64_t k = 0; k < g.nz; ++k)
                for (std::int64_t j = 0; j < g.ny; ++j)
                    for (std::int64_t i = 0; i < g.nx; ++i) {
                        const std::int64_t c = i + g.nx * (j + g.ny * k);
                        if (pass == 0)
                            b[c] = zelkor::rhsCell<St, false>(Sx.data(), Sy.data(), Sz.data(), i, j, k, g, p);
                        else
                            out[c] = zelkor::operatorCell<St, false>(x.data(), b.data(), i, j, k, g, p);
                    }
    };
    zelkor::withStencil(zelkor::stencilOf(p), run);
}

template <typename T>
void checkCase(const Case& cs) {
    const auto p = gridRecord<T>(cs.nx, cs.ny, cs.nz, cs.kernel, T(0.7), T(1.3), T(0.9));
    const std::int64_t n = p.TotalBoxSize;
    auto Sx = randomField<T>(n, 1), Sy = randomField<T>(n, 2), Sz = randomField<T>(n, 3);
    // On the larger grids, sparser holes and a box: runs of cells along a
    // face of the box share one partial neighbourhood.
    const bool boxed = cs.nx >= 31 && cs.ny >= 25;
    punchHoles(Sx, 3, boxed ? 97 : 7);
    if (boxed)
        for (std::int64_t k = cs.nz / 3; k < std::max<std::int64_t>(1, 2 * cs.nz / 3); ++k)
            for (std::int64_t j = cs.ny / 3; j < 2 * cs.ny / 3; ++j)
                for (std::int64_t i = cs.nx / 3; i < 2 * cs.nx / 3; ++i)
                    Sx[i + cs.nx * (j + cs.ny * k)] = std::numeric_limits<T>::quiet_NaN();
    auto x = randomField<T>(n, 4);

    std::vector<T> b1, a1;
    perCell(p, x, Sx, Sy, Sz, b1, a1);
    const int threads = omp_get_max_threads();
    std::vector<T> bN, aN;
    for (int team : {1, 3, 7}) {
        omp_set_num_threads(team);
        bN = buildRhs(p, Sx, Sy, Sz);
        aN = applyA(p, x, bN);
        for (std::int64_t c = 0; c < n; ++c) {
            ASSERT_TRUE(sameBits(b1[c], bN[c])) << "rhs differs with " << team << " threads at " << c;
            ASSERT_TRUE(sameBits(a1[c], aN[c])) << "operator differs with " << team << " threads at " << c;
        }
    }
    omp_set_num_threads(threads);

    // Any split into ranges of cells gives the whole-field values, whether the
    // rows are found from the mask or from the cell marks, with a table of
    // any size (none, a few entries beside cells found from the mask, all).
    std::vector<std::vector<T>> pieces;
    for (int table : {-1, 0, 3, zelkor::kMaxTableCells}) {
        zelkor::CellMarks<T> marks;
        if (table >= 0) zelkor::markCells_CPU(marks, bN.data(), &p, table);
        pieces.emplace_back(n, T(-7));
        for (std::int64_t begin = 0, step = 1; begin < n; begin += step, step = step * 3 % 1001 + 1)
            zelkor::MatrixMul_Omnidirectional_Cells(pieces.back().data(), x.data(), bN.data(), &p, begin,
                                                    std::min(n, begin + step), table >= 0 ? &marks : nullptr);
    }

    // Any NaN in x at a masked cell must not reach an unmasked one.
    auto xPoisoned = x;
    for (std::int64_t c = 0; c < n; ++c)
        if (std::isnan(Sx[c])) xPoisoned[c] = std::numeric_limits<T>::infinity();
    const auto aPoisoned = applyA(p, xPoisoned, bN);

    for (std::int64_t c = 0; c < n; ++c) {
        for (std::size_t v = 0; v < pieces.size(); ++v)
            ASSERT_TRUE(sameBits(aN[c], pieces[v][c])) << "operator over ranges of cells differs at " << c
                                                        << " (variant " << v << ")";
        ASSERT_TRUE(sameBits(aN[c], aPoisoned[c])) << "a masked cell leaked into " << c;
        const T expectNaN = std::numeric_limits<T>::quiet_NaN();
        if (std::isnan(Sx[c])) {
            EXPECT_TRUE(sameBits(bN[c], expectNaN)) << c;
            EXPECT_TRUE(sameBits(aN[c], expectNaN)) << c;
        } else {
            EXPECT_FALSE(std::isnan(bN[c])) << c;
            EXPECT_FALSE(std::isnan(aN[c])) << c;
        }
    }
}

}  // namespace

TEST(HostOperator, MaskThreadsAndEdges) {
    for (const Case& cs : kCases) {
        SCOPED_TRACE(::testing::Message() << cs.nx << "x" << cs.ny << "x" << cs.nz << " kernel " << cs.kernel);
        checkCase<float>(cs);
        checkCase<double>(cs);
    }
}

// An interior cell has d = 1 and subtracts w_n x_n in the neighbour order;
// a cell at i = 0 under face-crossing has three terms, each divided by
// d = 1 - WeightX.
TEST(HostOperator, RowFormula2DFaceCrossing) {
    const auto p = gridRecord<double>(5, 4, 1, zelkor::FACE_CROSSING, 1.0, 2.0);
    const auto x = randomField<double>(p.TotalBoxSize, 9);
    const std::vector<double> mask(p.TotalBoxSize, 0.0);
    const auto out = applyA(p, x, mask);
    const int nx = 5;
    const auto at = [&](int i, int j) { return x[i + nx * j]; };
    double v = at(2, 1);
    v = v - p.WeightX * at(3, 1);
    v = v - p.WeightX * at(1, 1);
    v = v - p.WeightY * at(2, 2);
    v = v - p.WeightY * at(2, 0);
    EXPECT_EQ(out[2 + nx * 1], v);

    const double d = 1.0 - p.WeightX;
    double e = at(0, 2);
    e = e - (p.WeightX * at(1, 2)) / d;
    e = e - (p.WeightY * at(0, 3)) / d;
    e = e - (p.WeightY * at(0, 1)) / d;
    EXPECT_EQ(out[0 + nx * 2], e);
}

// A cell whose neighbours are all absent keeps x (operator) and gets +0 (rhs);
// a single-cell grid is the smallest such case.
TEST(HostOperator, CellWithoutNeighbours) {
    for (int kernel : {zelkor::FACE_CROSSING, zelkor::CELL_CENTERED}) {
        for (const auto& shape : {std::vector<int>{1, 1, 1}, std::vector<int>{3, 3, 1}, std::vector<int>{3, 3, 3}}) {
            const auto p = gridRecord<float>(shape[0], shape[1], shape[2], kernel);
            const std::int64_t n = p.TotalBoxSize;
            std::vector<float> Sx(n, std::nanf("")), Sy(n, 2.0f), Sz(n, 3.0f), x(n, 5.0f);
            const std::int64_t centre = n / 2;
            Sx[centre] = 1.5f;
            const auto b = buildRhs(p, Sx, Sy, Sz);
            EXPECT_TRUE(sameBits(b[centre], 0.0f)) << b[centre];
            x[centre] = -4.25f;
            const auto out = applyA(p, x, b);
            EXPECT_EQ(out[centre], -4.25f);
        }
    }
}

// A neighbour displaced along +x from the last cell of a line is absent: the
// first cell of the next line, next in memory, never enters the row.
TEST(HostOperator, NoWrapAcrossLines) {
    for (int kernel : {zelkor::FACE_CROSSING, zelkor::CELL_CENTERED}) {
        const auto p = gridRecord<double>(4, 3, 1, kernel);
        const std::int64_t n = p.TotalBoxSize;
        std::vector<double> Sx(n, 0.0), Sy(n, 0.0), Sz(n, 0.0), x(n, 0.0);
        const std::vector<double> mask(n, 0.0);
        x[4] = 1e30;   // first cell of line j = 1
        Sx[4] = 1e30;
        const auto out = applyA(p, x, mask);
        const auto b = buildRhs(p, Sx, Sy, Sz);
        EXPECT_EQ(out[3], 0.0);   // last cell of line j = 0
        EXPECT_EQ(b[3], 0.0);
        EXPECT_EQ(out[7], 0.0);   // last cell of line j = 1 (its -x neighbour is 6)
    }
}

// With all four neighbours present the 2D face-crossing right-hand side is,
// in exact arithmetic, WeightX dx (Sx[c-1] - Sx[c+1]) / 2 + WeightY dy (Sy[c-nx] - Sy[c+nx]) / 2.
TEST(HostRhs, ClosedFormInterior2DFaceCrossing) {
    const auto p = gridRecord<double>(6, 5, 1, zelkor::FACE_CROSSING, 0.5, 2.0);
    const auto Sx = randomField<double>(p.TotalBoxSize, 11), Sy = randomField<double>(p.TotalBoxSize, 12);
    const auto b = buildRhs(p, Sx, Sy, Sy);
    const int nx = 6;
    for (int j = 1; j < 4; ++j)
        for (int i = 1; i < 5; ++i) {
            const int c = i + nx * j;
            const double expect = p.WeightX * 0.5 * (Sx[c - 1] - Sx[c + 1]) / 2 +
                                  p.WeightY * 2.0 * (Sy[c - nx] - Sy[c + nx]) / 2;
            EXPECT_NEAR(b[c], expect, 1e-15);
        }
}

// A NaN only in Sy keeps its cell inside the domain: the terms that read it
// turn NaN, those along x stay finite.
TEST(HostRhs, NaNOnlyInSy) {
    const auto p = gridRecord<double>(5, 5, 1, zelkor::FACE_CROSSING);
    const std::int64_t n = p.TotalBoxSize;
    std::vector<double> Sx(n, 1.0), Sy(n, 1.0), Sz(n, 1.0);
    Sy[12] = std::nan("");   // centre (2, 2)
    const auto b = buildRhs(p, Sx, Sy, Sz);
    for (int c : {12, 7, 17}) EXPECT_TRUE(std::isnan(b[c])) << c;      // itself, and its y neighbours
    for (int c : {11, 13, 6, 18, 0}) EXPECT_FALSE(std::isnan(b[c])) << c;
}
