// Launch geometry of the device solve, as plain numbers: the field geometry
// of the operator and right-hand-side kernels (one thread per cell), the
// vector geometry of the element-wise kernels and the dot product, and the
// single thread of divide. Also decides whether a grid fits the device path.
#pragma once

#include <cstdint>
#include <limits>

namespace zelkor {

// Threads per block of the vector geometry, and the shared-array size of the
// dot product: a power of two not above 512.
constexpr std::int64_t kVectorBlock = 512;

struct Extent3 {
    std::int64_t x, y, z;
};

struct LaunchConfig {
    Extent3 grid, block;
};

struct LaunchGeometry {
    LaunchConfig field, vector, single;
    // Launch limits of the runtime: grid x below 2^31, y and z at most 65535;
    // the element-wise kernels count cells in a signed 32-bit integer.
    bool fitsDevice;
};

constexpr std::int64_t ceilDiv(std::int64_t a, std::int64_t b) { return (a + b - 1) / b; }

constexpr LaunchGeometry launchGeometry(std::int64_t nx, std::int64_t ny, std::int64_t nz, std::int64_t n) {
    const Extent3 fieldBlock = nz == 1 ? Extent3{16, 16, 1} : Extent3{4, 8, 8};
    const Extent3 fieldGrid{ceilDiv(nx, fieldBlock.x), ceilDiv(ny, fieldBlock.y), ceilDiv(nz, fieldBlock.z)};
    const Extent3 vectorGrid{ceilDiv(n, kVectorBlock), 1, 1};
    constexpr std::int64_t maxX = std::numeric_limits<std::int32_t>::max();
    constexpr std::int64_t maxYZ = 65535;
    const bool fits = n <= std::numeric_limits<std::int32_t>::max() && fieldGrid.x <= maxX &&
                      fieldGrid.y <= maxYZ && fieldGrid.z <= maxYZ && vectorGrid.x <= maxX;
    return {{fieldGrid, fieldBlock}, {vectorGrid, {kVectorBlock, 1, 1}}, {{1, 1, 1}, {1, 1, 1}}, fits};
}

}  // namespace zelkor
