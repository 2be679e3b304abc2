// The multigrid solve in float.
#include "multigrid/multigrid_impl.h"

namespace zelkor {

template MultigridResult multigridSolve(float*, const float*, const float*, const float*,
                                        const SolverParameters<float>&, const MultigridOptions&);
template MultigridResult multigridSolve(float*, const float*, const float*, const float*, const SolverParameters<float>&,
                                        const MultigridOptions&, const GradientVariance<float>&);

template class MultigridSetup<float>;

}  // namespace zelkor
