// The restarted conjugate-gradient solve on the host.
#pragma once

#include "setup/SolverParameters.h"

namespace zelkor {

// Solves A x = b for the pressure x (in: the start, out: the solution); b is
// rebuilt from the source terms of data at every start. Leaves the history in
// ResidualHistory. Throws std::bad_alloc and SolveInterrupted, nothing else.
template <typename T>
void cgSolveCPU(T* x, T* b, SolverParameters<T> parameters, SolverData<T> data);

}  // namespace zelkor
