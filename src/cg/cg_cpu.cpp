#include "cg/cg_cpu.h"

#include <cstdint>
#include <memory>

#include "cg/CgMonitor.h"
#include "cg/vector_cpu.h"
#include "operator/operator_cpu.h"
#include "setup/threading.h"

namespace zelkor {
namespace {

template <typename T>
void copyVector(const T* from, T* to, std::int64_t n) {
#pragma omp parallel for schedule(static) if (n >= kParallelMinCells)
    for (std::int64_t i = 0; i < n; ++i) to[i] = from[i];
}

}  // namespace

template <typename T>
void cgSolveCPU(T* x, T* b, SolverParameters<T> parameters, SolverData<T> data) {
    const std::int64_t n = data.TotalBoxSize;
    const SolverParameters<T>* prm = &parameters;
    const std::unique_ptr<T[]> rBuf(new T[n]), rNewBuf(new T[n]), pBuf(new T[n]), qBuf(new T[n]);
    T* r = rBuf.get();
    T* rNew = rNewBuf.get();
    T* p = pBuf.get();
    T* q = qBuf.get();
    T rho = 0, pi = 0, alpha = 0, beta = 0, rhoNew = 0;
    CgMonitor<T> monitor(parameters, n);

    for (;;) {
        UpdateRHS_Vector_CPU(x, b, data.Sx, data.Sy, data.Sz, prm);  // b from the sources; NaN = mask
        MatrixMul_Omnidirectional_CPU(q, x, b, prm);                  // q = A x
        subtractVectors_CPU(b, q, r, prm);                            // r = b - q
        copyVector(r, p, n);                                          // p = r
        vectorDot_CPU(r, r, &rho, prm);                               // rho = r . r
        if (!monitor.start(rho)) break;

        // Memory traffic per iteration (in fields of N elements): operator
        // about 3 (x, rhs and out, neighbours from cache), dots 2 each (three),
        // scalings, subtraction, additions and the copy 2 to 3 each.
        CgNext next = CgNext::Continue;
        while (next == CgNext::Continue) {
            vectorDot_CPU(r, r, &rho, prm);                // rho = r . r
            MatrixMul_Omnidirectional_CPU(q, p, b, prm);   // q = A p
            vectorDot_CPU(p, q, &pi, prm);                 // pi = p . q
            alpha = rho / pi;
            scalarVectorMult_CPU(&alpha, q, q, prm);       // q = alpha q
            subtractVectors_CPU(r, q, rNew, prm);          // r' = r - q
            scalarVectorMult_CPU(&alpha, p, q, prm);       // q = alpha p
            addVectors_CPU(x, q, x, prm);                  // x = x + q
            copyVector(rNew, r, n);                        // r = r'
            vectorDot_CPU(rNew, rNew, &rhoNew, prm);       // rho' = r' . r'
            if (monitor.stopsAfter(rhoNew)) {
                next = CgNext::Stop;
                break;
            }
            beta = rhoNew / rho;
            scalarVectorMult_CPU(&beta, p, q, prm);        // q = beta p
            addVectors_CPU(q, rNew, p, prm);               // p = q + r'
            next = monitor.next();
        }
        if (next == CgNext::Stop) break;
    }
    monitor.finish("Make sure your coordinate system is correct.", hasNaNInDomain(x, data.Sx, n));
}

template void cgSolveCPU<float>(float*, float*, SolverParameters<float>, SolverData<float>);
template void cgSolveCPU<double>(double*, double*, SolverParameters<double>, SolverData<double>);

}  // namespace zelkor
