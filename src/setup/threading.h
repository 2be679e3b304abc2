// Host loops over fields smaller than this run on the calling thread alone:
// waking the OpenMP team would cost more than the work. No result depends on
// it: every cell is computed the same way on any thread, and a dot product of
// a given length always uses the same team.
#pragma once

#include <cstdint>

namespace zelkor {

constexpr std::int64_t kParallelMinCells = 16384;

}  // namespace zelkor
