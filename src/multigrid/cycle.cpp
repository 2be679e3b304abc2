#include "multigrid/cycle.h"

namespace zelkor {
namespace mg {

template <typename T>
Cycle<T>::Cycle(const FineLevel<T>& fine, const CycleOptions& options) : fine_(fine), options_(options) {}

template <typename T>
double Cycle<T>::apply(const T* r, T* z) {
    const FineLevel<T>& f = fine_;
    return withStencil(f.stencil, [&](auto st) {
        constexpr Stencil St = decltype(st)::value;
        const auto s = reduceLines<1>(LineBlocks(f.g), partials_, [&](std::int64_t line, std::array<double, 1>& acc) {
            forLineCells(f, line, [&](std::int64_t c, std::int64_t i, std::int64_t j, std::int64_t k,
                                      std::uint8_t cls) {
                if (!isActive(cls)) {
                    z[c] = 0;
                    return;
                }
                z[c] = r[c] / fineDiagonal<St>(f, c, i, j, k, cls);
                acc[0] += static_cast<double>(r[c]) * static_cast<double>(z[c]);
            });
        });
        return s[0];
    });
}

template class Cycle<float>;
template class Cycle<double>;

}  // namespace mg
}  // namespace zelkor
