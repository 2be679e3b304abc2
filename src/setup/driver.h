// The CG of one solve on the device its record asks for: on the GPU when one
// can be used (after a warning otherwise, on the host), on the host else.
// Shared by `solver` and the zelkor package's binding.
#pragma once

#include "setup/SolverParameters.h"

namespace zelkor {

// Runs cgSolveGPU or cgSolveCPU on x and rhs; true when the device ran it.
// Device solves of the process take the device one at a time, and one
// waiting for its turn still answers the calling thread's interrupt check.
template <typename T>
bool runCgDriver(T* x, T* rhs, const SolverParameters<T>& parameters, const SolverData<T>& data);

}  // namespace zelkor
