// The finest level: the cells classified by neighbourhood, and L x on it.
#include "multigrid/fine_level.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <vector>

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

// The excess of the rows over the weights of the full neighbourhood, and
// whether L is singular (an excess of rounding only).
template <Stencil St, typename T>
void setRowExcess(FineLevel<T>& f) {
    f.rowExcess = 1.0 - neighbourhoodWeight<St>(f.p);
    f.singular = std::fabs(f.rowExcess) < 1e-3;
}

// The distinct neighbourhoods of the partial cells of one block of lines, in
// cell order: at most a table's worth. Fixed in size, so that the team's loop
// allocates nothing.
struct BlockNeighbourhoods {
    static constexpr int kCapacity = 256 - kPartialTable;
    int size = 0;
    int last = -1;            // the one found last (runs of cells share one)
    bool overflowed = false;  // a partial cell found no room
    std::uint32_t keys[kCapacity];  // their present bits
    Neighbourhood neighbourhoods[kCapacity];
    std::uint8_t entries[kCapacity];  // per neighbourhood its class in the whole grid's table

    // Its index, added at the end when new and there is room; -1 otherwise.
    int indexOf(const Neighbourhood& nb) {
        if (last >= 0 && keys[last] == nb.present) return last;
        for (int e = 0; e < size; ++e)
            if (keys[e] == nb.present) return last = e;
        if (size == kCapacity) {
            overflowed = true;
            return -1;
        }
        keys[size] = nb.present;
        neighbourhoods[size] = nb;
        return last = size++;
    }
};

// Cells per block of the classification: larger than the loops' blocks, to
// keep the blocks' lists small beside the grid (about 0.3 bytes a cell).
constexpr std::int64_t kClassBlockCells = 32768;

template <Stencil St, typename T>
void classify(FineLevel<T>& f) {
    const GridExtent g = f.g;
    const T* mask = f.mask;
    std::uint8_t* cls = f.cls.get();
    const LineBlocks lb(g, kClassBlockCells);
    // First pass, by block: the class of each cell, a partial cell marked with
    // the index of its neighbourhood among its block's (kPartialRecompute when
    // the block has no room left).
    std::vector<BlockNeighbourhoods> found(static_cast<std::size_t>(lb.blocks));
    std::vector<double> partials;
    const auto counts = reduceLines<2>(lb, partials, [&](std::int64_t line, std::array<double, 2>& acc) {
        BlockNeighbourhoods& mine = found[static_cast<std::size_t>(line / lb.linesPerBlock)];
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
            acc[0] += 1;
            if (nb.present == allNeighbours<St>() && denominator<St, false>(nb, f.p) == T(1)) {
                cls[c] = kFull;
                continue;
            }
            acc[1] += 1;
            const int e = mine.indexOf(nb);
            cls[c] = static_cast<std::uint8_t>(e >= 0 ? kPartialTable + e : kPartialRecompute);
        }
    });
    f.active = static_cast<std::int64_t>(counts[0]);
    f.readsMask = false;
    if (counts[1] > 0) {
        // The grid's table takes the blocks' neighbourhoods block by block,
        // each block's in cell order: the order in which a walk of the grid in
        // cell order first meets them, whatever the team.
        bool remap = false, overflowed = false;
        for (BlockNeighbourhoods& b : found) {
            overflowed = overflowed || b.overflowed;
            for (int e = 0; e < b.size; ++e) {
                const int t = f.table.template entryOf<St>(b.neighbourhoods[e], f.p, 256 - kPartialTable);
                b.entries[e] = static_cast<std::uint8_t>(t >= 0 ? kPartialTable + t : kPartialRecompute);
                remap = remap || b.entries[e] != kPartialTable + e;
                f.readsMask = f.readsMask || t < 0;
            }
        }
        f.readsMask = f.readsMask || overflowed;
        // Second pass: the block's indices become the grid's; a cell of a
        // block without room may still have its neighbourhood in the table.
        if (remap || overflowed)
            forEachLine(lb, [&](std::int64_t line) {
                const BlockNeighbourhoods& mine = found[static_cast<std::size_t>(line / lb.linesPerBlock)];
                const std::int64_t j = line % g.ny, k = line / g.ny, base = line * g.nx;
                for (std::int64_t i = 0; i < g.nx; ++i) {
                    const std::uint8_t cl = cls[base + i];
                    if (cl >= kPartialTable) {
                        cls[base + i] = mine.entries[cl - kPartialTable];
                    } else if (cl == kPartialRecompute && mine.overflowed) {
                        const int t = f.table.find(neighbourhoodOf<St, false>(mask, base + i, i, j, k, g));
                        if (t >= 0) cls[base + i] = static_cast<std::uint8_t>(kPartialTable + t);
                    }
                }
            });
    }
    for (int c = 0; c < 256; ++c) f.inverse[c] = 0;
    f.inverse[kFull] = 1;
    for (std::size_t t = 0; t < f.table.denominators.size(); ++t)
        f.inverse[kPartialTable + t] = T(1) / f.table.denominators[t];
    setRowExcess<St>(f);
}

// The reference variance s of the weighted rows, the least of the finite
// variances inside the domain (+inf when there is none); sets `uniform` when
// every component of every cell inside holds the same finite variance.
// Throws std::invalid_argument for a negative or zero variance inside.
template <Stencil St, typename T>
T referenceVariance(const T* mask, const GridExtent& g, const GradientVariance<T>& v, bool& uniform) {
    const int components = is3D<St>() ? 3 : 2;
    const double inf = std::numeric_limits<double>::infinity();
    // Per line: the least and the largest variance inside (NaN taken as
    // +inf), and whether one is not positive.
    const LineBlocks lb(g);
    std::vector<double> least(static_cast<std::size_t>(lb.lines), inf), most(least.size(), -inf);
    std::vector<std::uint8_t> bad(least.size(), 0);
    forEachLine(lb, [&](std::int64_t line) {
        const auto l = static_cast<std::size_t>(line);
        for (std::int64_t c = line * g.nx; c < (line + 1) * g.nx; ++c) {
            if (isMasked(mask[c])) continue;
            for (int a = 0; a < components; ++a) {
                const T x = v.component[a][c];
                if (x <= T(0)) bad[l] = 1;
                const double d = x == x ? static_cast<double>(x) : inf;
                least[l] = std::min(least[l], d);
                most[l] = std::max(most[l], d);
            }
        }
    });
    const bool notPositive = std::find(bad.begin(), bad.end(), 1) != bad.end();
    const double lo = *std::min_element(least.begin(), least.end());
    const double hi = *std::max_element(most.begin(), most.end());
    if (notPositive) throw std::invalid_argument("every variance inside the domain must be positive (or inf)");
    uniform = lo == hi && lo < inf;
    return static_cast<T>(lo);
}

// The classes of the edge-weighted rows: every active cell kPartialRecompute,
// with its weighted neighbours, d_c and 1 / d_c, and where kept the planes of
// the couplings.
template <Stencil St, typename T>
void classifyWeighted(FineLevel<T>& f) {
    const GridExtent g = f.g;
    const T* mask = f.mask;
    const auto n = static_cast<std::size_t>(g.nx * g.ny * g.nz);
    constexpr HalfStencil<St> hs{};
    f.present = allocateField<std::uint32_t>(n);
    f.diagonal = allocateField<T>(n);
    f.inverseDiagonal = allocateField<T>(n);
    T* planes = nullptr;
    if (keepsCouplingPlanes(St)) {
        f.couplings = allocateField<T>(n * hs.H);
        planes = f.couplings.get();
    }
    std::uint8_t* cls = f.cls.get();
    const T excess = rowExcessOf(f);
    std::vector<double> partials;
    const auto counts = reduceLines<1>(LineBlocks(g), partials, [&](std::int64_t line, std::array<double, 1>& acc) {
        const std::int64_t j = line % g.ny, k = line / g.ny, base = line * g.nx;
        for (std::int64_t i = 0; i < g.nx; ++i) {
            const std::int64_t c = base + i;
            f.present[c] = 0;
            f.diagonal[c] = 0;
            f.inverseDiagonal[c] = 0;
            if (planes != nullptr)
                for (int h = 0; h < hs.H; ++h) planes[h * n + c] = 0;
            if (isMasked(mask[c])) {
                cls[c] = kOutside;
                continue;
            }
            // d_c = excess + sum over the joined n of w_n e_cn, in the visiting
            // order; the couplings of the positive half into the planes.
            T d = excess;
            const std::uint32_t present = weightedNeighbours<St>(
                c, neighbourhoodOf<St, false>(mask, c, i, j, k, g).present, f.edges, g, f.p, [&](auto e, T coupling) {
                    using E = decltype(e);
                    d = d + coupling;
                    constexpr int up = hs.slot[(E::di + 1) + 3 * (E::dj + 1) + 9 * (E::dk + 1)];
                    if constexpr (up >= 0)
                        if (planes != nullptr) planes[up * n + c] = coupling;
                });
            if (present == 0) {
                cls[c] = kIsolated;
                continue;
            }
            acc[0] += 1;
            cls[c] = kPartialRecompute;
            f.present[c] = present;
            f.diagonal[c] = d;
            f.inverseDiagonal[c] = T(1) / d;
        }
    });
    f.active = static_cast<std::int64_t>(counts[0]);
    f.readsMask = false;
    for (int c = 0; c < 256; ++c) f.inverse[c] = 0;
    // The rows read the planes alone from here on, not the variances.
    if (planes != nullptr)
        for (const T*& v : f.edges.var) v = nullptr;
}

template <Stencil St, typename T>
void applyFineSt(const FineLevel<T>& f, const T* x, T* out) {
    forEachLine(f.blocks(), [&](std::int64_t line) {
        forLineCells(f, line, [&](std::int64_t c, std::int64_t i, std::int64_t j, std::int64_t k, std::uint8_t cls) {
            out[c] = isActive(cls) ? fineRowOf<St>(f, x, c, i, j, k, cls) : T(0);
        });
    });
}

}  // namespace

template <typename T>
void buildFineLevel(FineLevel<T>& fine, const T* Sx, const SolverParameters<T>& p,
                    const GradientVariance<T>& variance) {
    fine.g = gridExtent(p);
    fine.stencil = stencilOf(p);
    fine.p = p;
    fine.mask = Sx;
    fine.table.clear();
    fine.weighted = false;
    fine.cls = allocateField<std::uint8_t>(static_cast<std::size_t>(fine.g.nx * fine.g.ny * fine.g.nz));
    withStencil(fine.stencil, [&](auto st) {
        constexpr Stencil St = decltype(st)::value;
        if (variance.given()) {
            bool uniform = false;
            const T s = referenceVariance<St>(Sx, fine.g, variance, uniform);
            if (!uniform) {
                fine.weighted = true;
                fine.edges = edgeVariancesOf<St>(variance, s, p);
                setRowExcess<St>(fine);
                classifyWeighted<St>(fine);
                return;
            }
        }
        classify<St>(fine);
    });
}

template <typename T>
void applyFine(const FineLevel<T>& f, const T* x, T* out) {
    withStencil(f.stencil, [&](auto st) { applyFineSt<decltype(st)::value>(f, x, out); });
}

template void buildFineLevel(FineLevel<float>&, const float*, const SolverParameters<float>&,
                             const GradientVariance<float>&);
template void buildFineLevel(FineLevel<double>&, const double*, const SolverParameters<double>&,
                             const GradientVariance<double>&);
template void applyFine(const FineLevel<float>&, const float*, float*);
template void applyFine(const FineLevel<double>&, const double*, double*);

}  // namespace mg
}  // namespace zelkor
