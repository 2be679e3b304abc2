// The connected pieces of the domain, and the removal of each piece's mean.
#include "multigrid/pieces.h"

#include <algorithm>
#include <numeric>

namespace zelkor {
namespace mg {
namespace {

// A neighbouring line (dj, dk) of the stencil, in the positive half, and
// whether the stencil reaches it with an x displacement too: then runs one
// cell apart along x touch.
struct LineStep {
    int dj, dk;
    bool diagonal;
};

template <Stencil St>
std::vector<LineStep> lineSteps() {
    std::vector<LineStep> steps;
    forEachNeighbour<St>([&](auto e) {
        using E = decltype(e);
        if (!(E::dk > 0 || (E::dk == 0 && E::dj > 0))) return;
        for (auto& s : steps)
            if (s.dj == E::dj && s.dk == E::dk) {
                s.diagonal = s.diagonal || E::di != 0;
                return;
            }
        steps.push_back({E::dj, E::dk, E::di != 0});
    });
    return steps;
}

std::int64_t findRoot(std::vector<std::int64_t>& parent, std::int64_t r) {
    while (parent[r] != r) {
        parent[r] = parent[parent[r]];
        r = parent[r];
    }
    return r;
}

void join(std::vector<std::int64_t>& parent, std::int64_t a, std::int64_t b) {
    a = findRoot(parent, a);
    b = findRoot(parent, b);
    if (a == b) return;
    if (a < b)
        parent[b] = a;
    else
        parent[a] = b;
}

// Finds the runs of the cells of g where outside(c) is false, in cell order
// (first, length, lineRuns of pieces): a run starts at each cell inside where
// startsRun(c, i) holds (i its x index), and the cells up to the next start
// or the next cell outside belong to it. Returns the union-find forest of the
// runs, each its own root.
template <typename Outside, typename StartsRun>
std::vector<std::int64_t> findRuns(const GridExtent& g, Outside&& outside, StartsRun&& startsRun, Pieces& pieces) {
    const LineBlocks lb(g);
    pieces.lineRuns.assign(static_cast<std::size_t>(lb.lines + 1), 0);
    forEachLine(lb, [&](std::int64_t line) {
        std::int64_t runs = 0;
        const std::int64_t base = line * g.nx;
        for (std::int64_t i = 0; i < g.nx; ++i)
            if (!outside(base + i) && startsRun(base + i, i)) ++runs;
        pieces.lineRuns[line + 1] = runs;
    });
    std::partial_sum(pieces.lineRuns.begin(), pieces.lineRuns.end(), pieces.lineRuns.begin());
    const std::int64_t runs = pieces.lineRuns[lb.lines];
    pieces.first.resize(runs);
    pieces.length.resize(runs);
    forEachLine(lb, [&](std::int64_t line) {
        std::int64_t r = pieces.lineRuns[line];
        const std::int64_t base = line * g.nx;
        for (std::int64_t i = 0; i < g.nx; ++i) {
            if (outside(base + i)) continue;
            if (startsRun(base + i, i)) {
                pieces.first[r] = base + i;
                pieces.length[r] = 0;
                ++r;
            }
            ++pieces.length[r - 1];
        }
    });
    std::vector<std::int64_t> parent(runs);
    std::iota(parent.begin(), parent.end(), std::int64_t(0));
    return parent;
}

// Joins the runs of neighbouring lines that touch under the stencil st.
void joinTouchingRuns(const GridExtent& g, Stencil st, const Pieces& pieces, std::vector<std::int64_t>& parent) {
    const LineBlocks lb(g);
    const auto steps = withStencil(st, [](auto s) { return lineSteps<decltype(s)::value>(); });
    for (std::int64_t line = 0; line < lb.lines; ++line) {
        const std::int64_t j = line % g.ny, k = line / g.ny;
        for (const LineStep& s : steps) {
            const std::int64_t j2 = j + s.dj, k2 = k + s.dk;
            if (j2 < 0 || j2 >= g.ny || k2 < 0 || k2 >= g.nz) continue;
            const std::int64_t line2 = j2 + g.ny * k2;
            const std::int64_t e = s.diagonal ? 1 : 0;
            std::int64_t a = pieces.lineRuns[line], aEnd = pieces.lineRuns[line + 1];
            std::int64_t b = pieces.lineRuns[line2], bEnd = pieces.lineRuns[line2 + 1];
            while (a < aEnd && b < bEnd) {
                const std::int64_t a0 = pieces.first[a] - line * g.nx, a1 = a0 + pieces.length[a];
                const std::int64_t b0 = pieces.first[b] - line2 * g.nx, b1 = b0 + pieces.length[b];
                if (b0 < a1 + e && a0 < b1 + e) join(parent, a, b);
                if (a1 < b1)
                    ++a;
                else
                    ++b;
            }
        }
    }
}

// With edge factors (FineLevel::weighted): joins the runs along the edges of
// nonzero factor that leave each cell for another line.
template <Stencil St, typename T>
void joinWeightedRuns(const FineLevel<T>& fine, const Pieces& pieces, std::vector<std::int64_t>& parent) {
    const GridExtent g = fine.g;
    // The run that holds cell c of line `line`.
    const auto runOf = [&](std::int64_t line, std::int64_t c) {
        const auto from = pieces.first.begin() + pieces.lineRuns[line];
        const auto to = pieces.first.begin() + pieces.lineRuns[line + 1];
        return static_cast<std::int64_t>(std::upper_bound(from, to, c) - pieces.first.begin()) - 1;
    };
    for (std::int64_t line = 0; line < g.ny * g.nz; ++line)
        for (std::int64_t u = pieces.lineRuns[line]; u < pieces.lineRuns[line + 1]; ++u)
            for (std::int64_t c = pieces.first[u]; c < pieces.first[u] + pieces.length[u]; ++c) {
                const std::uint32_t present = fine.present[c];
                forEachNeighbour<St>([&](auto e) {
                    using E = decltype(e);
                    if (!(E::dk > 0 || (E::dk == 0 && E::dj > 0)) || !((present >> E::n) & 1u)) return;
                    join(parent, u, runOf(line + E::dj + g.ny * E::dk, c + offsetOf(E::di, E::dj, E::dk, g)));
                });
            }
}

// Runs and their joins of the cells where outside(c) is false, joined where
// they touch under st; the root of each piece is its first run.
template <typename Outside>
std::vector<std::int64_t> joinedRuns(const GridExtent& g, Stencil st, Outside&& outside, Pieces& pieces) {
    std::vector<std::int64_t> parent = findRuns(
        g, outside, [&](std::int64_t c, std::int64_t i) { return i == 0 || outside(c - 1); }, pieces);
    joinTouchingRuns(g, st, pieces, parent);
    return parent;
}

}  // namespace

template <typename T>
void findPieces(const FineLevel<T>& fine, Pieces& pieces) {
    const std::uint8_t* cls = fine.cls.get();
    const auto outside = [cls](std::int64_t c) { return cls[c] == kOutside; };
    std::vector<std::int64_t> parent;
    if (!fine.weighted) {
        parent = joinedRuns(fine.g, fine.stencil, outside, pieces);
    } else {
        // With edge factors a run starts at a cell not joined to its -x
        // neighbour by an edge of nonzero factor (neighbour 1 of every
        // stencil), and runs join along the weighted edges only.
        parent = findRuns(
            fine.g, outside, [&](std::int64_t c, std::int64_t) { return !((fine.present[c] >> 1) & 1u); }, pieces);
        withStencil(fine.stencil, [&](auto st) { joinWeightedRuns<decltype(st)::value>(fine, pieces, parent); });
    }
    const std::int64_t runs = static_cast<std::int64_t>(pieces.first.size());

    pieces.piece.resize(runs);
    pieces.sizes.clear();
    pieces.activeSizes.clear();
    std::vector<std::int32_t> label(runs, -1);
    for (std::int64_t r = 0; r < runs; ++r) {
        const std::int64_t root = findRoot(parent, r);
        if (label[root] < 0) {
            label[root] = static_cast<std::int32_t>(pieces.sizes.size());
            pieces.sizes.push_back(0);
            pieces.activeSizes.push_back(0);
        }
        const std::int32_t id = label[root];
        pieces.piece[r] = id;
        pieces.sizes[id] += pieces.length[r];
        if (isActive(cls[pieces.first[r]])) pieces.activeSizes[id] += pieces.length[r];
    }
}

template <typename T>
void removePieceMeans(const FineLevel<T>& fine, const Pieces& pieces, T* v, std::vector<double>& work) {
    const LineBlocks lb = fine.blocks();
    const std::int64_t runs = static_cast<std::int64_t>(pieces.first.size());
    work.assign(static_cast<std::size_t>(runs + pieces.count()), 0.0);
    double* runSum = work.data();
    double* mean = work.data() + runs;
    forEachLine(lb, [&](std::int64_t line) {
        for (std::int64_t r = pieces.lineRuns[line]; r < pieces.lineRuns[line + 1]; ++r) {
            double s = 0;
            for (std::int64_t c = pieces.first[r]; c < pieces.first[r] + pieces.length[r]; ++c)
                if (isActive(fine.cls[c])) s += static_cast<double>(v[c]);
            runSum[r] = s;
        }
    });
    for (std::int64_t r = 0; r < runs; ++r) mean[pieces.piece[r]] += runSum[r];
    for (std::int64_t q = 0; q < pieces.count(); ++q)
        mean[q] = pieces.activeSizes[q] > 0 ? mean[q] / static_cast<double>(pieces.activeSizes[q]) : 0.0;
    forEachLine(lb, [&](std::int64_t line) {
        for (std::int64_t r = pieces.lineRuns[line]; r < pieces.lineRuns[line + 1]; ++r) {
            const T m = static_cast<T>(mean[pieces.piece[r]]);
            for (std::int64_t c = pieces.first[r]; c < pieces.first[r] + pieces.length[r]; ++c)
                if (isActive(fine.cls[c])) v[c] = v[c] - m;
        }
    });
}

std::vector<std::int64_t> labelPieces(const std::uint8_t* inside, const GridExtent& g, Stencil st,
                                      std::int64_t minSize, std::int32_t* labels, const std::int64_t strides[3]) {
    Pieces pieces;
    std::vector<std::int64_t> parent =
        joinedRuns(g, st, [inside](std::int64_t c) { return inside[c] == 0; }, pieces);
    const auto runs = static_cast<std::int64_t>(pieces.first.size());
    const auto offset = [&](std::int64_t c) {
        const std::int64_t i = c % g.nx, line = c / g.nx;
        return i * strides[0] + (line % g.ny) * strides[1] + (line / g.ny) * strides[2];
    };

    // Each piece's first cell in the labels' memory order is the first cell
    // of one of its runs (the offsets grow along a run); the pieces are
    // numbered in the order of those cells.
    struct Found {
        std::int64_t key, size;
    };
    std::vector<Found> found(static_cast<std::size_t>(runs), Found{0, 0});
    for (std::int64_t r = 0; r < runs; ++r) {
        const std::int64_t root = findRoot(parent, r);
        Found& piece = found[root];
        const std::int64_t key = offset(pieces.first[r]);
        piece.key = piece.size == 0 ? key : std::min(piece.key, key);
        piece.size += pieces.length[r];
    }
    std::vector<std::int64_t> order;
    for (std::int64_t r = 0; r < runs; ++r)
        if (parent[r] == r && found[r].size >= minSize) order.push_back(r);
    std::sort(order.begin(), order.end(), [&](std::int64_t a, std::int64_t b) { return found[a].key < found[b].key; });
    std::vector<std::int32_t> number(static_cast<std::size_t>(runs), 0);
    std::vector<std::int64_t> sizes;
    sizes.reserve(order.size());
    for (const std::int64_t root : order) {
        sizes.push_back(found[root].size);
        number[root] = static_cast<std::int32_t>(sizes.size());
    }
    for (std::int64_t r = 0; r < runs; ++r) number[r] = number[findRoot(parent, r)];  // a root comes first

    forEachLine(LineBlocks(g), [&](std::int64_t line) {
        std::int32_t* out = labels + offset(line * g.nx);
        std::int64_t i = 0;
        for (std::int64_t r = pieces.lineRuns[line]; r < pieces.lineRuns[line + 1]; ++r) {
            const std::int64_t begin = pieces.first[r] - line * g.nx, end = begin + pieces.length[r];
            for (; i < begin; ++i) out[i * strides[0]] = 0;
            for (; i < end; ++i) out[i * strides[0]] = number[r];
        }
        for (; i < g.nx; ++i) out[i * strides[0]] = 0;
    });
    return sizes;
}

template void findPieces(const FineLevel<float>&, Pieces&);
template void findPieces(const FineLevel<double>&, Pieces&);
template void removePieceMeans(const FineLevel<float>&, const Pieces&, float*, std::vector<double>&);
template void removePieceMeans(const FineLevel<double>&, const Pieces&, double*, std::vector<double>&);

}  // namespace mg
}  // namespace zelkor
