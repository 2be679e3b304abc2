#include "cg/ResidualHistory.h"

namespace zelkor {

std::vector<ResidualEntry> ResidualHistory;

}  // namespace zelkor
