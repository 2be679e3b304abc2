// The relative residual of a given pressure: one pass over the fields of a
// grid without holes, the fine level's residual on a domain with holes.
#include "multigrid/residual.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <type_traits>
#include <vector>

#include "base/field_memory.h"
#include "multigrid/fine_level.h"
#include "multigrid/fine_residual.h"
#include "multigrid/grid_loops.h"
#include "multigrid/miniature.h"
#include "multigrid/pieces.h"
#include "operator/lanes.h"
#include "operator/stencil.h"

namespace zelkor {
namespace {

// |r| / |f|: 0 when both vanish, +inf when only f does.
double ratioOf(double r, double f) { return f == 0 && r == 0 ? 0.0 : r / f; }

// The fine level's relative residual of x on the domain of Sx.
double domainResidual(const double* x, const double* Sx, const double* Sy, const double* Sz,
                      const SolverParameters<double>& p) {
    mg::FineLevel<double> fine;
    mg::buildFineLevel(fine, Sx, p);
    if (fine.active == 0) return 0.0;
    mg::Pieces pieces;
    mg::findPieces(fine, pieces);
    const GridExtent g = fine.g;
    FieldPtr<double> r = allocateField<double>(static_cast<std::size_t>(g.nx * g.ny * g.nz));
    std::vector<double> partials, work;
    return withStencil(fine.stencil, [&](auto st) {
        constexpr Stencil St = decltype(st)::value;
        // The zero start's residual is the right-hand side alone (L 0 is 0).
        mg::fineZeroStartResidual<St>(fine, pieces, Sx, Sy, Sz, r.get(), partials, work);
        const double scale = mg::fineResidualNorm<St>(fine, r.get(), partials);
        mg::fineResidual<St>(fine, pieces, Sx, Sy, Sz, x, r.get(), static_cast<double*>(nullptr), partials, work);
        return ratioOf(mg::fineResidualNorm<St>(fine, r.get(), partials), scale);
    });
}

// A field of float as one of double (exactly), on the team.
FieldPtr<double> widened(const float* v, const GridExtent& g) {
    FieldPtr<double> out = allocateField<double>(static_cast<std::size_t>(g.nx * g.ny * g.nz));
    double* o = out.get();
    mg::forEachLine(mg::LineBlocks(g), [&](std::int64_t line) {
        for (std::int64_t c = line * g.nx; c < (line + 1) * g.nx; ++c) o[c] = static_cast<double>(v[c]);
    });
    return out;
}

template <typename U>
double domainResidualOf(const U* x, const U* Sx, const U* Sy, const U* Sz, const SolverParameters<double>& p) {
    if constexpr (std::is_same_v<U, double>) {
        return domainResidual(x, Sx, Sy, Sz, p);
    } else {
        const GridExtent g = gridExtent(p);
        const FieldPtr<double> wx = widened(x, g), wSx = widened(Sx, g), wSy = widened(Sy, g);
        // In 2D Sz is never read.
        const FieldPtr<double> wSz = g.nz > 1 ? widened(Sz, g) : nullptr;
        return domainResidual(wx.get(), wSx.get(), wSy.get(), g.nz > 1 ? wSz.get() : wSy.get(), p);
    }
}

template <typename U>
bool hasHoles(const U* Sx, const GridExtent& g) {
    std::vector<double> partials;
    const auto s = mg::reduceLines<1>(mg::LineBlocks(g), partials, [&](std::int64_t line, std::array<double, 1>& acc) {
        for (std::int64_t c = line * g.nx; c < (line + 1) * g.nx; ++c) acc[0] += isMasked(Sx[c]);
    });
    return s[0] > 0;
}

// V (a double, or lanes of double of B bytes) from a field of U.
template <typename V, int B, typename U>
inline __attribute__((always_inline)) V loadAs(const U* from) {
    if constexpr (std::is_same_v<V, double>)
        return static_cast<double>(*from);
    else
        return loadLanesAs<double, B>(from);
}

// The sums of one pass: of |D^-1 r|^2, r . D^-2 1 and of r; the same three
// of f; and of the d^-2.
using PassSums = std::array<double, 7>;

template <Stencil St, typename U>
double fullGridResidual(const U* x, const U* Sx, const U* Sy, const U* Sz, const SolverParameters<double>& p,
                        const mg::Miniature<double>& mini) {
    using V = RowLanes<St, double>;
    constexpr int NL = kRowLanes<St, double>;
    constexpr int B = kRowBytes<St>;
    const mg::FineLevel<double>& m = mini.fine;
    const GridExtent g = mini.g, small = m.g;
    const double excess = mg::rowExcessOf(m);
    const U* const S[3] = {Sx, Sy, Sz};
    std::vector<double> partials;
    // Per cell, with the fine level's rules of its class (those of its
    // cell in the miniature): r = d b - L x, f = d b, and their sums.
    // Memory traffic: x and the components once each; nothing is written.
    const PassSums s = mg::reduceLines<7>(mg::LineBlocks(g), partials, [&](std::int64_t line, PassSums& acc) {
        const std::int64_t j = line % g.ny, k = line / g.ny, base = line * g.nx;
        const std::int64_t jm = mg::miniaturePlace(j, g.ny, small.ny), km = mg::miniaturePlace(k, g.nz, small.nz);
        const std::int64_t lineOfMini = (jm + small.ny * km) * small.nx;
        // Cell c (W a double), or the NL cells from c on (W lanes), which
        // the miniature's cell im of this line stands for; their terms
        // added to `sums` (of W).
        const auto cells = [&](auto lanes, std::int64_t c, std::int64_t im, auto& sums) {
            using W = decltype(lanes);
            const std::int64_t cm = lineOfMini + im;
            const std::uint8_t cl = m.cls[cm];
            const auto at = [&](std::int64_t o) __attribute__((always_inline)) { return loadAs<W, B>(x + c + o); };
            const auto sat = [&](int a, std::int64_t o) __attribute__((always_inline)) {
                return loadAs<W, B>(S[a] + c + o);
            };
            Neighbourhood nb;
            double d = 1, inv = 1;
            W b;
            if (cl == mg::kFull) {
                nb.present = allNeighbours<St>();
                b = rhsSumOf<St, true, W>(sat, nb, d, g, p);
            } else {
                nb = mg::partialNeighbourhood<St>(m, cm, im, jm, km, cl);
                d = mg::fineDiagonal<St>(m, cm, im, jm, km, cl);
                inv = mg::fineInverseDiagonal<St>(m, cm, im, jm, km, cl);
                b = rhsSumOf<St, false, W>(sat, nb, d, g, p);
            }
            const W f = d * b;
            const W r = f - differenceRow<St, W>(at, nb.present, excess, g, p);
            const W qr = r * inv, qf = f * inv;
            sums[0] += qr * qr;
            sums[1] += qr * inv;
            sums[2] += r;
            sums[3] += qf * qf;
            sums[4] += qf * inv;
            sums[5] += f;
            sums[6] += inv * inv;
        };
        const auto one = [&](std::int64_t i) { cells(0.0, base + i, mg::miniaturePlace(i, g.nx, small.nx), acc); };
        if (g.nx <= 2) {
            for (std::int64_t i = 0; i < g.nx; ++i) one(i);
            return;
        }
        // The cells between the ends share the class of the miniature's
        // middle cell: a vector at a time, each lane a cell.
        std::array<V, 7> lanes{};
        one(0);
        std::int64_t i = 1;
        for (; i + NL <= g.nx - 1; i += NL) cells(V{}, base + i, 1, lanes);
        for (; i < g.nx - 1; ++i) one(i);
        one(g.nx - 1);
        for (int q = 0; q < 7; ++q)
            for (int l = 0; l < NL; ++l) acc[q] += lanes[q][l];
    });
    double rr = s[0], ff = s[3];
    // The one piece's means removed, |D^-1 (v - m)|^2 = |D^-1 v|^2 - 2 m
    // v . D^-2 1 + m^2 |D^-1 1|^2, where L is singular and f is not 0 (as
    // the multigrid removes them): the means are rounding (L x and f sum to
    // zero over a grid without holes), and so are their terms, which cannot
    // take the sums below 0 but by rounding.
    if (m.singular && ff > 0) {
        const double cells = static_cast<double>(g.nx * g.ny * g.nz);
        const double mr = s[2] / cells, mf = s[5] / cells;
        rr = rr - 2 * mr * s[1] + mr * mr * s[6];
        ff = ff - 2 * mf * s[4] + mf * mf * s[6];
    }
    return ratioOf(std::sqrt(rr < 0 ? 0 : rr), std::sqrt(ff < 0 ? 0 : ff));
}

}  // namespace

template <typename U>
double relativeResidual(const U* x, const U* Sx, const U* Sy, const U* Sz, const SolverParameters<double>& p,
                        bool holes) {
    if (holes && hasHoles(Sx, gridExtent(p))) return domainResidualOf(x, Sx, Sy, Sz, p);
    const mg::Miniature<double> mini(p);
    if (mini.fine.active == 0) return 0.0;
    return withStencil(mini.fine.stencil, [&](auto st) {
        return fullGridResidual<decltype(st)::value>(x, Sx, Sy, Sz, p, mini);
    });
}

template double relativeResidual(const float*, const float*, const float*, const float*,
                                 const SolverParameters<double>&, bool);
template double relativeResidual(const double*, const double*, const double*, const double*,
                                 const SolverParameters<double>&, bool);

}  // namespace zelkor
