// Threads of the host solve.
//
// Host loops over fields smaller than kParallelMinCells run on the calling
// thread alone: waking the OpenMP team would cost more than the work. No
// result depends on it: every cell is computed the same way on any thread,
// and a dot product of a given length always uses the same team.
#pragma once

#include <cstdint>
#include <string>

namespace zelkor {

constexpr std::int64_t kParallelMinCells = 16384;

// A contiguous range of cells [begin, end).
struct CellRange {
    std::int64_t begin, end;
};

// The block of [0, n) that an OpenMP static schedule without a chunk size
// gives thread `thread` of a team of `team`: near-equal contiguous blocks in
// thread order, the first n % team of them one element longer. The fused CG
// iteration sums its dot products over these blocks, so that it adds the same
// terms in the same order as vectorDot_CPU.
inline CellRange staticBlock(std::int64_t n, int thread, int team) {
    if (n < 1) return {0, 0};
    std::int64_t q = n / team, t = n % team;
    if (thread < t) {
        t = 0;
        ++q;
    }
    const std::int64_t begin = q * thread + t;
    return {begin, begin + q};
}

// The number of CPUs this process may run on: its affinity mask, capped by a
// cgroup CPU quota when one is set (read at the first call of the process).
// At least 1.
int availableCpus();

// The team size of a solve when the caller chose none: OMP_NUM_THREADS when
// it was set as the library was loaded (as the OpenMP runtime reads it, once),
// the available CPUs otherwise.
int defaultThreadCount();

// Empty when this CPU has the instructions that the host solve loops were
// built for; else why it cannot run them (the text of an ImportError).
std::string hostInstructionProblem();

// What a call runs its loops on: OpenMP parallel regions (and the work team's
// block loops), or the work team's block loops alone.
enum class TeamUse { OpenMpRegions, BlockLoops };

// The team, of at most `wanted` threads, that the calling thread's loops can
// have. The OpenMP runtime ends the process when the system refuses it a
// thread (a limit on processes, or no address space left for a thread's
// stack), so a team larger than any this thread has had before is first
// tried with threads of our own, all started at once and then joined: the
// team is as large as that allows while the room of the solve's own working
// memory (of a thread's stack at least) is held, so that under a limit on
// address space the team never takes the room its solve needs. For OpenMpRegions its threads are then
// started at once for the calling thread's later regions, which reuse them;
// a call of BlockLoops runs no region and leaves them unstarted (starting
// them costs milliseconds, as the runtime's threads spin while the team is
// made), and the work team makes its own workers.
int grantedTeam(int wanted, TeamUse use = TeamUse::OpenMpRegions);

// Sets the team size of the calling thread's loops for one call and puts the
// previous one back; threads < 1 keeps the current setting. In either case
// the team is no larger than grantedTeam allows.
class ThreadCountScope {
public:
    explicit ThreadCountScope(int threads, TeamUse use = TeamUse::OpenMpRegions);
    ~ThreadCountScope();
    ThreadCountScope(const ThreadCountScope&) = delete;
    ThreadCountScope& operator=(const ThreadCountScope&) = delete;

private:
    int outer_;
};

}  // namespace zelkor
