#include "multigrid/fine_level.h"

#include <cmath>

namespace zelkor {
namespace mg {
namespace {

// Sum of the weights of the full neighbourhood of the stencil, in double.
template <Stencil St, typename T>
double neighbourhoodWeight(const SolverParameters<T>& p) {
    double sum = 0;
    forEachNeighbour<St>([&](auto e) { sum += static_cast<double>(weightOf<decltype(e)::set>(p)); });
    return sum;
}

template <Stencil St, typename T>
void classify(FineLevel<T>& f) {
    const GridExtent g = f.g;
    const T* mask = f.mask;
    std::uint8_t* cls = f.cls.data();
    const LineBlocks lb(g);
    std::vector<double> partials;
    const auto counts = reduceLines<1>(lb, partials, [&](std::int64_t line, std::array<double, 1>& acc) {
        const std::int64_t j = line % g.ny, k = line / g.ny, base = line * g.nx;
        const bool innerLine = j > 0 && j + 1 < g.ny && (!is3D<St>() || (k > 0 && k + 1 < g.nz));
        std::int64_t active = 0;
        for (std::int64_t i = 0; i < g.nx; ++i) {
            const std::int64_t c = base + i;
            if (isMasked(mask[c])) {
                cls[c] = kOutside;
                continue;
            }
            const Neighbourhood nb = innerLine && i > 0 && i + 1 < g.nx
                                         ? neighbourhoodOf<St, true>(mask, c, i, j, k, g)
                                         : neighbourhoodOf<St, false>(mask, c, i, j, k, g);
            if (nb.present == 0) {
                cls[c] = kIsolated;
                continue;
            }
            const bool full = nb.present == allNeighbours<St>() && denominator<St, false>(nb, f.p) == T(1);
            cls[c] = full ? kFull : kPartial;
            ++active;
        }
        acc[0] += static_cast<double>(active);
    });
    f.active = static_cast<std::int64_t>(counts[0]);
    f.rowExcess = 1.0 - neighbourhoodWeight<St>(f.p);
    f.singular = std::fabs(f.rowExcess) < 1e-3;
}

template <Stencil St, typename T>
void applyFineSt(const FineLevel<T>& f, const T* x, T* out) {
    forEachLine(LineBlocks(f.g), [&](std::int64_t line) {
        forLineCells(f, line, [&](std::int64_t c, std::int64_t i, std::int64_t j, std::int64_t k, std::uint8_t cls) {
            T diag;
            out[c] = isActive(cls) ? fineRow<St>(f, x, c, i, j, k, cls, diag) : T(0);
        });
    });
}

}  // namespace

template <typename T>
void buildFineLevel(FineLevel<T>& fine, const T* Sx, const SolverParameters<T>& p) {
    fine.g = gridExtent(p);
    fine.stencil = stencilOf(p);
    fine.p = p;
    fine.mask = Sx;
    fine.cls.assign(static_cast<std::size_t>(fine.g.nx * fine.g.ny * fine.g.nz), kOutside);
    withStencil(fine.stencil, [&](auto st) { classify<decltype(st)::value>(fine); });
}

template <typename T>
void applyFine(const FineLevel<T>& f, const T* x, T* out) {
    withStencil(f.stencil, [&](auto st) { applyFineSt<decltype(st)::value>(f, x, out); });
}

template void buildFineLevel(FineLevel<float>&, const float*, const SolverParameters<float>&);
template void buildFineLevel(FineLevel<double>&, const double*, const SolverParameters<double>&);
template void applyFine(const FineLevel<float>&, const float*, float*);
template void applyFine(const FineLevel<double>&, const double*, double*);

}  // namespace mg
}  // namespace zelkor
