// The multigrid-preconditioned solve of the omnidirectional system in its
// symmetric form.
//
// With d the per-cell denominator and W the weights of the present
// neighbours, the operator of the host solve is A = I - D^-1 W, so A x = b is
// the same system as L x = f with L = D - W and f = D b. L is a symmetric
// weighted graph Laplacian: row sums 0, positive semi-definite, one constant
// null vector per connected piece of the domain. This solve runs CG on L x = f
// preconditioned by a geometric multigrid cycle on the structured grid, with
// the null space of each piece projected out of f and of the iterate.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "base/SolverParameters.h"
#include "operator/edge_weights.h"

namespace zelkor {

struct MultigridOptions {
    // Stop when the residual of A x = b is at most max(rtol |r0|, atol), r0
    // the residual of the zero start (b, less each piece's mean where the
    // system is singular), whatever the start: a warm start meets the
    // tolerance a cold one meets, and one from the solution takes no
    // iteration.
    double rtol = 1e-6;
    double atol = 0.0;
    // Bound on the CG iterations; 0 chooses a bound from the grid.
    std::int64_t maxIterations = 0;
    // The cycle, for experiments (0 keeps the tuned default): coarse
    // corrections per visit of each level below the finest (1 a V-cycle,
    // 2 a W-cycle), the factor that scales each coarse correction, and the
    // ratio that sets the smoother's damping.
    int coarseVisits = 0;
    double correctionScale = 0;
    double smoothingRatio = 0;
    // Check, in the pass that forms the right-hand side, that every component
    // of the gradient is finite at every cell inside the domain (see
    // MultigridSetup::solve); a solve that finds one that is not stops before
    // iterating, with DomainMismatch.
    bool checkDomain = false;
    // A set-up kept for many solves, fixed at its build: false, the blocks and
    // the cycle of multigridSolve; true, the finest level's loops and sums cut
    // into smaller blocks on small grids, so that more threads of a team share
    // each loop, the coarsest level visited once from the level above it and
    // solved by one dense matrix (CycleOptions::onceAboveCoarsest,
    // denseInverse). The sums depend on the blocks (never
    // on the team) and the cycle is another, so a solve with such a set-up
    // gives multigridSolve's answer to its tolerance, not its bits.
    bool kept = false;
};

enum class StopReason : std::int32_t {
    Converged = 0,       // a tolerance was met
    IterationLimit = 1,  // maxIterations reached first
    NoProgress = 2,      // breakdown or stagnation: the residual stopped falling
    NothingToSolve = 3,  // no cell inside the domain, or a right-hand side that leaves x = 0
    DomainMismatch = 4,  // checkDomain found a gradient not finite inside the domain: x is not a solution
};

struct MultigridResult {
    std::int64_t iterations = 0;
    double residual = 0;          // final residual of A x = b relative to that of the zero start
    bool converged = false;
    StopReason reason = StopReason::Converged;
    // Residual relative to that of the zero start: history[0] that of the
    // start (1 for a cold one), then one per iteration (empty when there is
    // nothing to solve).
    std::vector<double> history;
    std::int64_t pieces = 0;      // connected pieces of the domain
    std::vector<std::int64_t> pieceSizes;  // cells of each piece, in order of their first cell
    double setupSeconds = 0;
    double solveSeconds = 0;
    // Cells inside the domain where x is NaN on return (found in the pass
    // that writes NaN outside it; 0 with DomainMismatch).
    std::int64_t nanInside = 0;
    // With checkDomain: cells inside the domain where a component of the
    // gradient is not finite (the solve stopped if there is one).
    std::int64_t mismatched = 0;
};

// Solves the system of `parameters` (BoxSize, Kernel, BoxDeltas and the
// weights, as computeWeights leaves them) for the sources Sx, Sy, Sz; a cell
// is outside the domain where Sx is NaN. x holds the initial guess on entry
// (finite inside the domain; zeros for a cold start) and the solution on
// return: NaN outside the domain, each piece shifted to zero mean; a piece
// with a single cell, or without present neighbours, gets 0. (When the
// weights of the neighbourhood sum to less than one, as with 3D weights on
// a grid of one layer, the system has a unique solution, which is returned
// as it is.) The right-hand side f = D b is formed cell by cell with the host
// rules and not stored; memory beyond x: four fields of T (in a double
// solve three, and one of float), one byte
// per cell, and the coarse levels, which are kept in float whatever T (at
// most 2.7 fields of float for the 9-point stencil, 2 for the 5-point, 2.4
// for the 27-point, 1 for the 7-point; 1.4, 1, 1.2 and 0.5 fields of
// double). Runs on the calling thread's OpenMP team; the result is
// bit-identical for any team size. Polls the calling thread's interrupt check once per iteration
// (throws SolveInterrupted) and throws std::bad_alloc when memory runs out;
// everything it allocated is released on every path. The same as building a
// MultigridSetup for the domain of Sx and solving once with it.
template <typename T>
MultigridResult multigridSolve(T* x, const T* Sx, const T* Sy, const T* Sz, const SolverParameters<T>& parameters,
                               const MultigridOptions& options);

// The same solve weighted by the variances of the gradient (generalized least
// squares, operator/edge_weights.h): each edge of L = D - W scaled by the
// factor of its datum, the coarse levels the Galerkin products of the
// weighted fine level, the residual |D^-1 r| with the weighted D. A cell all
// of whose edges have factor 0 (infinite or NaN variance) is isolated and
// gets 0, and the pieces are those that the edges of nonzero factor join.
// Variances that are one finite value everywhere inside give the bits of the
// unweighted solve. Memory beyond the unweighted solve's: 4 bytes and two
// fields of T per cell, and the couplings w_n e_cn in planes of T, one per
// pair of opposite neighbours (2 fields for the 5-point stencil, 4 for the
// 9-point, 3 for the 7-point); the 27-point rows form theirs from the
// variances at every visit. Throws std::invalid_argument when a variance
// inside the domain is negative or zero.
template <typename T>
MultigridResult multigridSolve(T* x, const T* Sx, const T* Sy, const T* Sz, const SolverParameters<T>& parameters,
                               const MultigridOptions& options, const GradientVariance<T>& variance);

namespace mg {
template <typename T>
struct SetupLevels;
template <typename T>
struct SolveWork;
}  // namespace mg

// The set-up of multigridSolve for one domain, kept for any number of solves
// on it: the finest level's cell classes, the pieces, the coarse levels with
// their Galerkin operators, damping and common rows, and the coarsest level's
// Cholesky factor. A solve with it gives the bits of multigridSolve on the
// same fields (with options.kept, its answer to the tolerance).
//
// What a solve writes besides x (the fine work fields r, p, q, z, the coarse
// levels' fields, the dense right-hand side, the partial sums) lies in a
// workspace that the solve takes from the set-up's pool and gives back on
// every path, exceptions and interrupts included, or makes when the pool is
// empty: solves on one thread reuse warm memory, and solves on several
// threads at once (each on its own team) never share one. The build leaves
// the pool one workspace. Memory: the set-up holds one byte per cell, the
// coarse levels' operators (most of the coarse-level figures of
// multigridSolve) and, where the fine level reads its mask again, a field of
// T; each workspace the four fine work fields and the coarse levels' x, t
// and b (three fields of float per coarse cell).
template <typename T>
class MultigridSetup {
public:
    // The domain is where Sx is not NaN. The cycle's options (coarseVisits,
    // correctionScale, smoothingRatio) are those of the set-up from here on;
    // the tolerances and the iteration bound are each solve's own. Nothing of
    // Sx is kept: where the fine level must read its mask again, the set-up
    // keeps a copy of the mask of its own. Builds on the calling thread's
    // team and polls its interrupt check between the build's steps (throws
    // SolveInterrupted); std::bad_alloc when memory runs out.
    MultigridSetup(const T* Sx, const SolverParameters<T>& parameters, const MultigridOptions& options = {});
    // The domain is where inside[c] is not 0 (one byte a cell, x fastest);
    // with variances, the set-up of the weighted solve.
    MultigridSetup(const std::uint8_t* inside, const SolverParameters<T>& parameters,
                   const MultigridOptions& options = {}, const GradientVariance<T>& variance = {});
    // The set-up of the weighted solve (multigridSolve with variances). With
    // the 27-point stencil both keep copies of the variances of their own (a
    // field of T per component, in nbytes); the other stencils keep the
    // couplings alone.
    MultigridSetup(const T* Sx, const GradientVariance<T>& variance, const SolverParameters<T>& parameters,
                   const MultigridOptions& options = {});
    ~MultigridSetup();
    MultigridSetup(const MultigridSetup&) = delete;
    MultigridSetup& operator=(const MultigridSetup&) = delete;

    // multigridSolve(x, Sx, Sy, Sz, parameters of the build, options) with
    // the kept set-up; setupSeconds is 0. Sx must be NaN exactly outside the
    // set-up's domain: the right-hand side takes a cell's neighbours as
    // present where Sx is not NaN, the operator where the domain holds them,
    // and the two must agree. Outside the domain this is the caller's to see
    // to (it costs a look at the outside cells alone); inside it, with
    // options.checkDomain, the solve counts the cells where a component is
    // not finite (NaN or infinite) in the pass that forms the right-hand side,
    // and stops with DomainMismatch if there is one. Without the check the
    // caller sees to that too. Safe to call from several threads at once.
    MultigridResult solve(T* x, const T* Sx, const T* Sy, const T* Sz, const MultigridOptions& options) const;

    std::int64_t pieces() const;
    const std::vector<std::int64_t>& pieceSizes() const;  // in order of their first cell
    double setupSeconds() const;
    // The bytes held: the hierarchy and the fields of every workspace made so
    // far (their per-thread scratch, a few lines per thread, apart).
    std::size_t nbytes() const;

private:
    // multigridSolve's: the set-up of one solve reads Sx itself as its mask,
    // for as long as the solve lasts.
    struct BorrowedMask {};
    MultigridSetup(const T* Sx, const SolverParameters<T>& parameters, const MultigridOptions& options, BorrowedMask,
                   const GradientVariance<T>& variance);
    template <typename U>
    friend MultigridResult multigridSolve(U* x, const U* Sx, const U* Sy, const U* Sz,
                                          const SolverParameters<U>& parameters, const MultigridOptions& options,
                                          const GradientVariance<U>& variance);

    struct WorkspaceLease;
    void build(const T* mask, const SolverParameters<T>& parameters, const MultigridOptions& options,
               const GradientVariance<T>& variance = {}, std::unique_ptr<mg::SetupLevels<T>> held = nullptr);
    std::unique_ptr<mg::SolveWork<T>> newWork() const;

    std::unique_ptr<mg::SetupLevels<T>> levels_;
    mutable std::mutex poolLock_;
    mutable std::vector<std::unique_ptr<mg::SolveWork<T>>> pool_;
    mutable std::size_t made_ = 0;  // workspaces made, in the pool or out
    std::size_t workBytes_ = 0;  // the fields of each, all of one size
};

}  // namespace zelkor
