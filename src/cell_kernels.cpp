#include "cell_kernels.h"
#include "vector_isa.h"

#include <cstdint>

namespace pelmora {

namespace {

// to[i] += from[i] (adding) and also away[i] -= from[i] (moving), for i < n:
// the loops whose speed sets the pooled routine's on trials of many clusters,
// where a cluster's tally goes into a column of the cluster-by-cluster counts
// once per subject. Moving takes pairs from one column to another in one pass
// over the tally. In the vector width every 64-bit processor has, twice it
// where AVX2 runs; on 32-bit cells, whenever the counts allow them, twice the
// cells an instruction and half the memory traffic of doubles.
template <typename Cell, int Bytes, bool moving>
__attribute__((always_inline)) inline void cells_in(Cell* __restrict to, Cell* __restrict away,
                                                    const Cell* __restrict from, int n) {
    typedef Cell vec __attribute__((vector_size(Bytes), aligned(alignof(Cell)), may_alias));
    constexpr int lanes = Bytes / static_cast<int>(sizeof(Cell));
    // Four vectors a round when adding; two when moving, which writes two
    // columns, so that the vectors in flight stay in registers.
    constexpr int round = moving ? 2 : 4;
    int i = 0;
    for (; i + round * lanes <= n; i += round * lanes) {
        vec* t = reinterpret_cast<vec*>(to + i);
        vec* a = moving ? reinterpret_cast<vec*>(away + i) : nullptr;  // away is null when adding
        const vec* f = reinterpret_cast<const vec*>(from + i);
#if defined(__GNUC__)
#pragma GCC unroll 4
#endif
        for (int v = 0; v < round; ++v) {
            const vec x = f[v];
            t[v] += x;
            if constexpr (moving) a[v] -= x;
        }
    }
    for (; i < n; ++i) {
        to[i] += from[i];
        if constexpr (moving) away[i] -= from[i];
    }
}

template <typename Cell>
void add_cells_narrow(Cell* __restrict to, const Cell* __restrict from, int n) {
    cells_in<Cell, 16, false>(to, nullptr, from, n);
}
template <typename Cell>
void move_cells_narrow(Cell* __restrict to, Cell* __restrict away, const Cell* __restrict from,
                       int n) {
    cells_in<Cell, 16, true>(to, away, from, n);
}
#ifdef PELMORA_KERNEL_AVX2
template <typename Cell>
__attribute__((target("avx2"))) void add_cells_avx2(Cell* __restrict to,
                                                    const Cell* __restrict from, int n) {
    cells_in<Cell, 32, false>(to, nullptr, from, n);
}
template <typename Cell>
__attribute__((target("avx2"))) void move_cells_avx2(Cell* __restrict to, Cell* __restrict away,
                                                     const Cell* __restrict from, int n) {
    cells_in<Cell, 32, true>(to, away, from, n);
}
#endif

}  // namespace

template <typename Cell>
cell_kernels<Cell> choose_cell_kernels() {
#ifdef PELMORA_KERNEL_AVX2
    if (kernel_avx2_available()) return {add_cells_avx2<Cell>, move_cells_avx2<Cell>};
#endif
    return {add_cells_narrow<Cell>, move_cells_narrow<Cell>};
}

template cell_kernels<std::int32_t> choose_cell_kernels<std::int32_t>();
template cell_kernels<double> choose_cell_kernels<double>();

}  // namespace pelmora
