// The native face of the zelkor package: the host CG and the multigrid solve
// on arrays the Python layer has already put in the core layout (Fortran
// order [x, y(, z)], float32 or float64, x fastest). Nothing is copied or
// cast here; the interpreter lock is released for the solve.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <new>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/SolverParameters.h"
#include "base/console.h"
#include "base/threading.h"
#include "base/work_team.h"
#include "bind/history_array.h"
#include "bind/python_interrupt.h"
#include "call/driver.h"
#include "cg/CgMonitor.h"
#include "cg/ResidualHistory.h"
#include "cg/cg_cpu.h"
#include "cg/vector_cpu.h"
#include "multigrid/multigrid.h"
#include "multigrid/pieces.h"
#include "multigrid/residual.h"
#include "multigrid/transform_passes.h"
#include "multigrid/weighted_domain.h"
#include "operator/operator_cpu.h"
#include "operator/weights.h"

namespace py = pybind11;

namespace {

// The log lines of one call, for the Python layer to turn into warnings.
std::vector<std::string> linesOf(const std::ostringstream& log) {
    std::vector<std::string> lines;
    std::istringstream in(log.str());
    for (std::string line; std::getline(in, line);)
        if (!line.empty()) lines.push_back(line);
    return lines;
}

// The geometry of one solve: the arrays' data in the core layout.
template <typename T>
struct Fields {
    const T* Sx = nullptr;
    const T* Sy = nullptr;
    const T* Sz = nullptr;
    std::vector<py::ssize_t> shape;
};

template <typename T>
const T* fieldData(const py::array& a, const char* name, const std::vector<py::ssize_t>& shape) {
    if (!py::isinstance<py::array_t<T>>(a))
        throw py::type_error(std::string(name) + " must have the dtype of Sx");
    if (a.ndim() != static_cast<py::ssize_t>(shape.size()) ||
        !std::equal(shape.begin(), shape.end(), a.shape()))
        throw py::value_error(std::string(name) + " must have the shape of Sx");
    if (!(a.flags() & py::array::f_style) || !(a.flags() & py::detail::npy_api::NPY_ARRAY_ALIGNED_))
        throw py::value_error(std::string(name) + " must be an aligned Fortran-contiguous array");
    return static_cast<const T*>(a.data());
}

// The extents of a, the first array of a call, which must have ndim (2 or 3)
// of them.
std::vector<py::ssize_t> gridShapeOf(const py::array& a, const char* name, int ndim) {
    if (ndim != 2 && ndim != 3) throw py::value_error("ndim must be 2 or 3");
    if (a.ndim() != ndim) throw py::value_error(std::string(name) + " must have ndim dimensions");
    std::vector<py::ssize_t> shape(a.shape(), a.shape() + ndim);
    for (py::ssize_t extent : shape)
        if (extent < 1 || extent > std::numeric_limits<std::int32_t>::max())
            throw py::value_error("every extent must be between 1 and 2147483647 cells");
    return shape;
}

template <typename T>
Fields<T> fieldsOf(const py::array& Sx, const py::array& Sy, const py::object& Sz, int ndim) {
    Fields<T> f;
    f.shape = gridShapeOf(Sx, "Sx", ndim);
    f.Sx = fieldData<T>(Sx, "Sx", f.shape);
    f.Sy = fieldData<T>(Sy, "Sy", f.shape);
    if (ndim == 3) {
        if (Sz.is_none()) throw py::value_error("a 3D solve needs Sz");
        f.Sz = fieldData<T>(Sz.cast<py::array>(), "Sz", f.shape);
    } else {
        f.Sz = f.Sy;  // never read in 2D; any field of the right length
    }
    return f;
}

std::int32_t kernelOf(const std::string& stencil) {
    if (stencil == "face-crossing") return zelkor::FACE_CROSSING;
    if (stencil == "cell-centered") return zelkor::CELL_CENTERED;
    throw py::value_error("stencil must be 'face-crossing' or 'cell-centered'");
}

// The variances of the gradient, one array per component in the core layout
// and the dtype of the solve; none when `variance` is None.
template <typename T>
zelkor::GradientVariance<T> varianceOf(const py::object& variance, const std::vector<py::ssize_t>& shape) {
    zelkor::GradientVariance<T> v;
    if (variance.is_none()) return v;
    const auto ndim = static_cast<py::ssize_t>(shape.size());
    if (!py::isinstance<py::tuple>(variance) || py::len(variance) != static_cast<std::size_t>(ndim))
        throw py::value_error("variance must be a tuple of one array per component");
    const py::tuple parts = variance.cast<py::tuple>();
    static const char* const names[3] = {"variance[0]", "variance[1]", "variance[2]"};
    for (py::ssize_t a = 0; a < ndim; ++a) {
        const py::object part = parts[static_cast<std::size_t>(a)];
        if (!py::isinstance<py::array>(part)) throw py::type_error(std::string(names[a]) + " must be an array");
        v.component[a] = fieldData<T>(part.cast<py::array>(), names[a], shape);
    }
    return v;
}

// The record exactly as solver's solve<T> fills it: defaults, geometry from
// the shape, spacings (dz = 1 in 2D), options, then the weights, whose 3D
// cell-centered integrals run on the call's team (of block loops).
template <typename T>
zelkor::SolverParameters<T> parametersOf(const Fields<T>& f, const std::vector<double>& spacing,
                                         const std::string& stencil, double rtol, double atol,
                                         std::optional<int> threads) {
    const auto ndim = static_cast<int>(f.shape.size());
    if (static_cast<int>(spacing.size()) != ndim) throw py::value_error("spacing must hold one value per axis");
    zelkor::SolverParameters<T> p;
    zelkor::setBoxSize(p, f.shape[0], f.shape[1], ndim == 3 ? f.shape[2] : 1);
    p.BoxDeltas[0] = static_cast<T>(spacing[0]);
    p.BoxDeltas[1] = static_cast<T>(spacing[1]);
    p.BoxDeltas[2] = ndim == 3 ? static_cast<T>(spacing[2]) : T(1);
    p.solverToleranceRel = static_cast<T>(rtol);
    p.solverToleranceAbs = static_cast<T>(atol);
    p.Kernel = kernelOf(stencil);
    const zelkor::ThreadCountScope team(threads.value_or(zelkor::defaultThreadCount()), zelkor::TeamUse::BlockLoops);
    zelkor::computeWeights(p, ndim);
    return p;
}

// Cells per block of the binding's own loops over whole fields.
constexpr std::int64_t kBlockCells = std::int64_t{1} << 16;

template <typename F>
void forEachCellBlock(std::int64_t n, F&& body) {
    zelkor::forEachBlock((n + kBlockCells - 1) / kBlockCells, [&](std::int64_t b) {
        body(b, b * kBlockCells, std::min(n, (b + 1) * kBlockCells));
    });
}

// K counts over the cells [0, n): count(begin, end, counts) adds those of
// one block to its own slot, and the slots are added once the loop is done.
template <int K, typename F>
std::array<std::int64_t, K> countCellBlocks(std::int64_t n, F&& count) {
    std::vector<std::array<std::int64_t, K>> slots(static_cast<std::size_t>((n + kBlockCells - 1) / kBlockCells));
    forEachCellBlock(n, [&](std::int64_t b, std::int64_t begin, std::int64_t end) {
        std::array<std::int64_t, K> counts{};
        count(begin, end, counts);
        slots[static_cast<std::size_t>(b)] = counts;
    });
    std::array<std::int64_t, K> total{};
    for (const auto& counts : slots)
        for (int k = 0; k < K; ++k) total[k] += counts[k];
    return total;
}

// The start of the iteration: the pressure array, allocated with the lock
// held, and the guess it starts from (nullptr: zero), which fill() copies,
// its values that are not finite as 0, into it on the solve's team once the
// lock is released.
template <typename T>
struct StartField {
    py::array_t<T, py::array::f_style> array;
    T* out;
    std::int64_t cells;
    const T* guess = nullptr;

    // `into`: None, or the caller's array to hold the pressure (which may be
    // x0 itself, and shares no memory with the gradient).
    StartField(const Fields<T>& f, const py::object& x0, const py::object& into = py::none())
        : array(pressureArray(f, into)), out(array.mutable_data()), cells(static_cast<std::int64_t>(array.size())) {
        if (!x0.is_none()) guess = fieldData<T>(x0.cast<py::array>(), "x0", f.shape);
    }
    T* data() { return out; }

    static py::array_t<T, py::array::f_style> pressureArray(const Fields<T>& f, const py::object& into) {
        if (into.is_none()) return py::array_t<T, py::array::f_style>(f.shape);
        if (!py::isinstance<py::array>(into)) throw py::type_error("out must be a NumPy array");
        const auto a = py::reinterpret_borrow<py::array>(into);
        fieldData<T>(a, "out", f.shape);
        if (!a.writeable()) throw py::value_error("out must be writeable");
        return py::reinterpret_borrow<py::array_t<T, py::array::f_style>>(a);
    }

    void fill() {
        forEachCellBlock(cells, [&](std::int64_t, std::int64_t begin, std::int64_t end) {
            if (guess == nullptr)
                std::fill(out + begin, out + end, T(0));
            else  // a start that is not finite (NaN outside a previous domain, say) counts as 0
                for (std::int64_t c = begin; c < end; ++c) out[c] = std::isfinite(guess[c]) ? guess[c] : T(0);
        });
    }
};

// Runs `solve` without the interpreter lock, with the call's team size (for
// what `use` says the solve runs), interrupt check, history and log capture;
// a Ctrl-C raises KeyboardInterrupt once the lock is held again.
template <typename Solve>
void runReleased(std::optional<int> threads, zelkor::TeamUse use, std::ostringstream& log, Solve&& solve) {
    bool interrupted = false;
    {
        const py::gil_scoped_release release;
        const zelkor::ThreadCountScope team(threads.value_or(zelkor::defaultThreadCount()), use);
        const zelkor::InterruptScope interrupt(&zelkor::pythonSignalPendingWithoutGil);
        const zelkor::LogCapture capture(log);
        try {
            solve();
        } catch (const zelkor::SolveInterrupted&) {
            interrupted = true;
        }
    }
    if (interrupted) {
        if (!PyErr_Occurred()) PyErr_SetNone(PyExc_KeyboardInterrupt);
        throw py::error_already_set();
    }
}

const char* cgStatusName(zelkor::CgStatus status) {
    switch (status) {
        case zelkor::CgStatus::Converged: return "converged";
        case zelkor::CgStatus::NothingToSolve: return "nothing to solve";
        case zelkor::CgStatus::RestartLimit: return "restart limit";
        case zelkor::CgStatus::Diverged: return "diverged";
        case zelkor::CgStatus::NotANumber: return "not a number";
    }
    return "unknown";
}

template <typename T>
py::tuple cgSolveAs(const py::array& Sx, const py::array& Sy, const py::object& Sz,
                    const std::vector<double>& spacing, const std::string& stencil, int ndim, double rtol,
                    double atol, std::optional<int> threads, const std::string& device, const py::object& x0) {
    if (device != "cpu" && device != "gpu") throw py::value_error("device must be 'cpu' or 'gpu'");
    const Fields<T> f = fieldsOf<T>(Sx, Sy, Sz, ndim);
    zelkor::SolverParameters<T> p = parametersOf(f, spacing, stencil, rtol, atol, threads);
    p.SolverDevice = device == "gpu" ? zelkor::GPU : zelkor::CPU;
    StartField<T> pressure(f, x0);
    T* x = pressure.data();

    // The drivers only read the sources.
    zelkor::SolverData<T> data =
        zelkor::solverDataOf(p, const_cast<T*>(f.Sx), const_cast<T*>(f.Sy), const_cast<T*>(f.Sz));

    std::ostringstream log;
    std::vector<zelkor::ResidualEntry> entries;
    zelkor::CgRun run{};
    // The host CG runs OpenMP regions.
    runReleased(threads, zelkor::TeamUse::OpenMpRegions, log, [&] {
        pressure.fill();
        const std::unique_ptr<T[]> rhs(new T[p.TotalBoxSize]());
        zelkor::ResidualHistoryScope history;
        if (pressure.guess != nullptr) {
            // rtol is relative to |b|, the residual of the zero start, at
            // every start, whatever the guess: measured against the guess's
            // own residual it would loosen with a far guess. |b| is the dot
            // the iteration forms rho with, so a zero guess gives the bits of
            // a cold start. With b = 0 every constant solves the system: the
            // solve starts from zero and has nothing to do.
            T bb = 0;
            zelkor::UpdateRHS_Vector_CPU(x, rhs.get(), data.Sx, data.Sy, data.Sz, &p);
            zelkor::vectorDot_CPU(rhs.get(), rhs.get(), &bb, &p);
            if (bb == 0) {
                pressure.guess = nullptr;
                pressure.fill();
            } else {
                data.residualScale = std::sqrt(bb);
            }
        }
        run = zelkor::runCgDriver(x, rhs.get(), p, data);
        entries = history.entries();
    });

    return py::make_tuple(pressure.array, zelkor::historyArray<T>(entries), linesOf(log),
                          run.onDevice ? "gpu" : "cpu", cgStatusName(run.status));
}

py::tuple cgSolve(const py::array& Sx, const py::array& Sy, const py::object& Sz, const std::vector<double>& spacing,
                  const std::string& stencil, int ndim, double rtol, double atol, std::optional<int> threads,
                  const std::string& device, const py::object& x0) {
    if (py::isinstance<py::array_t<float>>(Sx))
        return cgSolveAs<float>(Sx, Sy, Sz, spacing, stencil, ndim, rtol, atol, threads, device, x0);
    if (py::isinstance<py::array_t<double>>(Sx))
        return cgSolveAs<double>(Sx, Sy, Sz, spacing, stencil, ndim, rtol, atol, threads, device, x0);
    throw py::type_error("Sx must be float32 or float64");
}

// Runs `loop`, whose loops are block loops, without the interpreter lock on
// the call's team.
template <typename Loop>
void runCellLoop(std::optional<int> threads, Loop&& loop) {
    const py::gil_scoped_release release;
    const zelkor::ThreadCountScope team(threads.value_or(zelkor::defaultThreadCount()), zelkor::TeamUse::BlockLoops);
    loop();
}

const std::uint8_t* maskData(const py::array& mask, const char* name, const std::vector<py::ssize_t>& shape) {
    if (!py::isinstance<py::array_t<bool>>(mask)) throw py::type_error(std::string(name) + " must be a boolean array");
    return reinterpret_cast<const std::uint8_t*>(fieldData<bool>(mask, name, shape));
}

// The domain of a solve, in one pass over the fields: the cells where no
// component is NaN (and, with a mask, the mask is true). Returns (inside,
// its cells, the cells of it where a component is infinite, the cells
// outside it where Sx is not NaN).
template <typename T>
py::tuple domainOfAs(const py::array& Sx, const py::array& Sy, const py::object& Sz, const py::object& mask,
                     std::optional<int> threads) {
    const int ndim = static_cast<int>(Sx.ndim());
    const Fields<T> f = fieldsOf<T>(Sx, Sy, Sz, ndim);
    const T* sz = ndim == 3 ? f.Sz : nullptr;
    const std::uint8_t* m = mask.is_none() ? nullptr : maskData(mask.cast<py::array>(), "mask", f.shape);
    py::array_t<bool, py::array::f_style> inside(f.shape);
    auto* in = reinterpret_cast<std::uint8_t*>(inside.mutable_data());
    const auto n = static_cast<std::int64_t>(inside.size());
    std::array<std::int64_t, 3> total{};
    runCellLoop(threads, [&] {
        total = countCellBlocks<3>(n, [&](std::int64_t begin, std::int64_t end, std::array<std::int64_t, 3>& counts) {
            for (std::int64_t c = begin; c < end; ++c) {
                const T x = f.Sx[c], y = f.Sy[c], z = sz != nullptr ? sz[c] : T(0);
                const bool cell = x == x && y == y && z == z && (m == nullptr || m[c] != 0);
                in[c] = cell;
                counts[0] += cell;
                counts[1] += cell && (std::isinf(x) || std::isinf(y) || std::isinf(z));
                counts[2] += !cell && x == x;
            }
        });
    });
    return py::make_tuple(inside, total[0], total[1], total[2]);
}

py::tuple domainOf(const py::array& Sx, const py::array& Sy, const py::object& Sz, const py::object& mask,
                   std::optional<int> threads) {
    if (Sx.ndim() != 2 && Sx.ndim() != 3) throw py::value_error("Sx must be 2D or 3D");
    if (py::isinstance<py::array_t<float>>(Sx)) return domainOfAs<float>(Sx, Sy, Sz, mask, threads);
    if (py::isinstance<py::array_t<double>>(Sx)) return domainOfAs<double>(Sx, Sy, Sz, mask, threads);
    throw py::type_error("Sx must be float32 or float64");
}

// Sets the pressure to NaN outside the domain; returns the cells inside it
// where it is NaN.
template <typename T>
std::int64_t maskOutsideAs(py::array& pressure, const py::array& inside, std::optional<int> threads) {
    const std::vector<py::ssize_t> shape(pressure.shape(), pressure.shape() + pressure.ndim());
    T* p = const_cast<T*>(fieldData<T>(pressure, "pressure", shape));
    if (!pressure.writeable()) throw py::value_error("pressure must be writeable");
    const std::uint8_t* in = maskData(inside, "inside", shape);
    const auto n = static_cast<std::int64_t>(pressure.size());
    std::array<std::int64_t, 1> nan{};
    runCellLoop(threads, [&] {
        nan = countCellBlocks<1>(n, [&](std::int64_t begin, std::int64_t end, std::array<std::int64_t, 1>& counts) {
            for (std::int64_t c = begin; c < end; ++c) {
                if (in[c] == 0)
                    p[c] = std::numeric_limits<T>::quiet_NaN();
                else
                    counts[0] += p[c] != p[c];
            }
        });
    });
    return nan[0];
}

std::int64_t maskOutside(py::array pressure, const py::array& inside, std::optional<int> threads) {
    if (py::isinstance<py::array_t<float>>(pressure)) return maskOutsideAs<float>(pressure, inside, threads);
    if (py::isinstance<py::array_t<double>>(pressure)) return maskOutsideAs<double>(pressure, inside, threads);
    throw py::type_error("pressure must be float32 or float64");
}

// The residual of each face edge's datum against a pressure, per component
// and cell (faceEdgeResiduals): one Fortran-ordered field of the pressure's
// dtype per component.
template <typename T>
py::tuple edgeResidualsAs(const py::array& pressure, const py::array& Sx, const py::array& Sy, const py::object& Sz,
                          const py::array& inside, const std::vector<double>& spacing, int ndim,
                          std::optional<int> threads) {
    const Fields<T> f = fieldsOf<T>(Sx, Sy, Sz, ndim);
    const T* x = fieldData<T>(pressure, "pressure", f.shape);
    const std::uint8_t* in = maskData(inside, "inside", f.shape);
    if (static_cast<int>(spacing.size()) != ndim) throw py::value_error("spacing must hold one value per axis");
    const zelkor::GridExtent g{f.shape[0], f.shape[1], ndim == 3 ? f.shape[2] : 1};
    const double h[3] = {spacing[0], spacing[1], ndim == 3 ? spacing[2] : 1.0};
    const T* S[3] = {f.Sx, f.Sy, ndim == 3 ? f.Sz : nullptr};
    std::vector<py::array_t<T, py::array::f_style>> fields;
    T* out[3] = {nullptr, nullptr, nullptr};
    for (int a = 0; a < ndim; ++a) {
        fields.emplace_back(f.shape);
        out[a] = fields.back().mutable_data();
    }
    runCellLoop(threads, [&] { zelkor::faceEdgeResiduals<T>(x, S, in, g, h, ndim, out); });
    py::tuple result(static_cast<std::size_t>(ndim));
    for (int a = 0; a < ndim; ++a) result[static_cast<std::size_t>(a)] = fields[static_cast<std::size_t>(a)];
    return result;
}

// The pieces of the weighted multigrid on the domain of Sx (NaN outside)
// with the variances: (labels: int32, core layout, 0 outside; count; sizes).
template <typename T>
py::tuple weightedPiecesAs(const py::array& Sx, const py::array& Sy, const py::object& Sz,
                           const std::vector<double>& spacing, const std::string& stencil, int ndim,
                           const py::object& variance, std::optional<int> threads) {
    const Fields<T> f = fieldsOf<T>(Sx, Sy, Sz, ndim);
    const zelkor::GradientVariance<T> v = varianceOf<T>(variance, f.shape);
    if (!v.given()) throw py::value_error("weighted_pieces needs the variances");
    const zelkor::SolverParameters<T> p = parametersOf(f, spacing, stencil, 0.0, 0.0, threads);
    py::array_t<std::int32_t, py::array::f_style> labels(f.shape);
    std::int32_t* out = labels.mutable_data();
    std::vector<std::int64_t> sizes;
    runCellLoop(threads, [&] { sizes = zelkor::weightedPieceLabels<T>(f.Sx, p, v, out); });
    return py::make_tuple(labels, static_cast<std::int64_t>(sizes.size()),
                          py::array_t<std::int64_t>(static_cast<py::ssize_t>(sizes.size()), sizes.data()));
}

py::tuple weightedPieces(const py::array& Sx, const py::array& Sy, const py::object& Sz,
                         const std::vector<double>& spacing, const std::string& stencil, int ndim,
                         const py::object& variance, std::optional<int> threads) {
    if (py::isinstance<py::array_t<float>>(Sx))
        return weightedPiecesAs<float>(Sx, Sy, Sz, spacing, stencil, ndim, variance, threads);
    if (py::isinstance<py::array_t<double>>(Sx))
        return weightedPiecesAs<double>(Sx, Sy, Sz, spacing, stencil, ndim, variance, threads);
    throw py::type_error("Sx must be float32 or float64");
}

py::tuple edgeResiduals(const py::array& pressure, const py::array& Sx, const py::array& Sy, const py::object& Sz,
                        const py::array& inside, const std::vector<double>& spacing, int ndim,
                        std::optional<int> threads) {
    if (py::isinstance<py::array_t<float>>(Sx))
        return edgeResidualsAs<float>(pressure, Sx, Sy, Sz, inside, spacing, ndim, threads);
    if (py::isinstance<py::array_t<double>>(Sx))
        return edgeResidualsAs<double>(pressure, Sx, Sy, Sz, inside, spacing, ndim, threads);
    throw py::type_error("Sx must be float32 or float64");
}

// The connected pieces of the domain `inside` (bool, core layout) under the
// stencil, labelled in a flat int32 array of its cells, where cell (i, j, k)
// lies at i * strides[0] + j * strides[1] + k * strides[2]: strides that lay
// the grid's axes out in some order, each the product of the extents of the
// axes laid out faster (a C- or Fortran-ordered array of any axis order). 0
// outside and in pieces of fewer than min_piece cells; 1, 2, ... in the
// others, in the order in which a scan of the flat array first meets them.
// Returns (labels, count, sizes).
py::tuple labelPieces(const py::array& inside, const std::string& stencil, const std::vector<std::int64_t>& strides,
                      std::int64_t minPiece, std::optional<int> threads) {
    if (inside.ndim() != 2 && inside.ndim() != 3) throw py::value_error("inside must be 2D or 3D");
    const int ndim = static_cast<int>(inside.ndim());
    const std::vector<py::ssize_t> shape = gridShapeOf(inside, "inside", ndim);
    const std::uint8_t* in = maskData(inside, "inside", shape);
    if (static_cast<int>(strides.size()) != ndim) throw py::value_error("strides must hold one value per axis");
    const zelkor::GridExtent g{shape[0], shape[1], ndim == 3 ? shape[2] : 1};
    const std::int64_t extent[3] = {g.nx, g.ny, g.nz};
    std::int64_t step[3] = {0, 0, 0};
    std::vector<int> axes;
    for (int a = 0; a < ndim; ++a)
        if (extent[a] > 1) {
            axes.push_back(a);
            step[a] = strides[a];
        }
    std::sort(axes.begin(), axes.end(), [&](int a, int b) { return step[a] < step[b]; });
    std::int64_t faster = 1;
    for (const int a : axes) {
        if (step[a] != faster) throw py::value_error("strides must lay out each cell of inside once, without gaps");
        faster *= extent[a];
    }
    const bool cell = kernelOf(stencil) == zelkor::CELL_CENTERED;
    const zelkor::Stencil st = ndim == 3 && g.nz > 1 ? (cell ? zelkor::Stencil::Cell3D : zelkor::Stencil::Face3D)
                                                     : (cell ? zelkor::Stencil::Cell2D : zelkor::Stencil::Face2D);
    py::array_t<std::int32_t> labels(static_cast<py::ssize_t>(inside.size()));
    std::int32_t* out = labels.mutable_data();
    std::vector<std::int64_t> sizes;
    runCellLoop(threads, [&] { sizes = zelkor::mg::labelPieces(in, g, st, minPiece, out, step); });
    return py::make_tuple(labels, static_cast<std::int64_t>(sizes.size()),
                          py::array_t<std::int64_t>(static_cast<py::ssize_t>(sizes.size()), sizes.data()));
}

const char* reasonName(zelkor::StopReason reason) {
    switch (reason) {
        case zelkor::StopReason::Converged: return "converged";
        case zelkor::StopReason::IterationLimit: return "iteration limit";
        case zelkor::StopReason::NoProgress: return "no progress";
        case zelkor::StopReason::NothingToSolve: return "nothing to solve";
        case zelkor::StopReason::DomainMismatch: return "domain mismatch";
    }
    return "unknown";
}

zelkor::MultigridOptions multigridOptionsOf(double rtol, double atol, std::int64_t maxiter) {
    if (maxiter < 0) throw py::value_error("maxiter must be at least 0");
    zelkor::MultigridOptions options;
    options.rtol = rtol;
    options.atol = atol;
    options.maxIterations = maxiter;
    return options;
}

// The result fields of a multigrid solve, with its log lines.
py::dict infoOf(const zelkor::MultigridResult& result, const std::ostringstream& log) {
    py::dict info;
    info["iterations"] = result.iterations;
    info["residual"] = result.residual;
    info["converged"] = result.converged;
    info["reason"] = reasonName(result.reason);
    info["history"] = py::array_t<double>(static_cast<py::ssize_t>(result.history.size()), result.history.data());
    info["pieces"] = result.pieces;
    info["piece_sizes"] =
        py::array_t<std::int64_t>(static_cast<py::ssize_t>(result.pieceSizes.size()), result.pieceSizes.data());
    info["setup_seconds"] = result.setupSeconds;
    info["solve_seconds"] = result.solveSeconds;
    info["nan_inside"] = result.nanInside;
    info["mismatched"] = result.mismatched;
    info["log"] = linesOf(log);
    return info;
}

template <typename T>
py::tuple multigridSolveAs(const py::array& Sx, const py::array& Sy, const py::object& Sz,
                           const std::vector<double>& spacing, const std::string& stencil, int ndim, double rtol,
                           double atol, std::int64_t maxiter, const py::object& x0, std::optional<int> threads,
                           const py::object& variance) {
    const zelkor::MultigridOptions options = multigridOptionsOf(rtol, atol, maxiter);
    const Fields<T> f = fieldsOf<T>(Sx, Sy, Sz, ndim);
    const zelkor::SolverParameters<T> p = parametersOf(f, spacing, stencil, rtol, atol, threads);
    const zelkor::GradientVariance<T> v = varianceOf<T>(variance, f.shape);
    StartField<T> pressure(f, x0);
    T* x = pressure.data();

    // The multigrid runs block loops alone.
    std::ostringstream log;
    zelkor::MultigridResult result;
    runReleased(threads, zelkor::TeamUse::BlockLoops, log, [&] {
        pressure.fill();
        result = zelkor::multigridSolve<T>(x, f.Sx, f.Sy, f.Sz, p, options, v);
    });
    return py::make_tuple(pressure.array, infoOf(result, log));
}

py::tuple multigridSolveDispatch(const py::array& Sx, const py::array& Sy, const py::object& Sz,
                                 const std::vector<double>& spacing, const std::string& stencil, int ndim,
                                 double rtol, double atol, std::int64_t maxiter, const py::object& x0,
                                 std::optional<int> threads, const py::object& variance) {
    if (py::isinstance<py::array_t<float>>(Sx))
        return multigridSolveAs<float>(Sx, Sy, Sz, spacing, stencil, ndim, rtol, atol, maxiter, x0, threads,
                                       variance);
    if (py::isinstance<py::array_t<double>>(Sx))
        return multigridSolveAs<double>(Sx, Sy, Sz, spacing, stencil, ndim, rtol, atol, maxiter, x0, threads,
                                        variance);
    throw py::type_error("Sx must be float32 or float64");
}

// The relative residual of a pressure as the multigrid measures its own, in
// double whatever the fields' type (with the weights of double).
template <typename T>
double relativeResidualAs(const py::array& pressure, const py::array& Sx, const py::array& Sy, const py::object& Sz,
                          const std::vector<double>& spacing, const std::string& stencil, int ndim,
                          std::optional<int> threads, bool holes) {
    const Fields<T> f = fieldsOf<T>(Sx, Sy, Sz, ndim);
    const T* x = fieldData<T>(pressure, "pressure", f.shape);
    Fields<double> grid;
    grid.shape = f.shape;
    const zelkor::SolverParameters<double> p = parametersOf(grid, spacing, stencil, 0.0, 0.0, threads);
    double residual = 0;
    runCellLoop(threads, [&] { residual = zelkor::relativeResidual<T>(x, f.Sx, f.Sy, f.Sz, p, holes); });
    return residual;
}

double relativeResidual(const py::array& pressure, const py::array& Sx, const py::array& Sy, const py::object& Sz,
                        const std::vector<double>& spacing, const std::string& stencil, int ndim,
                        std::optional<int> threads, bool holes) {
    if (py::isinstance<py::array_t<float>>(Sx))
        return relativeResidualAs<float>(pressure, Sx, Sy, Sz, spacing, stencil, ndim, threads, holes);
    if (py::isinstance<py::array_t<double>>(Sx))
        return relativeResidualAs<double>(pressure, Sx, Sy, Sz, spacing, stencil, ndim, threads, holes);
    throw py::type_error("Sx must be float32 or float64");
}

// The passes of the transform solve of a grid without holes, on arrays in
// the core layout: the right-hand side f = D b into `out` (returns whether
// it is finite), the eigenvalues of each axis, and the division of the
// transformed right-hand side by them, in place.
template <typename T>
bool transformRhsAs(const py::array& Sx, const py::array& Sy, const py::object& Sz, const std::vector<double>& spacing,
                    int ndim, py::array& out, std::optional<int> threads) {
    const Fields<T> f = fieldsOf<T>(Sx, Sy, Sz, ndim);
    T* o = const_cast<T*>(fieldData<T>(out, "out", f.shape));
    if (!out.writeable()) throw py::value_error("out must be writeable");
    const zelkor::SolverParameters<T> p = parametersOf(f, spacing, "face-crossing", 0.0, 0.0, threads);
    bool finite = true;
    runCellLoop(threads, [&] { finite = zelkor::fullGridRhs<T>(f.Sx, f.Sy, ndim == 3 ? f.Sz : nullptr, p, o); });
    return finite;
}

bool transformRhs(const py::array& Sx, const py::array& Sy, const py::object& Sz, const std::vector<double>& spacing,
                  int ndim, py::array out, std::optional<int> threads) {
    if (py::isinstance<py::array_t<float>>(Sx)) return transformRhsAs<float>(Sx, Sy, Sz, spacing, ndim, out, threads);
    if (py::isinstance<py::array_t<double>>(Sx)) return transformRhsAs<double>(Sx, Sy, Sz, spacing, ndim, out, threads);
    throw py::type_error("Sx must be float32 or float64");
}

template <typename T>
py::tuple transformEigenvaluesAs(const std::vector<py::ssize_t>& shape, const std::vector<double>& spacing) {
    Fields<T> grid;
    grid.shape = shape;
    const zelkor::SolverParameters<T> p = parametersOf(grid, spacing, "face-crossing", 0.0, 0.0, 1);
    py::tuple axes(shape.size());
    for (std::size_t a = 0; a < shape.size(); ++a) {
        const std::vector<T> e = zelkor::faceCrossingEigenvalues(p, static_cast<int>(a));
        axes[a] = py::array_t<T>(static_cast<py::ssize_t>(e.size()), e.data());
    }
    return axes;
}

py::tuple transformEigenvalues(const std::vector<py::ssize_t>& shape, const std::vector<double>& spacing,
                               const py::object& dtype) {
    if (shape.size() != 2 && shape.size() != 3) throw py::value_error("the grid must be 2D or 3D");
    for (py::ssize_t extent : shape)
        if (extent < 1 || extent > std::numeric_limits<std::int32_t>::max())
            throw py::value_error("every extent must be between 1 and 2147483647 cells");
    const py::dtype kind = py::dtype::from_args(dtype);
    if (kind.equal(py::dtype::of<float>())) return transformEigenvaluesAs<float>(shape, spacing);
    if (kind.equal(py::dtype::of<double>())) return transformEigenvaluesAs<double>(shape, spacing);
    throw py::type_error("dtype must be float32 or float64");
}

template <typename T>
bool transformDivideAs(py::array& x, const std::vector<py::array>& eigenvalues, std::optional<int> threads) {
    const auto ndim = static_cast<int>(x.ndim());
    const std::vector<py::ssize_t> shape = gridShapeOf(x, "coefficients", ndim);
    T* data = const_cast<T*>(fieldData<T>(x, "coefficients", shape));
    if (!x.writeable()) throw py::value_error("coefficients must be writeable");
    if (static_cast<int>(eigenvalues.size()) != ndim)
        throw py::value_error("eigenvalues must hold one array per axis");
    static const T zero = 0;
    const T* e[3] = {&zero, &zero, &zero};
    for (int a = 0; a < ndim; ++a) {
        const py::array& axis = eigenvalues[static_cast<std::size_t>(a)];
        if (!py::isinstance<py::array_t<T>>(axis) || axis.ndim() != 1 || axis.shape(0) != shape[a] ||
            !(axis.flags() & py::array::c_style))
            throw py::value_error("eigenvalues[a] must be a contiguous array of the dtype of coefficients, of "
                                  "the extent of axis a");
        e[a] = static_cast<const T*>(axis.data());
    }
    const zelkor::GridExtent g{shape[0], shape[1], ndim == 3 ? shape[2] : 1};
    bool finite = true;
    runCellLoop(threads, [&] { finite = zelkor::divideByEigenvalues(data, e[0], e[1], e[2], g); });
    return finite;
}

bool transformDivide(py::array x, const std::vector<py::array>& eigenvalues, std::optional<int> threads) {
    if (py::isinstance<py::array_t<float>>(x)) return transformDivideAs<float>(x, eigenvalues, threads);
    if (py::isinstance<py::array_t<double>>(x)) return transformDivideAs<double>(x, eigenvalues, threads);
    throw py::type_error("coefficients must be float32 or float64");
}

// The multigrid set-up of one domain, kept for any number of solves on it;
// several threads may solve with one plan at once.
class MultigridPlan {
public:
    MultigridPlan(const py::array& inside, const std::vector<double>& spacing, const std::string& stencil, int ndim,
                  const py::object& dtype, std::optional<int> threads, const py::object& variance, bool kept)
        : shape_(gridShapeOf(inside, "inside", ndim)), stencil_(stencil), ndim_(ndim), kept_(kept) {
        if (dtype.is_none()) throw py::type_error("dtype must be float32 or float64");
        dtype_ = py::dtype::from_args(dtype);
        const std::uint8_t* in = maskData(inside, "inside", shape_);
        if (dtype_.equal(py::dtype::of<float>()))
            float_ = build<float>(in, spacing, threads, varianceOf<float>(variance, shape_));
        else if (dtype_.equal(py::dtype::of<double>()))
            double_ = build<double>(in, spacing, threads, varianceOf<double>(variance, shape_));
        else
            throw py::type_error("dtype must be float32 or float64");
    }

    py::tuple solve(const py::array& Sx, const py::array& Sy, const py::object& Sz, double rtol, double atol,
                    std::int64_t maxiter, const py::object& x0, std::optional<int> threads, bool check,
                    const py::object& out) const {
        if (float_ != nullptr) return solveAs(*float_, Sx, Sy, Sz, rtol, atol, maxiter, x0, threads, check, out);
        return solveAs(*double_, Sx, Sy, Sz, rtol, atol, maxiter, x0, threads, check, out);
    }

    std::int64_t pieces() const { return float_ != nullptr ? float_->pieces() : double_->pieces(); }
    py::array_t<std::int64_t> pieceSizes() const {
        const std::vector<std::int64_t>& sizes = float_ != nullptr ? float_->pieceSizes() : double_->pieceSizes();
        return py::array_t<std::int64_t>(static_cast<py::ssize_t>(sizes.size()), sizes.data());
    }
    py::tuple shape() const { return py::cast(shape_); }
    const py::dtype& dtype() const { return dtype_; }
    const std::string& stencil() const { return stencil_; }
    int ndim() const { return ndim_; }
    bool kept() const { return kept_; }
    std::size_t nbytes() const { return float_ != nullptr ? float_->nbytes() : double_->nbytes(); }
    double setupSeconds() const { return float_ != nullptr ? float_->setupSeconds() : double_->setupSeconds(); }
    std::string repr() const {
        std::ostringstream out;
        out << "MultigridPlan(shape=" << py::str(shape()).cast<std::string>()
            << ", dtype=" << py::str(dtype_).cast<std::string>() << ", stencil='" << stencil_
            << "', pieces=" << pieces() << ", nbytes=" << nbytes() << ")";
        return out.str();
    }

private:
    template <typename T>
    std::unique_ptr<const zelkor::MultigridSetup<T>> build(const std::uint8_t* inside,
                                                           const std::vector<double>& spacing,
                                                           std::optional<int> threads,
                                                           const zelkor::GradientVariance<T>& variance) const {
        Fields<T> f;
        f.shape = shape_;
        const zelkor::SolverParameters<T> p = parametersOf(f, spacing, stencil_, 0.0, 0.0, threads);
        std::unique_ptr<const zelkor::MultigridSetup<T>> setup;
        std::ostringstream log;
        runReleased(threads, zelkor::TeamUse::BlockLoops, log, [&] {
            zelkor::MultigridOptions options;
            options.kept = kept_;
            setup = std::make_unique<const zelkor::MultigridSetup<T>>(inside, p, options, variance);
        });
        return setup;
    }

    template <typename T>
    py::tuple solveAs(const zelkor::MultigridSetup<T>& setup, const py::array& Sx, const py::array& Sy,
                      const py::object& Sz, double rtol, double atol, std::int64_t maxiter, const py::object& x0,
                      std::optional<int> threads, bool check, const py::object& out) const {
        zelkor::MultigridOptions options = multigridOptionsOf(rtol, atol, maxiter);
        options.checkDomain = check;
        if (!py::isinstance<py::array_t<T>>(Sx)) throw py::type_error("Sx must have the dtype of the plan");
        const Fields<T> f = fieldsOf<T>(Sx, Sy, Sz, ndim_);
        if (f.shape != shape_) throw py::value_error("Sx must have the shape of the plan");
        StartField<T> pressure(f, x0, out);
        std::ostringstream log;
        zelkor::MultigridResult result;
        runReleased(threads, zelkor::TeamUse::BlockLoops, log, [&] {
            pressure.fill();
            result = setup.solve(pressure.data(), f.Sx, f.Sy, f.Sz, options);
        });
        return py::make_tuple(pressure.array, infoOf(result, log));
    }

    std::vector<py::ssize_t> shape_;
    std::string stencil_;
    int ndim_;
    bool kept_ = false;
    py::dtype dtype_ = py::dtype::of<double>();
    std::unique_ptr<const zelkor::MultigridSetup<float>> float_;
    std::unique_ptr<const zelkor::MultigridSetup<double>> double_;
};

}  // namespace

PYBIND11_MODULE(_core, m) {
    // Nothing of the host loops has run yet: refuse to load on a CPU that
    // lacks their instructions, rather than stop the process on the first one.
    if (const std::string problem = zelkor::hostInstructionProblem(); !problem.empty())
        throw py::import_error(problem);
    m.doc() = "Native solves of the zelkor package (core layout: Fortran order [x, y(, z)])";
    m.def("cg_solve", &cgSolve, py::arg("Sx"), py::arg("Sy"), py::arg("Sz"), py::arg("spacing"),
          py::arg("stencil"), py::arg("ndim"), py::arg("rtol"), py::arg("atol"), py::arg("threads") = py::none(),
          py::arg("device") = "cpu", py::arg("x0") = py::none(),
          "Host (or device) restarted CG of solver; returns (pressure, history table, log lines, device used, "
          "how it ended: 'converged', 'nothing to solve', 'restart limit', 'diverged' or 'not a number').");
    m.def("multigrid_solve", &multigridSolveDispatch, py::arg("Sx"), py::arg("Sy"), py::arg("Sz"),
          py::arg("spacing"), py::arg("stencil"), py::arg("ndim"), py::arg("rtol"), py::arg("atol"),
          py::arg("maxiter") = 0, py::arg("x0") = py::none(), py::arg("threads") = py::none(),
          py::arg("variance") = py::none(),
          "Multigrid-preconditioned CG; returns (pressure, dict of the result fields). variance: None, or a "
          "tuple of one array per component (core layout, the dtype of Sx) of the variance of the gradient at "
          "each cell, which weighs each edge of the stencil by the inverse variance of its datum (+inf or NaN: "
          "not trusted at all).");
    m.def("relative_residual", &relativeResidual, py::arg("pressure"), py::arg("Sx"), py::arg("Sy"), py::arg("Sz"),
          py::arg("spacing"), py::arg("stencil"), py::arg("ndim"), py::arg("threads") = py::none(), py::kw_only(),
          py::arg("holes") = true,
          "The residual of pressure in multigrid_solve's system, relative to that of the zero start, as the "
          "multigrid measures its own (in float64); holes=False: every cell is inside, read in one pass.");
    m.def("transform_rhs", &transformRhs, py::arg("Sx"), py::arg("Sy"), py::arg("Sz"), py::arg("spacing"),
          py::arg("ndim"), py::arg("out"), py::arg("threads") = py::none(),
          "The right-hand side of the face-crossing system of a grid without holes, f = D b (the symmetric "
          "form's, as the multigrid forms it), written to out (core layout, the dtype of Sx) in one pass; "
          "returns whether every value of it is finite.");
    m.def("transform_eigenvalues", &transformEigenvalues, py::arg("shape"), py::arg("spacing"), py::arg("dtype"),
          "The eigenvalues along each axis of the face-crossing operator L of the full grid of shape: "
          "4 w_a sin^2(pi k / (2 n_a)), k < n_a; those of L are their sums, one of each axis.");
    m.def("transform_divide", &transformDivide, py::arg("coefficients"), py::arg("eigenvalues"),
          py::arg("threads") = py::none(),
          "Divides the DCT-II coefficients (core layout) by the sums of the eigenvalues of each axis, in place, "
          "the first coefficient (the constant's) set to 0; returns whether every coefficient, the first as it was "
          "given, is finite.");
    py::class_<MultigridPlan>(m, "MultigridPlan",
                              "The multigrid set-up of one domain (inside: bool, core layout), kept for any number "
                              "of solves on it; several threads may solve with one plan at once. kept=True: the blocks "
                              "and the cycle of a set-up kept for many solves (smaller blocks on small grids, shared "
                              "by more threads; one visit of the coarsest level), whose solves give multigrid_solve's "
                              "answer to the tolerance instead of its bits (the same bits on any team).")
        .def(py::init<const py::array&, const std::vector<double>&, const std::string&, int, const py::object&,
                      std::optional<int>, const py::object&, bool>(),
             py::arg("inside"), py::arg("spacing"), py::arg("stencil"), py::arg("ndim"), py::arg("dtype"),
             py::arg("threads") = py::none(), py::arg("variance") = py::none(), py::kw_only(),
             py::arg("kept") = false)
        .def("solve", &MultigridPlan::solve, py::arg("Sx"), py::arg("Sy"), py::arg("Sz"), py::arg("rtol"),
             py::arg("atol"), py::arg("maxiter") = 0, py::arg("x0") = py::none(), py::arg("threads") = py::none(),
             py::kw_only(), py::arg("check") = false, py::arg("out") = py::none(),
             "multigrid_solve with the kept set-up, for fields whose Sx is NaN exactly outside the plan's domain; "
             "returns (pressure, dict of the result fields), setup_seconds 0. check=True: counts the cells inside "
             "the domain where a component is not finite (info['mismatched']) and, if there is one, stops before "
             "iterating with reason 'domain mismatch' (the pressure is then not a solution). out: an array (core "
             "layout, the dtype of Sx, writeable; x0 itself, or sharing no memory with the fields) that receives "
             "the pressure and is returned in its place.")
        .def_property_readonly("pieces", &MultigridPlan::pieces)
        .def_property_readonly("piece_sizes", &MultigridPlan::pieceSizes)
        .def_property_readonly("shape", &MultigridPlan::shape)
        .def_property_readonly("dtype", &MultigridPlan::dtype)
        .def_property_readonly("stencil", &MultigridPlan::stencil)
        .def_property_readonly("ndim", &MultigridPlan::ndim)
        .def_property_readonly("kept", &MultigridPlan::kept)
        .def_property_readonly("nbytes", &MultigridPlan::nbytes)
        .def_property_readonly("setup_seconds", &MultigridPlan::setupSeconds)
        .def("__repr__", &MultigridPlan::repr);
    m.def("domain_of", &domainOf, py::arg("Sx"), py::arg("Sy"), py::arg("Sz"), py::arg("mask") = py::none(),
          py::arg("threads") = py::none(),
          "The cells where no component is NaN and the mask is true; returns (inside, its cells, the cells of "
          "it where a component is infinite, the cells outside it where Sx is not NaN).");
    m.def("mask_outside", &maskOutside, py::arg("pressure"), py::arg("inside"), py::arg("threads") = py::none(),
          "Sets pressure to NaN where inside is false; returns the cells where inside is true and pressure NaN.");
    m.def("edge_residuals", &edgeResiduals, py::arg("pressure"), py::arg("Sx"), py::arg("Sy"), py::arg("Sz"),
          py::arg("inside"), py::arg("spacing"), py::arg("ndim"), py::arg("threads") = py::none(),
          "Per component a and cell inside: the mean over the cell's face edges along a to a neighbour inside of "
          "r^2 / (h_a^2 / 2), r the residual of the edge's datum (the trapezoid of S_a) against the pressure "
          "difference; NaN elsewhere. Returns a tuple of one Fortran-ordered array per component.");
    m.def("weighted_pieces", &weightedPieces, py::arg("Sx"), py::arg("Sy"), py::arg("Sz"), py::arg("spacing"),
          py::arg("stencil"), py::arg("ndim"), py::arg("variance"), py::arg("threads") = py::none(),
          "The pieces of the weighted multigrid on the domain of Sx (NaN outside), joined along the edges the "
          "variances trust; returns (labels: int32, core layout, 0 outside, numbered in the order in which a scan "
          "in cell order first meets them; count; sizes).");
    m.def("label_pieces", &labelPieces, py::arg("inside"), py::arg("stencil"), py::arg("strides"),
          py::arg("min_piece") = 1, py::arg("threads") = py::none(),
          "The connected pieces of inside (bool, core layout) under the stencil, numbered in the order in which a "
          "scan of the labels' memory first meets them, cell (i, j, k) at i * strides[0] + j * strides[1] + "
          "k * strides[2] of it; pieces of fewer than min_piece cells are left out. Returns (labels: flat int32, "
          "0 outside, count, sizes).");
    m.def("available_cores", &zelkor::defaultThreadCount,
          "Threads of a solve given none: OMP_NUM_THREADS as it was when zelkor was loaded, else the CPUs of "
          "this process's affinity, capped by its cgroup CPU quota.");
}
