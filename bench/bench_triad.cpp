// STREAM-style triad a = b + s c with OpenMP threads: the memory bandwidth
// that the host solve is measured against (bench/bench_host.py runs it).
//
//     bench_triad [elements per array, default 2^26] [repetitions, default 20]
//
// Prints one line "triad <GB/s> GB/s threads <n> elements <N>": the best
// repetition, counting 3 arrays of doubles per element (24 bytes, the STREAM
// convention, which leaves out the read for ownership of a).
#include <omp.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>

int main(int argc, char** argv) {
    const std::int64_t n = argc > 1 ? std::atoll(argv[1]) : (std::int64_t(1) << 26);
    const int repetitions = argc > 2 ? std::atoi(argv[2]) : 20;
    if (n < 1 || repetitions < 1) {
        std::fprintf(stderr, "usage: bench_triad [elements >= 1] [repetitions >= 1]\n");
        return 2;
    }
    const std::unique_ptr<double[]> a(new double[n]), b(new double[n]), c(new double[n]);
    // First touch by the threads that use the pages later.
#pragma omp parallel for schedule(static)
    for (std::int64_t i = 0; i < n; ++i) {
        a[i] = 0.0;
        b[i] = 1.0;
        c[i] = 2.0;
    }
    const double s = 3.0;
    double best = 1e300;
    for (int r = 0; r < repetitions; ++r) {
        const auto start = std::chrono::steady_clock::now();
#pragma omp parallel for schedule(static)
        for (std::int64_t i = 0; i < n; ++i) a[i] = b[i] + s * c[i];
        const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
        best = std::min(best, took.count());
    }
    // Keeps the stores from being dropped.
    if (a[n / 2] != 7.0) {
        std::fprintf(stderr, "triad: wrong result\n");
        return 1;
    }
    std::printf("triad %.2f GB/s threads %d elements %lld\n", 24.0 * double(n) / best / 1e9, omp_get_max_threads(),
                static_cast<long long>(n));
    return 0;
}
