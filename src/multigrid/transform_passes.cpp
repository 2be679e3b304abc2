// The passes over the field around the DCT-II pair of the exact solve of a
// grid without holes.
#include "multigrid/transform_passes.h"

#include <array>
#include <cmath>
#include <cstdint>
#include <stdexcept>
#include <vector>

#include "multigrid/fine_level.h"
#include "multigrid/grid_loops.h"
#include "multigrid/miniature.h"
#include "operator/lanes.h"
#include "operator/stencil.h"

namespace zelkor {
namespace {

template <Stencil St, typename T>
bool fullGridRhsOf(const T* Sx, const T* Sy, const T* Sz, const SolverParameters<T>& p, const mg::Miniature<T>& mini,
                   T* f) {
    using V = typename VectorOf<T, kRhsLaneBytes<St, T>>::type;
    constexpr int NL = kRhsLaneBytes<St, T> / static_cast<int>(sizeof(T));
    const mg::FineLevel<T>& m = mini.fine;
    const GridExtent g = mini.g, small = m.g;
    const T* const S[3] = {Sx, Sy, Sz};
    std::vector<double> partials;
    // Per cell, with the fine level's rules of its class (those of its cell
    // in the miniature): f = d b. Memory traffic: the components read once,
    // f written once.
    const auto s = mg::reduceLines<1>(mg::LineBlocks(g), partials, [&](std::int64_t line, std::array<double, 1>& acc) {
        const std::int64_t j = line % g.ny, k = line / g.ny, base = line * g.nx;
        const std::int64_t jm = mg::miniaturePlace(j, g.ny, small.ny), km = mg::miniaturePlace(k, g.nz, small.nz);
        const std::int64_t lineOfMini = (jm + small.ny * km) * small.nx;
        // f * 0 over the line: 0, or NaN once a value of f is not finite.
        T probe = 0;
        V probes{};
        // Cell c (W a T), or the NL cells from c on (W lanes), which the
        // miniature's cell im of this line stands for.
        const auto cells = [&](auto lanes, std::int64_t c, std::int64_t im) __attribute__((always_inline)) {
            using W = decltype(lanes);
            const std::int64_t cm = lineOfMini + im;
            const std::uint8_t cl = m.cls[cm];
            const auto at = [&](int a, std::int64_t o) __attribute__((always_inline)) {
                return mg::loadAs<W>(S[a] + c + o);
            };
            W v{};
            if (cl == mg::kFull) {
                Neighbourhood all;
                all.present = allNeighbours<St>();
                v = rhsSumOf<St, true, W>(at, all, T(1), g, p);
            } else if (mg::isActive(cl)) {  // (not so only in a grid of one cell)
                const Neighbourhood nb = mg::partialNeighbourhood<St>(m, cm, im, jm, km, cl);
                const T d = mg::fineDiagonal<St>(m, cm, im, jm, km, cl);
                v = d * rhsSumOf<St, false, W>(at, nb, d, g, p);
            }
            if constexpr (std::is_same_v<W, T>) {
                f[c] = v;
                probe = probe + v * T(0);
            } else {
                storeLanes(f + c, v);
                probes = probes + v * T(0);
            }
        };
        const auto one = [&](std::int64_t i) { cells(T(0), base + i, mg::miniaturePlace(i, g.nx, small.nx)); };
        if (g.nx <= 2) {
            for (std::int64_t i = 0; i < g.nx; ++i) one(i);
        } else {
            // The cells between the ends share the class of the miniature's
            // middle cell: a vector at a time, each lane a cell.
            one(0);
            std::int64_t i = 1;
            for (; i + NL <= g.nx - 1; i += NL) cells(V{}, base + i, 1);
            for (; i < g.nx - 1; ++i) one(i);
            one(g.nx - 1);
        }
        for (int l = 0; l < NL; ++l) probe = probe + probes[l];
        acc[0] += probe != T(0);
    });
    return s[0] == 0;
}

}  // namespace

template <typename T>
bool fullGridRhs(const T* Sx, const T* Sy, const T* Sz, const SolverParameters<T>& p, T* f) {
    const mg::Miniature<T> mini(p);
    // In 2D Sz is never read: any field of the grid stands in for it.
    const T* sz = Sz != nullptr ? Sz : Sy;
    switch (mini.fine.stencil) {
        case Stencil::Face2D: return fullGridRhsOf<Stencil::Face2D>(Sx, Sy, sz, p, mini, f);
        case Stencil::Face3D: return fullGridRhsOf<Stencil::Face3D>(Sx, Sy, sz, p, mini, f);
        default: throw std::invalid_argument("the transform solve's right-hand side is the face-crossing stencil's");
    }
}

template <typename T>
std::vector<T> faceCrossingEigenvalues(const SolverParameters<T>& p, int axis) {
    if (p.Kernel != FACE_CROSSING)
        throw std::invalid_argument("the DCT-II diagonalises the operator of the face-crossing stencil only");
    if (axis < 0 || axis > 2) throw std::invalid_argument("axis must be 0, 1 or 2");
    const std::int64_t n = p.BoxSize[axis];
    const double w = static_cast<double>(axis == 0 ? p.WeightX : axis == 1 ? p.WeightY : p.WeightZ);
    const double pi = std::acos(-1.0);
    std::vector<T> e(static_cast<std::size_t>(n));
    for (std::int64_t q = 0; q < n; ++q) {
        const double s = std::sin(pi * static_cast<double>(q) / (2.0 * static_cast<double>(n)));
        e[static_cast<std::size_t>(q)] = static_cast<T>(4.0 * w * s * s);
    }
    return e;
}

template <typename T>
bool divideByEigenvalues(T* x, const T* ex, const T* ey, const T* ez, const GridExtent& g) {
    using V = Lanes<T>;
    constexpr int NL = kLanes<T>;
    std::vector<double> partials;
    const auto s = mg::reduceLines<1>(mg::LineBlocks(g), partials, [&](std::int64_t line, std::array<double, 1>& acc) {
        const std::int64_t j = line % g.ny, k = line / g.ny;
        T* row = x + line * g.nx;
        const T across = ey[j] + ez[k];
        // The quotients times 0 over the line: 0, or NaN once one is not finite.
        T probe = 0;
        V probes{};
        std::int64_t i = 0;
        if (line == 0) {
            probe = row[0] * T(0);  // the sum of the right-hand side: finite, or the others are not
            row[0] = 0;             // the constant's coefficient: 0, for zero mean
            i = 1;
        }
        for (; i + NL <= g.nx; i += NL) {
            const V q = loadLanes<T>(row + i) / (loadLanes<T>(ex + i) + across);
            storeLanes(row + i, q);
            probes = probes + q * T(0);
        }
        for (; i < g.nx; ++i) {
            row[i] = row[i] / (ex[i] + across);
            probe = probe + row[i] * T(0);
        }
        for (int l = 0; l < NL; ++l) probe = probe + probes[l];
        acc[0] += probe != T(0);
    });
    return s[0] == 0;
}

template bool fullGridRhs(const float*, const float*, const float*, const SolverParameters<float>&, float*);
template bool fullGridRhs(const double*, const double*, const double*, const SolverParameters<double>&, double*);
template std::vector<float> faceCrossingEigenvalues(const SolverParameters<float>&, int);
template std::vector<double> faceCrossingEigenvalues(const SolverParameters<double>&, int);
template bool divideByEigenvalues(float*, const float*, const float*, const float*, const GridExtent&);
template bool divideByEigenvalues(double*, const double*, const double*, const double*, const GridExtent&);

}  // namespace zelkor
