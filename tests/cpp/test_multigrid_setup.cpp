// The multigrid set-up kept between solves: its solves give the bits of a
// fresh multigridSolve on every kind of domain, from several threads at once,
// and after a solve that an interrupt cut short.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "base/threading.h"
#include "cg/CgMonitor.h"
#include "multigrid/fine_level.h"
#include "multigrid/fine_residual.h"
#include "multigrid/multigrid.h"
#include "multigrid/pieces.h"
#include "test_support.h"

namespace {

using testsupport::gridRecord;
using zelkor::MultigridOptions;
using zelkor::MultigridResult;
using zelkor::MultigridSetup;
using zelkor::SolverParameters;

enum class Holes { None, DiscAndEdge, Scattered, Walls, Everywhere };

struct SetupCase {
    int nx, ny, nz, kernel;
    double dx, dy, dz;
    Holes holes;
};

std::string caseName(const ::testing::TestParamInfo<SetupCase>& info) {
    const SetupCase& c = info.param;
    const char* holes[] = {"Full", "DiscAndEdge", "Scattered", "Walls", "Empty"};
    return std::to_string(c.nx) + "x" + std::to_string(c.ny) + "x" + std::to_string(c.nz) +
           (c.kernel == zelkor::FACE_CROSSING ? "Face" : "Cell") + holes[static_cast<int>(c.holes)] +
           (c.dx == c.dy && c.dy == c.dz ? "" : "Unequal");
}

bool outside(const SetupCase& c, int i, int j, int k, std::uint32_t hash) {
    switch (c.holes) {
        case Holes::None: return false;
        case Holes::DiscAndEdge: {
            const double x = i - 0.5 * c.nx, y = j - 0.5 * c.ny, z = c.nz > 1 ? k - 0.5 * c.nz : 0.0;
            return x * x + y * y + z * z < 0.05 * c.nx * c.ny || j < 1 + (i * 7 + k * 3) % 3;
        }
        case Holes::Scattered: return hash % 100 < 15;
        // A wall across x and one across y: four pieces (under the
        // cell-centered stencil too, the walls being two cells thick).
        case Holes::Walls: return (i == c.nx / 3 || i == c.nx / 3 + 1) || (j == c.ny / 2 || j == c.ny / 2 + 1);
        case Holes::Everywhere: return true;
    }
    return false;
}

// Random sources with NaN in Sx outside the domain, and the domain as bytes.
template <typename T>
struct Sources {
    SolverParameters<T> p;
    std::vector<T> Sx, Sy, Sz;
    std::vector<std::uint8_t> inside;

    Sources(const SetupCase& c, unsigned seed)
        : p(gridRecord<T>(c.nx, c.ny, c.nz, c.kernel, T(c.dx), T(c.dy), T(c.dz))),
          Sx(testsupport::randomField<T>(p.TotalBoxSize, seed)),
          Sy(testsupport::randomField<T>(p.TotalBoxSize, seed + 1)),
          Sz(testsupport::randomField<T>(p.TotalBoxSize, seed + 2)),
          inside(static_cast<std::size_t>(p.TotalBoxSize), 1) {
        std::uint32_t hash = 12345u;
        for (int k = 0; k < c.nz; ++k)
            for (int j = 0; j < c.ny; ++j)
                for (int i = 0; i < c.nx; ++i) {
                    hash = hash * 1664525u + 1013904223u;
                    const std::int64_t cell = i + std::int64_t(c.nx) * (j + std::int64_t(c.ny) * k);
                    if (!outside(c, i, j, k, hash >> 8)) continue;
                    Sx[cell] = std::numeric_limits<T>::quiet_NaN();
                    inside[cell] = 0;
                }
    }
};

template <typename T>
struct Solved {
    std::vector<T> x;
    MultigridResult result;
};

template <typename T>
Solved<T> freshSolve(const Sources<T>& s, const std::vector<T>& start, const MultigridOptions& o) {
    Solved<T> out{start, {}};
    out.result = zelkor::multigridSolve<T>(out.x.data(), s.Sx.data(), s.Sy.data(), s.Sz.data(), s.p, o);
    return out;
}

template <typename T>
Solved<T> keptSolve(const MultigridSetup<T>& setup, const Sources<T>& s, const std::vector<T>& start,
                    const MultigridOptions& o) {
    Solved<T> out{start, {}};
    out.result = setup.solve(out.x.data(), s.Sx.data(), s.Sy.data(), s.Sz.data(), o);
    return out;
}

template <typename T>
void expectSameBits(const Solved<T>& got, const Solved<T>& want, const std::string& what) {
    ASSERT_EQ(got.x.size(), want.x.size());
    std::int64_t differ = 0, first = -1;
    for (std::size_t c = 0; c < got.x.size(); ++c)
        if (!testsupport::sameBits(got.x[c], want.x[c])) {
            if (first < 0) first = static_cast<std::int64_t>(c);
            ++differ;
        }
    EXPECT_EQ(differ, 0) << what << ": first at cell " << first;
    EXPECT_EQ(got.result.iterations, want.result.iterations) << what;
    EXPECT_EQ(got.result.history, want.result.history) << what;
    EXPECT_EQ(got.result.reason, want.result.reason) << what;
    EXPECT_EQ(got.result.pieceSizes, want.result.pieceSizes) << what;
}

class KeptSetup : public ::testing::TestWithParam<SetupCase> {
protected:
    // Built on a team of one; solved cold on a team of one, then warm from
    // another guess and cold again on a team of four, on the workspace the
    // solve before left (its per-thread scratch sized for each solve's team).
    template <typename T>
    void check() {
        const Sources<T> s(GetParam(), 7);
        MultigridOptions o;
        o.rtol = 1e-7;
        const std::vector<T> cold(s.Sx.size(), T(0));
        const std::vector<T> warm = testsupport::randomField<T>(static_cast<std::int64_t>(s.Sx.size()), 99);
        const Solved<T> freshCold = freshSolve(s, cold, o), freshWarm = freshSolve(s, warm, o);
        for (const bool fromBytes : {true, false}) {
            const std::string how = fromBytes ? "from bytes" : "from Sx";
            std::unique_ptr<MultigridSetup<T>> setup;
            {
                const zelkor::ThreadCountScope team(1);
                // Built from a field of its own, cleared once the set-up is
                // built: the set-up keeps nothing of it.
                std::vector<T> domain = s.Sx;
                setup = fromBytes ? std::make_unique<MultigridSetup<T>>(s.inside.data(), s.p, o)
                                  : std::make_unique<MultigridSetup<T>>(domain.data(), s.p, o);
                std::fill(domain.begin(), domain.end(), T(0));
                expectSameBits(keptSolve(*setup, s, cold, o), freshCold, how + ", cold");
            }
            EXPECT_EQ(setup->pieceSizes(), freshCold.result.pieceSizes) << how;
            const zelkor::ThreadCountScope team(4);
            expectSameBits(keptSolve(*setup, s, warm, o), freshWarm, how + ", warm");
            const Solved<T> again = keptSolve(*setup, s, cold, o);
            expectSameBits(again, freshCold, how + ", cold again");
            EXPECT_EQ(again.result.setupSeconds, 0.0);
            // The check of the gradient inside the domain changes nothing
            // where it finds nothing.
            MultigridOptions checked = o;
            checked.checkDomain = true;
            const Solved<T> checkedWarm = keptSolve(*setup, s, warm, checked);
            expectSameBits(checkedWarm, freshWarm, how + ", checked");
            EXPECT_EQ(checkedWarm.result.mismatched, 0) << how;
            EXPECT_EQ(checkedWarm.result.nanInside, 0) << how;
        }
    }
};

TEST_P(KeptSetup, SolvesWithTheBitsOfAFreshSolveInDouble) { check<double>(); }
TEST_P(KeptSetup, SolvesWithTheBitsOfAFreshSolveInFloat) { check<float>(); }

// The domains of the kept set-up's solves.
const auto kDomains =
    ::testing::Values(SetupCase{150, 131, 1, zelkor::FACE_CROSSING, 1.0, 1.0, 1.0, Holes::DiscAndEdge},
                      SetupCase{150, 131, 1, zelkor::CELL_CENTERED, 1.0, 2.5, 1.0, Holes::DiscAndEdge},
                      SetupCase{97, 180, 1, zelkor::FACE_CROSSING, 0.7, 1.3, 1.0, Holes::Walls},
                      SetupCase{97, 180, 1, zelkor::CELL_CENTERED, 1.0, 1.0, 1.0, Holes::Scattered},
                      SetupCase{33, 30, 28, zelkor::FACE_CROSSING, 1.0, 1.0, 1.0, Holes::DiscAndEdge},
                      SetupCase{33, 30, 28, zelkor::CELL_CENTERED, 1.0, 1.6, 0.8, Holes::Walls},
                      // Too many distinct neighbourhoods for the fine level's
                      // table: its rows read the mask at every visit.
                      SetupCase{30, 29, 26, zelkor::CELL_CENTERED, 1.0, 1.0, 1.0, Holes::Scattered},
                      SetupCase{40, 9, 1, zelkor::FACE_CROSSING, 1.0, 1.0, 1.0, Holes::None},
                      // Full cells whose d is not 1: their right-hand side cell by cell.
                      SetupCase{61, 47, 1, zelkor::CELL_CENTERED, 1.0, 2.5, 1.0, Holes::None},
                      SetupCase{12, 11, 7, zelkor::FACE_CROSSING, 1.0, 1.0, 1.0, Holes::Everywhere});

INSTANTIATE_TEST_SUITE_P(Domains, KeptSetup, kDomains, caseName);

// The scattered 3D cell-centered case above does reach the rows that read
// the mask after the build (those the copy kept by the set-up serves).
TEST(KeptSetupCases, ScatteredHolesOverflowTheNeighbourhoodTable) {
    const Sources<double> s({30, 29, 26, zelkor::CELL_CENTERED, 1.0, 1.0, 1.0, Holes::Scattered}, 7);
    zelkor::mg::FineLevel<double> fine;
    zelkor::mg::buildFineLevel(fine, s.Sx.data(), s.p);
    EXPECT_TRUE(fine.readsMask);
}

// Several threads solving different right-hand sides on one set-up at once,
// each on its own team, get the bits of the same solves one after another.
TEST(KeptSetupThreads, ConcurrentSolvesGiveTheBitsOfSerialOnes) {
    const SetupCase c{160, 150, 1, zelkor::FACE_CROSSING, 1.0, 1.0, 1.0, Holes::DiscAndEdge};
    constexpr int kThreads = 4, kRounds = 3;
    std::vector<Sources<double>> sources;
    for (int t = 0; t < kThreads; ++t) sources.emplace_back(c, 100 + 10 * t);
    const MultigridSetup<double> setup(sources[0].inside.data(), sources[0].p);
    const std::vector<double> cold(sources[0].Sx.size(), 0.0);
    std::vector<Solved<double>> serial;
    for (const auto& s : sources) serial.push_back(freshSolve(s, cold, {}));

    std::vector<std::vector<Solved<double>>> got(kThreads);
    std::atomic<int> ready{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            const zelkor::ThreadCountScope team(2);
            // All start together, so that the solves overlap.
            ready.fetch_add(1);
            while (ready.load() < kThreads) std::this_thread::yield();
            for (int r = 0; r < kRounds; ++r) got[t].push_back(keptSolve(setup, sources[t], cold, {}));
        });
    for (std::thread& th : threads) th.join();
    for (int t = 0; t < kThreads; ++t)
        for (int r = 0; r < kRounds; ++r)
            expectSameBits(got[t][r], serial[t], "thread " + std::to_string(t) + " round " + std::to_string(r));
}

// A gradient that is not finite at some cells inside the domain: where, in
// which component, and with what value.
struct Mismatch {
    const char* name;
    SetupCase grid;
    int component;  // 0 Sx, 1 Sy, 2 Sz
    double value;
    enum Domain { Whole, WithIslands, IslandsAlone } domain;  // islands: one-cell pieces
    std::vector<std::int64_t> cells;  // the cells given `value`: inside the domain, isolated ones included
};

std::string mismatchName(const ::testing::TestParamInfo<Mismatch>& info) { return info.param.name; }

// The domain of a mismatch case: Sx NaN outside it, its cells in `inside`.
// An island: around a cell at (6 + 8m, 6) a 5 x 5 block is cut out, but for
// the cell itself (every layer of a 3D grid).
Sources<double> mismatchSources(const Mismatch& m) {
    Sources<double> s(m.grid, 11);
    const SetupCase& c = m.grid;
    for (int j = 0; j < c.ny; ++j)
        for (int i = 0; i < c.nx; ++i) {
            const int di = (i + 2) % 8, du = di <= 4 ? di : di - 8;  // column offset from the nearest island's
            const int centre = i - du;
            const bool nearIsland = std::abs(du) <= 2 && std::abs(j - 6) <= 2 && centre >= 6 && centre < c.nx - 3;
            const bool island = nearIsland && du == 0 && j == 6;
            const std::int64_t cell = i + std::int64_t(c.nx) * j;
            const bool out = m.domain == Mismatch::Whole ? false
                             : m.domain == Mismatch::IslandsAlone ? !island
                                                                  : nearIsland && !island;
            if (!out) continue;
            for (std::int64_t k = 0; k < c.nz; ++k) {
                s.Sx[cell + k * c.nx * c.ny] = std::numeric_limits<double>::quiet_NaN();
                s.inside[cell + k * c.nx * c.ny] = 0;
            }
        }
    return s;
}

class KeptSetupCheck : public ::testing::TestWithParam<Mismatch> {};

// The checked solve stops before iterating, with the count of the cells, and
// NaN outside the domain; the cells are inside it, and isolated where the
// case says.
TEST_P(KeptSetupCheck, StopsOnAGradientNotFiniteInsideTheDomain) {
    const Mismatch& m = GetParam();
    Sources<double> s = mismatchSources(m);
    std::vector<double>* component[] = {&s.Sx, &s.Sy, &s.Sz};
    for (const std::int64_t cell : m.cells) {
        ASSERT_NE(s.inside[cell], 0) << cell;
        (*component[m.component])[cell] = m.value;
    }
    const MultigridSetup<double> setup(s.inside.data(), s.p);
    zelkor::mg::FineLevel<double> fine;
    zelkor::mg::buildFineLevel(fine, s.Sx.data(), s.p);
    if (m.domain == Mismatch::IslandsAlone) ASSERT_EQ(fine.active, 0);
    for (const std::int64_t cell : m.cells)
        EXPECT_EQ(fine.cls[cell] == zelkor::mg::kIsolated, m.domain != Mismatch::Whole) << cell;

    MultigridOptions o;
    o.checkDomain = true;
    const Solved<double> got = keptSolve(setup, s, std::vector<double>(s.Sx.size(), 0.0), o);
    EXPECT_EQ(got.result.reason, zelkor::StopReason::DomainMismatch);
    EXPECT_FALSE(got.result.converged);
    EXPECT_EQ(got.result.mismatched, static_cast<std::int64_t>(m.cells.size()));
    EXPECT_EQ(got.result.iterations, 0);
    for (std::size_t c = 0; c < got.x.size(); ++c)
        if (s.inside[c] == 0) ASSERT_TRUE(std::isnan(got.x[c])) << c;
}

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

INSTANTIATE_TEST_SUITE_P(
    Gradients, KeptSetupCheck,
    ::testing::Values(
        // Cells given as i + nx * (j + ny * k).
        Mismatch{"SyNaNAtAnActiveCell", {40, 30, 1, zelkor::FACE_CROSSING, 1, 1, 1, Holes::None}, 1, kNaN,
                 Mismatch::Whole, {20 + 40 * 20}},
        Mismatch{"SxInfiniteAtTwoCells", {40, 30, 1, zelkor::CELL_CENTERED, 1, 1, 1, Holes::None}, 0, -kInf,
                 Mismatch::Whole, {20 + 40 * 20, 39 + 40 * 29}},
        Mismatch{"SzNaNIn3D", {20, 18, 6, zelkor::FACE_CROSSING, 1, 1, 1, Holes::None}, 2, kNaN,
                 Mismatch::Whole, {15 + 20 * (14 + 18 * 5)}},
        Mismatch{"SyNaNAtAnIsolatedCell", {40, 30, 1, zelkor::FACE_CROSSING, 1, 1, 1, Holes::None}, 1, kNaN,
                 Mismatch::WithIslands, {6 + 40 * 6}},
        Mismatch{"SyInfiniteOnADomainOfIsolatedCellsAlone", {40, 30, 1, zelkor::FACE_CROSSING, 1, 1, 1, Holes::None},
                 1, kInf, Mismatch::IslandsAlone, {14 + 40 * 6}}),
    mismatchName);

// The fine level's residual of a field, |D^-1 (f - L v)| less each piece's
// mean, by the full pass over v, a field of zeros included.
template <typename T>
struct FineResidualOf {
    const Sources<T>& s;
    zelkor::mg::FineLevel<T> fine;
    zelkor::mg::Pieces pieces;

    explicit FineResidualOf(const Sources<T>& sources) : s(sources) {
        zelkor::mg::buildFineLevel(fine, s.Sx.data(), s.p);
        zelkor::mg::findPieces(fine, pieces);
    }
    double operator()(const std::vector<T>& v) const {
        std::vector<T> r(v.size());
        std::vector<double> partials, work;
        return zelkor::withStencil(fine.stencil, [&](auto st) {
            constexpr zelkor::Stencil St = decltype(st)::value;
            zelkor::mg::fineResidual<St>(fine, pieces, s.Sx.data(), s.Sy.data(), s.Sz.data(), v.data(), r.data(),
                                         static_cast<T*>(nullptr), partials, work);
            return zelkor::mg::fineResidualNorm<St>(fine, r.data(), partials);
        });
    }
};

class WarmStart : public ::testing::TestWithParam<SetupCase> {
protected:
    // A warm start's rtol is relative to the residual of the zero start as
    // the full pass over a field of zeros measures it: history[0] is the
    // start's residual over that one, the solve stops where a solve given
    // rtol times it as atol stops (the same bits), and the pressure's own
    // residual meets the target. Unchecked and checked.
    template <typename T>
    void check(double rtol) {
        const Sources<T> s(GetParam(), 21);
        const FineResidualOf<T> residualOf(s);
        if (residualOf.fine.active == 0) GTEST_SKIP() << "no cell to iterate";
        const std::vector<T> warm = testsupport::randomField<T>(static_cast<std::int64_t>(s.Sx.size()), 5, -2.0, 2.0);
        const double zeroStart = residualOf(std::vector<T>(s.Sx.size(), T(0)));
        ASSERT_GT(zeroStart, 0);
        for (const bool checked : {false, true}) {
            const std::string how = checked ? "checked" : "unchecked";
            MultigridOptions o;
            o.rtol = rtol;
            o.checkDomain = checked;
            const MultigridSetup<T> setup(s.inside.data(), s.p, o);
            const Solved<T> got = keptSolve(setup, s, warm, o);
            ASSERT_FALSE(got.result.history.empty()) << how;
            EXPECT_EQ(got.result.history[0], residualOf(warm) / zeroStart) << how;
            EXPECT_TRUE(got.result.converged) << how;
            EXPECT_GT(got.result.iterations, 0) << how;
            MultigridOptions byAtol = o;
            byAtol.rtol = 0;
            byAtol.atol = rtol * zeroStart;
            expectSameBits(keptSolve(setup, s, warm, byAtol), got, how + ", by atol");
            EXPECT_LE(residualOf(got.x) / zeroStart, 2 * rtol) << how;
        }
    }
};

TEST_P(WarmStart, IsMeasuredAgainstTheZeroStartInDouble) { check<double>(1e-9); }
TEST_P(WarmStart, IsMeasuredAgainstTheZeroStartInFloat) { check<float>(1e-4); }

INSTANTIATE_TEST_SUITE_P(Domains, WarmStart, kDomains, caseName);

// The count of the cells inside the domain where the result is NaN: a start
// NaN at one cell stops the solve, and the mean of its piece, taken over
// the NaN, spreads it over that piece alone, whose cells are all counted.
TEST(KeptSetupResult, CountsTheCellsInsideWhereTheResultIsNaN) {
    const Sources<double> s({60, 50, 1, zelkor::FACE_CROSSING, 1.0, 1.0, 1.0, Holes::Walls}, 5);
    const MultigridSetup<double> setup(s.inside.data(), s.p);
    std::vector<double> start(s.Sx.size(), 0.0);
    start[10 + 60 * 10] = kNaN;
    const Solved<double> got = keptSolve(setup, s, start, {});
    std::int64_t nan = 0;
    for (std::size_t c = 0; c < got.x.size(); ++c) nan += s.inside[c] != 0 && std::isnan(got.x[c]);
    EXPECT_GT(nan, 1);
    EXPECT_LT(nan, std::count(s.inside.begin(), s.inside.end(), 1));  // the other pieces are finite
    EXPECT_EQ(got.result.nanInside, nan);
}

bool stopNow() { return true; }

// A solve cut short by an interrupt gives its workspace back: the next solve
// takes it (the set-up makes no other) and gives the bits of a fresh solve.
// An interrupted build leaves nothing behind (the sanitizer build checks).
TEST(KeptSetupInterrupt, SolveAfterAnInterruptedOneStillWorks) {
    const Sources<float> s({120, 140, 1, zelkor::CELL_CENTERED, 1.0, 1.0, 1.0, Holes::Walls}, 3);
    const MultigridSetup<float> setup(s.inside.data(), s.p);
    const std::size_t bytes = setup.nbytes();
    const std::vector<float> cold(s.Sx.size(), 0.0f);
    {
        const zelkor::InterruptScope interrupt(&stopNow);
        EXPECT_THROW(keptSolve(setup, s, cold, {}), zelkor::SolveInterrupted);
        EXPECT_THROW(MultigridSetup<float>(s.inside.data(), s.p), zelkor::SolveInterrupted);
    }
    expectSameBits(keptSolve(setup, s, cold, {}), freshSolve(s, cold, {}), "after the interrupt");
    EXPECT_EQ(setup.nbytes(), bytes);
}

}  // namespace
