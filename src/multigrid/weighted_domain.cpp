// The pieces of a weighted domain, and the edge residuals of a pressure
// against its gradient, one line of cells at a time.
#include "multigrid/weighted_domain.h"

#include <algorithm>
#include <limits>

#include "multigrid/fine_level.h"
#include "multigrid/grid_loops.h"
#include "multigrid/pieces.h"

namespace zelkor {
namespace {

// The face neighbours along axis a, before and after the cell.
template <int A>
using Before = Nb<0, A == 0 ? -1 : 0, A == 1 ? -1 : 0, A == 2 ? -1 : 0, A>;
template <int A>
using After = Nb<0, A == 0 ? +1 : 0, A == 1 ? +1 : 0, A == 2 ? +1 : 0, A>;

template <int A, typename U>
void axisResiduals(const U* x, const U* const S[3], const std::uint8_t* inside, const GridExtent& g,
                   const double h[3], U* out) {
    const std::int64_t extent[3] = {g.nx, g.ny, g.nz};
    const double scale = 2.0 / (h[A] * h[A]);
    mg::forEachLine(mg::LineBlocks(g), [&](std::int64_t line) {
        const std::int64_t j = line % g.ny, k = line / g.ny;
        for (std::int64_t i = 0; i < g.nx; ++i) {
            const std::int64_t c = i + g.nx * line;
            const std::int64_t at[3] = {i, j, k};
            double sum = 0;
            int edges = 0;
            const auto edge = [&](auto e) {
                using E = decltype(e);
                constexpr int d = E::di + E::dj + E::dk;
                if (d < 0 ? at[A] == 0 : at[A] == extent[A] - 1) return;
                const std::int64_t cn = offsetOf(E::di, E::dj, E::dk, g);
                if (inside[c + cn] == 0) return;
                const auto component = [&](int a, std::int64_t offset) { return static_cast<double>(S[a][c + offset]); };
                const double r = edgeIncrement<E, double>(component, cn, h) -
                                 (static_cast<double>(x[c + cn]) - static_cast<double>(x[c]));
                sum += r * r;
                ++edges;
            };
            if (inside[c] != 0) {
                edge(Before<A>{});
                edge(After<A>{});
            }
            out[c] = edges ? static_cast<U>(sum / edges * scale) : std::numeric_limits<U>::quiet_NaN();
        }
    });
}

}  // namespace

template <typename U>
void faceEdgeResiduals(const U* x, const U* const S[3], const std::uint8_t* inside, const GridExtent& g,
                       const double h[3], int ndim, U* const out[3]) {
    axisResiduals<0>(x, S, inside, g, h, out[0]);
    axisResiduals<1>(x, S, inside, g, h, out[1]);
    if (ndim == 3) axisResiduals<2>(x, S, inside, g, h, out[2]);
}

template <typename T>
std::vector<std::int64_t> weightedPieceLabels(const T* Sx, const SolverParameters<T>& p,
                                              const GradientVariance<T>& v, std::int32_t* labels) {
    mg::FineLevel<T> fine;
    mg::buildFineLevel(fine, Sx, p, v);
    mg::Pieces pieces;
    mg::findPieces(fine, pieces);
    const GridExtent g = fine.g;
    std::fill(labels, labels + g.nx * g.ny * g.nz, 0);
    for (std::size_t r = 0; r < pieces.first.size(); ++r)
        std::fill(labels + pieces.first[r], labels + pieces.first[r] + pieces.length[r], pieces.piece[r] + 1);
    return pieces.sizes;
}

template std::vector<std::int64_t> weightedPieceLabels<float>(const float*, const SolverParameters<float>&,
                                                              const GradientVariance<float>&, std::int32_t*);
template std::vector<std::int64_t> weightedPieceLabels<double>(const double*, const SolverParameters<double>&,
                                                               const GradientVariance<double>&, std::int32_t*);

template void faceEdgeResiduals<float>(const float*, const float* const[3], const std::uint8_t*, const GridExtent&,
                                       const double[3], int, float* const[3]);
template void faceEdgeResiduals<double>(const double*, const double* const[3], const std::uint8_t*,
                                        const GridExtent&, const double[3], int, double* const[3]);

}  // namespace zelkor
