// The cluster-pair counter of the pooled routine in the sort-and-count
// engine: pairs of subjects counted into a cell per pair of clusters, in bulk,
// from lists of items and queries.
#ifndef PELMORA_CLUSTER_PAIR_COUNTER_H
#define PELMORA_CLUSTER_PAIR_COUNTER_H

#include "cell_kernels.h"
#include "scratch.h"

#include <cstdint>

namespace pelmora {

// Pairs decided at one level, counted per pair of clusters: wins(w, l) is the
// number of pairs whose winner is in cluster w and loser in cluster l. The
// counts come in bulk from two kinds of question about lists of items and
// queries: pairs with item key > query key (one dimension), and pairs with
// item key > query key and item x below query x (two dimensions).
struct cluster_point {
    int key;
    int x;
    int cluster;  // from 0
};

template <typename Cell>
class cluster_pair_counter {
public:
    using point = cluster_point;

    // The counts are kept in two zeroed nclust x nclust stores, so that a
    // whole column is always contiguous: by_loser[winner + nclust * loser] and
    // by_winner[loser + nclust * winner], in cells of type Cell (whole
    // numbers; the caller sees that they stay in range).
    cluster_pair_counter(int nclust, Cell* by_loser, Cell* by_winner)
        : nclust_(nclust), by_loser_(by_loser), by_winner_(by_winner),
          tally_(static_cast<size_t>(nclust), 0), kernels_(choose_cell_kernels<Cell>()) {}

    // Adds sign to the cell of every item and query with item.key >
    // query.key; the item is the winner when item_wins. Pair by pair when the
    // lists are short, else a sweep down the keys with a tally per cluster,
    // added in whole columns from the side with fewer entries.
    void one_dimension(scratch<point>& items, scratch<point>& queries, int sign,
                       bool item_wins);

    // Sorts points by key, highest first. Lists mostly come in one or two
    // runs of increasing key (a group's members with the event, by time,
    // then those without, by terminal time): those are merged in linear
    // time, anything else sorted. Equal keys are never told apart.
    static void sort_down(scratch<point>& v);

    // Adds sign to the cell of every item and query with item.key >
    // query.key and item.x < query.x (strict) or item.x <= query.x. Divide
    // and conquer on the key: every pair with the item's key above the
    // query's meets at exactly one split, the query on the low side and the
    // item on the high side, where only x is left to compare - a
    // one-dimensional question on lists the recursion has already sorted by
    // x. The work is O((n log n) times the cheaper of the cluster count and
    // the list lengths), not once per cluster over every query.
    void two_dimensions(scratch<point>& items, scratch<point>& queries, bool strict, int sign,
                        bool item_wins);

    // Of the pairs with item.key > query.key won by the item, those with
    // item.x <= query.x are not, and those with item.x < query.x go to the
    // query: two_dimensions(items, queries, false, -1, true) then
    // two_dimensions(items, queries, true, 1, false) in one divide and
    // conquer, which moves every pair with item.x <= query.x from the
    // item's wins to the query's, then takes the ones with equal x back
    // from the query (equal x are a one-dimensional question each, found
    // together once the run is sorted by x).
    void two_dimensions_moved(scratch<point>& items, scratch<point>& queries);

private:
    // What adding one pair to its cell costs, in additions of whole
    // columns' entries: a cell is anywhere in two matrices of m x m doubles,
    // a column is read in order.
    static constexpr double scattered_cost = 16;
    struct entry {
        int key;
        int x;
        int cluster;
        bool item;
        std::uint8_t part;  // in a wide split, which part of the keys it came from
    };

    // Where the pairs found go: sign times to the pairs won by the item
    // (item_wins) or by the query; or, moving (with sign 1, the tallies'
    // step), each pair found goes from the item's wins to the query's.
    struct sink {
        int sign;
        bool item_wins;
        bool moving;
    };

    // Parts of a wide split: each pair meets at one split, the query in a
    // part of lower keys than the item, and a split into many parts at once
    // needs fewer rounds of whole-column additions than one into halves (at
    // most 255 parts, numbered in a byte).
    static constexpr int wide_parts = 64;

    // Lists short enough to take pair by pair in two dimensions.
    static bool few_pairs(const scratch<point>& items, const scratch<point>& queries);

    // The divide and conquer over items and queries, into entries_.
    void split_all(const scratch<point>& items, const scratch<point>& queries);

    // Counts the pairs of entries_[lo, hi) and leaves it sorted by x.
    void split(int lo, int hi);

    // split() for a long run: `parts` parts of consecutive keys, each
    // counted within itself, then the pairs across parts in one sweep of the
    // run merged by x. Sweeping up x, tally[p] holds the clusters of the items
    // met so far in the parts above p, and a query of part p adds it to its
    // column; or sweeping down x, the same for the queries of the parts below
    // each item. Equal values of x are taken together, the side that must not
    // count them last.
    void split_wide(int lo, int hi, int parts);

    // One pair of an item's and a query's clusters, into the sink. A pair won
    // by the item is at by_loser[item + nclust * query], one won by the
    // query at by_loser[query + nclust * item].
    void add_pair(int item_cluster, int query_cluster);

    // A tally of item clusters (signed), all against one query's cluster:
    // its column of by_loser holds the pairs the item won, of by_winner
    // those the query won. For an item's cluster and a tally of query
    // clusters, the other way round.
    void add_by_query(int query_cluster, const Cell* tally);
    void add_by_item(int item_cluster, const Cell* tally);
    void add_tally(Cell* item_won, Cell* query_won, const Cell* tally);

    int nclust_;
    Cell* by_loser_;
    Cell* by_winner_;
    scratch<Cell> tally_;
    cell_kernels<Cell> kernels_;
    sink sink_ = {1, true, false};
    bool strict_ = false;
    scratch<entry> entries_, merged_;
    scratch<Cell> wide_tally_;
    scratch<point> tied_items_, tied_queries_;
};

// The counters the pooled routine uses: 32-bit cells where the counts allow
// them, doubles elsewhere (see count_pooled).
extern template class cluster_pair_counter<std::int32_t>;
extern template class cluster_pair_counter<double>;

}  // namespace pelmora

#endif
