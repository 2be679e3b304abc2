#include "setup/threading.h"

#include <omp.h>
#include <sched.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <string>

namespace zelkor {
namespace {

// cgroup v2 cpu.max ("max 100000" or "quota period"), then cgroup v1.
double cgroupCpuLimit() {
    std::ifstream v2("/sys/fs/cgroup/cpu.max");
    std::string quota;
    double period = 0;
    if (v2 >> quota >> period) {
        if (quota != "max" && period > 0) return std::stod(quota) / period;
        return 0;
    }
    std::ifstream q1("/sys/fs/cgroup/cpu/cpu.cfs_quota_us"), p1("/sys/fs/cgroup/cpu/cpu.cfs_period_us");
    double q = 0;
    if (q1 >> q && p1 >> period && q > 0 && period > 0) return q / period;
    return 0;
}

}  // namespace

int availableCpus() {
    int cpus = 0;
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof set, &set) == 0) cpus = CPU_COUNT(&set);
    if (cpus < 1) cpus = omp_get_num_procs();
    const double limit = cgroupCpuLimit();
    if (limit > 0) cpus = std::min(cpus, static_cast<int>(std::ceil(limit)));
    return std::max(cpus, 1);
}

int defaultThreadCount() {
    const char* set = std::getenv("OMP_NUM_THREADS");
    if (set != nullptr && *set != '\0') return omp_get_max_threads();
    return availableCpus();
}

ThreadCountScope::ThreadCountScope(int threads) : outer_(omp_get_max_threads()) {
    if (threads >= 1) omp_set_num_threads(threads);
}

ThreadCountScope::~ThreadCountScope() { omp_set_num_threads(outer_); }

}  // namespace zelkor
