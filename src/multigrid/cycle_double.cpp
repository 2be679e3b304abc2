// The cycle in double.
#include "multigrid/cycle_impl.h"

namespace zelkor {
namespace mg {

template class Cycle<double>;
template struct CycleWork<double>;

}  // namespace mg
}  // namespace zelkor
