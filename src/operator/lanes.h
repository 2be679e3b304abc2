// Consecutive cells of a line in one vector of T: every lane does the
// operations of one cell, in the same order, so the result is bit for bit
// that of the cell loop. Host code only (GCC vector extensions).
#pragma once

#include <cstdint>
#include <cstring>
#include <type_traits>

#if defined(__AVX__)
#include <immintrin.h>
#endif

#include "operator/stencil.h"

namespace zelkor {

// B bytes of consecutive cells (32: the width the host loops use; 16: one
// register of the baseline x86-64 target, for loops whose wider vectors would
// not fit in its registers).
template <typename T, int B>
struct VectorOf {
    typedef T type __attribute__((vector_size(B)));
};

template <typename T>
using Lanes = typename VectorOf<T, 32>::type;
template <typename T>
using NarrowLanes = typename VectorOf<T, 16>::type;

template <typename T>
constexpr int kLanes = 32 / sizeof(T);
template <typename T>
constexpr int kNarrowLanes = 16 / sizeof(T);

template <typename T, int B = 32>
inline __attribute__((always_inline)) typename VectorOf<T, B>::type loadLanes(const T* from) {
    typename VectorOf<T, B>::type v;
    std::memcpy(&v, from, sizeof v);
    return v;
}

template <typename T>
inline __attribute__((always_inline)) NarrowLanes<T> loadNarrow(const T* from) {
    return loadLanes<T, 16>(from);
}

// The lanes of v as the lanes of VD (each value converted as static_cast
// does). 4 float to 4 double is one vcvtps2pd: GCC emits
// __builtin_convertvector for it as two halves through the stack.
template <typename VD, typename V>
inline __attribute__((always_inline)) VD convertLanes(const V& v) {
#if defined(__AVX__)
    if constexpr (sizeof(V) == 16 && sizeof(VD) == 32 && std::is_same_v<std::decay_t<decltype(v[0])>, float>) {
        __m128 x;
        std::memcpy(&x, &v, sizeof x);
        const __m256d y = _mm256_cvtps_pd(x);
        VD out;
        std::memcpy(&out, &y, sizeof out);
        return out;
    }
#endif
    return __builtin_convertvector(v, VD);
}

// The width of the vectors of full rows of stencil St: 32 bytes, but on the
// baseline x86-64 target 16 for the 3D cell-centred row, whose 26 neighbours
// would not fit its registers twice over. (Every file that includes this one
// is built for the same target: see ZELKOR_HOST_ISA.)
#if defined(__AVX2__)
template <Stencil St>
constexpr int kRowBytes = 32;
#else
template <Stencil St>
constexpr int kRowBytes = St == Stencil::Cell3D ? 16 : 32;
#endif
template <Stencil St, typename T>
constexpr int kRowLanes = kRowBytes<St> / sizeof(T);
template <Stencil St, typename T>
using RowLanes = typename VectorOf<T, kRowBytes<St>>::type;

// Two runs of lanes side by side: their rows are two independent chains of
// subtractions, interleaved, where one run alone would wait on its own chain.
// The empty asm after each step keeps them interleaved in the emitted code:
// without it GCC emits one whole chain after the other, which the core's
// out-of-order window does not overlap (the 3D cell-centred operator took
// about 10 % longer).
template <typename V>
struct LanePair {
    V a, b;
};
template <typename V>
inline __attribute__((always_inline)) LanePair<V> operator-(const LanePair<V>& u, const LanePair<V>& v) {
    LanePair<V> r{u.a - v.a, u.b - v.b};
    asm volatile("" : "+x"(r.a), "+x"(r.b));
    return r;
}
template <typename V>
inline __attribute__((always_inline)) LanePair<V> operator+(const LanePair<V>& u, const LanePair<V>& v) {
    LanePair<V> r{u.a + v.a, u.b + v.b};
    asm volatile("" : "+x"(r.a), "+x"(r.b));
    return r;
}
template <typename T, typename V>
inline __attribute__((always_inline)) LanePair<V> operator*(T w, const LanePair<V>& v) {
    return {w * v.a, w * v.b};
}

// at(offset) of a row function for the 2 kRowLanes cells from c on, as two
// interleaved runs.
template <Stencil St, typename T>
inline __attribute__((always_inline)) auto pairLanesAt(const T* x, std::int64_t c) {
    constexpr int W = kRowLanes<St, T>;
    using V = RowLanes<St, T>;
    return [x, c](std::int64_t offset) __attribute__((always_inline)) {
        return LanePair<V>{loadLanes<T, kRowBytes<St>>(x + c + offset), loadLanes<T, kRowBytes<St>>(x + c + W + offset)};
    };
}

// The full rows of the 2 kRowLanes cells from c on, as two interleaved runs.
template <Stencil St, typename T>
inline __attribute__((always_inline)) LanePair<RowLanes<St, T>> fullRowPair(const T* x, std::int64_t c,
                                                                            const GridExtent& g,
                                                                            const SolverParameters<T>& p) {
    return fullRow<St, LanePair<RowLanes<St, T>>>(pairLanesAt<St>(x, c), g, p);
}

// The sum of rhsCell, in T, for cells that share the neighbourhood nb and
// the denominator d: at(a, offset) gives S_a at the cell plus offset as V (a
// T, or a vector of consecutive cells of T, each lane doing the operations
// of its cell). UnitDenominator when d is 1, as for rhsSum2D and rhsSum3D.
template <Stencil St, bool UnitDenominator, typename V, typename At, typename T>
inline __attribute__((always_inline)) V rhsSumOf(At&& at, const Neighbourhood& nb, T d, const GridExtent& g,
                                                 const SolverParameters<T>& p) {
    if constexpr (is3D<St>()) {
        return rhsSum3D<St, V, UnitDenominator>(at, nb, d, g, p);
    } else if constexpr (std::is_same_v<V, T>) {
        return rhsSum2D<St, T, double, false, UnitDenominator>(
            at, nb, d, g, p, [](T v) __attribute__((always_inline)) { return static_cast<double>(v); },
            [](double v) __attribute__((always_inline)) { return static_cast<T>(v); });
    } else {
        using VD = typename VectorOf<double, static_cast<int>(sizeof(V) / sizeof(T) * sizeof(double))>::type;
        return rhsSum2D<St, V, VD, false, UnitDenominator>(
            at, nb, d, g, p,
            [](const V& v) __attribute__((always_inline)) { return convertLanes<VD>(v); },
            [](const VD& v) __attribute__((always_inline)) { return convertLanes<V>(v); });
    }
}

// The width of the vectors in which the full rows' right-hand side is
// summed: that of the rows, but in 2D, whose sums run in double, as many cells
// as that width of double holds (4 in float: GCC builds the 8-lane
// broadcasts of double through the stack, which took the float pass to 2 to 5
// times the time of the double one).
template <Stencil St, typename T>
constexpr int kRhsLaneBytes = is3D<St>() ? kRowBytes<St>
                                         : kRowBytes<St> * static_cast<int>(sizeof(T)) / static_cast<int>(sizeof(double));

// rhsCell of the kRowLanes cells from c on, when all of them and all their
// neighbours are unmasked and inside the grid, and the weights give such a
// cell d = 1 (as finite weights do): the lanes do the operations of the cell
// loop, kRhsLaneBytes of them at a time.
template <Stencil St, typename T>
inline __attribute__((always_inline)) RowLanes<St, T> fullRhsLanes(const T* Sx, const T* Sy, const T* Sz,
                                                                   std::int64_t c, const GridExtent& g,
                                                                   const SolverParameters<T>& p) {
    constexpr int B = kRhsLaneBytes<St, T>, NB = B / static_cast<int>(sizeof(T));
    using VB = typename VectorOf<T, B>::type;
    Neighbourhood all;
    all.present = allNeighbours<St>();
    const T* S[3] = {Sx, Sy, Sz};
    RowLanes<St, T> out;
    for (int part = 0; part < kRowLanes<St, T> / NB; ++part) {
        const std::int64_t from = c + part * NB;
        const auto at = [&](int a, std::int64_t offset) __attribute__((always_inline)) {
            return loadLanes<T, B>(S[a] + from + offset);
        };
        const VB v = rhsSumOf<St, true, VB>(at, all, static_cast<T>(1), g, p);
        std::memcpy(reinterpret_cast<char*>(&out) + part * B, &v, sizeof v);
    }
    return out;
}

// True when the W bytes from b on (W at most 8) all equal `value`.
template <int W>
inline __attribute__((always_inline)) bool allBytesAre(const std::uint8_t* b, std::uint8_t value) {
    static_assert(W >= 1 && W <= 8, "at most 8 bytes");
    std::uint64_t w = 0;
    std::memcpy(&w, b, W);
    return w == (0x0101010101010101ull * value) >> (8 * (8 - W));
}

// Whether the kRowLanes cells from c = (i, j, k) on, on a line at the edge
// of the grid in y or z with 1 <= i and i + kRowLanes <= nx - 1, share one
// neighbourhood: each of them unmasked, and each neighbour offset inside the
// grid present for all of them or for none (the offsets outside the grid are
// the same for all, as none of them is at the edge in x). If so, nb is that
// neighbourhood.
template <Stencil St, typename T>
inline __attribute__((always_inline)) bool sharedNeighbourhood(const T* mask, std::int64_t c, std::int64_t i,
                                                               std::int64_t j, std::int64_t k, const GridExtent& g,
                                                               Neighbourhood& nb) {
    constexpr int W = kRowLanes<St, T>;
    const auto masked = [&](std::int64_t offset) __attribute__((always_inline)) {
        const RowLanes<St, T> m = loadLanes<T, kRowBytes<St>>(mask + c + offset);
        int count = 0;
        for (int l = 0; l < W; ++l) count += isMasked(m[l]);
        return count;
    };
    if (masked(0) != 0) return false;
    nb = Neighbourhood{};
    bool shared = true;
    forEachNeighbour<St>([&](auto e) __attribute__((always_inline)) {
        using E = decltype(e);
        if (!shared) return;
        if (!insideGrid(i, j, k, E::di, E::dj, E::dk, g)) {
            ++nb.absent[E::set];
            return;
        }
        const int count = masked(offsetOf(E::di, E::dj, E::dk, g));
        if (count == 0)
            nb.present |= 1u << E::n;
        else if (count == W)
            ++nb.absent[E::set];
        else
            shared = false;
    });
    return shared;
}

template <typename T, typename V>
inline __attribute__((always_inline)) void storeLanes(T* to, const V& v) {
    static_assert(sizeof(V) % sizeof(T) == 0, "a vector of T");
    std::memcpy(to, &v, sizeof v);
}

// loadLanes and storeLanes between vectors of T and a field of another type
// U: each value converted on the way, exactly from float to double, rounded
// once from double to float (U = T: a plain load or store).
template <typename T, int B, typename U>
inline __attribute__((always_inline)) typename VectorOf<T, B>::type loadLanesAs(const U* from) {
    if constexpr (std::is_same_v<T, U>) {
        return loadLanes<T, B>(from);
    } else {
        typename VectorOf<U, B / static_cast<int>(sizeof(T)) * static_cast<int>(sizeof(U))>::type v;
        std::memcpy(&v, from, sizeof v);
        return convertLanes<typename VectorOf<T, B>::type>(v);
    }
}

template <typename U, typename V>
inline __attribute__((always_inline)) void storeLanesAs(U* to, const V& v) {
    using T = std::decay_t<decltype(v[0])>;
    if constexpr (std::is_same_v<T, U>) {
        storeLanes(to, v);
    } else {
        constexpr int n = static_cast<int>(sizeof(V) / sizeof(T));
        const auto w = __builtin_convertvector(v, typename VectorOf<U, n * static_cast<int>(sizeof(U))>::type);
        std::memcpy(to, &w, sizeof w);
    }
}

}  // namespace zelkor
