#include <omp.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <fstream>
#include <string>
#include <cstdint>
#include <new>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/field_memory.h"
#include "base/threading.h"
#include "base/work_team.h"

namespace {

// Every block runs exactly once, whatever the team, and what the blocks
// wrote is visible to the caller when the loop returns.
TEST(WorkTeam, EveryBlockRunsOnceOnAnyTeam) {
    for (int threads : {1, 2, 3, 7, 16}) {
        const zelkor::ThreadCountScope team(threads);
        for (std::int64_t blocks : {0, 1, 2, 5, 64, 1000}) {
            std::vector<int> runs(static_cast<std::size_t>(blocks), 0);
            std::vector<std::atomic<int>> byThread(static_cast<std::size_t>(threads));
            zelkor::forEachBlock(blocks, [&](std::int64_t b) {
                ++runs[static_cast<std::size_t>(b)];
                const int t = zelkor::teamThreadIndex();
                ASSERT_TRUE(t >= 0 && t < threads);
                ++byThread[static_cast<std::size_t>(t)];
            });
            for (std::int64_t b = 0; b < blocks; ++b) ASSERT_EQ(runs[b], 1) << threads << " " << blocks << " " << b;
            int total = 0;
            for (const auto& n : byThread) total += n.load();
            EXPECT_EQ(total, blocks);
        }
    }
}

// Loops in quick succession, each reading what the one before wrote: a
// worker late for one loop must never run a block of the next with the
// earlier loop's body, nor miss a block.
TEST(WorkTeam, ManyShortLoopsInARow) {
    const zelkor::ThreadCountScope team(6);
    constexpr std::int64_t kBlocks = 13;
    std::vector<std::int64_t> value(kBlocks, 0);
    for (int loop = 1; loop <= 20000; ++loop) {
        zelkor::forEachBlock(kBlocks, [&](std::int64_t b) {
            const std::int64_t before = value[static_cast<std::size_t>((b + 1) % kBlocks)];
            static_cast<void>(before);
            value[static_cast<std::size_t>(b)] += loop;
        });
    }
    const std::int64_t expected = 20000LL * 20001 / 2;
    for (std::int64_t v : value) ASSERT_EQ(v, expected);
}

// Loops of changing size, so that each thread's share of the blocks moves
// from one loop to the next: still every block once.
TEST(WorkTeam, LoopsOfChangingSize) {
    const zelkor::ThreadCountScope team(6);
    std::vector<int> runs(64, 0);
    for (int loop = 1; loop <= 20000; ++loop) {
        const std::int64_t blocks = 1 + (loop * 7) % 23 + (loop % 5 == 0 ? 40 : 0);
        zelkor::forEachBlock(blocks, [&](std::int64_t b) { ++runs[static_cast<std::size_t>(b)]; });
        for (std::int64_t b = 0; b < blocks; ++b) {
            ASSERT_EQ(runs[static_cast<std::size_t>(b)], 1) << "loop " << loop << " block " << b;
            runs[static_cast<std::size_t>(b)] = 0;
        }
    }
}

// Threads that loop at the same time each have a team of their own.
TEST(WorkTeam, CallingThreadsHaveTeamsOfTheirOwn) {
    std::vector<std::thread> callers;
    std::atomic<int> wrong{0};
    for (int c = 0; c < 4; ++c)
        callers.emplace_back([&, c] {
            const zelkor::ThreadCountScope team(3 + c);
            for (int loop = 0; loop < 2000; ++loop) {
                std::vector<int> runs(37, 0);
                zelkor::forEachBlock(37, [&](std::int64_t b) { ++runs[static_cast<std::size_t>(b)]; });
                for (int r : runs) wrong += r != 1;
            }
        });
    for (std::thread& t : callers) t.join();
    EXPECT_EQ(wrong.load(), 0);
}

// The address space of this process (VmSize), in bytes.
std::size_t addressSpaceBytes() {
    std::ifstream status("/proc/self/status");
    std::string key;
    std::size_t kib = 0;
    while (status >> key)
        if (key == "VmSize:" && status >> kib) break;
    return kib * 1024;
}

// Under a limit on address space that leaves two and a half times the room
// of a solve's working memory (8 MB, or a thread's stack when larger), a
// team started for block loops (its workers made by the first loop) still
// leaves the solve a block of nearly that room: a team that took every stack
// it could have left half of it. Run in a child
// of fork, on a thread of its own, so that no team of the test run counts
// and the limit binds no other test.
TEST(WorkTeam, LeavesRoomForTheSolveUnderAnAddressSpaceLimit) {
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        int code = 1;
        std::thread caller([&] {
            pthread_attr_t attr;
            std::size_t stack = 8u << 20;
            if (pthread_getattr_default_np(&attr) == 0) {
                pthread_attr_getstacksize(&attr, &stack);
                pthread_attr_destroy(&attr);
            }
            const std::size_t room = std::max(stack, std::size_t{8} << 20);
            const rlimit limit{addressSpaceBytes() + room * 5 / 2, RLIM_INFINITY};
            if (setrlimit(RLIMIT_AS, &limit) != 0) return;
            const zelkor::ThreadCountScope team(6, zelkor::TeamUse::BlockLoops);
            std::atomic<int> ran{0};
            zelkor::forEachBlock(64, [&](std::int64_t) { ran.fetch_add(1); });
            // A ring of rows as the weights take, a little less than the
            // room, mapped afresh (a block of malloc may come from room an
            // arena of the process had before the limit).
            const std::size_t bytes = room - (256u << 10);
            void* block = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
            code = ran.load() != 64 ? 2 : block == MAP_FAILED ? 3 : 0;
            if (block != MAP_FAILED) munmap(block, bytes);
        });
        caller.join();
        _exit(code);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status)) << "the child was killed by signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), 0) << "1: no limit, 2: blocks lost, 3: no room left for the solve";
}

// Large fields start on a huge-page boundary; a size whose bytes overflow
// throws bad_alloc (a MemoryError in Python), as new T[n] does.
TEST(FieldMemory, LargeFieldsAlignedAndImpossibleOnesThrow) {
    for (std::size_t n : {std::size_t(1), std::size_t(1000), std::size_t(3) << 20}) {
        const zelkor::FieldPtr<double> f = zelkor::allocateField<double>(n);
        ASSERT_NE(f.get(), nullptr);
        f[0] = 1;
        f[n - 1] = 2;
        if (n * sizeof(double) >= (std::size_t(4) << 20))
            EXPECT_EQ(reinterpret_cast<std::uintptr_t>(f.get()) % (std::size_t(2) << 20), 0u);
    }
    EXPECT_THROW(zelkor::allocateField<double>(std::size_t(-1) / 4), std::bad_alloc);
}

}  // namespace
