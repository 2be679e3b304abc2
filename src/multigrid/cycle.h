// The preconditioner of the multigrid solve: z = M^-1 r for the symmetric
// form L of the finest level.
#pragma once

#include <cstdint>
#include <vector>

#include "multigrid/fine_level.h"
#include "multigrid/multigrid.h"

namespace zelkor {
namespace mg {

struct CycleOptions {
    int dummy = 0;
};

inline CycleOptions cycleOptionsOf(const MultigridOptions&) { return {}; }

template <typename T>
class Cycle {
public:
    Cycle(const FineLevel<T>& fine, const CycleOptions& options);

    // z = M^-1 r on the active cells (0 elsewhere); returns r . z.
    double apply(const T* r, T* z);

private:
    const FineLevel<T>& fine_;
    CycleOptions options_;
    std::vector<double> partials_;
};

}  // namespace mg
}  // namespace zelkor
