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
    // First pass: the class of each cell, with kPartialRecompute for every
    // partial cell; the table is then filled in cell order on the calling
    // thread, so that it does not depend on the team.
    std::vector<double> partials;
    const auto counts = reduceLines<2>(lb, partials, [&](std::int64_t line, std::array<double, 2>& acc) {
        const std::int64_t j = line % g.ny, k = line / g.ny, base = line * g.nx;
        const bool innerLine = j > 0 && j + 1 < g.ny && (!is3D<St>() || (k > 0 && k + 1 < g.nz));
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
            cls[c] = full ? kFull : kPartialRecompute;
            acc[0] += 1;
            if (!full) acc[1] += 1;
        }
    });
    f.active = static_cast<std::int64_t>(counts[0]);
    if (counts[1] > 0) {
        for (std::int64_t line = 0; line < lb.lines; ++line) {
            const std::int64_t j = line % g.ny, k = line / g.ny, base = line * g.nx;
            for (std::int64_t i = 0; i < g.nx; ++i)
                if (cls[base + i] == kPartialRecompute) {
                    const int t = f.table.template entryOf<St>(neighbourhoodOf<St, false>(mask, base + i, i, j, k, g),
                                                                f.p, 256 - kPartialTable);
                    if (t >= 0) cls[base + i] = static_cast<std::uint8_t>(kPartialTable + t);
                }
        }
    }
    for (int c = 0; c < 256; ++c) f.inverse[c] = 0;
    f.inverse[kFull] = 1;
    for (std::size_t t = 0; t < f.table.denominators.size(); ++t)
        f.inverse[kPartialTable + t] = T(1) / f.table.denominators[t];
    f.rowExcess = 1.0 - neighbourhoodWeight<St>(f.p);
    f.singular = std::fabs(f.rowExcess) < 1e-3;
}

template <Stencil St, typename T>
void applyFineSt(const FineLevel<T>& f, const T* x, T* out) {
    forEachLine(LineBlocks(f.g), [&](std::int64_t line) {
        forLineCells(f, line, [&](std::int64_t c, std::int64_t i, std::int64_t j, std::int64_t k, std::uint8_t cls) {
            out[c] = isActive(cls) ? fineRowOf<St>(f, x, c, i, j, k, cls) : T(0);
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
    fine.table.clear();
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
