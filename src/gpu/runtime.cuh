// The CUDA runtime as the device code uses it: the real one under nvcc, the
// emulated device for tests. Every runtime call's status goes through
// deviceOk; the pipeline's calls through ZELKOR_CUDA and ZELKOR_LAUNCH, which
// turn a failure into a DeviceError naming the call.
#pragma once

#ifdef ZELKOR_EMULATED_DEVICE
#include "gpu/emu/cuda_emu.h"
#else
#include <cuda_runtime.h>
#endif

#include <string>

namespace zelkor {

// A failed runtime call or launch: the call's name and the runtime's text.
struct DeviceError {
    std::string call;
    std::string message;
};

// True on success. A failure is also consumed from the runtime's last-error
// slot, so that it cannot resurface at a later launch check.
inline bool deviceOk(cudaError_t status) {
    if (status == cudaSuccess) return true;
    (void)cudaGetLastError();
    return false;
}

// A kernel is named without its template arguments: "vectorDot_GPU".
inline void checkDevice(const char* call, cudaError_t status) {
    if (deviceOk(status)) return;
    const std::string name(call);
    throw DeviceError{name.substr(0, name.find('<')), cudaGetErrorString(status)};
}

// Launches kernel with no dynamic shared memory and checks the launch. The
// arguments are converted to the kernel's parameter types when issued.
template <typename... Params, typename... Args>
void launchKernel(const char* name, void (*kernel)(Params...), dim3 grid, dim3 block, cudaStream_t stream,
                  Args... args) {
#ifdef ZELKOR_EMULATED_DEVICE
    emu::launch(name, grid, block, stream, [=] { kernel(args...); });
#else
    kernel<<<grid, block, 0, stream>>>(args...);
#endif
    checkDevice(name, cudaGetLastError());
}

}  // namespace zelkor

// ZELKOR_CUDA(cudaMalloc, &p, bytes): the call, checked under its own name.
#define ZELKOR_CUDA(call, ...) ::zelkor::checkDevice(#call, call(__VA_ARGS__))

// ZELKOR_LAUNCH(vectorDot_GPU<T>, grid, block, stream, a, b, result, parameters)
#define ZELKOR_LAUNCH(kernel, grid, block, stream, ...) \
    ::zelkor::launchKernel(#kernel, kernel, grid, block, stream, __VA_ARGS__)
