// The vector cell kernels of the pooled routine in the sort-and-count
// engine: a tally of clusters added into, or moved between, columns of the
// cluster-by-cluster counts.
#ifndef PELMORA_CELL_KERNELS_H
#define PELMORA_CELL_KERNELS_H

#include <cstdint>

namespace pelmora {

// add(to, from, n): to[i] += from[i]; move(to, away, from, n): the same and
// away[i] -= from[i], for i < n.
template <typename Cell>
struct cell_kernels {
    void (*add)(Cell*, const Cell*, int);
    void (*move)(Cell*, Cell*, const Cell*, int);
};

// The widest version this processor runs, for 32-bit and double cells.
template <typename Cell>
cell_kernels<Cell> choose_cell_kernels();

extern template cell_kernels<std::int32_t> choose_cell_kernels<std::int32_t>();
extern template cell_kernels<double> choose_cell_kernels<double>();

}  // namespace pelmora

#endif
