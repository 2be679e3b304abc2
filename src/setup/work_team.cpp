#include "setup/work_team.h"

#include <omp.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <memory>
#include <thread>
#include <vector>

#include "setup/sleeping_wait.h"

namespace zelkor {
namespace {

thread_local int threadIndex = 0;

// Long enough to catch the next loop of a solve on a quiet machine.
constexpr std::chrono::microseconds kSpin{30};

// The workers of one calling thread. A loop is a generation g: its blocks are
// claimed from `next_`, which holds g in its high half and the next block in
// the low half, so that a worker still holding an older generation can never
// claim a block of a newer loop. A block that was claimed keeps its loop
// unfinished until it is done, so the loop's description stays valid for the
// worker that runs it.
class WorkTeam {
public:
    explicit WorkTeam(int workers) {
        threads_.reserve(static_cast<std::size_t>(workers));
        for (int t = 0; t < workers; ++t)
            threads_.emplace_back([this, t] {
                threadIndex = t + 1;
                work();
            });
    }

    ~WorkTeam() {
        stop_.store(true, std::memory_order_seq_cst);
        started_.fetch_add(1, std::memory_order_seq_cst);
        futexCall(started_, FUTEX_WAKE_PRIVATE, INT_MAX);
        for (std::thread& t : threads_) t.join();
    }

    WorkTeam(const WorkTeam&) = delete;
    WorkTeam& operator=(const WorkTeam&) = delete;

    int workers() const { return static_cast<int>(threads_.size()); }

    void run(std::int64_t blocks, detail::BlockCall call, void* body) {
        const std::uint32_t g = generation_ + 1;
        generation_ = g;
        call_ = call;
        body_ = body;
        done_.store(0, std::memory_order_relaxed);
        limit_.store(pack(g, static_cast<std::uint32_t>(blocks)), std::memory_order_release);
        next_.store(pack(g, 0), std::memory_order_release);
        started_.store(g, std::memory_order_seq_cst);
        wakeSleepers(started_, startSleepers_);
        claim(g);
        awaitChange(finished_, g - 1, finishSleepers_, kSpin);
    }

private:
    static std::uint64_t pack(std::uint32_t g, std::uint32_t index) {
        return (static_cast<std::uint64_t>(g) << 32) | index;
    }

    // Runs blocks of loop g until none is left to claim.
    void claim(std::uint32_t g) {
        const std::uint64_t limit = limit_.load(std::memory_order_acquire);
        if (static_cast<std::uint32_t>(limit >> 32) != g) return;
        const auto blocks = static_cast<std::uint32_t>(limit);
        std::uint64_t state = next_.load(std::memory_order_acquire);
        for (;;) {
            if (static_cast<std::uint32_t>(state >> 32) != g) return;
            const auto index = static_cast<std::uint32_t>(state);
            if (index >= blocks) return;
            if (!next_.compare_exchange_weak(state, state + 1, std::memory_order_acq_rel,
                                             std::memory_order_acquire))
                continue;
            call_(body_, index);
            if (done_.fetch_add(1, std::memory_order_acq_rel) + 1 == static_cast<std::int64_t>(blocks)) {
                finished_.store(g, std::memory_order_seq_cst);
                wakeSleepers(finished_, finishSleepers_);
            }
            state = next_.load(std::memory_order_acquire);
        }
    }

    void work() {
        // The stop is set before the generation moves on: a worker that has
        // read the moved generation also sees the stop.
        std::uint32_t seen = started_.load(std::memory_order_seq_cst);
        for (;;) {
            if (stop_.load(std::memory_order_seq_cst)) return;
            claim(seen);
            awaitChange(started_, seen, startSleepers_, kSpin);
            seen = started_.load(std::memory_order_seq_cst);
        }
    }

    std::vector<std::thread> threads_;
    // Written by the calling thread only, before the loop is published.
    std::uint32_t generation_ = 0;
    detail::BlockCall call_ = nullptr;
    void* body_ = nullptr;

    alignas(64) std::atomic<std::uint64_t> next_{0};
    alignas(64) std::atomic<std::uint64_t> limit_{0};
    alignas(64) std::atomic<std::int64_t> done_{0};
    alignas(64) std::atomic<std::uint32_t> started_{0};
    std::atomic<int> startSleepers_{0};
    alignas(64) std::atomic<std::uint32_t> finished_{0};
    std::atomic<int> finishSleepers_{0};
    std::atomic<bool> stop_{false};
};

struct ThreadTeam {
    std::unique_ptr<WorkTeam> team;
    pid_t owner = 0;

    ~ThreadTeam() {
        // A child of fork() has none of its parent's workers to join.
        if (owner != getpid()) static_cast<void>(team.release());
    }
};

WorkTeam* teamOfThisThread(int workers) {
    thread_local ThreadTeam mine;
    if (mine.team != nullptr && mine.owner != getpid()) static_cast<void>(mine.team.release());
    if (mine.team == nullptr || mine.team->workers() != workers) {
        mine.team.reset();
        mine.team = std::make_unique<WorkTeam>(workers);
        mine.owner = getpid();
    }
    return mine.team.get();
}

}  // namespace

int teamThreadIndex() { return threadIndex; }

namespace detail {

void runBlocks(std::int64_t blocks, BlockCall call, void* body) {
    if (blocks <= 0) return;
    const int threads = omp_get_max_threads();
    if (blocks == 1 || threads <= 1 || blocks >= (std::int64_t{1} << 32)) {
        for (std::int64_t b = 0; b < blocks; ++b) call(body, b);
        return;
    }
    teamOfThisThread(threads - 1)->run(blocks, call, body);
}

}  // namespace detail
}  // namespace zelkor
