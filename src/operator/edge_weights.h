// The factors of the edges of the stencil in a solve weighted by the variance
// of the measured gradient (generalized least squares): the neighbours they
// join, and the right-hand side of the rows of L with them.
//
// Each edge (c, n) of the stencil carries one datum, the increment of the
// pressure measured along it (edgeIncrement: the trapezoid rule on every axis
// the edge moves along). Its factor is e_cn = v_ref / v_cn, v_cn the variance
// of that datum and v_ref the variance it would have were every variance the
// reference s (the least of the domain): a uniform variance gives factors of
// exactly 1, any other factors of at most 1 (up to rounding), and the row of
// cell c becomes
//   (L u)_c = excess u_c + sum over present n of (w_n e_cn) (u_c - u_n),
//   f_c     = - sum over present n of (w_n e_cn) increment_cn.
// A datum of infinite (or NaN) variance gives e = 0: its edge joins nothing,
// as if the neighbour were absent.
#pragma once

#include <cstdint>
#include <limits>

#include "base/SolverParameters.h"
#include "operator/stencil.h"

namespace zelkor {

// The variance of the measured gradient at every cell, one field per
// component, x fastest (the z field is not read in 2D). +inf or NaN: that
// component of the cell is not to be trusted at all.
template <typename T>
struct GradientVariance {
    const T* component[3] = {nullptr, nullptr, nullptr};

    bool given() const { return component[0] != nullptr; }
};

// The variance of the datum of an edge to neighbour E, where pairSum(a) gives
// the variances of component a at the two ends, summed. The datum is
// sum over the axes a the edge moves along of s_a h_a (S_a[c] + S_a[n]) / 2
// (one term for a face edge, two or three for a diagonal of the cell-centred
// stencils, each the trapezoid rule for the integral of that component along
// the edge's projection on its axis). With the components and the cells
// independent, its variance is sum over those a of (h_a / 2)^2 pairSum(a);
// the common 1/4 is left out, as it cancels in every factor. (Edges that share
// a cell share a measurement, so their data are correlated; each edge is
// weighed by its own variance alone, the diagonal form of generalized least
// squares.) R is T, or on the host a vector of T (consecutive cells, each
// lane doing the operations of its cell).
template <typename E, typename R, typename T, typename PairSum>
ZELKOR_HD R datumVariance(const T* h2, PairSum&& pairSum) {
    constexpr int disp[3] = {E::di, E::dj, E::dk};
    R v{};
    bool first = true;
    for (int a = 0; a < 3; ++a) {
        if (disp[a] == 0) continue;
        const R part = h2[a] * pairSum(a);
        v = first ? part : v + part;
        first = false;
    }
    return v;
}

// What the weighted rows read: the variance fields, the squared spacings and
// per neighbour set the variance of a datum where every variance is the
// reference.
template <typename T>
struct EdgeVariances {
    const T* var[3] = {nullptr, nullptr, nullptr};
    T h2[3] = {1, 1, 1};
    T uniform[SET_COUNT] = {};
};

// The edge variances for the variance fields v with reference s (> 0) and
// the spacings of p. (The uniform variance of a set is formed with the
// operations that form an edge's own, so that variances equal to s give
// factors of exactly 1.)
template <Stencil St, typename T>
EdgeVariances<T> edgeVariancesOf(const GradientVariance<T>& v, T s, const SolverParameters<T>& p) {
    EdgeVariances<T> ev;
    for (int a = 0; a < 3; ++a) {
        ev.var[a] = v.component[a] != nullptr ? v.component[a] : v.component[0];
        ev.h2[a] = p.BoxDeltas[a] * p.BoxDeltas[a];
    }
    forEachNeighbour<St>([&](auto e) {
        using E = decltype(e);
        ev.uniform[E::set] = datumVariance<E, T>(ev.h2, [&](int) { return s + s; });
    });
    return ev;
}

// e_cn of the edge from a cell to its neighbour E at offset cn, where
// load(field, offset) reads a variance field at the cell plus offset as R
// (T, or a vector of T): 0 where the datum's variance is infinite or NaN.
template <typename E, typename R, typename T, typename Load>
ZELKOR_HD R edgeFactorWith(const EdgeVariances<T>& ev, std::int64_t cn, Load&& load) {
    const R v = datumVariance<E, R>(ev.h2, [&](int a) { return load(ev.var[a], 0) + load(ev.var[a], cn); });
    return v < std::numeric_limits<T>::infinity() ? ev.uniform[E::set] / v : R{};
}

// The coupling w_n e_cn of a cell to its neighbour E, load as for
// edgeFactorWith.
template <typename E, typename R, typename T, typename Load>
ZELKOR_HD R edgeCouplingWith(const EdgeVariances<T>& ev, const GridExtent& g, const SolverParameters<T>& p,
                             Load&& load) {
    return weightOf<E::set>(p) * edgeFactorWith<E, R>(ev, offsetOf(E::di, E::dj, E::dk, g), load);
}

// e_cn of the edge from cell c to its neighbour E at offset cn.
template <typename E, typename T>
ZELKOR_HD T edgeFactor(const EdgeVariances<T>& ev, std::int64_t c, std::int64_t cn) {
    return edgeFactorWith<E, T>(ev, cn, [&](const T* field, std::int64_t o) { return field[c + o]; });
}

// The neighbours of `present` that an edge of nonzero factor joins to cell
// c, calling joined(E{}, w_n e_cn) for each of them in the visiting order.
// (A factor so small that its coupling rounds to 0 joins nothing either, so
// that every joined cell has a positive diagonal.)
template <Stencil St, typename T, typename Joined>
ZELKOR_HD std::uint32_t weightedNeighbours(std::int64_t c, std::uint32_t present, const EdgeVariances<T>& ev,
                                           const GridExtent& g, const SolverParameters<T>& p, Joined&& joined) {
    std::uint32_t kept = 0;
    forEachNeighbour<St>([&](auto e) {
        using E = decltype(e);
        if (!((present >> E::n) & 1u)) return;
        const T coupling = weightOf<E::set>(p) * edgeFactor<E>(ev, c, offsetOf(E::di, E::dj, E::dk, g));
        if (!(coupling > T(0))) return;
        kept |= 1u << E::n;
        joined(e, coupling);
    });
    return kept;
}

// f_c = - sum over present n of (w_n e_cn) increment_cn, with coupling(E{})
// the coupling w_n e_cn of neighbour E; the increments and the sum in
// double, rounded once to T.
template <Stencil St, typename T, typename Coupling>
ZELKOR_HD T weightedRhsCell(const T* Sx, const T* Sy, const T* Sz, std::int64_t c, std::uint32_t present,
                            const GridExtent& g, const SolverParameters<T>& p, Coupling&& coupling) {
    const T* S[3] = {Sx, Sy, Sz};
    const double h[3] = {p.BoxDeltas[0], p.BoxDeltas[1], p.BoxDeltas[2]};
    const auto at = [&](int a, std::int64_t offset) { return static_cast<double>(S[a][c + offset]); };
    double sum = 0;
    forEachNeighbour<St>([&](auto e) {
        using E = decltype(e);
        if (!((present >> E::n) & 1u)) return;
        const double q = edgeIncrement<E, double>(at, offsetOf(E::di, E::dj, E::dk, g), h);
        sum -= static_cast<double>(coupling(e)) * q;
    });
    return static_cast<T>(sum);
}

}  // namespace zelkor
