// The device kernels against their host twins on the emulated device, and
// the launch geometry of the device solve.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <type_traits>
#include <utility>
#include <vector>

#include "cg/vector_cpu.h"
#include "gpu/DevicePipeline.cuh"
#include "gpu/geometry.h"
#include "gpu/kernels.cuh"
#include "gpu_test_support.h"
#include "operator/operator_cpu.h"

using namespace gputest;
using zelkor::Extent3;
using zelkor::launchGeometry;

namespace {

bool operator==(const Extent3& a, const Extent3& b) { return a.x == b.x && a.y == b.y && a.z == b.z; }

}  // namespace

TEST(LaunchGeometry, BlocksGridsAndLimits) {
    struct Row {
        std::int64_t nx, ny, nz;
        Extent3 fieldBlock, fieldGrid;
        std::int64_t vectorBlocks;
        bool fits;
    };
    constexpr std::int64_t int32Max = std::numeric_limits<std::int32_t>::max();
    const Row rows[] = {
        {100, 37, 1, {16, 16, 1}, {7, 3, 1}, 8, true},
        {10, 10, 10, {4, 8, 8}, {3, 2, 2}, 2, true},
        {97, 257, 673, {4, 8, 8}, {25, 33, 85}, 32769, true},
        {1, 1, 1, {16, 16, 1}, {1, 1, 1}, 1, true},
        {512, 1, 1, {16, 16, 1}, {32, 1, 1}, 1, true},
        {513, 1, 1, {16, 16, 1}, {33, 1, 1}, 2, true},
        // The cell count at the signed 32-bit limit, and one cell beyond it.
        {int32Max, 1, 1, {16, 16, 1}, {134217728, 1, 1}, 4194304, true},
        {65536, 32768, 1, {16, 16, 1}, {4096, 2048, 1}, 4194304, false},
        // At most 65535 blocks along y and z.
        {1, 65535 * 16, 1, {16, 16, 1}, {1, 65535, 1}, 2048, true},
        {1, 65535 * 16 + 1, 1, {16, 16, 1}, {1, 65536, 1}, 2048, false},
        {1, 2, 65535 * 8, {4, 8, 8}, {1, 1, 65535}, 2048, true},
        {1, 2, 65535 * 8 + 1, {4, 8, 8}, {1, 1, 65536}, 2048, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(::testing::Message() << row.nx << " x " << row.ny << " x " << row.nz);
        const std::int64_t n = row.nx * row.ny * row.nz;
        const auto g = launchGeometry(row.nx, row.ny, row.nz, n);
        EXPECT_TRUE(g.field.block == row.fieldBlock);
        EXPECT_TRUE(g.field.grid == row.fieldGrid);
        EXPECT_TRUE(g.vector.block == (Extent3{512, 1, 1}));
        EXPECT_EQ(g.vector.grid.x, row.vectorBlocks);
        EXPECT_TRUE(g.vector.grid == (Extent3{row.vectorBlocks, 1, 1}));
        EXPECT_TRUE(g.single.grid == (Extent3{1, 1, 1}));
        EXPECT_TRUE(g.single.block == (Extent3{1, 1, 1}));
        EXPECT_EQ(g.fitsDevice, row.fits);
    }
    EXPECT_EQ(97 * 257 * 673, 16777217);
}

namespace {

struct Grid {
    int nx, ny, nz, kernel;
};

// Not multiples of the block extents, 2D and 3D, both stencils.
const Grid kGrids[] = {
    {37, 21, 1, zelkor::FACE_CROSSING}, {37, 21, 1, zelkor::CELL_CENTERED}, {1, 9, 1, zelkor::CELL_CENTERED},
    {9, 6, 5, zelkor::FACE_CROSSING},   {9, 6, 5, zelkor::CELL_CENTERED},   {5, 11, 10, zelkor::CELL_CENTERED},
    {6, 5, 2, zelkor::FACE_CROSSING},
};

// Absent neighbours per set of one cell, counted here from the offsets: a
// neighbour beyond the edge or masked is absent. Sets in the order X, Y, Z,
// XY, XZ, YZ, XYZ; a set outside the stencil counts 0.
template <typename T>
std::vector<int> absentPerSet(const std::vector<T>& mask, const Grid& g, int i, int j, int k) {
    std::vector<int> absent(7, 0);
    const bool cell = g.kernel == zelkor::CELL_CENTERED;
    const bool threeD = g.nz != 1;
    for (int dk = -1; dk <= 1; ++dk)
        for (int dj = -1; dj <= 1; ++dj)
            for (int di = -1; di <= 1; ++di) {
                const int moved = (di != 0) + (dj != 0) + (dk != 0);
                if (moved == 0 || (!threeD && dk != 0) || (!cell && moved > 1)) continue;
                int set;
                if (moved == 1) set = di != 0 ? 0 : (dj != 0 ? 1 : 2);
                else if (moved == 3) set = 6;
                else set = dk == 0 ? 3 : (dj == 0 ? 4 : 5);
                const int a = i + di, b = j + dj, c = k + dk;
                const bool inside = a >= 0 && a < g.nx && b >= 0 && b < g.ny && c >= 0 && c < g.nz;
                if (!inside || std::isnan(mask[a + g.nx * (b + g.ny * c)])) ++absent[set];
            }
    return absent;
}

// A count times a weight is exact for 0, 1, 2, 4 and 8 absent neighbours:
// only 3, 5, 6 or 7 can make the fused removed weight round differently.
bool fusedWeightMayDiffer(const std::vector<int>& absent) {
    for (int c : absent)
        if (c == 3 || c == 5 || c == 6 || c == 7) return true;
    return false;
}

// Launches of the field kernels: the pipeline's geometry, and an odd block
// shape with spare threads along every axis (a 2D grid gets z extent 3).
std::vector<std::pair<dim3, dim3>> fieldLaunches(const Grid& g) {
    const auto geometry = launchGeometry(g.nx, g.ny, g.nz, std::int64_t(g.nx) * g.ny * g.nz);
    const dim3 oddBlock(3, 5, 2);
    const dim3 oddGrid((g.nx + 2) / 3 + 1, (g.ny + 4) / 5, g.nz == 1 ? 3 : (g.nz + 1) / 2 + 1);
    return {{zelkor::toDim3(geometry.field.grid), zelkor::toDim3(geometry.field.block)}, {oddGrid, oddBlock}};
}

// Bound for a cell where a fused step may round differently: d moves by
// about one unit in its last place, which moves each term by a relative
// eps / d, and the terms (of magnitude below 2 on these grids) round anew.
template <typename T>
T differingCellBound() {
    return 16 * std::numeric_limits<T>::epsilon();
}

constexpr int kGuard = 37;  // elements past the field that no thread may touch

// The device's rule for every cell, evaluated here on the host: the cells of
// stencil.h with Fused = true for the stencil St of the record.
template <zelkor::Stencil St, typename T>
void fusedCellsOf(const SolverParameters<T>& p, const std::vector<T>& x, const std::vector<T>& mask,
                  const std::vector<T>& Sx, const std::vector<T>& Sy, const std::vector<T>& Sz, std::vector<T>& a,
                  std::vector<T>& b) {
    const zelkor::GridExtent g = zelkor::gridExtent(p);
    for (std::int64_t k = 0; k < g.nz; ++k)
        for (std::int64_t j = 0; j < g.ny; ++j)
            for (std::int64_t i = 0; i < g.nx; ++i) {
                const std::int64_t c = i + g.nx * (j + g.ny * k);
                a[c] = zelkor::operatorCell<St, true>(x.data(), mask.data(), i, j, k, g, p);
                b[c] = zelkor::rhsCell<St, true>(Sx.data(), Sy.data(), Sz.data(), i, j, k, g, p);
            }
}

template <typename T, typename... Fields>
void fusedCells(const SolverParameters<T>& p, Fields&... fields) {
    zelkor::withStencil(zelkor::stencilOf(p), [&](auto st) { fusedCellsOf<decltype(st)::value>(p, fields...); });
}

template <typename T>
void checkOperatorAndRhs(const Grid& g) {
    const auto p = gridRecord<T>(g.nx, g.ny, g.nz, g.kernel, T(0.7), T(1.3), T(0.9));
    const std::int64_t n = p.TotalBoxSize;
    auto Sx = randomField<T>(n, 1), Sy = randomField<T>(n, 2), Sz = randomField<T>(n, 3);
    punchHoles(Sx, 3, 7);
    Sy[5] = std::numeric_limits<T>::quiet_NaN();
    Sy[n - 2] = std::numeric_limits<T>::infinity();
    Sz[n / 2] = -std::numeric_limits<T>::infinity();
    const auto x = randomField<T>(n, 4);

    std::vector<T> bHost(n), aHost(n), bFused(n), aFused(n);
    zelkor::UpdateRHS_Vector_CPU<T>(nullptr, bHost.data(), Sx.data(), Sy.data(), Sz.data(), &p);
    zelkor::MatrixMul_Omnidirectional_CPU(aHost.data(), x.data(), bHost.data(), &p);
    fusedCells(p, x, bHost, Sx, Sy, Sz, aFused, bFused);
    const auto kernels = zelkor::fieldKernels(p);

    const T sentinel = T(-12345.5);
    std::vector<T> fresh(n + kGuard, sentinel);
    const DeviceArray<T> dSx(Sx), dSy(Sy), dSz(Sz), dx(x), dMask(bHost);
    const DeviceArray<zelkor::SolverParameters<T>> dp({p});
    for (const auto& [grid, block] : fieldLaunches(g)) {
        SCOPED_TRACE(::testing::Message() << "block " << block.x << "x" << block.y << "x" << block.z);
        const DeviceArray<T> dOut(fresh), dB(fresh);
        zelkor::launchKernel(kernels.updateRhsName, kernels.updateRhs, grid, block, nullptr, dx.get(), dB.get(),
                             dSx.get(), dSy.get(), dSz.get(), dp.get());
        zelkor::launchKernel(kernels.matrixMulName, kernels.matrixMul, grid, block, nullptr, dOut.get(), dx.get(),
                             dMask.get(), dp.get());
        ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
        const auto bDev = dB.read(), aDev = dOut.read();

        for (int e = 0; e < kGuard; ++e) {
            ASSERT_TRUE(sameBits(bDev[n + e], sentinel)) << "rhs wrote past the field";
            ASSERT_TRUE(sameBits(aDev[n + e], sentinel)) << "operator wrote past the field";
        }
        int mayDiffer = 0, rhsDiffer = 0;
        for (int k = 0; k < g.nz; ++k)
            for (int j = 0; j < g.ny; ++j)
                for (int i = 0; i < g.nx; ++i) {
                    const std::int64_t c = i + std::int64_t(g.nx) * (j + std::int64_t(g.ny) * k);
                    SCOPED_TRACE(::testing::Message() << "cell " << i << "," << j << "," << k);
                    // The record's instance computes the fused rule, NaN payloads included.
                    ASSERT_TRUE(sameBits(bDev[c], bFused[c])) << bDev[c] << " vs " << bFused[c];
                    ASSERT_TRUE(sameBits(aDev[c], aFused[c])) << aDev[c] << " vs " << aFused[c];
                    // NaN in the same cells: the masked ones hold the positive quiet NaN,
                    // and a NaN of Sy or Sz inside the domain reaches b.
                    ASSERT_EQ(std::isnan(bDev[c]), std::isnan(bHost[c]));
                    if (std::isnan(Sx[c])) ASSERT_TRUE(sameBits(bDev[c], std::numeric_limits<T>::quiet_NaN()));
                    if (std::isnan(bHost[c])) ASSERT_TRUE(sameBits(aDev[c], std::numeric_limits<T>::quiet_NaN()));
                    // The double 2D cell-centred rhs also fuses the x part of its (+x,+y) diagonal.
                    const bool diagonalFused = std::is_same_v<T, double> && g.kernel == zelkor::CELL_CENTERED &&
                                               g.nz == 1 && i + 1 < g.nx && j + 1 < g.ny &&
                                               !std::isnan(Sx[c + 1 + g.nx]);
                    const bool rhsFused = diagonalFused || fusedWeightMayDiffer(absentPerSet(Sx, g, i, j, k));
                    const bool operatorFused = fusedWeightMayDiffer(absentPerSet(bHost, g, i, j, k));
                    mayDiffer += rhsFused;
                    rhsDiffer += !sameBits(bDev[c], bHost[c]);
                    if (!std::isnan(bHost[c])) {
                        if (rhsFused && !sameBits(bDev[c], bHost[c]))
                            ASSERT_NEAR(bDev[c], bHost[c], differingCellBound<T>());
                        else
                            ASSERT_TRUE(sameBits(bDev[c], bHost[c])) << bDev[c] << " vs " << bHost[c];
                        if (operatorFused && !sameBits(aDev[c], aHost[c]))
                            ASSERT_NEAR(aDev[c], aHost[c], differingCellBound<T>());
                        else
                            ASSERT_TRUE(sameBits(aDev[c], aHost[c])) << aDev[c] << " vs " << aHost[c];
                    }
                }
        if (g.kernel == zelkor::FACE_CROSSING) EXPECT_EQ(mayDiffer, 0);
        // The right-hand side really fuses where it may (the operator: below).
        if (mayDiffer > 0) EXPECT_GT(rhsDiffer, 0);
    }
}

}  // namespace

class DeviceKernels : public EmulatedDeviceTest {};

// Each stencil's instance gives the fused rule of stencil.h bit for bit. Against
// the host twins: bit for bit where the fused steps cannot change a result,
// within the last places elsewhere, and NaN (the positive quiet one) in exactly
// the masked cells.
TEST_F(DeviceKernels, OperatorAndRhsMatchHostTwins) {
    for (const Grid& g : kGrids) {
        SCOPED_TRACE(::testing::Message() << g.nx << "x" << g.ny << "x" << g.nz << " kernel " << g.kernel);
        checkOperatorAndRhs<float>(g);
        checkOperatorAndRhs<double>(g);
    }
}

namespace {

// Operator value of the cell (i, 0) of a 2D cell-centred grid whose (+x,+y)
// diagonal neighbour is masked: three absent diagonals. Only the (-x,+y)
// diagonal neighbour has x = 1, so the value is -(WeightXY * 1) / d and any
// difference is d's.
template <typename T>
std::pair<T, T> threeAbsentDiagonals(T dx, T dy) {
    const int nx = 5, ny = 4, i = 2;
    const auto p = gridRecord<T>(nx, ny, 1, zelkor::CELL_CENTERED, dx, dy);
    std::vector<T> mask(nx * ny, T(0)), x(nx * ny, T(0)), out(nx * ny);
    mask[(i + 1) + nx * 1] = std::numeric_limits<T>::quiet_NaN();
    x[(i - 1) + nx * 1] = T(1);
    zelkor::MatrixMul_Omnidirectional_CPU(out.data(), x.data(), mask.data(), &p);
    const DeviceArray<T> dMask(mask), dx_(x), dOut(out);
    const DeviceArray<zelkor::SolverParameters<T>> dp({p});
    const auto geometry = launchGeometry(nx, ny, 1, nx * ny);
    const auto kernels = zelkor::fieldKernels(p);
    zelkor::launchKernel(kernels.matrixMulName, kernels.matrixMul, zelkor::toDim3(geometry.field.grid),
                         zelkor::toDim3(geometry.field.block), nullptr, dOut.get(), dx_.get(), dMask.get(), dp.get());
    EXPECT_EQ(cudaDeviceSynchronize(), cudaSuccess);
    return {out[i], dOut.read()[i]};
}

template <typename T>
void checkThreeAbsentDiagonals() {
    int differ = 0;
    for (int s = 1; s <= 200; ++s) {
        const T dx = T(0.5) + T(s) / T(37), dy = T(1.1);
        const auto [host, device] = threeAbsentDiagonals(dx, dy);
        // d stays above one half and moves by one unit in its last place; the
        // quotient then moves by less than three units in its last place.
        ASSERT_LE(ulpDistance(host, device), 2) << "dx " << dx << ": " << host << " vs " << device;
        differ += host != device;
    }
    // The device really fuses: some spacing shows the last-place difference.
    EXPECT_GT(differ, 0);
}

}  // namespace

TEST_F(DeviceKernels, ThreeAbsentDiagonalsMayDifferInTheLastPlace) {
    checkThreeAbsentDiagonals<float>();
    checkThreeAbsentDiagonals<double>();
}

namespace {

template <typename T>
void checkVectorKernels(std::int64_t n) {
    auto p = gridRecord<T>(static_cast<int>(n), 1, 1, zelkor::FACE_CROSSING);
    auto a = randomField<T>(n, 5), b = randomField<T>(n, 6);
    a[n / 2] = std::numeric_limits<T>::quiet_NaN();
    b[n - 1] = std::numeric_limits<T>::infinity();
    const T s = T(-1.75);
    std::vector<T> sum(n), diff(n), scaled(n);
    zelkor::addVectors_CPU(a.data(), b.data(), sum.data(), &p);
    zelkor::subtractVectors_CPU(a.data(), b.data(), diff.data(), &p);
    zelkor::scalarVectorMult_CPU(&s, a.data(), scaled.data(), &p);

    const auto geometry = launchGeometry(n, 1, 1, n);
    const dim3 grid = zelkor::toDim3(geometry.vector.grid), block = zelkor::toDim3(geometry.vector.block);
    std::vector<T> fresh(n + kGuard, T(-3)), padded = a;
    padded.resize(n + kGuard, T(-3));
    const DeviceArray<T> da(a), db(b), ds(std::vector<T>{s}), dSum(fresh), dDiff(fresh), dScaled(fresh),
        dInPlace(padded);
    const DeviceArray<zelkor::SolverParameters<T>> dp({p});
    ZELKOR_LAUNCH(zelkor::addVectors_GPU<T>, grid, block, nullptr, da.get(), db.get(), dSum.get(), dp.get());
    ZELKOR_LAUNCH(zelkor::subtractVectors_GPU<T>, grid, block, nullptr, da.get(), db.get(), dDiff.get(), dp.get());
    ZELKOR_LAUNCH(zelkor::scalarVectorMult_GPU<T>, grid, block, nullptr, ds.get(), da.get(), dScaled.get(), dp.get());
    // c may be an input, as in x = x + q and q = alpha q.
    ZELKOR_LAUNCH(zelkor::scalarVectorMult_GPU<T>, grid, block, nullptr, ds.get(), dInPlace.get(), dInPlace.get(),
                  dp.get());
    ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
    const auto gotSum = dSum.read(), gotDiff = dDiff.read(), gotScaled = dScaled.read(), gotInPlace = dInPlace.read();
    for (std::int64_t i = 0; i < n + kGuard; ++i) {
        const bool inside = i < n;
        ASSERT_TRUE(sameBits(gotSum[i], inside ? sum[i] : T(-3))) << i;
        ASSERT_TRUE(sameBits(gotDiff[i], inside ? diff[i] : T(-3))) << i;
        ASSERT_TRUE(sameBits(gotScaled[i], inside ? scaled[i] : T(-3))) << i;
        ASSERT_TRUE(sameBits(gotInPlace[i], inside ? scaled[i] : T(-3))) << i;
    }
}

}  // namespace

TEST_F(DeviceKernels, ElementwiseKernelsMatchHostTwins) {
    for (std::int64_t n : {1, 511, 512, 1001}) {
        SCOPED_TRACE(n);
        checkVectorKernels<float>(n);
        checkVectorKernels<double>(n);
    }
}

namespace {

template <typename T>
T deviceDot(const std::vector<T>& a, const std::vector<T>& b, T start = 0) {
    const std::int64_t n = a.size();
    const auto p = gridRecord<T>(static_cast<int>(n), 1, 1, zelkor::FACE_CROSSING);
    const auto geometry = launchGeometry(n, 1, 1, n);
    const DeviceArray<T> da(a), db(b), dr(std::vector<T>{start});
    const DeviceArray<zelkor::SolverParameters<T>> dp({p});
    ZELKOR_LAUNCH(zelkor::vectorDot_GPU<T>, zelkor::toDim3(geometry.vector.grid),
                  zelkor::toDim3(geometry.vector.block), nullptr, da.get(), db.get(), dr.get(), dp.get());
    EXPECT_EQ(cudaDeviceSynchronize(), cudaSuccess);
    return dr.read()[0];
}

template <typename T>
void checkDot(std::int64_t n) {
    auto a = randomField<T>(n, 7), b = randomField<T>(n, 8);
    // Both NaN in the same cells, as in every dot product of the solve.
    for (std::int64_t c = 2; c < n; c += 9) a[c] = b[c] = std::numeric_limits<T>::quiet_NaN();
    const auto p = gridRecord<T>(static_cast<int>(n), 1, 1, zelkor::FACE_CROSSING);
    T host = 0;
    zelkor::vectorDot_CPU(a.data(), b.data(), &host, &p);
    long double exact = 0, magnitude = 0;
    for (std::int64_t c = 0; c < n; ++c)
        if (!std::isnan(a[c])) {
            exact += static_cast<long double>(a[c]) * b[c];
            magnitude += std::fabs(static_cast<long double>(a[c]) * b[c]);
        }
    const T device = deviceDot(a, b);
    // Pairwise within a block, one add per block: the error grows with
    // log2(512) + the number of blocks.
    const long double bound = (9 + (n + 511) / 512 + 1) * std::numeric_limits<T>::epsilon() * magnitude;
    EXPECT_LE(std::fabs(device - exact), bound);
    EXPECT_NEAR(device, host, 2 * static_cast<double>(bound));

    // NaN in one operand alone reaches the sum.
    auto oneNaN = b;
    oneNaN[n / 2] = std::numeric_limits<T>::quiet_NaN();
    if (!std::isnan(a[n / 2])) EXPECT_TRUE(std::isnan(deviceDot(a, oneNaN)));
    // Every cell NaN in both: nothing is added.
    const std::vector<T> allNaN(n, std::numeric_limits<T>::quiet_NaN());
    EXPECT_TRUE(sameBits(deviceDot(allNaN, allNaN), T(0)));
    // The kernel adds to its result cell: clearing it is the caller's job.
    EXPECT_EQ(deviceDot(std::vector<T>(n, T(1)), std::vector<T>(n, T(1)), T(0.5)), T(n) + T(0.5));
}

}  // namespace

TEST_F(DeviceKernels, DotProductSkipsOnlyCellsWhereBothOperandsAreNaN) {
    for (std::int64_t n : {1, 100, 512, 5000}) {
        SCOPED_TRACE(n);
        checkDot<float>(n);
        checkDot<double>(n);
    }
}

namespace {

template <typename T>
void checkDivide() {
    const DeviceArray<T> a(std::vector<T>{T(1), T(5)}), b(std::vector<T>{T(3), T(7)});
    const DeviceArray<T> c(std::vector<T>{T(-1), T(-1), T(-1)});
    ZELKOR_LAUNCH(zelkor::divide<T>, dim3(1, 1, 1), dim3(1, 1, 1), nullptr, a.get(), b.get(), c.get());
    ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
    const auto got = c.read();
    EXPECT_TRUE(sameBits(got[0], T(1) / T(3)));
    EXPECT_EQ(got[1], T(-1));
    EXPECT_EQ(got[2], T(-1));
}

}  // namespace

TEST_F(DeviceKernels, DivideWritesExactlyOneCorrectlyRoundedValue) {
    checkDivide<float>();
    checkDivide<double>();
}

namespace {

// A one at the last cell of a 97 x 257 x 673 grid (N = 2^24 + 1, which a
// float cannot hold) must reach every vector kernel. The dot product, slow on
// the emulated device, runs in float only: in double every count and index of
// this grid is exact anyway.
template <typename T>
void checkLastCell(bool withDot) {
    const std::int64_t n = 97 * 257 * 673;
    auto p = gridRecord<T>(97, 257, 673, zelkor::FACE_CROSSING);
    const auto geometry = launchGeometry(97, 257, 673, n);
    const dim3 grid = zelkor::toDim3(geometry.vector.grid), block = zelkor::toDim3(geometry.vector.block);
    std::vector<T> unitAtEnd(n, T(0));
    unitAtEnd[n - 1] = T(1);
    const DeviceArray<T> a(unitAtEnd), c(std::vector<T>(n, T(0))), two(std::vector<T>{T(2)}),
        result(std::vector<T>{T(0)});
    const DeviceArray<zelkor::SolverParameters<T>> dp({p});
    if (withDot)
        ZELKOR_LAUNCH(zelkor::vectorDot_GPU<T>, grid, block, nullptr, a.get(), a.get(), result.get(), dp.get());
    ZELKOR_LAUNCH(zelkor::addVectors_GPU<T>, grid, block, nullptr, a.get(), a.get(), c.get(), dp.get());       // 2
    ZELKOR_LAUNCH(zelkor::scalarVectorMult_GPU<T>, grid, block, nullptr, two.get(), c.get(), c.get(), dp.get());  // 4
    ZELKOR_LAUNCH(zelkor::subtractVectors_GPU<T>, grid, block, nullptr, c.get(), a.get(), c.get(), dp.get());  // 3
    ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
    if (withDot) EXPECT_EQ(result.read()[0], T(1));
    EXPECT_EQ(c.read()[n - 1], T(3));
}

}  // namespace

TEST_F(DeviceKernels, LastCellOfAGridOf16777217Cells) {
    checkLastCell<float>(true);
    checkLastCell<double>(false);
}
