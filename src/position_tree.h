// Counts of items at positions, with prefix sums and range updates: the
// trees of the sort-and-count engine's sweeps.
#ifndef PELMORA_POSITION_TREE_H
#define PELMORA_POSITION_TREE_H

#include "scratch.h"

namespace pelmora {

// Counts of items at positions 0..n-1, in two levels: the count at each
// position, and a Fenwick tree over blocks of 64 positions. The sweeps visit
// positions in random order over trees as large as the subjects; a Fenwick
// tree over the positions themselves would miss the cache at most of its
// steps, where here an update touches one position's line and a sum the one
// block it ends in (contiguous), the block tree (n / 64 counts) staying in
// cache.
class position_tree {
public:
    void reset(int n) {
        n_ = n;
        count_.assign(static_cast<size_t>(n), 0);
        blocks_ = (n + block - 1) >> shift;
        block_tree_.assign(static_cast<size_t>(blocks_) + 1, 0);
        total_ = 0;
    }

    // reset(n) with count(p) items at each position p, in one pass.
    template <class Count>
    void reset_with(int n, Count count) {
        reset(n);
        for (int p = 0; p < n; ++p) {
            count_[p] = count(p);
            total_ += count_[p];
            block_tree_[(p >> shift) + 1] += count_[p];
        }
        // Each node passes its sum to its parent: the tree of the block sums.
        for (int i = 1; i <= blocks_; ++i) {
            const int parent = i + (i & -i);
            if (parent <= blocks_) block_tree_[parent] += block_tree_[i];
        }
    }

    // Positions at or past the end hold nothing.
    void add(int pos, int delta) {
        if (pos >= n_) return;
        total_ += delta;
        count_[pos] += delta;
        for (int i = (pos >> shift) + 1; i <= blocks_; i += i & -i) block_tree_[i] += delta;
    }

    // Sum over the positions below pos; the whole sum is kept apart, as the
    // ranges of the most important levels reach the last position.
    int below(int pos) const {
        if (pos >= n_) return total_;
        int sum = 0;
        for (int i = pos >> shift; i > 0; i -= i & -i) sum += block_tree_[i];
        const int* c = count_.data();
        for (int j = pos & ~(block - 1); j < pos; ++j) sum += c[j];
        return sum;
    }

    int in_range(int lo, int hi) const { return below(hi) - below(lo); }

    // below(pos) for every pos in [0, n], into out, in one pass.
    void all_below(scratch<int>& out) const {
        out.resize(static_cast<size_t>(n_) + 1);
        int sum = 0;
        for (int j = 0; j < n_; ++j) {
            out[j] = sum;
            sum += count_[j];
        }
        out[n_] = sum;
    }

    // Asks for the memory that below(pos) and add(pos) will read, ahead of
    // a sweep's visit: the sweeps' positions are random, and their misses
    // of the cache are most of their time.
    void prefetch(int pos) const {
        if (pos >= n_) return;
        pelmora::prefetch(count_.data() + (pos & ~(block - 1)));
        pelmora::prefetch(count_.data() + pos);
    }

    // The count at each position, n of them.
    const int* counts() const { return count_.data(); }

    // Adds delta to every position in [lo, hi), read back by at().
    void add_range(int lo, int hi, int delta) {
        add(lo, delta);
        add(hi, -delta);
    }
    int at(int pos) const { return below(pos + 1); }

private:
    static constexpr int shift = 6;
    static constexpr int block = 1 << shift;
    int n_ = 0;
    int blocks_ = 0;
    scratch<int> count_;
    scratch<int> block_tree_;
    int total_ = 0;
};

}  // namespace pelmora

#endif
