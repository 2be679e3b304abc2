// Convergence record of the last solve, shared by both precisions and both
// drivers; emptied at every start of the iteration, read by the front end.
#pragma once

#include <cstdint>
#include <vector>

namespace zelkor {

struct ResidualEntry {
    std::int32_t iteration;
    float relRes;
    double reserved;
};

extern std::vector<ResidualEntry> ResidualHistory;

}  // namespace zelkor
