// Every kernel of the device solve. The operator and the right-hand side are
// the per-cell rules of stencil.h with fused multiply-adds, one thread per
// cell; the vector kernels are one thread per element. Same names and
// argument order as the host twins, the device record last.
#pragma once

#include <cstdint>
#include <type_traits>

#include "gpu/geometry.h"
#include "gpu/runtime.cuh"
#include "operator/stencil.h"
#include "setup/SolverParameters.h"

namespace zelkor {

// The cell of the calling thread in the field geometry: indices formed in
// unsigned 32-bit arithmetic, widened, and tested axis by axis against the
// extents. False for a thread beyond the grid, which then writes nothing.
template <typename T>
__device__ inline bool cellOfThread(const SolverParameters<T>& p, std::int64_t& i, std::int64_t& j,
                                    std::int64_t& k) {
    const GridExtent g = gridExtent(p);
    i = static_cast<std::int64_t>(blockIdx.x * blockDim.x + threadIdx.x);
    if (i >= g.nx) return false;
    j = static_cast<std::int64_t>(blockIdx.y * blockDim.y + threadIdx.y);
    if (j >= g.ny) return false;
    k = static_cast<std::int64_t>(blockIdx.z * blockDim.z + threadIdx.z);
    return k < g.nz;
}

// Runs f with the grid's stencil as a compile-time constant; each thread
// decides 2D or 3D itself.
template <typename T, typename F>
__device__ inline void withStencilOf(const SolverParameters<T>& p, F&& f) {
    switch (stencilOf(p)) {
        case Stencil::Face2D: f(std::integral_constant<Stencil, Stencil::Face2D>{}); break;
        case Stencil::Cell2D: f(std::integral_constant<Stencil, Stencil::Cell2D>{}); break;
        case Stencil::Face3D: f(std::integral_constant<Stencil, Stencil::Face3D>{}); break;
        case Stencil::Cell3D: f(std::integral_constant<Stencil, Stencil::Cell3D>{}); break;
    }
}

// out = A x, rhs the mask.
template <typename T>
__global__ void MatrixMul_Omnidirectional_GPU(T* out, const T* x, const T* rhs,
                                              const SolverParameters<T>* parameters) {
    const SolverParameters<T>& p = *parameters;
    std::int64_t i, j, k;
    if (!cellOfThread(p, i, j, k)) return;
    const GridExtent g = gridExtent(p);
    withStencilOf(p, [&](auto st) {
        out[i + g.nx * (j + g.ny * k)] = operatorCell<decltype(st)::value, true>(x, rhs, i, j, k, g, p);
    });
}

// b from the source terms, Sx the mask; x is not read.
template <typename T>
__global__ void UpdateRHS_Vector_GPU(const T* x, T* b, const T* Sx, const T* Sy, const T* Sz,
                                     const SolverParameters<T>* parameters) {
    (void)x;
    const SolverParameters<T>& p = *parameters;
    std::int64_t i, j, k;
    if (!cellOfThread(p, i, j, k)) return;
    const GridExtent g = gridExtent(p);
    withStencilOf(p, [&](auto st) {
        b[i + g.nx * (j + g.ny * k)] = rhsCell<decltype(st)::value, true>(Sx, Sy, Sz, i, j, k, g, p);
    });
}

// Global index of the calling thread in the vector geometry.
__device__ inline std::int64_t vectorIndex() {
    return static_cast<std::int64_t>(blockIdx.x) * blockDim.x + threadIdx.x;
}

// The element count of the element-wise kernels, a signed 32-bit product
// (the pipeline only launches grids for which it is exact).
template <typename T>
__device__ inline std::int32_t elementCount32(const SolverParameters<T>& p) {
    return p.BoxSize[0] * p.BoxSize[1] * p.BoxSize[2];
}

template <typename T>
__global__ void addVectors_GPU(const T* a, const T* b, T* c, const SolverParameters<T>* parameters) {
    const std::int64_t g = vectorIndex();
    if (g < elementCount32(*parameters)) c[g] = a[g] + b[g];
}

template <typename T>
__global__ void subtractVectors_GPU(const T* a, const T* b, T* c, const SolverParameters<T>* parameters) {
    const std::int64_t g = vectorIndex();
    if (g < elementCount32(*parameters)) c[g] = a[g] - b[g];
}

template <typename T>
__global__ void scalarVectorMult_GPU(const T* s, const T* a, T* c, const SolverParameters<T>* parameters) {
    const std::int64_t g = vectorIndex();
    if (g < elementCount32(*parameters)) c[g] = a[g] * s[0];
}

// result[0] += this block's sum of a[g] * b[g]; the caller clears result[0]
// first. A cell is skipped only where both operands are NaN, so a NaN in one
// operand alone reaches the sum. Launched with blocks of kVectorBlock threads.
template <typename T>
__global__ void vectorDot_GPU(const T* a, const T* b, T* result, const SolverParameters<T>* parameters) {
    __shared__ T partial[kVectorBlock];
    const SolverParameters<T>& p = *parameters;
    const std::int64_t n = static_cast<std::int64_t>(p.BoxSize[0]) * p.BoxSize[1] * p.BoxSize[2];
    const std::int64_t g = vectorIndex();
    const unsigned t = threadIdx.x;
    T v = 0;
    if (g < n) {
        const T ag = a[g];
        const T bg = b[g];
        if (!(isMasked(ag) && isMasked(bg))) v = ag * bg;
    }
    partial[t] = v;
    __syncthreads();
    for (unsigned s = blockDim.x / 2; s > 0; s >>= 1) {
        if (t < s) partial[t] = partial[t + s] + partial[t];
        __syncthreads();
    }
    if (t == 0) atomicAdd(result, partial[0]);
}

// c[0] = a[0] / b[0], correctly rounded; only global thread 0 acts.
template <typename T>
__global__ void divide(const T* a, const T* b, T* c) {
    if (vectorIndex() == 0) c[0] = a[0] / b[0];
}

}  // namespace zelkor
