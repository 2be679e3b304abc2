// The cycle in float, and the cycle options read from the solve's options.
#include "multigrid/cycle_impl.h"

namespace zelkor {
namespace mg {

CycleOptions cycleOptionsOf(const MultigridOptions& options) {
    CycleOptions c;
    if (options.coarseVisits > 0) c.coarseVisits = options.coarseVisits;
    if (options.correctionScale > 0) c.correctionScale = options.correctionScale;
    if (options.smoothingRatio > 0) c.smoothingRatio = options.smoothingRatio;
    c.onceAboveCoarsest = options.kept;
    c.denseInverse = options.kept;
    return c;
}

template class Cycle<float>;
template struct CycleWork<float>;

}  // namespace mg
}  // namespace zelkor
