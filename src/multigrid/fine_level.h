// The finest level of the multigrid solve: the symmetric form L = D - W of the
// omnidirectional operator on the grid itself, applied without storing it.
//
// Row c of L reads d_c x_c - sum over present n of w_n x_n, with d_c the
// denominator and w_n the weights of the host operator (D times its row).
// Each cell is classified once: outside the domain, full (every neighbour
// present, d = 1, so the row is the host operator's full row), partial (the
// neighbourhood and denominator are found again from the mask at each use),
// or isolated (inside the domain without a present neighbour: its own piece,
// whose value is fixed at 0).
#pragma once

#include <cstdint>
#include <type_traits>
#include <vector>

#include "multigrid/grid_loops.h"
#include "operator/stencil.h"
#include "setup/SolverParameters.h"

namespace zelkor {
namespace mg {

enum CellClass : std::uint8_t { kOutside = 0, kFull = 1, kPartial = 2, kIsolated = 3 };

// A cell that takes part in the iteration.
inline bool isActive(std::uint8_t cls) { return cls == kFull || cls == kPartial; }

template <typename T>
struct FineLevel {
    GridExtent g{1, 1, 1};
    Stencil stencil = Stencil::Face2D;
    SolverParameters<T> p;
    const T* mask = nullptr;  // Sx: NaN outside the domain
    std::vector<std::uint8_t> cls;
    std::int64_t active = 0;  // full and partial cells
    // Rows of L sum to zero (up to rounding): each piece has a constant null
    // vector. False when the weights of the neighbourhood sum to less than one
    // (a 2D neighbourhood with 3D weights), which leaves every row an excess
    // and L positive definite.
    bool singular = true;
    double rowExcess = 0;  // 1 - (sum of the weights of the full neighbourhood)
};

// Calls f(std::integral_constant<Stencil, St>{}) for the stencil st.
template <typename F>
decltype(auto) withStencil(Stencil st, F&& f) {
    switch (st) {
        case Stencil::Face2D: return f(std::integral_constant<Stencil, Stencil::Face2D>{});
        case Stencil::Cell2D: return f(std::integral_constant<Stencil, Stencil::Cell2D>{});
        case Stencil::Face3D: return f(std::integral_constant<Stencil, Stencil::Face3D>{});
        default: return f(std::integral_constant<Stencil, Stencil::Cell3D>{});
    }
}

// Classifies the cells of the grid of p, with Sx as the mask.
template <typename T>
void buildFineLevel(FineLevel<T>& fine, const T* Sx, const SolverParameters<T>& p);

// (L x)_c of an active cell, and its diagonal d_c.
template <Stencil St, typename T>
inline T fineRow(const FineLevel<T>& f, const T* x, std::int64_t c, std::int64_t i, std::int64_t j, std::int64_t k,
                 std::uint8_t cls, T& diag) {
    if (cls == kFull) {
        diag = 1;
        return fullRow<St, T>([&](std::int64_t offset) { return x[c + offset]; }, f.g, f.p);
    }
    const Neighbourhood nb = neighbourhoodOf<St, false>(f.mask, c, i, j, k, f.g);
    const T d = denominator<St, false>(nb, f.p);
    diag = d;
    T v = d * x[c];
    forEachNeighbour<St>([&](auto e) {
        using E = decltype(e);
        if (!nb.has(E::n)) return;
        const T t = weightOf<E::set>(f.p) * x[c + offsetOf(E::di, E::dj, E::dk, f.g)];
        v = v - t;
    });
    return v;
}

// The diagonal d_c of an active cell.
template <Stencil St, typename T>
inline T fineDiagonal(const FineLevel<T>& f, std::int64_t c, std::int64_t i, std::int64_t j, std::int64_t k,
                      std::uint8_t cls) {
    if (cls == kFull) return 1;
    return denominator<St, false>(neighbourhoodOf<St, false>(f.mask, c, i, j, k, f.g), f.p);
}

// Calls cell(c, i, j, k, cls) for every cell of one line.
template <typename T, typename F>
inline void forLineCells(const FineLevel<T>& f, std::int64_t line, F&& cell) {
    const std::int64_t j = line % f.g.ny, k = line / f.g.ny, base = line * f.g.nx;
    for (std::int64_t i = 0; i < f.g.nx; ++i) cell(base + i, i, j, k, f.cls[base + i]);
}

// out = L x on the active cells, 0 elsewhere.
template <typename T>
void applyFine(const FineLevel<T>& f, const T* x, T* out);

}  // namespace mg
}  // namespace zelkor
