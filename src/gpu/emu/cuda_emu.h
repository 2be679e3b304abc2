// The emulated device: the part of the CUDA runtime and of the kernel language
// that the device code uses, implemented on the host so that the same sources
// compile with the host compiler (ZELKOR_EMULATED_DEVICE) and run for real in
// tests.
//
// Device memory is host heap. Work issued to a stream is queued and runs only
// when the host synchronises (cudaDeviceSynchronize, a blocking cudaMemcpy,
// cudaFree, cudaStreamDestroy). A launch runs every block of the grid, one
// block after another; the threads of a block run on their own fibers and
// __syncthreads() is a real barrier between them. Everything happens on the
// calling host thread.
//
// Tests drive the device table, fault injection and the record of issued work
// through the zelkorEmu* functions at the end of this header.
#pragma once

#include <cstddef>
#include <functional>
#include <math.h>  // device code calls sqrt, fma, isnan, ... unqualified
#include <string>
#include <vector>

#define ZELKOR_EMU_API __attribute__((visibility("default")))

// ---------------------------------------------------------------------------
// Kernel language

#define __global__
#define __device__
#define __host__
#define __forceinline__ inline
#define __launch_bounds__(...)
// Blocks run one at a time, so a function-local static is block-shared.
#define __shared__ static

struct uint3 {
    unsigned x, y, z;
};

struct dim3 {
    unsigned x, y, z;
    constexpr dim3(unsigned vx = 1, unsigned vy = 1, unsigned vz = 1) : x(vx), y(vy), z(vz) {}
    constexpr dim3(uint3 v) : x(v.x), y(v.y), z(v.z) {}
};

namespace emu {
namespace detail {

// The built-in index variables of the thread that runs right now.
struct Builtins {
    uint3 thread;
    uint3 block;
    dim3 blockSize;
    dim3 gridSize;
};

// Changes whenever another thread of the block runs, which only happens
// inside __syncthreads() or between two threads.
ZELKOR_EMU_API extern const Builtins* current;

}  // namespace detail
}  // namespace emu

#define threadIdx (::emu::detail::current->thread)
#define blockIdx (::emu::detail::current->block)
#define blockDim (::emu::detail::current->blockSize)
#define gridDim (::emu::detail::current->gridSize)

// Waits until every thread of the block that has not returned yet has reached
// a barrier. Out of line on purpose: the compiler must assume it changes
// shared memory and the index variables.
ZELKOR_EMU_API void __syncthreads();

// Threads of a block switch only at barriers, so a plain read-modify-write is
// atomic here. Each returns the old value.
namespace emu {
namespace detail {
template <typename V>
inline V fetchAdd(V* address, V value) {
    const V old = *address;
    *address = old + value;
    return old;
}
}  // namespace detail
}  // namespace emu
inline float atomicAdd(float* address, float value) { return emu::detail::fetchAdd(address, value); }
inline double atomicAdd(double* address, double value) { return emu::detail::fetchAdd(address, value); }
inline int atomicAdd(int* address, int value) { return emu::detail::fetchAdd(address, value); }
inline unsigned atomicAdd(unsigned* address, unsigned value) { return emu::detail::fetchAdd(address, value); }
inline unsigned long long atomicAdd(unsigned long long* address, unsigned long long value) {
    return emu::detail::fetchAdd(address, value);
}

// Correctly rounded arithmetic that the compiler may not contract (the host
// build never contracts; fma is the fused operation).
inline float __fadd_rn(float a, float b) { return a + b; }
inline float __fsub_rn(float a, float b) { return a - b; }
inline float __fmul_rn(float a, float b) { return a * b; }
inline float __fdiv_rn(float a, float b) { return a / b; }
inline float __fmaf_rn(float a, float b, float c) { return fmaf(a, b, c); }
inline double __dadd_rn(double a, double b) { return a + b; }
inline double __dsub_rn(double a, double b) { return a - b; }
inline double __dmul_rn(double a, double b) { return a * b; }
inline double __ddiv_rn(double a, double b) { return a / b; }
inline double __fma_rn(double a, double b, double c) { return fma(a, b, c); }

// ---------------------------------------------------------------------------
// Runtime

enum cudaError {
    cudaSuccess = 0,
    cudaErrorInvalidValue = 1,
    cudaErrorMemoryAllocation = 2,
    cudaErrorInitializationError = 3,
    cudaErrorInvalidMemcpyDirection = 21,
    cudaErrorNoDevice = 100,
    cudaErrorInvalidDevice = 101,
    cudaErrorInvalidResourceHandle = 400,
    cudaErrorLaunchFailure = 719,
};
typedef enum cudaError cudaError_t;

enum cudaMemcpyKind {
    cudaMemcpyHostToHost = 0,
    cudaMemcpyHostToDevice = 1,
    cudaMemcpyDeviceToHost = 2,
    cudaMemcpyDeviceToDevice = 3,
    cudaMemcpyDefault = 4,
};

struct cudaDeviceProp {
    char name[256];
    size_t totalGlobalMem;
    size_t sharedMemPerBlock;
    int warpSize;
    int maxThreadsPerBlock;
    int maxThreadsDim[3];
    int maxGridSize[3];
    int major;
    int minor;
    int multiProcessorCount;
};

struct ZelkorEmuStream;
typedef ZelkorEmuStream* cudaStream_t;

ZELKOR_EMU_API const char* cudaGetErrorString(cudaError_t error);
ZELKOR_EMU_API const char* cudaGetErrorName(cudaError_t error);
// The error of the last failed call (or launch), cleared by cudaGetLastError.
ZELKOR_EMU_API cudaError_t cudaGetLastError();
ZELKOR_EMU_API cudaError_t cudaPeekAtLastError();

ZELKOR_EMU_API cudaError_t cudaGetDeviceCount(int* count);
ZELKOR_EMU_API cudaError_t cudaGetDeviceProperties(cudaDeviceProp* prop, int device);
ZELKOR_EMU_API cudaError_t cudaSetDevice(int device);
ZELKOR_EMU_API cudaError_t cudaGetDevice(int* device);

ZELKOR_EMU_API cudaError_t cudaMalloc(void** devPtr, size_t size);
template <typename T>
inline cudaError_t cudaMalloc(T** devPtr, size_t size) {
    return ::cudaMalloc(reinterpret_cast<void**>(devPtr), size);
}
ZELKOR_EMU_API cudaError_t cudaFree(void* devPtr);

ZELKOR_EMU_API cudaError_t cudaMemcpy(void* dst, const void* src, size_t count, cudaMemcpyKind kind);
ZELKOR_EMU_API cudaError_t cudaMemcpyAsync(void* dst, const void* src, size_t count, cudaMemcpyKind kind,
                                           cudaStream_t stream = 0);
ZELKOR_EMU_API cudaError_t cudaMemsetAsync(void* devPtr, int value, size_t count, cudaStream_t stream = 0);

ZELKOR_EMU_API cudaError_t cudaStreamCreate(cudaStream_t* stream);
ZELKOR_EMU_API cudaError_t cudaStreamDestroy(cudaStream_t stream);
ZELKOR_EMU_API cudaError_t cudaDeviceSynchronize();

// ---------------------------------------------------------------------------
// Launches and the record of issued work

namespace emu {

// Queues body to run once per thread of grid x block on stream. A block of
// more than 1024 threads, a zero extent or an extent beyond the device limits
// sets cudaErrorInvalidValue as the last error and queues nothing.
ZELKOR_EMU_API void launch(const char* kernelName, dim3 grid, dim3 block, cudaStream_t stream,
                           std::function<void()> body);

enum class EventKind { Launch, Sync, MemcpyAsync, MemsetAsync, Memcpy };

// One piece of work as the host issued it. stream is 0 for the default
// stream, then 1, 2, ... in creation order since the last reset.
struct Event {
    EventKind kind;
    std::string kernel;                      // Launch
    dim3 grid, block;                        // Launch
    int stream = 0;                          // Launch, MemcpyAsync, MemsetAsync
    cudaMemcpyKind copyKind = cudaMemcpyDefault;  // MemcpyAsync, Memcpy
    size_t bytes = 0;                        // MemcpyAsync, MemsetAsync, Memcpy
    std::string text;                        // the line zelkorEmuEvent returns
};

// Every accepted launch, sync, asynchronous copy and memset and blocking copy
// since the last reset or clear, in issue order.
ZELKOR_EMU_API std::vector<Event> events();

namespace detail {
// Runs body over the grid right away (the executor behind a queued launch).
ZELKOR_EMU_API void runGrid(dim3 grid, dim3 block, const std::function<void()>& body);
}  // namespace detail

}  // namespace emu

// ---------------------------------------------------------------------------
// Control, for C++ tests and for Python tests through ctypes

extern "C" {
// Fresh state: no device, no allocation (live ones are released), no stream,
// no queued work, no record, no injected failure, no last error.
ZELKOR_EMU_API void zelkorEmuReset();
// Appends a device. propertiesFail makes cudaGetDeviceProperties of it fail.
ZELKOR_EMU_API void zelkorEmuAddDevice(const char* name, unsigned long long totalGlobalMem, int propertiesFail);
// Makes cudaGetDeviceCount return this error (0: answer normally).
ZELKOR_EMU_API void zelkorEmuSetDeviceCountError(int cudaErrorCode);
// The device last made current with cudaSetDevice, -1 if none since reset.
ZELKOR_EMU_API int zelkorEmuCurrentDevice();
// The n-th call from now (1-based; 0 cancels) fails. Only calls that pass the
// argument checks count. An allocation fails with cudaErrorMemoryAllocation,
// a copy (cudaMemcpy, cudaMemcpyAsync) with cudaErrorLaunchFailure at issue
// time, a launch sets cudaErrorLaunchFailure as the last error. Nothing of a
// failed call is done or recorded.
ZELKOR_EMU_API void zelkorEmuFailNthAllocation(int n);
ZELKOR_EMU_API void zelkorEmuFailNthCopy(int n);
ZELKOR_EMU_API void zelkorEmuFailNthLaunch(int n);
ZELKOR_EMU_API int zelkorEmuLiveAllocations();
ZELKOR_EMU_API unsigned long long zelkorEmuLiveBytes();
ZELKOR_EMU_API int zelkorEmuLiveStreams();
ZELKOR_EMU_API int zelkorEmuEventCount();
// One-line text of event i, e.g. "launch vectorDot_GPU<T> grid=8,1,1
// block=512,1,1 stream=1"; null when i is out of range. Valid until the next
// clear or reset.
ZELKOR_EMU_API const char* zelkorEmuEvent(int i);
ZELKOR_EMU_API void zelkorEmuClearEvents();
}
