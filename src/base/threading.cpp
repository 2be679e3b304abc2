// Team sizes of the host solve: the CPUs this process may use, the threads it can start, the ISA check.
#include "base/threading.h"

#include <omp.h>
#include <pthread.h>
#include <sched.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

namespace zelkor {
namespace {

// The CPU quota of a cgroup directory as a number of CPUs, 0 when none is
// set: cgroup v2 cpu.max ("max 100000" or "quota period"), cgroup v1
// cpu.cfs_quota_us over cpu.cfs_period_us (a quota of -1 is none).
double quotaIn(const std::string& dir) {
    std::ifstream v2(dir + "/cpu.max");
    std::string quota;
    double period = 0;
    if (v2 >> quota >> period) return quota != "max" && period > 0 ? std::stod(quota) / period : 0;
    std::ifstream q1(dir + "/cpu.cfs_quota_us"), p1(dir + "/cpu.cfs_period_us");
    double q = 0;
    if (q1 >> q && p1 >> period && q > 0 && period > 0) return q / period;
    return 0;
}

// The tightest CPU quota on the way from the process's own cgroup up to the
// root of the hierarchy, 0 when there is none. /proc/self/cgroup names the
// cgroup: "0::/path" under cgroup v2, "N:...cpu...:/path" under v1.
double cgroupCpuLimit() {
    double limit = 0;
    const auto tighter = [&](double q) {
        if (q > 0 && (limit == 0 || q < limit)) limit = q;
    };
    std::ifstream self("/proc/self/cgroup");
    std::string line;
    while (std::getline(self, line)) {
        const std::size_t first = line.find(':'), second = line.find(':', first + 1);
        if (first == std::string::npos || second == std::string::npos) continue;
        const std::string controllers = line.substr(first + 1, second - first - 1);
        std::string path = line.substr(second + 1);
        std::string root;
        if (controllers.empty()) {
            root = "/sys/fs/cgroup";
        } else {
            bool cpu = false;
            for (std::size_t at = 0; at <= controllers.size();) {
                const std::size_t end = std::min(controllers.find(',', at), controllers.size());
                cpu = cpu || controllers.compare(at, end - at, "cpu") == 0;
                at = end + 1;
            }
            if (!cpu) continue;
            root = "/sys/fs/cgroup/" + controllers;
            if (!std::ifstream(root + "/cpu.cfs_period_us")) root = "/sys/fs/cgroup/cpu";
        }
        for (;;) {
            tighter(quotaIn(root + path));
            if (path.empty() || path == "/") break;
            path = path.substr(0, path.find_last_of('/'));
        }
    }
    // A cgroup namespace shows the process's own cgroup as the root.
    tighter(quotaIn("/sys/fs/cgroup"));
    tighter(quotaIn("/sys/fs/cgroup/cpu"));
    return limit;
}

// The room that a team under a limit on address space leaves for the solve
// that runs on it: the working memory of a small solve, whose largest block
// (the ring of rows of the 3D cell-centred weights' integrals, 8 MB) a
// thread's stack would otherwise take.
constexpr std::size_t kSolveRoomBytes = std::size_t{8} << 20;

// The address space a new thread's stack takes: the default stack size of
// the system's threads (the stack limit of the process as it started, unless
// a program changed it) and a guard page.
std::size_t threadStackBytes() {
    std::size_t bytes = 8u << 20;
    pthread_attr_t attr;
    if (pthread_getattr_default_np(&attr) == 0) {
        std::size_t stack = 0;
        if (pthread_attr_getstacksize(&attr, &stack) == 0 && stack > 0) bytes = stack;
        pthread_attr_destroy(&attr);
    }
    return bytes + static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
}

// Address space held for as long as it lives, none of it touched (it costs
// no memory, only room under a limit on address space). Empty when the
// system refuses it.
class HeldRoom {
public:
    explicit HeldRoom(std::size_t bytes)
        : bytes_(bytes), at_(mmap(nullptr, bytes, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0)) {}
    ~HeldRoom() {
        if (held()) munmap(at_, bytes_);
    }
    HeldRoom(const HeldRoom&) = delete;
    HeldRoom& operator=(const HeldRoom&) = delete;
    bool held() const { return at_ != MAP_FAILED; }

private:
    std::size_t bytes_;
    void* at_;
};

// How many of n threads the system lets this process have at once: they are
// started one after the other, each waiting until the last has been, and then
// joined.
int startableThreads(int n) {
    std::vector<pthread_t> started;
    started.reserve(static_cast<std::size_t>(n));
    std::atomic<bool> release{false};
    const auto wait = [](void* flag) -> void* {
        while (!static_cast<std::atomic<bool>*>(flag)->load(std::memory_order_acquire)) sched_yield();
        return nullptr;
    };
    for (int t = 0; t < n; ++t) {
        pthread_t thread;
        if (pthread_create(&thread, nullptr, wait, &release) != 0) break;
        started.push_back(thread);
    }
    release.store(true, std::memory_order_release);
    for (const pthread_t thread : started) pthread_join(thread, nullptr);
    return static_cast<int>(started.size());
}

}  // namespace

int grantedTeam(int wanted, TeamUse use) {
    // The largest team the calling thread's regions have had (the runtime
    // keeps its threads for the thread's later regions), and the largest
    // that the system has let it start for block loops alone.
    thread_local int had = 1;
    thread_local int started = 1;
    // A region inside another one (a solve run by a signal handler in the
    // middle of a parallel loop) is run by its thread alone.
    if (wanted <= had || omp_in_parallel()) return wanted;
    if (use == TeamUse::BlockLoops && wanted <= started) return wanted;
    // Under a limit on address space the threads' stacks must not take the
    // room of the solve's own memory, which it takes once its team runs: the
    // threads are tried while kSolveRoomBytes, or one more stack when that
    // is larger, are held, so that whatever the limit, the team leaves at
    // least that much. Where even that room is refused the calling thread
    // runs alone, and an allocation of the solve that does not fit raises
    // bad_alloc, as it would without a team.
    int granted = 1;
    {
        const HeldRoom room(std::max(kSolveRoomBytes, threadStackBytes()));
        if (room.held()) granted += startableThreads(wanted - 1);
    }
    if (use == TeamUse::BlockLoops) {
        started = std::max(started, granted);
        return granted;
    }
    std::atomic<int> team{0};
#pragma omp parallel num_threads(granted)
    team.fetch_add(1, std::memory_order_relaxed);
    had = std::max(had, team.load());
    return granted;
}

int availableCpus() {
    int cpus = 0;
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof set, &set) == 0) cpus = CPU_COUNT(&set);
    if (cpus < 1) cpus = omp_get_num_procs();
    // The affinity mask is asked each time (one system call: a process may
    // narrow it at any moment, as taskset or os.sched_setaffinity do); the
    // quota once a process. Reading it walks the cgroup hierarchy, a few
    // files an ancestor, which cost about 60 us, more than a small solve's
    // passes, at every call that chose no team; and a process's quota is its
    // container's, set as it starts: a change by hand afterwards, rare and
    // not this process's doing, is seen by the processes started after it.
    static const double limit = cgroupCpuLimit();
    if (limit > 0) cpus = std::min(cpus, static_cast<int>(std::ceil(limit)));
    return std::max(cpus, 1);
}

namespace {

// Whether OMP_NUM_THREADS was set when this library was loaded, which is when
// the OpenMP runtime read it too. Later changes of the environment are not
// the user's choice of this process's threads: a Dask LocalCluster writes
// OMP_NUM_THREADS=1 into its own process's environment when it starts its
// worker processes, meaning theirs.
const bool threadCountSetAtLoad = [] {
    const char* set = std::getenv("OMP_NUM_THREADS");
    return set != nullptr && *set != '\0';
}();

}  // namespace

int defaultThreadCount() {
    // The runtime's team size is the one it read from OMP_NUM_THREADS.
    if (threadCountSetAtLoad) return omp_get_max_threads();
    return availableCpus();
}

ThreadCountScope::ThreadCountScope(int threads, TeamUse use) : outer_(omp_get_max_threads()) {
    const int wanted = threads >= 1 ? threads : outer_;
    const int granted = grantedTeam(wanted, use);
    if (threads >= 1 || granted != wanted) omp_set_num_threads(granted);
}

ThreadCountScope::~ThreadCountScope() { omp_set_num_threads(outer_); }

std::string hostInstructionProblem() {
#if defined(ZELKOR_HOST_AVX2)
    __builtin_cpu_init();
    if (!__builtin_cpu_supports("avx2"))
        return "this build of zelkor runs its host loops with AVX2 instructions, which this CPU does not have: "
               "reinstall with  pip install . -C cmake.define.ZELKOR_HOST_ISA=baseline";
#endif
    return {};
}

}  // namespace zelkor
