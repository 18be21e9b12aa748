// Counts of items at positions, with prefix sums and range updates: the
// Fenwick trees of the sort-and-count engine's sweeps.
#ifndef PELMORA_POSITION_TREE_H
#define PELMORA_POSITION_TREE_H

#include "scratch.h"

namespace pelmora {

// Counts of items at positions 0..n-1 (a Fenwick tree).
class position_tree {
public:
    void reset(int n) {
        tree_.assign(static_cast<size_t>(n) + 1, 0);
        total_ = 0;
    }

    // Positions at or past the end hold nothing.
    void add(int pos, int delta) {
        const int size = static_cast<int>(tree_.size());
        if (pos + 1 >= size) return;
        total_ += delta;
        for (int i = pos + 1; i < size; i += i & -i) tree_[i] += delta;
    }

    // Sum over the positions below pos; the whole sum is kept apart, as the
    // ranges of the most important levels reach the last position.
    int below(int pos) const {
        if (pos + 1 >= static_cast<int>(tree_.size())) return total_;
        int sum = 0;
        for (int i = pos; i > 0; i -= i & -i) sum += tree_[i];
        return sum;
    }

    int in_range(int lo, int hi) const { return below(hi) - below(lo); }

    // Adds delta to every position in [lo, hi), read back by at().
    void add_range(int lo, int hi, int delta) {
        add(lo, delta);
        add(hi, -delta);
    }
    int at(int pos) const { return below(pos + 1); }

private:
    scratch<int> tree_;
    int total_ = 0;
};

}  // namespace pelmora

#endif
