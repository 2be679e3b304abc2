// Device discovery, the launch sequences of the device solve as the emulated
// device records them, and every way a device solve can fail.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>
#include <type_traits>
#include <vector>

#include "cg/CgMonitor.h"
#include "cg/ResidualHistory.h"
#include "cg/cg_cpu.h"
#include "gpu/DevicePipeline.cuh"
#include "gpu/geometry.h"
#include "gpu/gpu.h"
#include "gpu_test_support.h"

using namespace gputest;

namespace {

struct FakeDevice {
    const char* name;
    unsigned long long memory;
    bool propertiesFail;
};

struct DiscoveryCase {
    const char* what;
    std::vector<FakeDevice> devices;
    int countError;
    bool verbose;
    std::ios::fmtflags notation;
    bool selected;
    int current;
    std::string output;
};

const std::string kNoGpu = "\n***Warning! No GPU found in the system!***\n";
const std::string kFailed = "\n***Warning! Found GPU device but for some reason code failed!***\n";

std::string listed(int i, const char* name, const char* gb) {
    return "Device Number: " + std::to_string(i) + "\n  Device name: " + name +
           "\n  Device Global Memory (GB): " + gb + "\n\n";
}

}  // namespace

TEST(Discovery, SelectionAndOutput) {
    const std::vector<FakeDevice> four = {
        {"GPU A", 8000000000ull, false}, {"GPU B", 24000000000ull, false},
        {"GPU C", 24000000000ull, false}, {"GPU D", 16000000000ull, false}};
    const std::ios::fmtflags general{}, scientific = std::ios::scientific;
    const DiscoveryCase cases[] = {
        {"most memory, first of two equal", four, 0, true, general, true, 1,
         "Detecting GPUs...\n" + listed(0, "GPU A", "8") + listed(1, "GPU B", "24") + listed(2, "GPU C", "24") +
             listed(3, "GPU D", "16") + "\nUsing Device: GPU B\n"},
        {"quiet when Verbose is off", four, 0, false, general, true, 1, ""},
        {"ties go to device 0", {{"Twin 0", 16000000000ull, false}, {"Twin 1", 16000000000ull, false}}, 0, false,
         general, true, 0, ""},
        {"binary bytes as decimal GB", {{"Big", 12884901888ull, false}}, 0, true, general, true, 0,
         "Detecting GPUs...\n" + listed(0, "Big", "12.8849") + "\nUsing Device: Big\n"},
        {"GB in the stream's scientific notation", {{"Big", 12884901888ull, false}}, 0, true, scientific, true, 0,
         "Detecting GPUs...\n" + listed(0, "Big", "1.288490e+01") + "\nUsing Device: Big\n"},
        {"no device", {}, 0, true, general, false, -1, "Detecting GPUs...\n" + kNoGpu},
        {"no device, quiet", {}, 0, false, general, false, -1, kNoGpu},
        {"failed count query", four, 3, true, general, false, -1, "Detecting GPUs...\n" + kNoGpu},
        {"failed property query passed over", {{"Broken", 80000000000ull, true}, {"Small", 4000000000ull, false}},
         0, true, general, true, 1, "Detecting GPUs...\n" + listed(1, "Small", "4") + "\nUsing Device: Small\n"},
        {"no memory anywhere", {{"Empty", 0, false}}, 0, true, general, false, -1,
         "Detecting GPUs...\n" + listed(0, "Empty", "0") + kFailed},
        {"every property query fails, quiet", {{"Broken", 80000000000ull, true}}, 0, false, general, false, -1,
         kFailed},
    };
    for (const DiscoveryCase& c : cases) {
        SCOPED_TRACE(c.what);
        zelkorEmuReset();
        for (const FakeDevice& d : c.devices) zelkorEmuAddDevice(d.name, d.memory, d.propertiesFail);
        zelkorEmuSetDeviceCountError(c.countError);
        SolverParameters<float> p;
        p.Verbose = c.verbose;
        bool selected = !c.selected;
        const std::string out = captureStdout([&] { selected = zelkor::initGPU(p); }, c.notation);
        EXPECT_EQ(selected, c.selected);
        EXPECT_EQ(zelkorEmuCurrentDevice(), c.current);
        EXPECT_EQ(out, c.output);
        // Nothing of discovery is left in the error slot for the first launch check.
        EXPECT_EQ(cudaGetLastError(), cudaSuccess);
    }
    zelkorEmuReset();
}

namespace {

// A problem with a hole in the domain and a smooth gradient, small enough to
// solve many times; 2D unless nz > 1.
template <typename T>
struct Problem {
    SolverParameters<T> p;
    std::vector<T> Sx, Sy, Sz;

    Problem(int nx, int ny, int kernel, int nz = 1)
        : p(gridRecord<T>(nx, ny, nz, kernel, T(0.5), T(0.25), T(0.4))) {
        const std::int64_t n = p.TotalBoxSize;
        Sx.resize(n);
        Sy.resize(n);
        Sz.assign(n, T(0));
        for (int k = 0; k < nz; ++k)
            for (int j = 0; j < ny; ++j)
                for (int i = 0; i < nx; ++i) {
                    const std::int64_t c = i + nx * (j + std::int64_t(ny) * k);
                    Sx[c] = static_cast<T>(std::cos(0.3 * i) + 0.1 * j + 0.05 * k);
                    Sy[c] = static_cast<T>(std::sin(0.2 * j) - 0.05 * i);
                    if (nz > 1) Sz[c] = static_cast<T>(0.2 * std::cos(0.4 * k) + 0.02 * i);
                }
        Sx[2 + nx * 3] = std::numeric_limits<T>::quiet_NaN();
        Sx[nx - 1] = std::numeric_limits<T>::quiet_NaN();
        p.solverToleranceRel = T(1e-6);
        p.solverToleranceAbs = T(1e-9);
    }
    SolverData<T> data() { return dataFor(p, Sx, Sy, Sz); }
};

struct Solved {
    std::vector<double> x, b;
    std::vector<zelkor::ResidualEntry> history;
    std::string output;
};

// Runs a driver from zeros with a zeroed right-hand-side buffer.
template <typename T, typename Driver>
Solved run(Problem<T>& problem, Driver driver) {
    std::vector<T> x(problem.p.TotalBoxSize, T(0)), b(problem.p.TotalBoxSize, T(0));
    Solved s;
    s.output = captureStdout([&] { driver(x.data(), b.data(), problem.p, problem.data()); });
    s.x.assign(x.begin(), x.end());
    s.b.assign(b.begin(), b.end());
    s.history = zelkor::residualHistory();
    return s;
}

template <typename T>
void gpuDriver(T* x, T* b, SolverParameters<T> p, SolverData<T> d) {
    zelkor::cgSolveGPU(x, b, p, d);
}

template <typename T>
void cpuDriver(T* x, T* b, SolverParameters<T> p, SolverData<T> d) {
    zelkor::cgSolveCPU(x, b, p, d);
}

void expectSameSolve(const Solved& got, const Solved& want) {
    ASSERT_EQ(got.x.size(), want.x.size());
    for (std::size_t c = 0; c < got.x.size(); ++c)
        ASSERT_TRUE(sameBits(got.x[c], want.x[c]) || (std::isnan(got.x[c]) && std::isnan(want.x[c]))) << c;
    ASSERT_EQ(got.history.size(), want.history.size());
    for (std::size_t r = 0; r < got.history.size(); ++r) {
        EXPECT_EQ(got.history[r].iteration, want.history[r].iteration);
        EXPECT_EQ(got.history[r].relRes, want.history[r].relRes);
    }
}

// The pressure is fixed up to a constant: differences from one cell agree to
// a share of their largest magnitude, and NaN lies in the same cells.
void expectSamePressure(const Solved& got, const Solved& want, double share) {
    const std::size_t ref = 5;
    double scale = 0;
    for (double v : want.x)
        if (!std::isnan(v)) scale = std::max(scale, std::fabs(v - want.x[ref]));
    ASSERT_EQ(got.x.size(), want.x.size());
    for (std::size_t c = 0; c < want.x.size(); ++c) {
        ASSERT_EQ(std::isnan(got.x[c]), std::isnan(want.x[c])) << c;
        if (!std::isnan(want.x[c])) EXPECT_NEAR(got.x[c] - got.x[ref], want.x[c] - want.x[ref], share * scale) << c;
    }
}

std::vector<std::string> recordedEvents() {
    std::vector<std::string> lines;
    for (int i = 0; i < zelkorEmuEventCount(); ++i) lines.push_back(zelkorEmuEvent(i));
    return lines;
}

std::string joined(const std::vector<std::string>& lines) {
    std::string all;
    for (const auto& l : lines) all += l + "\n";
    return all;
}

// Expected records in the emulator's words. Streams: 0 is the
// default stream, S0 to S2 are 1 to 3. The field kernels are recorded with
// the stencil of their instance.
template <typename T>
struct Expect {
    std::int64_t n;
    std::string stencil, field, vector;

    Expect(const zelkor::LaunchGeometry& g, std::int64_t cells, const char* instance)
        : n(cells), stencil(instance) {
        const auto extent = [](const zelkor::Extent3& e) {
            return std::to_string(e.x) + "," + std::to_string(e.y) + "," + std::to_string(e.z);
        };
        field = " grid=" + extent(g.field.grid) + " block=" + extent(g.field.block);
        vector = " grid=" + extent(g.vector.grid) + " block=" + extent(g.vector.block);
    }
    static std::string stream(int s) { return " stream=" + std::to_string(s); }
    std::string onField(const char* k, int s) const {
        return std::string("launch ") + k + "<T," + stencil + ">" + field + stream(s);
    }
    std::string onVector(const char* k, int s) const {
        return std::string("launch ") + k + "<T>" + vector + stream(s);
    }
    std::string dot(int s) const { return clear(s) + "\n" + onVector("vectorDot_GPU", s); }
    static std::string single(const char* k, int s) {
        return std::string("launch ") + k + "<T> grid=1,1,1 block=1,1,1" + stream(s);
    }
    static std::string clear(int s) { return "memsetAsync bytes=" + std::to_string(sizeof(T)) + stream(s); }
    std::string toDevice(std::size_t bytes, int s) const {
        return "memcpyAsync HtoD bytes=" + std::to_string(bytes) + stream(s);
    }
    std::string vectorCopy(int s) const {
        return "memcpyAsync DtoD bytes=" + std::to_string(n * sizeof(T)) + stream(s);
    }
    static std::string fetch() { return "memcpy DtoH bytes=" + std::to_string(sizeof(T)); }
};

template <typename T>
void checkSequences() {
    Problem<T> problem(100, 37, zelkor::CELL_CENTERED);
    const std::int64_t n = problem.p.TotalBoxSize;
    const auto geometry = zelkor::launchGeometry(100, 37, 1, n);
    const Expect<T> e(geometry, n, "Cell2D");
    const std::string sync = "sync";
    const std::vector<T> x(n, T(0)), b(n, T(0));

    zelkorEmuClearEvents();
    zelkor::DevicePipeline<T> device(x.data(), b.data(), problem.p, problem.data(), geometry);
    const std::size_t field = n * sizeof(T);
    EXPECT_EQ(joined(recordedEvents()),
              joined({e.toDevice(field, 1), e.toDevice(field, 2),                           // x, b
                      e.toDevice(field, 1), e.toDevice(field, 2), e.toDevice(field, 3),     // Sx, Sy, Sz
                      e.toDevice(sizeof(SolverParameters<T>), 2)}));                        // the record
    EXPECT_EQ(zelkorEmuLiveAllocations(), 15);  // nine fields, the record, five scalar cells
    EXPECT_EQ(zelkorEmuLiveStreams(), 3);

    zelkorEmuClearEvents();
    const T rho = device.start();
    EXPECT_EQ(joined(recordedEvents()),
              joined({sync, e.onField("UpdateRHS_Vector_GPU", 1), sync,
                      e.onField("MatrixMul_Omnidirectional_GPU", 1), sync, e.onVector("subtractVectors_GPU", 1),
                      sync, e.vectorCopy(1), e.dot(2), sync, e.fetch(), sync}));

    zelkorEmuClearEvents();
    const T rhoNew = device.iterate();
    EXPECT_EQ(joined(recordedEvents()),
              joined({e.dot(1), e.onField("MatrixMul_Omnidirectional_GPU", 2), sync,  // rho = r.r, q = A p
                      e.dot(0), sync,                                                 // pi = p.q
                      e.single("divide", 1), sync,                                    // alpha
                      e.onVector("scalarVectorMult_GPU", 2), sync,                    // q = alpha q
                      e.onVector("subtractVectors_GPU", 3), sync,                     // r' = r - q
                      e.onVector("scalarVectorMult_GPU", 1), sync,                    // q = alpha p
                      e.onVector("addVectors_GPU", 1), sync,                          // x = x + q
                      e.vectorCopy(1), e.dot(2), sync,                                // r = r', rho'
                      e.fetch(), sync}));

    zelkorEmuClearEvents();
    device.advance();
    EXPECT_EQ(joined(recordedEvents()),
              joined({e.single("divide", 0), sync, e.onVector("scalarVectorMult_GPU", 0), sync,
                      e.onVector("addVectors_GPU", 0), sync}));

    // Each dot product starts from a cleared cell: a second start from the
    // same x gives the same rho, not twice it.
    EXPECT_GT(rho, T(0));
    EXPECT_LT(rhoNew, rho);
    device.iterate();
    zelkorEmuClearEvents();
    const T again = device.start();
    const T third = device.start();
    EXPECT_TRUE(sameBits(again, third));
    EXPECT_LT(again, rho);
}

}  // namespace

class DevicePipelineTest : public EmulatedDeviceTest {
protected:
    void TearDown() override {
        zelkor::setInterruptCheck(nullptr);
        EmulatedDeviceTest::TearDown();
    }
};

TEST_F(DevicePipelineTest, EntryStartIterationAndAdvanceSequences) {
    checkSequences<float>();
    zelkorEmuReset();
    zelkorEmuAddDevice("Emulated Device", 64ull << 30, 0);
    checkSequences<double>();
}

// A clean device solve agrees with the host solve to rounding, leaves nothing
// on the device, and ends with the closing line when Verbose.
TEST_F(DevicePipelineTest, SolveMatchesHostAndReleasesEverything) {
    Problem<double> problem(23, 17, zelkor::CELL_CENTERED);
    problem.p.solverToleranceRel = 1e-12;
    problem.p.solverToleranceAbs = 1e-14;
    problem.p.Verbose = true;
    const Solved host = run(problem, cpuDriver<double>);
    const Solved gpu = run(problem, gpuDriver<double>);
    EXPECT_EQ(zelkorEmuLiveAllocations(), 0);
    EXPECT_EQ(zelkorEmuLiveStreams(), 0);
    EXPECT_EQ(gpu.output.find("***Warning"), std::string::npos) << gpu.output;
    for (double v : gpu.b) ASSERT_EQ(v, 0.0) << "the device solve wrote the host right-hand-side buffer";

    // Same lines as the host solve, up to the last digits of the values, then 58 "=".
    const std::string closing = std::string(58, '=') + "\n";
    ASSERT_GE(gpu.output.size(), closing.size());
    EXPECT_EQ(gpu.output.substr(gpu.output.size() - closing.size()), closing);
    EXPECT_NE(gpu.output.find("[Converged]\n" + closing), std::string::npos) << gpu.output;
    EXPECT_EQ(host.output.find(closing), std::string::npos);

    expectSamePressure(gpu, host, 1e-9);
    EXPECT_NEAR(static_cast<double>(gpu.history.size()), static_cast<double>(host.history.size()), 2.0);
}

namespace {

enum class Fault { Allocation, Copy, Launch };

const char* faultName(Fault f) {
    switch (f) {
        case Fault::Allocation: return "allocation";
        case Fault::Copy: return "copy";
        default: return "launch";
    }
}

void inject(Fault f, int n) {
    switch (f) {
        case Fault::Allocation: zelkorEmuFailNthAllocation(n); break;
        case Fault::Copy: zelkorEmuFailNthCopy(n); break;
        case Fault::Launch: zelkorEmuFailNthLaunch(n); break;
    }
}

std::string fallbackWarning(const std::string& call, const char* error) {
    return "***Warning! GPU call " + call + " failed (" + error + "); solving on the CPU instead.***\n";
}

}  // namespace

namespace {

// The field kernels of a solve are the instances of the record's stencil,
// and the solve agrees with the host's, for all four stencils.
template <typename T>
void checkInstances() {
    struct Case {
        int nz, kernel;
        const char* stencil;
    };
    const Case cases[] = {{1, zelkor::FACE_CROSSING, "Face2D"},
                          {1, zelkor::CELL_CENTERED, "Cell2D"},
                          {5, zelkor::FACE_CROSSING, "Face3D"},
                          {5, zelkor::CELL_CENTERED, "Cell3D"}};
    const bool single = std::is_same_v<T, float>;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.stencil);
        Problem<T> problem(13, 9, c.kernel, c.nz);
        problem.p.solverToleranceRel = T(single ? 1e-5 : 1e-12);
        problem.p.solverToleranceAbs = T(0);
        const Solved host = run(problem, cpuDriver<T>);
        zelkorEmuClearEvents();
        const Solved gpu = run(problem, gpuDriver<T>);
        EXPECT_EQ(gpu.output.find("***Warning"), std::string::npos) << gpu.output;

        const std::string instance = std::string("<T,") + c.stencil + ">";
        int rhs = 0, product = 0;
        for (const emu::Event& ev : emu::events()) {
            if (ev.kind != emu::EventKind::Launch) continue;
            const std::string stem = ev.kernel.substr(0, ev.kernel.find('<'));
            if (stem != "UpdateRHS_Vector_GPU" && stem != "MatrixMul_Omnidirectional_GPU") continue;
            EXPECT_EQ(ev.kernel, stem + instance);
            ++(stem == "UpdateRHS_Vector_GPU" ? rhs : product);
        }
        // One right-hand side and one product per start, one product per iteration.
        EXPECT_GE(rhs, 1);
        EXPECT_GT(product, rhs);
        expectSamePressure(gpu, host, single ? 1e-3 : 1e-9);
    }
}

}  // namespace

TEST_F(DevicePipelineTest, FieldKernelsAreTheInstancesOfTheRecordsStencil) {
    checkInstances<float>();
    checkInstances<double>();
}

// Whatever call fails, the solve prints one warning naming it, releases every
// buffer and stream, and returns exactly the host solve.
TEST_F(DevicePipelineTest, EveryFailureFallsBackToTheHostSolve) {
    Problem<double> problem(12, 9, zelkor::CELL_CENTERED);
    const Solved host = run(problem, cpuDriver<double>);

    // What a clean device solve issues, in order.
    zelkorEmuClearEvents();
    const Solved clean = run(problem, gpuDriver<double>);
    ASSERT_EQ(clean.output, "");
    std::vector<std::string> copies, launches;
    for (const emu::Event& ev : emu::events()) {
        if (ev.kind == emu::EventKind::Memcpy) copies.push_back("cudaMemcpy");
        if (ev.kind == emu::EventKind::MemcpyAsync) copies.push_back("cudaMemcpyAsync");
        if (ev.kind == emu::EventKind::Launch) launches.push_back(ev.kernel.substr(0, ev.kernel.find('<')));
    }
    ASSERT_GT(clean.history.size(), 3u) << "the sweep should cover the new search direction";
    // Entry, start, the first iteration and its new search direction, and the
    // copy-back at the end.
    ASSERT_EQ(copies.size(), 6 + 2 + 2 * (clean.history.size() - 1) + 1);
    ASSERT_EQ(copies.back(), "cudaMemcpy");

    struct Shot {
        Fault fault;
        int n;
        std::string call;
        const char* error;
    };
    std::vector<Shot> shots;
    for (int n = 1; n <= 15; ++n) shots.push_back({Fault::Allocation, n, "cudaMalloc", "out of memory"});
    for (int n = 1; n <= 10; ++n) shots.push_back({Fault::Copy, n, copies[n - 1], "unspecified launch failure"});
    shots.push_back({Fault::Copy, static_cast<int>(copies.size()), "cudaMemcpy", "unspecified launch failure"});
    for (int n = 1; n <= 19; ++n) shots.push_back({Fault::Launch, n, launches[n - 1], "unspecified launch failure"});
    shots.push_back(
        {Fault::Launch, static_cast<int>(launches.size()), launches.back(), "unspecified launch failure"});

    for (const Shot& shot : shots) {
        SCOPED_TRACE(::testing::Message() << faultName(shot.fault) << " " << shot.n << " (" << shot.call << ")");
        inject(shot.fault, shot.n);
        const Solved got = run(problem, gpuDriver<double>);
        EXPECT_EQ(got.output, fallbackWarning(shot.call, shot.error));
        EXPECT_EQ(zelkorEmuLiveAllocations(), 0);
        EXPECT_EQ(zelkorEmuLiveBytes(), 0u);
        EXPECT_EQ(zelkorEmuLiveStreams(), 0);
        expectSameSolve(got, host);
        inject(shot.fault, 0);
    }

    // A 16th allocation is never asked for.
    inject(Fault::Allocation, 16);
    const Solved all = run(problem, gpuDriver<double>);
    EXPECT_EQ(all.output, "");
    inject(Fault::Allocation, 0);
}

// Ctrl-C during a device solve leaves the call through SolveInterrupted with
// nothing left on the device and the host pressure untouched.
TEST_F(DevicePipelineTest, InterruptReleasesEverything) {
    Problem<float> problem(12, 9, zelkor::FACE_CROSSING);
    zelkor::setInterruptCheck([] { return true; });
    std::vector<float> x(problem.p.TotalBoxSize, 0.0f), b(problem.p.TotalBoxSize, 0.0f);
    bool interrupted = false;
    try {
        zelkor::cgSolveGPU(x.data(), b.data(), problem.p, problem.data());
    } catch (const zelkor::SolveInterrupted&) {
        interrupted = true;
    }
    EXPECT_TRUE(interrupted);
    EXPECT_EQ(zelkorEmuLiveAllocations(), 0);
    EXPECT_EQ(zelkorEmuLiveStreams(), 0);
    for (float v : x) EXPECT_EQ(v, 0.0f);
}

// More blocks along y than a launch allows: the host solves it, and the
// device is never touched.
TEST_F(DevicePipelineTest, GridBeyondTheLaunchLimitsIsSolvedOnTheHost) {
    const int ny = 65535 * 16 + 1;
    auto p = gridRecord<double>(1, ny, 1, zelkor::FACE_CROSSING);
    std::vector<double> Sx(ny, 0.0), Sy(ny, 0.0), Sz(ny, 0.0), x(ny, 0.0), b(ny, 0.0);
    zelkorEmuClearEvents();
    const std::string out = captureStdout([&] { zelkor::cgSolveGPU(x.data(), b.data(), p, dataFor(p, Sx, Sy, Sz)); });
    EXPECT_EQ(out, "***Warning! The grid of 1 x 1048561 x 1 cells exceeds the GPU launch limits; "
                   "solving on the CPU instead.***\n");
    EXPECT_EQ(zelkorEmuEventCount(), 0);
    EXPECT_EQ(zelkorEmuLiveStreams(), 0);
    // Zero sources: the host solve converges at once from zeros.
    ASSERT_EQ(zelkor::residualHistory().size(), 2u);
    for (double v : x) ASSERT_EQ(v, 0.0);
}
