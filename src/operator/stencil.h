// The per-cell rules of the omnidirectional stencil, written once and used by
// the host loops and the device kernels alike: the neighbour sets and their
// visiting order, the absence test, the removed weight and denominator, and
// the value of one cell of the operator and of the right-hand side.
//
// Host code instantiates the cell functions with Fused = false; device kernels
// with Fused = true, which forms the removed weight (and the (+x,+y) diagonal
// of the double 2D cell-centred right-hand side) with explicit fused
// multiply-adds. Nothing else differs: the rounding order below is part of the
// result and must not be rearranged.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstring>
#include <type_traits>

#include "base/SolverParameters.h"

// Callable from host and device code, and always inlined: the per-cell code
// must fold into each loop with its neighbour table known at compile time.
#ifdef __host__
#define ZELKOR_HD __host__ __device__ __forceinline__
#define ZELKOR_INLINE_LAMBDA
#else
#define ZELKOR_HD inline __attribute__((always_inline))
#define ZELKOR_INLINE_LAMBDA __attribute__((always_inline))
#endif

namespace zelkor {

// The four neighbourhoods: 2D when nz = 1, 3D otherwise; the stencil is Kernel.
enum class Stencil { Face2D, Cell2D, Face3D, Cell3D };

// Neighbour sets in the order in which the removed weight sums them.
enum NeighbourSet { SET_X, SET_Y, SET_Z, SET_XY, SET_XZ, SET_YZ, SET_XYZ, SET_COUNT };

template <Stencil St>
ZELKOR_HD constexpr int neighbourCount() {
    return St == Stencil::Face2D ? 4 : St == Stencil::Cell2D ? 8 : St == Stencil::Face3D ? 6 : 26;
}

template <Stencil St>
ZELKOR_HD constexpr std::uint32_t allNeighbours() {
    return (1u << neighbourCount<St>()) - 1u;
}

template <Stencil St>
ZELKOR_HD constexpr bool is3D() {
    return St == Stencil::Face3D || St == Stencil::Cell3D;
}

struct GridExtent {
    std::int64_t nx, ny, nz;
};

template <typename T>
ZELKOR_HD GridExtent gridExtent(const SolverParameters<T>& p) {
    return {p.BoxSize[0], p.BoxSize[1], p.BoxSize[2]};
}

template <typename T>
ZELKOR_HD Stencil stencilOf(const SolverParameters<T>& p) {
    const bool cell = p.Kernel == CELL_CENTERED;
    if (p.BoxSize[2] == 1) return cell ? Stencil::Cell2D : Stencil::Face2D;
    return cell ? Stencil::Cell3D : Stencil::Face3D;
}

// Runs f(std::integral_constant<Stencil, St>{}) for the stencil st and returns
// its result: host loops pick their compile-time neighbour table this way.
template <typename F>
decltype(auto) withStencil(Stencil st, F&& f) {
    switch (st) {
        case Stencil::Face2D: return f(std::integral_constant<Stencil, Stencil::Face2D>{});
        case Stencil::Cell2D: return f(std::integral_constant<Stencil, Stencil::Cell2D>{});
        case Stencil::Face3D: return f(std::integral_constant<Stencil, Stencil::Face3D>{});
        default: return f(std::integral_constant<Stencil, Stencil::Cell3D>{});
    }
}

// One neighbour as compile-time constants: its index n in the visiting order,
// its displacement (di, dj, dk) and its set.
template <int N, int DI, int DJ, int DK, int SET>
struct Nb {
    static constexpr int n = N, di = DI, dj = DJ, dk = DK, set = SET;
};

// Calls f(Nb<...>{}) for every neighbour of the stencil, in the fixed
// visiting order. The 2D diagonals run (+x,+y), (-x,+y), (+x,-y), (-x,-y);
// the 3D xy edges run (+x,+y), (+x,-y), (-x,+y), (-x,-y).
template <Stencil St, typename F>
ZELKOR_HD void forEachNeighbour(F&& f) {
    f(Nb<0, +1, 0, 0, SET_X>{});
    f(Nb<1, -1, 0, 0, SET_X>{});
    f(Nb<2, 0, +1, 0, SET_Y>{});
    f(Nb<3, 0, -1, 0, SET_Y>{});
    if constexpr (St == Stencil::Cell2D) {
        f(Nb<4, +1, +1, 0, SET_XY>{});
        f(Nb<5, -1, +1, 0, SET_XY>{});
        f(Nb<6, +1, -1, 0, SET_XY>{});
        f(Nb<7, -1, -1, 0, SET_XY>{});
    }
    if constexpr (is3D<St>()) {
        f(Nb<4, 0, 0, +1, SET_Z>{});
        f(Nb<5, 0, 0, -1, SET_Z>{});
    }
    if constexpr (St == Stencil::Cell3D) {
        f(Nb<6, +1, +1, 0, SET_XY>{});
        f(Nb<7, +1, -1, 0, SET_XY>{});
        f(Nb<8, -1, +1, 0, SET_XY>{});
        f(Nb<9, -1, -1, 0, SET_XY>{});
        f(Nb<10, +1, 0, +1, SET_XZ>{});
        f(Nb<11, +1, 0, -1, SET_XZ>{});
        f(Nb<12, -1, 0, +1, SET_XZ>{});
        f(Nb<13, -1, 0, -1, SET_XZ>{});
        f(Nb<14, 0, +1, +1, SET_YZ>{});
        f(Nb<15, 0, +1, -1, SET_YZ>{});
        f(Nb<16, 0, -1, +1, SET_YZ>{});
        f(Nb<17, 0, -1, -1, SET_YZ>{});
        f(Nb<18, +1, +1, +1, SET_XYZ>{});
        f(Nb<19, +1, +1, -1, SET_XYZ>{});
        f(Nb<20, +1, -1, +1, SET_XYZ>{});
        f(Nb<21, +1, -1, -1, SET_XYZ>{});
        f(Nb<22, -1, +1, +1, SET_XYZ>{});
        f(Nb<23, -1, +1, -1, SET_XYZ>{});
        f(Nb<24, -1, -1, +1, SET_XYZ>{});
        f(Nb<25, -1, -1, -1, SET_XYZ>{});
    }
}

// The neighbours of the positive half of the stencil St (those at a positive
// offset in the flat field), in order of their offset.
template <Stencil St>
struct HalfStencil {
    static constexpr int H = neighbourCount<St>() / 2;
    int di[H] = {}, dj[H] = {}, dk[H] = {};
    // slot[(di + 1) + 3 (dj + 1) + 9 (dk + 1)]: the index of that offset in
    // the positive half, -1 for the centre and the negative half.
    int slot[27] = {};
    constexpr HalfStencil() {
        int h = 0;
        for (int k = -1; k <= 1; ++k)
            for (int j = -1; j <= 1; ++j)
                for (int i = -1; i <= 1; ++i) {
                    const int s = (i + 1) + 3 * (j + 1) + 9 * (k + 1);
                    slot[s] = -1;
                    const int axes = (i != 0) + (j != 0) + (k != 0);
                    const bool positive = k > 0 || (k == 0 && (j > 0 || (j == 0 && i > 0)));
                    const bool in = axes > 0 && (is3D<St>() || k == 0) &&
                                    ((St != Stencil::Face2D && St != Stencil::Face3D) || axes == 1);
                    if (in && positive) {
                        di[h] = i;
                        dj[h] = j;
                        dk[h] = k;
                        slot[s] = h;
                        ++h;
                    }
                }
    }
};

template <typename T>
ZELKOR_HD bool isMasked(T v) {
    return v != v;
}

// Cells outside the domain hold the positive quiet NaN, whatever NaN masked them.
template <typename T>
ZELKOR_HD T maskedValue() {
    T v;
    if constexpr (sizeof(T) == 4) {
        const std::uint32_t bits = 0x7FC00000u;
        std::memcpy(&v, &bits, sizeof v);
    } else {
        const std::uint64_t bits = 0x7FF8000000000000ull;
        std::memcpy(&v, &bits, sizeof v);
    }
    return v;
}

// An explicit fused multiply-add, rounded once, on host and device alike.
template <typename T>
ZELKOR_HD T fusedMulAdd(T a, T b, T c) {
#ifdef __CUDA_ARCH__
    return fma(a, b, c);
#else
    return std::fma(a, b, c);
#endif
}

template <int Set, typename T>
ZELKOR_HD T weightOf(const SolverParameters<T>& p) {
    if constexpr (Set == SET_X) return p.WeightX;
    if constexpr (Set == SET_Y) return p.WeightY;
    if constexpr (Set == SET_Z) return p.WeightZ;
    if constexpr (Set == SET_XY) return p.WeightXY;
    if constexpr (Set == SET_XZ) return p.WeightXZ;
    if constexpr (Set == SET_YZ) return p.WeightYZ;
    if constexpr (Set == SET_XYZ) return p.WeightXYZ;
}

// Offset of a displacement in the flat field (x fastest, signed 64-bit).
ZELKOR_HD std::int64_t offsetOf(int di, int dj, int dk, const GridExtent& g) {
    return di + g.nx * (dj + g.ny * static_cast<std::int64_t>(dk));
}

// The index test, axis by axis, decided before anything is read.
ZELKOR_HD bool insideGrid(std::int64_t i, std::int64_t j, std::int64_t k, int di, int dj, int dk,
                          const GridExtent& g) {
    const auto inAxis = [](std::int64_t idx, int d, std::int64_t n) {
        return d > 0 ? idx + 1 < n : (d < 0 ? idx >= 1 : true);
    };
    return inAxis(i, di, g.nx) && inAxis(j, dj, g.ny) && inAxis(k, dk, g.nz);
}

// Which neighbours of cell (i, j, k) are present (bit n for neighbour n), and
// how many of each set are absent: beyond the grid edge, or masked.
struct Neighbourhood {
    std::uint32_t present = 0;
    int absent[SET_COUNT] = {0, 0, 0, 0, 0, 0, 0};

    ZELKOR_HD bool has(int n) const { return (present >> n) & 1u; }
};

// Interior = true promises that every neighbour lies inside the grid (the
// caller has checked the indices), which skips the index tests.
template <Stencil St, bool Interior = false, typename T>
ZELKOR_HD Neighbourhood neighbourhoodOf(const T* mask, std::int64_t c, std::int64_t i, std::int64_t j,
                                        std::int64_t k, const GridExtent& g) {
    Neighbourhood nb;
    if constexpr (Interior) {
        // The common case first: a sum of the neighbours' mask values is NaN
        // whenever one of them is NaN, so a sum that is not NaN means every
        // neighbour is present. (Four partial sums, to keep the chain short.)
        T probe[4] = {0, 0, 0, 0};
        forEachNeighbour<St>([&](auto e) {
            using E = decltype(e);
            probe[E::n % 4] = probe[E::n % 4] + mask[c + offsetOf(E::di, E::dj, E::dk, g)];
        });
        const T sum = (probe[0] + probe[1]) + (probe[2] + probe[3]);
        if (!isMasked(sum)) {
            nb.present = allNeighbours<St>();
            return nb;
        }
    }
    forEachNeighbour<St>([&](auto e) {
        using E = decltype(e);
        if ((Interior || insideGrid(i, j, k, E::di, E::dj, E::dk, g)) &&
            !isMasked(mask[c + offsetOf(E::di, E::dj, E::dk, g)]))
            nb.present |= 1u << E::n;
        else
            ++nb.absent[E::set];
    });
    return nb;
}

// d = 1 - S, S the weight of the absent neighbours summed over the sets of the
// case in the order X, Y, Z, XY, XZ, YZ, XYZ. The host rounds each product
// count * weight before adding it; the device starts from the rounded cY * WeightY
// and fuses every other product into the running sum.
template <Stencil St, bool Fused, typename T>
ZELKOR_HD T denominator(const Neighbourhood& nb, const SolverParameters<T>& p) {
    const auto cnt = [&](int set) { return static_cast<T>(nb.absent[set]); };
    T S;
    const auto add = [&](int set, T w) {
        if constexpr (Fused)
            S = fusedMulAdd(cnt(set), w, S);
        else
            S = S + cnt(set) * w;
    };
    if constexpr (Fused) {
        S = cnt(SET_Y) * p.WeightY;
        add(SET_X, p.WeightX);
    } else {
        S = cnt(SET_X) * p.WeightX;
        add(SET_Y, p.WeightY);
    }
    if constexpr (is3D<St>()) add(SET_Z, p.WeightZ);
    if constexpr (St == Stencil::Cell2D || St == Stencil::Cell3D) add(SET_XY, p.WeightXY);
    if constexpr (St == Stencil::Cell3D) {
        add(SET_XZ, p.WeightXZ);
        add(SET_YZ, p.WeightYZ);
        add(SET_XYZ, p.WeightXYZ);
    }
    return static_cast<T>(1) - S;
}

// Whether the weights give a cell whose neighbours are all present d = 1, as
// finite weights do (dividing by it is then exact, and the host's vector rows
// of such cells leave it out).
template <Stencil St, typename T>
ZELKOR_HD bool fullDenominatorIsOne(const SolverParameters<T>& p) {
    Neighbourhood all;
    all.present = allNeighbours<St>();
    return denominator<St, false>(all, p) == static_cast<T>(1);
}

// (A x)_c = x_c - sum over present n of (w_n x_n) / d_c, subtracted one term at
// a time in the neighbour order; `mask` is the right-hand side.
// The row of a cell whose neighbours are all present: d = 1, and dividing by
// it is exact, so v = x_c - w_n x_n, one neighbour at a time in the visiting
// order. at(offset) reads x at the cell plus offset; V is T, or on the host a
// vector of T holding consecutive cells, each lane doing the same operations.
template <Stencil St, typename V, typename At, typename T>
ZELKOR_HD V fullRow(At&& at, const GridExtent& g, const SolverParameters<T>& p) {
    V v = at(0);
    forEachNeighbour<St>([&](auto e) ZELKOR_INLINE_LAMBDA {
        using E = decltype(e);
        const V t = weightOf<E::set>(p) * at(offsetOf(E::di, E::dj, E::dk, g));
        v = v - t;
    });
    return v;
}

// The same rows in the symmetric form L = D A, as differences:
// (L x)_c = e x_c + sum over the neighbours n in `present` of w_n (x_c - x_n),
// added one neighbour at a time in the visiting order, e the excess of every
// row (0 when the weights of the full neighbourhood sum to one). For a smooth
// x the differences are small and exact, where d x_c - sum of w_n x_n loses
// to cancellation as many digits as x_c is larger than the row: in float32
// enough to break a multigrid-preconditioned CG down near rtol 1e-6. at(offset)
// and V as for fullRow.
//
// differenceRowWith is the same row with coupling(E{}) the factor of
// neighbour E in place of w_n (an edge-weighted row, edge_weights.h).
template <Stencil St, typename V, typename At, typename T, typename Coupling>
ZELKOR_HD V differenceRowWith(At&& at, std::uint32_t present, T excess, const GridExtent& g, Coupling&& coupling) {
    const V x0 = at(0);
    V v = excess * x0;
    forEachNeighbour<St>([&](auto e) ZELKOR_INLINE_LAMBDA {
        using E = decltype(e);
        if (!((present >> E::n) & 1u)) return;
        const V t = coupling(e) * (x0 - at(offsetOf(E::di, E::dj, E::dk, g)));
        v = v + t;
    });
    return v;
}

template <Stencil St, typename V, typename At, typename T>
ZELKOR_HD V differenceRow(At&& at, std::uint32_t present, T excess, const GridExtent& g,
                          const SolverParameters<T>& p) {
    return differenceRowWith<St, V>(at, present, excess, g, [&](auto e) ZELKOR_INLINE_LAMBDA {
        return weightOf<decltype(e)::set>(p);
    });
}

// The row of any other unmasked cell, with its neighbourhood nb and its
// denominator d: each present neighbour's term (w_n x_n) / d subtracted in
// the visiting order. at(offset) and V as for fullRow; on the host V may hold
// consecutive cells that share nb.
//
// partialRowWith is the same row for the neighbours in `present`, with
// term(n, t) the value subtracted for neighbour n: t itself for partialRow.
// On the host V may also hold consecutive cells of different
// neighbourhoods, with D their denominators, `present` a set holding the
// neighbours of each of them, and term(n, t) t in the lanes where n is
// present and +0 in the others (subtracting +0 leaves a value as it is).
template <Stencil St, typename V, typename At, typename D, typename T, typename Term>
ZELKOR_HD V partialRowWith(At&& at, std::uint32_t present, const D& d, const GridExtent& g,
                           const SolverParameters<T>& p, Term&& term) {
    V v = at(0);
    forEachNeighbour<St>([&](auto e) ZELKOR_INLINE_LAMBDA {
        using E = decltype(e);
        if (!((present >> E::n) & 1u)) return;
        V t = weightOf<E::set>(p) * at(offsetOf(E::di, E::dj, E::dk, g));
        t = t / d;
        v = v - term(E::n, t);
    });
    return v;
}

template <Stencil St, typename V, typename At, typename T>
ZELKOR_HD V partialRow(At&& at, const Neighbourhood& nb, T d, const GridExtent& g, const SolverParameters<T>& p) {
    return partialRowWith<St, V>(at, nb.present, d, g, p, [](int, const V& t) ZELKOR_INLINE_LAMBDA { return t; });
}

// The row of an unmasked cell with neighbourhood nb and denominator d: the
// full row when every neighbour is present and d is 1, else the partial one.
template <Stencil St, typename V, typename At, typename T>
ZELKOR_HD V cellRow(At&& at, const Neighbourhood& nb, T d, const GridExtent& g, const SolverParameters<T>& p) {
    if (nb.present == allNeighbours<St>() && d == static_cast<T>(1)) return fullRow<St, V>(at, g, p);
    return partialRow<St, V>(at, nb, d, g, p);
}

template <Stencil St, bool Fused, bool Interior = false, typename T>
ZELKOR_HD T operatorCell(const T* x, const T* mask, std::int64_t i, std::int64_t j, std::int64_t k,
                         const GridExtent& g, const SolverParameters<T>& p) {
    const std::int64_t c = i + g.nx * (j + g.ny * k);
    if (isMasked(mask[c])) return maskedValue<T>();
    const Neighbourhood nb = neighbourhoodOf<St, Interior>(mask, c, i, j, k, g);
    const T d = denominator<St, Fused>(nb, p);
    return cellRow<St, T>([&](std::int64_t offset) { return x[c + offset]; }, nb, d, g, p);
}

// The increment of the pressure measured along the edge from a cell to its
// neighbour E, the trapezoid rule on each axis the edge moves along:
// sum over those a, in the order x, y, z, of s_a h_a (S_a[c] + S_a[n]) / 2,
// s_a the sign of the step. at(a, offset) gives S_a at the cell plus offset
// as V, cn is the neighbour's offset and h the spacings (of V's element
// type, or one that converts to it).
template <typename E, typename V, typename At, typename H>
ZELKOR_HD V edgeIncrement(At&& at, std::int64_t cn, const H* h) {
    constexpr int disp[3] = {E::di, E::dj, E::dk};
    V q = V{};
    bool first = true;
    for (int a = 0; a < 3; ++a) {
        if (disp[a] == 0) continue;
        V part = at(a, 0) + at(a, cn);
        part = part * h[a];
        part = part * static_cast<H>(0.5);
        if (first)
            q = disp[a] > 0 ? part : -part;
        else
            q = disp[a] > 0 ? q + part : q - part;
        first = false;
    }
    return q;
}

// The 3D sum of rhsCell for a cell with neighbourhood nb and denominator d,
// everything in T: at(a, offset) gives S_a at the cell plus offset as V (a T,
// or on the host a vector of consecutive cells that share nb, each lane doing
// the operations of its cell). UnitDenominator when d is 1: dividing by it is
// exact, and is left out.
template <Stencil St, typename V, bool UnitDenominator, typename At, typename T>
ZELKOR_HD V rhsSum3D(At&& at, const Neighbourhood& nb, T d, const GridExtent& g, const SolverParameters<T>& p) {
    V sum = V{};
    if constexpr (St == Stencil::Face3D) {
        forEachNeighbour<St>([&](auto e) ZELKOR_INLINE_LAMBDA {
            using E = decltype(e);
            if (!nb.has(E::n)) return;
            constexpr int a = E::di != 0 ? 0 : (E::dj != 0 ? 1 : 2);
            constexpr int s = E::di + E::dj + E::dk;
            const T w = weightOf<E::set>(p);
            const V pair = at(a, 0) + at(a, offsetOf(E::di, E::dj, E::dk, g));
            V t = pair * (s > 0 ? -w : w);
            t = t * p.BoxDeltas[a];
            t = t * static_cast<T>(0.5);
            if constexpr (!UnitDenominator) t = t / d;
            sum = sum + t;
        });
    } else {
        forEachNeighbour<St>([&](auto e) ZELKOR_INLINE_LAMBDA {
            using E = decltype(e);
            if (!nb.has(E::n)) return;
            V u = edgeIncrement<E, V>(at, offsetOf(E::di, E::dj, E::dk, g), p.BoxDeltas) * weightOf<E::set>(p);
            if constexpr (!UnitDenominator) u = u / d;
            sum = sum - u;
        });
    }
    return sum;
}

// The 2D sum of rhsCell for a cell with neighbourhood nb and denominator d:
// at(a, offset) gives S_a at the cell plus offset as V (a T, or on the host a
// vector of consecutive cells that share nb, each lane doing the operations of
// its cell), VD is V's form in double, and toDouble / toT convert between the
// two. UnitDenominator when d is 1: dividing by it is exact, and is left out.
template <Stencil St, typename V, typename VD, bool Fused, bool UnitDenominator, typename At, typename ToDouble,
          typename ToT, typename T>
ZELKOR_HD V rhsSum2D(At&& at, const Neighbourhood& nb, T d, const GridExtent& g, const SolverParameters<T>& p,
                     ToDouble&& toDouble, ToT&& toT) {
    const double half[2] = {static_cast<double>(p.BoxDeltas[0]) * 0.5, static_cast<double>(p.BoxDeltas[1]) * 0.5};
    const double dd = static_cast<double>(d);
    V sum = V{};
    forEachNeighbour<St>([&](auto e) ZELKOR_INLINE_LAMBDA {
        using E = decltype(e);
        constexpr int di = E::di, dj = E::dj;
        if (!nb.has(E::n)) return;
        const std::int64_t cn = offsetOf(di, dj, 0, g);
        VD t;
        if constexpr (E::set != SET_XY) {
            constexpr int a = di != 0 ? 0 : 1;
            constexpr int s = di + dj;
            const T w = weightOf<E::set>(p);
            const V pair = at(a, 0) + at(a, cn);
            const V scaled = pair * (s > 0 ? -w : w);
            t = toDouble(scaled) * half[a];
        } else {
            const V pairX = at(0, 0) + at(0, cn);
            const V pairY = at(1, 0) + at(1, cn);
            const VD Py = toDouble(pairY) * half[1];
            VD q;
            if constexpr (Fused && std::is_same_v<T, double> && di > 0 && dj > 0) {
                q = fusedMulAdd(half[0], toDouble(pairX), Py);
            } else {
                const VD Px = toDouble(pairX) * half[0];
                q = di > 0 ? Px : -Px;
                q = dj > 0 ? q + Py : q - Py;
            }
            t = q * -static_cast<double>(p.WeightXY);
        }
        if constexpr (!UnitDenominator) t = t / dd;
        sum = toT(toDouble(sum) + t);
    });
    return sum;
}

// b_c = -sum over present n of w_n (sum_a s_a h_a (S_a[c] + S_a[n]) / 2) / d_c,
// with the grouping and precision of each case below; `Sx` is the mask.
//  - 2D: pair sums and the face product with -s w in T; the half spacing, the
//    products with it, the diagonal combination, the product with -WeightXY
//    and the division in double; each addition in double, rounded to T.
//  - 3D: everything in T.
template <Stencil St, bool Fused, bool Interior = false, typename T>
ZELKOR_HD T rhsCell(const T* Sx, const T* Sy, const T* Sz, std::int64_t i, std::int64_t j, std::int64_t k,
                    const GridExtent& g, const SolverParameters<T>& p) {
    const std::int64_t c = i + g.nx * (j + g.ny * k);
    if (isMasked(Sx[c])) return maskedValue<T>();
    const Neighbourhood nb = neighbourhoodOf<St, Interior>(Sx, c, i, j, k, g);
    const T d = denominator<St, Fused>(nb, p);
    const T* S[3] = {Sx, Sy, Sz};
    const auto at = [&](int a, std::int64_t offset) ZELKOR_INLINE_LAMBDA { return S[a][c + offset]; };
    if constexpr (!is3D<St>()) {
        return rhsSum2D<St, T, double, Fused, false>(
            at, nb, d, g, p, [](T v) ZELKOR_INLINE_LAMBDA { return static_cast<double>(v); },
            [](double v) ZELKOR_INLINE_LAMBDA { return static_cast<T>(v); });
    } else {
        return rhsSum3D<St, T, false>(at, nb, d, g, p);
    }
}

}  // namespace zelkor
