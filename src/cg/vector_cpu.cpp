#include "cg/vector_cpu.h"

#include <omp.h>

#include <cstdint>

#include "setup/threading.h"

namespace zelkor {

template <typename T>
void addVectors_CPU(const T* a, const T* b, T* c, const SolverParameters<T>* parameters) {
    const std::int64_t n = parameters->TotalBoxSize;
#pragma omp parallel for schedule(static) if (n >= kParallelMinCells)
    for (std::int64_t i = 0; i < n; ++i) c[i] = a[i] + b[i];
}

template <typename T>
void subtractVectors_CPU(const T* a, const T* b, T* c, const SolverParameters<T>* parameters) {
    const std::int64_t n = parameters->TotalBoxSize;
#pragma omp parallel for schedule(static) if (n >= kParallelMinCells)
    for (std::int64_t i = 0; i < n; ++i) c[i] = a[i] - b[i];
}

template <typename T>
void scalarVectorMult_CPU(const T* s, const T* a, T* c, const SolverParameters<T>* parameters) {
    const std::int64_t n = parameters->TotalBoxSize;
    const T scale = s[0];
#pragma omp parallel for schedule(static) if (n >= kParallelMinCells)
    for (std::int64_t i = 0; i < n; ++i) c[i] = a[i] * scale;
}

template <typename T>
void vectorDot_CPU(const T* a, const T* b, T* result, const SolverParameters<T>* parameters) {
    const std::int64_t n = parameters->TotalBoxSize;
    T total = 0;
#pragma omp parallel if (n >= kParallelMinCells)
    {
        T partial = 0;
#pragma omp for schedule(static) nowait
        for (std::int64_t i = 0; i < n; ++i) {
            const T ai = a[i];
            const T bi = b[i];
            if (ai != ai || bi != bi) continue;
            const T product = ai * bi;
            partial = partial + product;
        }
        // One iteration per thread, executed in thread order.
        const int threads = omp_get_num_threads();
#pragma omp for ordered schedule(static, 1)
        for (int t = 0; t < threads; ++t) {
#pragma omp ordered
            total = total + partial;
        }
    }
    result[0] = total;
}

#define ZELKOR_VECTOR_INSTANCES(T)                                                         \
    template void addVectors_CPU<T>(const T*, const T*, T*, const SolverParameters<T>*);    \
    template void subtractVectors_CPU<T>(const T*, const T*, T*, const SolverParameters<T>*); \
    template void scalarVectorMult_CPU<T>(const T*, const T*, T*, const SolverParameters<T>*); \
    template void vectorDot_CPU<T>(const T*, const T*, T*, const SolverParameters<T>*);
ZELKOR_VECTOR_INSTANCES(float)
ZELKOR_VECTOR_INSTANCES(double)

}  // namespace zelkor
