// The multigrid solve in double.
#include "multigrid/multigrid_impl.h"

namespace zelkor {

template MultigridResult multigridSolve(double*, const double*, const double*, const double*,
                                        const SolverParameters<double>&, const MultigridOptions&);
template MultigridResult multigridSolve(double*, const double*, const double*, const double*, const SolverParameters<double>&,
                                        const MultigridOptions&, const GradientVariance<double>&);

template class MultigridSetup<double>;

}  // namespace zelkor
