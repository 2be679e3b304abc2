// The two plain records every part of a solve reads: configuration, geometry
// and neighbour weights (SolverParameters), and the host-side source buffers
// handed to the CG drivers (SolverData). The device reads SolverParameters
// byte for byte, so host and device share this one definition.
#pragma once

#include <cstdint>

namespace zelkor {

enum SolverDeviceKind : std::int32_t { CPU = 0, GPU = 1 };
enum KernelKind : std::int32_t { FACE_CROSSING = 0, CELL_CENTERED = 1 };

template <typename T>
struct SolverParameters {
    bool Verbose = false;
    std::int32_t SolverDevice = CPU;
    std::int32_t Kernel = FACE_CROSSING;
    T solverToleranceRel = T(1e-4);
    T solverToleranceAbs = T(1e-4);
    std::int32_t BoxSize[3] = {1, 1, 1};
    T BoxDeltas[3] = {1, 1, 1};
    std::int64_t TotalBoxSize = 1;
    T WeightX = 1;
    T WeightY = 1;
    T WeightZ = 1;
    T WeightXY = 1;
    T WeightXZ = 1;
    T WeightYZ = 1;
    T WeightXYZ = 1;
};

template <typename T>
struct SolverData {
    T* Sx = nullptr;
    T* Sy = nullptr;
    T* Sz = nullptr;
    std::int32_t BoxSize[3] = {1, 1, 1};
    T BoxDeltas[3] = {1, 1, 1};
    std::int64_t TotalBoxSize = 1;
};

}  // namespace zelkor
