// Convergence record of a solve, shared by both precisions and both drivers;
// emptied at every start of the iteration, read by the front end.
//
// Each solve writes to the history of its own call: the front end opens a
// ResidualHistoryScope for the call, and the drivers reach it through
// residualHistory() on the calling thread. Solves on other threads, or one
// started from a signal handler in the middle of a solve, have their own.
#pragma once

#include <cstdint>
#include <vector>

namespace zelkor {

struct ResidualEntry {
    std::int32_t iteration;
    float relRes;
    double reserved;
};

// The history of the innermost open scope of the calling thread (a history
// of the thread's own when none is open).
std::vector<ResidualEntry>& residualHistory();

class ResidualHistoryScope {
public:
    ResidualHistoryScope();
    ~ResidualHistoryScope();
    ResidualHistoryScope(const ResidualHistoryScope&) = delete;
    ResidualHistoryScope& operator=(const ResidualHistoryScope&) = delete;

    const std::vector<ResidualEntry>& entries() const { return own_; }

private:
    std::vector<ResidualEntry> own_;
    std::vector<ResidualEntry>* outer_;
};

}  // namespace zelkor
