// The preconditioner of the multigrid solve: one cycle z = M^-1 r for the
// symmetric form L of the finest level.
//
// Coarse levels aggregate 2 x 2 (x 2) cells (1 along an axis of one cell, and
// along an axis whose couplings are much weaker than the others': with unequal
// spacings the levels coarsen the strong axes first, until the couplings are
// alike); the prolongation P is piecewise constant, so it keeps the constant
// null vector of every piece, and the coarse operators are the Galerkin
// products P^T A P, stored per cell as the diagonal and the couplings of the
// positive half of the stencil (the coarse stencil has the shape of the fine
// one: 5/9 points in 2D, 7/27 in 3D). Smoothing is damped Jacobi, one step
// before and one after each coarse correction; the coarse correction is scaled
// by a fixed factor and, on every level below the finest, repeated (a W-cycle;
// a level aggregated along one axis only, with half the cells of the one above,
// is visited once, unscaled, or twice below such a level; a kept set-up's
// level above the coarsest visits it once, onceAboveCoarsest); the coarsest level
// is solved by a dense Cholesky factorisation with one cell of every piece
// pinned and each piece's mean projected out. Every step is linear and the pre-
// and post-smoothing are the same, so M is symmetric positive (semi)definite
// and plain CG applies. (The levels below the finest work in float, so in a
// double solve M is symmetric up to their rounding, a relative 1e-7 or so; that
// left the iterations and residuals of double solves to rtol 1e-10 and 1e-12
// unchanged on every grid measured.)
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <vector>

#include "base/field_memory.h"
#include "multigrid/fine_level.h"
#include "multigrid/multigrid.h"
#include "multigrid/pieces.h"

namespace zelkor {
namespace mg {

// The defaults were chosen by measurement (bench_multigrid_levels, a body of
// NaN in the middle, grids from 256^2 to 2048^2 and 32^3 to 256^3, rtol 1e-6):
// this W-cycle with the coarse corrections scaled by 1.8 takes 9 CG iterations
// (face-crossing) and 7 (cell-centered) in 2D, 11 and 7 in 3D, at every size;
// unscaled it takes 16 to 20, and a V-cycle 16 to 26 scaled, 43 to 88 not,
// growing with the grid. Each W-cycle costs less than two V-cycles, so it is
// the faster. The damping suits each stencil: ratio 1.5 for cell-centered (4
// doubles its iterations), 3 for 2D face-crossing (5 makes a float32 4096^2
// solve stall near rtol 1e-6) and 6 for 3D face-crossing (one or two
// iterations fewer than 3 on every grid tried, anisotropic spacings and
// scattered holes included).
struct CycleOptions {
    int coarseVisits = 2;          // coarse corrections per visit of a level below the finest
    double correctionScale = 1.8;  // factor of each coarse correction
    double smoothingRatio = 0;     // Jacobi damping 2 / (lambda_max (1 + 1 / ratio)); 0: by stencil
    // The coarsest level is solved densely at every visit, and a W-cycle
    // visits it twice as often as the level above (64 times per cycle at
    // 2048^2): at 100 cells it costs next to nothing, at 400 the dense solves
    // take a sixth of the solve, for the same iterations.
    std::int64_t coarsestCells = 100;
    int powerIterations = 10;      // to estimate lambda_max(D^-1 A) per level
    // The level above the coarsest visits it once, whatever coarseVisits,
    // where the cycle reaches that level four times or more: the coarsest is
    // solved exactly, and a second correction from it finds little that the
    // first left. With the same iterations on every grid measured
    // (bench_plan.py, a round body; 256^2 to 1024^2 and 64^3, 128^3) it takes
    // 0.89 to 0.93 of the time in 2D and 0.94 to 0.98 in 3D: half the dense
    // solves, and half the visits of the level above them. The cycle of a
    // kept set-up (MultigridOptions::kept); multigridSolve keeps its own.
    bool onceAboveCoarsest = false;
    // The coarsest level solved by one dense matrix, the whole solve's
    // (pinning and projections in it), formed at the build: visited dozens of
    // times per cycle, its product goes a vector of cells at a time where the
    // triangular solves of the factor go a cell at a time: 0.94 to 0.97 of the
    // time of a kept solve in 2D (256^2 to 1024^2, 64 cells), about the same
    // in 3D, and on the grids measured the same bits (the product, like the
    // solves, is rounded to the float of the coarse fields). The cycle of a
    // kept set-up (MultigridOptions::kept); multigridSolve keeps its own.
    bool denseInverse = false;
};

CycleOptions cycleOptionsOf(const MultigridOptions& options);

using zelkor::HalfStencil;

template <typename T>
struct CoarseLevel {
    GridExtent g{1, 1, 1};
    int shift[3] = {0, 0, 0};  // log2 of the aggregation factor along each axis, from the finer level
    int H = 0;                 // couplings stored per cell
    std::int64_t cells = 0;
    // H + 1 planes of `cells` values: the diagonal, then for each offset of
    // the half stencil the coupling of every cell to its neighbour there (so
    // that consecutive cells of a line are consecutive in every plane).
    //
    // Every plane, and the level's fields x and t (LevelFields), lie between
    // `pad` zeros on either side (the farthest neighbour's offset). A row may then read its
    // neighbours across the end of its line or the edge of the grid: the
    // couplings there are zero (a cell has none to a neighbour outside the
    // grid, and a cell that the flat offset reaches across a line's end has
    // none towards it), so every row of the level takes the same path.
    //
    // The planes are not cleared when allocated: the Galerkin product writes
    // every cell of each, on the threads that will read it, which also
    // spreads the first touch of their pages (most of the hierarchy's memory).
    //
    // The level is fixed once built; what a visit of the cycle writes lies
    // in the solve's CycleWork.
    std::int64_t pad = 0;
    FieldPtr<float> coef;
    std::int64_t planes = 0;   // of couplings, beside the diagonal
    std::int64_t active = 0;   // cells with a positive diagonal
    // The level's most common row (the cells deep inside the domain): its
    // diagonal, then per offset h of the half stencil the coupling stored at
    // the cell and the one stored at the cell less the offset; and per cell 1
    // where its row holds exactly these values, 0 elsewhere. Such rows read
    // the values here instead of the planes.
    float commonRow[27] = {};
    std::unique_ptr<std::uint8_t[]> common;
    double lambdaMax = 2;
    T omega = 0;
    int visits = 1;  // per visit of the level above

    // A stencil reaches the same offsets whatever the extent (a level one
    // cell high still reads its couplings above and below, all zero).
    void allocate(std::int64_t count, bool threeD) {
        pad = (threeD ? g.nx * g.ny : 0) + g.nx + 1;
        planes = count;
        coef = allocateField<float>(coefficients());
        for (std::int64_t m = 0; m <= planes; ++m) std::fill_n(coef.get() + m * (cells + pad), pad, 0.0f);
    }
    std::size_t coefficients() const { return static_cast<std::size_t>(pad + planes * (cells + pad)); }
    float* plane(int m) { return coef.get() + pad + m * (cells + pad); }
    const float* plane(int m) const { return coef.get() + pad + m * (cells + pad); }
    T diagonal(std::int64_t c) const { return static_cast<T>(plane(0)[c]); }
    T coupling(int h, std::int64_t c) const { return static_cast<T>(plane(h + 1)[c]); }
};

// The cycle keeps its fields in float whatever the precision of the solve:
// it is only the preconditioner (the CG iterates on the fine operator itself,
// in its own precision), and nearly all of its time goes into moving its
// fields. The levels below the finest are CoarseLevel<float>, and on the
// finest level its result z is a field of float (its first smoothing step t
// stays in T: the rows of L on it are the solve's own, and widening each of
// its 27 neighbours from float slowed the 3D cell-centred rows more than the
// narrower field saved).
using CycleReal = float;

// The fields of a coarse level that a visit of the cycle writes: x and t
// with the level's pads (zeros), and b. Left uncleared but for the pads: the
// set-up's power iteration writes every cell of x and t before it reads them,
// and each visit of the cycle writes b and then x before it reads them.
template <typename T>
struct LevelFields {
    std::int64_t cells = 0, pad = 0;
    FieldPtr<T> xs, ts, b;

    template <typename U>
    explicit LevelFields(const CoarseLevel<U>& C) : cells(C.cells), pad(C.pad) {
        for (FieldPtr<T>* f : {&xs, &ts}) {
            *f = allocateField<T>(static_cast<std::size_t>(C.cells + 2 * pad));
            std::fill_n(f->get(), pad, T(0));
            std::fill_n(f->get() + pad + C.cells, pad, T(0));
        }
        b = allocateField<T>(static_cast<std::size_t>(C.cells));
    }
    T* x() { return xs.get() + pad; }
    const T* x() const { return xs.get() + pad; }
    T* t() { return ts.get() + pad; }
};

// What one application of the cycle writes, apart from its arguments: the
// coarse levels' fields, the coarsest level's dense right-hand side and piece
// means, the partial sums of the reductions and, per thread of the team that
// applies it, the residuals of the fine lines of one coarse line (sized at
// each application, for the team of the moment). A cycle may be applied by
// several threads at once, each with its own CycleWork.
template <typename T>
struct CycleWork {
    std::vector<LevelFields<CycleReal>> levels;
    std::vector<double> denseB, denseMean, partials;
    std::vector<T> restrictScratch;
    std::vector<CycleReal> coarseScratch;
    std::size_t restrictScratchPerThread = 0, coarseScratchPerThread = 0;

    std::size_t nbytes() const;
};

template <typename T>
class Cycle {
public:
    // Builds the hierarchy for `fine`, which must outlive the cycle, and
    // leaves in `work` the fields that the build used (those of a first
    // application).
    Cycle(const FineLevel<T>& fine, const CycleOptions& options, CycleWork<T>& work);

    // The fields of another application, beside those of the build.
    CycleWork<T> newWork() const;

    // z = M^-1 r on the active cells (0 elsewhere), with t a fine field that
    // holds on entry, when `presmoothed`, the first smoothing step
    // w D^-1 r (fineOmega() times r times fineInverseDiagonal); returns r . z
    // (summed in the fixed block order, of z as stored). With runSums, also
    // the sums of z and of r over each run of `pieces` (2 per run, in cell
    // order). Writes only its arguments and `work`.
    double apply(CycleWork<T>& work, const T* r, CycleReal* z, T* t, bool presmoothed = false,
                 const Pieces* pieces = nullptr, double* runSums = nullptr) const;

    const std::vector<CoarseLevel<CycleReal>>& levels() const { return levels_; }
    double fineLambdaMax() const { return fineLambdaMax_; }
    T fineOmega() const { return fineOmega_; }
    // The bytes of the hierarchy (those of a CycleWork apart).
    std::size_t nbytes() const;

    // Pieces of the test twins: one damped Jacobi step on the finest level,
    // z = x + omega D^-1 (b - L x).
    void smoothFine(const T* x, const T* b, T* z) const;

private:
    void build(CycleWork<T>& work);
    void solveLevel(CycleWork<T>& work, std::size_t l) const;
    void factorCoarsest();
    void solveCoarsest(CycleWork<T>& work) const;
    void denseSolve(std::vector<double>& y, std::vector<double>& mean) const;

    const FineLevel<T>& fine_;
    CycleOptions options_;
    std::vector<CoarseLevel<CycleReal>> levels_;
    double fineLambdaMax_ = 2;
    T fineOmega_ = 0;
    // Coarsest level: the cells with a positive diagonal, the Cholesky factor
    // of their matrix (lower triangle, row-major), the piece of each and
    // whether it is pinned, and the cells per piece.
    std::vector<std::int64_t> denseCells_;
    std::vector<double> chol_;
    // With denseInverse, the whole dense solve as one matrix (column-major).
    std::vector<double> inverse_;
    std::vector<std::int32_t> densePiece_;
    std::vector<std::uint8_t> densePinned_;
    std::vector<std::int64_t> densePieceSize_;
};

}  // namespace mg
}  // namespace zelkor
