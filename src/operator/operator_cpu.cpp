#include "operator/operator_cpu.h"

#include <cstdint>

#include "setup/threading.h"

#include "operator/stencil.h"

namespace zelkor {
namespace {

// Calls cell(i, j, k, c, interior) for every cell: one OpenMP static loop over
// the grid lines (j, k), x innermost so that a thread walks memory
// contiguously. `interior` is std::true_type for the cells whose neighbours
// all lie inside the grid, so that they skip the index tests.
template <Stencil St, typename F>
void forEachCell(const GridExtent& g, F&& cell) {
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
        for (std::int64_t i = 1; i + 1 < g.nx; ++i) cell(i, j, k, base + i, std::true_type{});
        cell(g.nx - 1, j, k, base + g.nx - 1, std::false_type{});
    }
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
        forEachCell<St>(g, [&](std::int64_t i, std::int64_t j, std::int64_t k, std::int64_t c, auto interior) {
            out[c] = operatorCell<St, false, decltype(interior)::value>(x, rhs, i, j, k, g, p);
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
