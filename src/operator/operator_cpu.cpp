#include "operator/operator_cpu.h"

#include <cstdint>
#include <cstring>

#include "operator/stencil.h"
#include "setup/threading.h"

namespace zelkor {
namespace {

// Calls cell(i, j, k, c, interior) for every cell: one OpenMP static loop over
// the grid lines (j, k), x innermost so that a thread walks memory
// contiguously. `interior` is std::true_type for the cells whose neighbours
// all lie inside the grid, so that they skip the index tests; on a line that
// has such cells, cells 1 to nx - 2 go through inner(j, k, base) instead.
template <Stencil St, typename F, typename Inner>
void forEachCell(const GridExtent& g, F&& cell, Inner&& inner) {
    const std::int64_t lines = g.ny * g.nz;
    if (g.nx < 1) return;
#pragma omp parallel for schedule(static) if (g.nx * lines >= kParallelMinCells)
    for (std::int64_t line = 0; line < lines; ++line) {
        const std::int64_t j = line % g.ny;
        const std::int64_t k = line / g.ny;
        const std::int64_t base = g.nx * line;
        const bool innerLine = j > 0 && j + 1 < g.ny && (!is3D<St>() || (k > 0 && k + 1 < g.nz));
        if (!innerLine || g.nx < 3) {
            for (std::int64_t i = 0; i < g.nx; ++i) cell(i, j, k, base + i, std::false_type{});
            continue;
        }
        cell(0, j, k, base, std::false_type{});
        inner(j, k, base);
        cell(g.nx - 1, j, k, base + g.nx - 1, std::false_type{});
    }
}

template <Stencil St, typename F>
void forEachCell(const GridExtent& g, F&& cell) {
    forEachCell<St>(g, cell, [&](std::int64_t j, std::int64_t k, std::int64_t base) {
        for (std::int64_t i = 1; i + 1 < g.nx; ++i) cell(i, j, k, base + i, std::true_type{});
    });
}

// Consecutive cells of a line in one vector: every lane does the operations
// of one cell, in the same order, so the result is that of the cell loop.
template <typename T>
struct LanesOf;
template <>
struct LanesOf<float> {
    typedef float type __attribute__((vector_size(32)));
};
template <>
struct LanesOf<double> {
    typedef double type __attribute__((vector_size(32)));
};
template <typename T>
using Lanes = typename LanesOf<T>::type;

template <typename T>
constexpr int kLanes = 32 / sizeof(T);

template <typename T>
inline __attribute__((always_inline)) Lanes<T> loadLanes(const T* from) {
    Lanes<T> v;
    std::memcpy(&v, from, sizeof v);
    return v;
}

// Writes A x for the kLanes cells from c on when all of them are unmasked and
// have every neighbour present (their mask values and their neighbours' sum
// to a number, not NaN); returns false, writing nothing, otherwise.
template <Stencil St, typename T>
inline __attribute__((always_inline)) bool fullLanes(T* out, const T* x, const T* mask, std::int64_t c, const GridExtent& g,
               const SolverParameters<T>& p) {
    Lanes<T> probe = loadLanes(mask + c);
    forEachNeighbour<St>([&](auto e) __attribute__((always_inline)) {
        using E = decltype(e);
        probe = probe + loadLanes(mask + c + offsetOf(E::di, E::dj, E::dk, g));
    });
    for (int l = 0; l < kLanes<T>; ++l)
        if (isMasked(probe[l])) return false;
    const Lanes<T> v = fullRow<St, Lanes<T>>(
        [&](std::int64_t offset) __attribute__((always_inline)) { return loadLanes(x + c + offset); }, g, p);
    std::memcpy(out + c, &v, sizeof v);
    return true;
}

// Runs f with the stencil of the grid as a compile-time constant.
template <typename T, typename F>
void withStencil(const SolverParameters<T>& p, F&& f) {
    switch (stencilOf(p)) {
        case Stencil::Face2D: f(std::integral_constant<Stencil, Stencil::Face2D>{}); break;
        case Stencil::Cell2D: f(std::integral_constant<Stencil, Stencil::Cell2D>{}); break;
        case Stencil::Face3D: f(std::integral_constant<Stencil, Stencil::Face3D>{}); break;
        case Stencil::Cell3D: f(std::integral_constant<Stencil, Stencil::Cell3D>{}); break;
    }
}

}  // namespace

template <typename T>
void MatrixMul_Omnidirectional_CPU(T* out, const T* x, const T* rhs, const SolverParameters<T>* parameters) {
    const SolverParameters<T>& p = *parameters;
    const GridExtent g = gridExtent(p);
    withStencil(p, [&](auto st) {
        constexpr Stencil St = decltype(st)::value;
        const auto cell = [&](std::int64_t i, std::int64_t j, std::int64_t k, std::int64_t c, auto interior) {
            out[c] = operatorCell<St, false, decltype(interior)::value>(x, rhs, i, j, k, g, p);
        };
        // Runs of full interior cells go kLanes at a time when the weights of
        // a full neighbourhood give d = 1, as they do for finite weights.
        Neighbourhood all;
        all.present = allNeighbours<St>();
        const bool lanes = denominator<St, false>(all, p) == static_cast<T>(1);
        forEachCell<St>(g, cell, [&](std::int64_t j, std::int64_t k, std::int64_t base) {
            std::int64_t i = 1;
            for (; lanes && i + kLanes<T> < g.nx; i += kLanes<T>)
                if (!fullLanes<St>(out, x, rhs, base + i, g, p))
                    for (int l = 0; l < kLanes<T>; ++l) cell(i + l, j, k, base + i + l, std::true_type{});
            for (; i + 1 < g.nx; ++i) cell(i, j, k, base + i, std::true_type{});
        });
    });
}

template <typename T>
void UpdateRHS_Vector_CPU(const T*, T* b, const T* Sx, const T* Sy, const T* Sz,
                          const SolverParameters<T>* parameters) {
    const SolverParameters<T>& p = *parameters;
    const GridExtent g = gridExtent(p);
    withStencil(p, [&](auto st) {
        constexpr Stencil St = decltype(st)::value;
        forEachCell<St>(g, [&](std::int64_t i, std::int64_t j, std::int64_t k, std::int64_t c, auto interior) {
            b[c] = rhsCell<St, false, decltype(interior)::value>(Sx, Sy, Sz, i, j, k, g, p);
        });
    });
}

template void MatrixMul_Omnidirectional_CPU<float>(float*, const float*, const float*,
                                                   const SolverParameters<float>*);
template void MatrixMul_Omnidirectional_CPU<double>(double*, const double*, const double*,
                                                    const SolverParameters<double>*);
template void UpdateRHS_Vector_CPU<float>(const float*, float*, const float*, const float*, const float*,
                                          const SolverParameters<float>*);
template void UpdateRHS_Vector_CPU<double>(const double*, double*, const double*, const double*,
                                           const double*, const SolverParameters<double>*);

}  // namespace zelkor
