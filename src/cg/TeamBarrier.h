// The barrier of the fused host CG iteration: a few barriers per iteration
// inside one OpenMP region per start of the iteration.
//
// A thread that arrives early spins only briefly and then sleeps in the
// kernel (futex) until the last one arrives. The OpenMP runtime's own
// barriers spin for a long time (how long is read from the environment when
// the runtime loads, before any of our code runs): on a machine whose cores
// are busy with other work, the spinning threads take the CPU time the
// descheduled thread of the team needs to reach the barrier.
#pragma once

#include <linux/futex.h>
#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <cstdint>

namespace zelkor {

inline void spinPause() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
}

class TeamBarrier {
public:
    // How long an early thread polls before it sleeps: long enough for the
    // usual spread of arrival times on a quiet machine, short against the
    // time slice of a descheduled thread.
    static constexpr std::chrono::microseconds kSpin{20};

    explicit TeamBarrier(int team) : team_(team) {}
    TeamBarrier(const TeamBarrier&) = delete;
    TeamBarrier& operator=(const TeamBarrier&) = delete;

    // Sets the team size; only while no thread is waiting.
    void setTeam(int team) { team_ = team; }

    // Returns once every thread of the team has called it. Everything written
    // before a thread's call is visible to every thread after its return.
    void wait() {
        const std::uint32_t generation = generation_.load(std::memory_order_acquire);
        if (arrived_.fetch_add(1, std::memory_order_acq_rel) + 1 == team_) {
            arrived_.store(0, std::memory_order_relaxed);
            generation_.store(generation + 1, std::memory_order_seq_cst);
            if (sleepers_.load(std::memory_order_seq_cst) > 0) futex(FUTEX_WAKE_PRIVATE, INT_MAX);
            return;
        }
        const auto until = std::chrono::steady_clock::now() + kSpin;
        for (int polls = 0; generation_.load(std::memory_order_acquire) == generation; ++polls) {
            if ((polls & 63) == 63 && std::chrono::steady_clock::now() >= until) break;
            spinPause();
        }
        if (generation_.load(std::memory_order_acquire) != generation) return;
        sleepers_.fetch_add(1, std::memory_order_seq_cst);
        while (generation_.load(std::memory_order_seq_cst) == generation) futex(FUTEX_WAIT_PRIVATE, generation);
        sleepers_.fetch_sub(1, std::memory_order_relaxed);
    }

private:
    long futex(int op, std::uint32_t value) {
        static_assert(sizeof(std::atomic<std::uint32_t>) == sizeof(std::uint32_t), "futex word");
        return syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&generation_), op, value, nullptr, nullptr, 0);
    }

    alignas(64) std::atomic<int> arrived_{0};
    alignas(64) std::atomic<std::uint32_t> generation_{0};
    alignas(64) std::atomic<int> sleepers_{0};
    int team_;
};

}  // namespace zelkor
