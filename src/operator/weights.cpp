// The neighbour weights: closed forms, and the cell-centered integrals summed in a fixed order and cached.
#include "operator/weights.h"

#include "base/work_team.h"

#include <omp.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <cstddef>
#include <cstring>
#include <iterator>
#include <list>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace zelkor {
namespace {

constexpr int kSteps = 1000;  // midpoint steps in phi, and in theta per phi
constexpr int kRingRows = 1024;  // rows evaluated ahead of the running sum, at most
constexpr double kHalfPi = 1.5707963267948966;

// What a direction (theta, phi) contributes besides the solid-angle element
// cos(theta) sin(theta) dtheta dphi, with p, q its transverse displacement.
enum class Integrand {
    Face,    // (u - p)(w - q): overlap of the face with its copy shifted by (p, q)
    Edge,    // (w - q) p: overlap along the shared edge times the displacement across it
    Corner,  // p q
};

enum class Schedule { Sequential, Parallel };

// One half of the direction domain D(n, u, w): the angles theta from the
// normal and phi in [phiLo, phiHi] whose displacement after a distance n
// along the normal, p = n tan(theta) cos(phi) and q = n tan(theta) sin(phi),
// stays within u x w. Below phi* = atan(w / u) theta ends where p reaches u,
// above it where q reaches w.
struct Piece {
    double n, u, w;
    double phiLo, phiHi;
    bool boundByU;
    Integrand g;
    int sum;  // index of the running sum the piece adds to
};

// The samples of row i of a piece (phi_i fixed, theta ascending) into out.
// The one place a sample's value is formed: the sequential and the parallel
// sums both read what this writes, so they agree bit for bit.
void sampleRow(const Piece& pc, int i, double* out) {
    const double phi = ((i + 0.5) / kSteps) * (pc.phiHi - pc.phiLo) + pc.phiLo;
    const double dPhi = (pc.phiHi - pc.phiLo) * 0.001;
    const double sinPhi = std::sin(phi);
    const double cosPhi = std::cos(phi);
    const double thetaMax = pc.boundByU ? std::atan(pc.u / (pc.n * cosPhi)) : std::atan(pc.w / (pc.n * sinPhi));
    const double dTheta = thetaMax * 0.001;
    for (int j = 0; j < kSteps; ++j) {
        const double theta = ((j + 0.5) / kSteps) * thetaMax;
        const double tanTheta = std::tan(theta);
        const double p = (tanTheta * pc.n) * cosPhi;
        const double q = (tanTheta * pc.n) * sinPhi;
        double g = 0;
        switch (pc.g) {
            case Integrand::Face: g = (pc.u - p) * (pc.w - q); break;
            case Integrand::Edge: g = (pc.w - q) * p; break;
            case Integrand::Corner: g = (((pc.n * pc.n * tanTheta) * tanTheta) * sinPhi) * cosPhi; break;
        }
        out[j] = std::cos(theta) * g * std::sin(theta) * dTheta * dPhi;
    }
}

// The rounding order of the running sum is part of the result.
void addInOrder(const double* samples, std::size_t count, double& sum) {
    for (std::size_t k = 0; k < count; ++k) sum += samples[k];
}

// Adds the samples of every piece, in piece order, row by row, theta
// ascending, to sums[piece.sum].
void accumulate(const std::vector<Piece>& pieces, double* sums, Schedule schedule) {
    if (schedule == Schedule::Sequential) {
        std::vector<double> row(kSteps);
        for (const Piece& pc : pieces)
            for (int i = 0; i < kSteps; ++i) {
                sampleRow(pc, i, row.data());
                addInOrder(row.data(), kSteps, sums[pc.sum]);
            }
        return;
    }
    // One team over the rows of all pieces, without a barrier between them:
    // the work team, one block per thread, so that a call that runs only
    // block loops starts no OpenMP team for its weights. Rows are claimed in
    // order and written to a ring of kRingRows rows; block 0, which the
    // calling thread takes first, adds every finished row, in row order, to
    // its piece's running sum between rows of its own, and a block that gets
    // kRingRows ahead of the sum waits for its slot. Whichever threads run
    // the blocks, the sums add the same rows in the same order.
    const int totalRows = static_cast<int>(pieces.size()) * kSteps;
    // left uninitialised: its pages are first touched by the threads filling it
    const std::unique_ptr<double[]> ring(new double[static_cast<std::size_t>(kRingRows) * kSteps]);
    std::vector<std::atomic<int>> filled(kRingRows);  // 1 + the row a slot holds, 0 while empty
    for (std::atomic<int>& f : filled) f.store(0, std::memory_order_relaxed);
    std::atomic<int> nextRow{0};
    std::atomic<int> addedRows{0};
    const auto slot = [&](int row) { return ring.get() + static_cast<std::size_t>(row % kRingRows) * kSteps; };
    const auto addFinishedRows = [&] {  // thread 0 only
        int row = addedRows.load(std::memory_order_relaxed);
        while (row < totalRows && filled[row % kRingRows].load(std::memory_order_acquire) == row + 1) {
            addInOrder(slot(row), kSteps, sums[pieces[row / kSteps].sum]);
            addedRows.store(++row, std::memory_order_release);
        }
        return row;
    };
    forEachBlock(omp_get_max_threads(), [&](std::int64_t block) {
        const bool adder = block == 0;
        for (;;) {
            if (adder) addFinishedRows();
            const int row = nextRow.fetch_add(1, std::memory_order_relaxed);
            if (row >= totalRows) break;
            while (row >= addedRows.load(std::memory_order_acquire) + kRingRows) {
                if (adder)
                    addFinishedRows();
                else
                    std::this_thread::yield();
            }
            sampleRow(pieces[row / kSteps], row % kSteps, slot(row));
            filled[row % kRingRows].store(row + 1, std::memory_order_release);
        }
        if (adder)
            while (addFinishedRows() < totalRows) std::this_thread::yield();
    });
}

struct IntegralArgs {
    Integrand g;
    double a, b, c;
};

// D(n, u, w) as its two pieces.
void appendDomain(std::vector<Piece>& pieces, Integrand g, double n, double u, double w, int sum) {
    const double phiStar = std::atan(w / u);
    pieces.push_back({n, u, w, 0.0, phiStar, true, g, sum});
    pieces.push_back({n, u, w, phiStar, kHalfPi, false, g, sum});
}

// The domains of each integral, one per normal the directions are measured
// from: face D(c, a, b); edge D(c, a, b), D(a, c, b); corner D(c, a, b),
// D(a, c, b), D(b, a, c).
void appendIntegral(std::vector<Piece>& pieces, const IntegralArgs& s, int sum) {
    switch (s.g) {
        case Integrand::Face: appendDomain(pieces, s.g, s.c, s.a, s.b, sum); break;
        case Integrand::Edge:
            appendDomain(pieces, s.g, s.c, s.a, s.b, sum);
            appendDomain(pieces, s.g, s.a, s.c, s.b, sum);
            break;
        case Integrand::Corner:
            appendDomain(pieces, s.g, s.c, s.a, s.b, sum);
            appendDomain(pieces, s.g, s.a, s.c, s.b, sum);
            appendDomain(pieces, s.g, s.b, s.a, s.c, sum);
            break;
    }
}

// Symmetric copies of the quadrant the pieces cover.
double symmetryFactor(Integrand g) {
    switch (g) {
        case Integrand::Face: return 4.0;
        case Integrand::Edge: return 2.0;
        case Integrand::Corner: return 1.0;
    }
    return 1.0;
}

// Evaluates count integrals into out, each with its own running sum; all
// their pieces go through one pipeline.
void integrate(const IntegralArgs* integrals, int count, double* out, Schedule schedule) {
    std::vector<Piece> pieces;
    std::vector<double> sums(count, 0.0);
    for (int k = 0; k < count; ++k) appendIntegral(pieces, integrals[k], k);
    accumulate(pieces, sums.data(), schedule);
    for (int k = 0; k < count; ++k) out[k] = symmetryFactor(integrals[k].g) * sums[k];
}

double integrateOne(Integrand g, double a, double b, double c, Schedule schedule) {
    const IntegralArgs args{g, a, b, c};
    double value = 0;
    integrate(&args, 1, &value, schedule);
    return value;
}

// The seven weights in this order.
template <typename T>
T SolverParameters<T>::* const kWeightFields[7] = {
    &SolverParameters<T>::WeightX,  &SolverParameters<T>::WeightY,  &SolverParameters<T>::WeightZ,
    &SolverParameters<T>::WeightXY, &SolverParameters<T>::WeightXZ, &SolverParameters<T>::WeightYZ,
    &SolverParameters<T>::WeightXYZ};

// 3D cell-centered weights in the order of kWeightFields, evaluated in double
// with lengths in units of dx.
template <typename T>
void cellCenteredWeights3D(const T* deltas, T* weights, Schedule schedule) {
    const double Lx = 1.0;
    const double Ly = static_cast<double>(deltas[1]) / static_cast<double>(deltas[0]);
    const double Lz = static_cast<double>(deltas[2]) / static_cast<double>(deltas[0]);
    const IntegralArgs integrals[7] = {
        {Integrand::Face, Lz, Ly, Lx},   {Integrand::Face, Lx, Lz, Ly}, {Integrand::Face, Lx, Ly, Lz},
        {Integrand::Edge, Lx, Lz, Ly},   {Integrand::Edge, Lx, Ly, Lz}, {Integrand::Edge, Ly, Lx, Lz},
        {Integrand::Corner, Lx, Ly, Lz},
    };
    double I[7];
    integrate(integrals, 7, I, schedule);
    const double Fx = I[0], Fy = I[1], Fz = I[2], Exy = I[3], Exz = I[4], Eyz = I[5], C = I[6];
    const double K = (4.0 * ((Exy + Exz) + Eyz) + 2.0 * ((Fy + Fx) + Fz)) + 8.0 * C;
    for (int k = 0; k < 7; ++k) weights[k] = static_cast<T>(I[k] / K);
}

template <typename T>
void setWeights(SolverParameters<T>& p, const T* weights) {
    for (int k = 0; k < 7; ++k) p.*kWeightFields<T>[k] = weights[k];
}

// The closed-form cases, evaluated in T.
template <typename T>
void closedFormWeights(SolverParameters<T>& p, int ndim) {
    const T dx = p.BoxDeltas[0], dy = p.BoxDeltas[1], dz = p.BoxDeltas[2];
    if (ndim == 3) {  // face crossing: shares of the face areas
        const T Ax = dy * dz, Ay = dx * dz, Az = dx * dy;
        const T S = (Ax + Ay) + Az;
        p.WeightX = Ax / (T(2) * S);
        p.WeightY = Ay / (T(2) * S);
        p.WeightZ = Az / (T(2) * S);
    } else if (p.Kernel == CELL_CENTERED) {
        const T H = std::sqrt(dx * dx + dy * dy);
        const T Q = T(4) * H;
        p.WeightX = T(2) * (H - dy) / Q;
        p.WeightY = T(2) * (H - dx) / Q;
        p.WeightXY = ((dx + dy) - H) / Q;
    } else {
        const T S = T(2) * dx + T(2) * dy;
        p.WeightX = T(2) * dy / (T(2) * S);
        p.WeightY = T(2) * dx / (T(2) * S);
    }
}

// The 3D cell-centered weights of the last few set-ups of element type T,
// keyed on the bit patterns of their spacings (the kernel, the number of
// dimensions and T are fixed by where the record is used), most recent
// first. Calls on several threads share it: the lock guards the list only,
// never the quadrature, so set-ups of different spacings are computed side by
// side, while a set-up whose spacings another thread is computing waits for
// that result instead of computing it again.
template <typename T>
struct CellCenteredCache {
    struct Entry {
        T deltas[3];
        T weights[7];
        bool ready;
        std::thread::id owner;  // the thread computing it while not ready
    };
    static constexpr std::size_t kKept = 8;  // ready entries

    std::mutex lock;
    std::condition_variable done;
    std::list<Entry> entries;
};

template <typename T>
CellCenteredCache<T>& cellCenteredCache() {
    static CellCenteredCache<T> cache;
    return cache;
}

// Takes the weights of p's spacings from the cache, or computes and keeps them.
template <typename T>
void cachedCellCenteredWeights(SolverParameters<T>& p) {
    using Cache = CellCenteredCache<T>;
    Cache& cache = cellCenteredCache<T>();
    const auto sameSpacings = [&](const typename Cache::Entry& e) {
        return std::memcmp(e.deltas, p.BoxDeltas, sizeof e.deltas) == 0;
    };
    std::unique_lock<std::mutex> held(cache.lock);
    for (;;) {
        const auto found = std::find_if(cache.entries.begin(), cache.entries.end(), sameSpacings);
        if (found == cache.entries.end()) break;
        if (found->ready) {
            cache.entries.splice(cache.entries.begin(), cache.entries, found);
            setWeights(p, found->weights);
            return;
        }
        if (found->owner == std::this_thread::get_id()) {
            // Only possible from inside that very computation: compute apart.
            held.unlock();
            T weights[7];
            cellCenteredWeights3D(p.BoxDeltas, weights, Schedule::Parallel);
            setWeights(p, weights);
            return;
        }
        cache.done.wait(held);  // and look again: the entry may be gone if that computation failed
    }
    cache.entries.push_front({});
    const auto mine = cache.entries.begin();
    std::memcpy(mine->deltas, p.BoxDeltas, sizeof mine->deltas);
    mine->ready = false;
    mine->owner = std::this_thread::get_id();
    held.unlock();

    T weights[7];
    try {
        cellCenteredWeights3D(p.BoxDeltas, weights, Schedule::Parallel);
    } catch (...) {
        held.lock();
        cache.entries.erase(mine);
        held.unlock();
        cache.done.notify_all();
        throw;
    }

    held.lock();
    std::memcpy(mine->weights, weights, sizeof weights);
    mine->ready = true;
    std::size_t ready = 0;
    for (auto e = cache.entries.begin(); e != cache.entries.end();)
        e = e->ready && ++ready > Cache::kKept ? cache.entries.erase(e) : std::next(e);
    held.unlock();
    cache.done.notify_all();
    setWeights(p, weights);
}

}  // namespace

double faceIntegral(double a, double b, double c) { return integrateOne(Integrand::Face, a, b, c, Schedule::Parallel); }
double edgeIntegral(double a, double b, double c) { return integrateOne(Integrand::Edge, a, b, c, Schedule::Parallel); }
double cornerIntegral(double a, double b, double c) {
    return integrateOne(Integrand::Corner, a, b, c, Schedule::Parallel);
}

double faceIntegralSequential(double a, double b, double c) {
    return integrateOne(Integrand::Face, a, b, c, Schedule::Sequential);
}
double edgeIntegralSequential(double a, double b, double c) {
    return integrateOne(Integrand::Edge, a, b, c, Schedule::Sequential);
}
double cornerIntegralSequential(double a, double b, double c) {
    return integrateOne(Integrand::Corner, a, b, c, Schedule::Sequential);
}

template <typename T>
void computeWeights(SolverParameters<T>& p, int ndim) {
    if (ndim != 3 || p.Kernel != CELL_CENTERED) {
        closedFormWeights(p, ndim);
        return;
    }
    cachedCellCenteredWeights(p);
}

template <typename T>
void computeWeightsSequential(SolverParameters<T>& p, int ndim) {
    if (ndim != 3 || p.Kernel != CELL_CENTERED) {
        closedFormWeights(p, ndim);
        return;
    }
    T weights[7];
    cellCenteredWeights3D(p.BoxDeltas, weights, Schedule::Sequential);
    setWeights(p, weights);
}

namespace {

template <typename T>
void forgetReadyWeights() {
    CellCenteredCache<T>& cache = cellCenteredCache<T>();
    const std::lock_guard<std::mutex> held(cache.lock);
    cache.entries.remove_if([](const typename CellCenteredCache<T>::Entry& e) { return e.ready; });
}

}  // namespace

void clearWeightCache() {
    forgetReadyWeights<float>();
    forgetReadyWeights<double>();
}

template void computeWeights<float>(SolverParameters<float>&, int);
template void computeWeights<double>(SolverParameters<double>&, int);
template void computeWeightsSequential<float>(SolverParameters<float>&, int);
template void computeWeightsSequential<double>(SolverParameters<double>&, int);

}  // namespace zelkor
