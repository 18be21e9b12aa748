// The sort-and-count engine.
//
// When every event of a subject lies at or before its terminal time, the pairs
// still undecided after the levels above k have a shape that sorting exposes.
// Let P(s) be the set of (level, time) events of subject s above level k. Then
// a and b are undecided above k exactly when P(a) = P(b), or when P(b) is the
// part of P(a) up to b's terminal time and a has more (or the mirror case):
// a level with the event for a alone, at time v, is undecided only when
// t_b < v, and then every event of b comes before every such v <= t_a, so b
// can have no level of its own. Listing each P(s) by (time, level) and sorting
// the subjects by these lists, a prefix before its extensions, puts the
// subjects with the list of b in one run (its group) and the subjects whose
// list extends b's with a next event after t_b in one range (its extensions):
// all extensions of b's list are contiguous and ordered by their next event.
//
// At level k a pair undecided above is decided by thresholds: both had the
// event, the earlier loses; only one had it, at x, the other wins when its
// terminal time reaches x. The loser always had the event.
//
// Per subject (the treatment routine), the outcomes of b against its group
// and its extensions are counts of subjects in a range of positions with a
// time below a threshold: offline two-dimensional dominance counts, swept in
// order of time with a Fenwick tree over positions; the same sweep with range
// updates gives the extensions' outcomes against b.
//
// Per pair of clusters (the pooled routine), the pairs of a group are a
// one-dimensional question (the winner's time above the loser's), answered by
// a sweep with a tally per cluster; a member g and the extensions s of its
// group add the condition that s's next event comes after t_g, which with
// t_g >= every event of g leaves one two-dimensional question per group,
// answered per pair of clusters with a small Fenwick tree.
//
// Equal times are buckets of one value, never pairs. Everything is counted in
// integers; the tallies are whole numbers, exact in doubles.
#include "sort_count.h"

#include <algorithm>
#include <cstdint>
#include <utility>
#include <vector>

namespace pelmora {

namespace {

// Counts of items at positions 0..n-1 (a Fenwick tree).
class position_tree {
public:
    explicit position_tree(int n) : tree_(static_cast<size_t>(n) + 1, 0) {}

    // Positions at or past the end hold nothing.
    void add(int pos, int delta) {
        const int size = static_cast<int>(tree_.size());
        if (pos + 1 >= size) return;
        total_ += delta;
        for (int i = pos + 1; i < size; i += i & -i) tree_[i] += delta;
    }

    // Sum over the positions below pos; the whole sum is kept apart, as the
    // groups of the most important levels span every position.
    int below(int pos) const {
        if (pos + 1 >= static_cast<int>(tree_.size())) return total_;
        int sum = 0;
        for (int i = pos; i > 0; i -= i & -i) sum += tree_[i];
        return sum;
    }

    void clear() {
        std::fill(tree_.begin(), tree_.end(), 0);
        total_ = 0;
    }

private:
    std::vector<int> tree_;
    int total_ = 0;
};

// The order of one sweep: queries and items by increasing value, the queries
// of a value before its items, so that a query of value v meets exactly the
// items below v. Entries are id * 2 + 1 for an item, id * 2 for a query.
using sweep_order = std::vector<std::uint32_t>;

template <class QueryValue, class ItemValue>
sweep_order order_sweep(int nvalues, int nqueries, QueryValue query_value, int nitems,
                        ItemValue item_value) {
    // A counting sort on 2v (queries) and 2v + 1 (items); value -1 leaves out.
    std::vector<std::uint32_t> start(2 * static_cast<size_t>(nvalues) + 1, 0);
    for (int q = 0; q < nqueries; ++q) {
        const int v = query_value(q);
        if (v >= 0) ++start[2 * static_cast<size_t>(v) + 1];
    }
    for (int i = 0; i < nitems; ++i) {
        const int v = item_value(i);
        if (v >= 0) ++start[2 * static_cast<size_t>(v) + 2];
    }
    for (size_t b = 1; b < start.size(); ++b) start[b] += start[b - 1];
    sweep_order order(start.back());
    for (int q = 0; q < nqueries; ++q) {
        const int v = query_value(q);
        if (v >= 0) order[start[2 * static_cast<size_t>(v)]++] = 2 * static_cast<std::uint32_t>(q);
    }
    for (int i = 0; i < nitems; ++i) {
        const int v = item_value(i);
        if (v >= 0)
            order[start[2 * static_cast<size_t>(v) + 1]++] = 2 * static_cast<std::uint32_t>(i) + 1;
    }
    return order;
}

template <class OnQuery, class OnItem>
void sweep(const sweep_order& order, OnQuery on_query, OnItem on_item) {
    for (const std::uint32_t e : order) {
        if (e & 1)
            on_item(static_cast<int>(e >> 1));
        else
            on_query(static_cast<int>(e >> 1));
    }
}

// The table with every finite time replaced by its rank among the distinct
// finite times, so that every comparison is one of integers. An absent event
// is -1; a terminal time of +infinity is nranks, above every finite time.
struct ranked_table {
    int nsubj = 0;
    int levels = 0;
    int nranks = 0;
    std::vector<int> event;     // nsubj x levels, subject-major
    std::vector<int> terminal;  // nsubj
};

ranked_table rank_times(const subject_table& table) {
    ranked_table r;
    r.nsubj = static_cast<int>(table.terminal_time.size());
    r.levels = table.levels;
    const size_t nevent = static_cast<size_t>(r.nsubj) * r.levels;
    r.event.assign(nevent, -1);
    r.terminal.assign(static_cast<size_t>(r.nsubj), 0);

    // Slots below nevent are events, the rest terminal times.
    std::vector<std::pair<double, size_t>> finite;
    finite.reserve(nevent + r.nsubj);
    for (size_t i = 0; i < nevent; ++i)
        if (R_finite(table.event_time[i])) finite.emplace_back(table.event_time[i], i);
    for (int s = 0; s < r.nsubj; ++s) {
        if (R_finite(table.terminal_time[s]))
            finite.emplace_back(table.terminal_time[s], nevent + s);
        else
            r.terminal[s] = -1;
    }
    std::sort(finite.begin(), finite.end());
    int rank = -1;
    for (size_t i = 0; i < finite.size(); ++i) {
        if (i == 0 || finite[i].first != finite[i - 1].first) ++rank;
        const size_t slot = finite[i].second;
        if (slot < nevent)
            r.event[slot] = rank;
        else
            r.terminal[slot - nevent] = rank;
    }
    r.nranks = rank + 1;
    for (int& t : r.terminal)
        if (t < 0) t = r.nranks;
    return r;
}

// Where each subject stands at one level, in the order of the event lists
// above that level: its position, its group [group_lo, group_hi) and its
// extensions [ext_lo, ext_hi), the subjects undecided with it above the level
// whose list is longer. With them, the orders of the level's four sweeps,
// which do not depend on who is on which side.
struct level_layout {
    std::vector<int> pos;
    std::vector<int> group_lo;
    std::vector<int> group_hi;
    std::vector<int> ext_lo;
    std::vector<int> ext_hi;
    bool any_extension = false;
    sweep_order against_events;     // b against group and extensions with the event
    sweep_order against_survivors;  // b, with the event, against those without
    sweep_order ext_losses;         // a, with the event, against b holding a in range
    sweep_order ext_wins;           // a against b holding a in range, b with the event
};

int event_rank(const ranked_table& r, int s, int k) {
    return r.event[static_cast<size_t>(s) * r.levels + k];
}

// The threshold below which an opponent's event time loses to s at level k:
// its own event time, or just above its terminal time when it had none.
int beats_below(const ranked_table& r, int s, int k) {
    const int x = event_rank(r, s, k);
    return x >= 0 ? x : r.terminal[s] + 1;
}

// Builds the layout of every level, from the most important down, and hands
// each to visit(k, order, layout, next_rank, length) while the event lists
// behind it are at hand: order[p] is the subject at position p, length[s] the
// length of s's list and next_rank(s, len) the time rank of its event after
// the first len.
template <class Visit>
void walk_levels(const ranked_table& r, Visit visit) {
    const int n = r.nsubj;
    const int levels = r.levels;
    if (n == 0) return;

    // The event list of each subject above the current level, as codes
    // rank * levels + level, ascending: ordered by time, then level.
    const int cap = std::max(levels - 1, 1);
    std::vector<std::int64_t> list(static_cast<size_t>(n) * cap);
    std::vector<int> length(static_cast<size_t>(n), 0);
    auto codes = [&](int s) { return list.data() + static_cast<size_t>(s) * cap; };
    auto next_rank = [&](int s, int len) { return static_cast<int>(codes(s)[len] / levels); };
    auto event = [&](int s, int k) { return r.event[static_cast<size_t>(s) * levels + k]; };

    std::vector<int> order(static_cast<size_t>(n));
    struct sort_key {
        std::int64_t first;
        std::int64_t second;
        int subject;
    };
    std::vector<sort_key> keyed;
    auto list_less = [&](int a, int b) {
        const std::int64_t* x = codes(a);
        const std::int64_t* y = codes(b);
        const int m = std::min(length[a], length[b]);
        for (int i = 0; i < m; ++i)
            if (x[i] != y[i]) return x[i] < y[i];
        return length[a] < length[b];
    };
    auto same_list = [&](int a, int b) {
        return length[a] == length[b] && std::equal(codes(a), codes(a) + length[a], codes(b));
    };

    for (int k = levels - 1; k >= 0; --k) {
        level_layout lay;
        lay.pos.resize(n);
        lay.group_lo.resize(n);
        lay.group_hi.resize(n);
        lay.ext_lo.resize(n);
        lay.ext_hi.resize(n);

        // Sorted on the first two codes held in one array (code + 1, 0 when
        // the list is shorter), the rest of the lists compared only on ties.
        keyed.resize(static_cast<size_t>(n));
        for (int s = 0; s < n; ++s) {
            const std::int64_t* c = codes(s);
            keyed[s] = {length[s] > 0 ? c[0] + 1 : 0, length[s] > 1 ? c[1] + 1 : 0, s};
        }
        std::sort(keyed.begin(), keyed.end(), [&](const sort_key& a, const sort_key& b) {
            if (a.first != b.first) return a.first < b.first;
            if (a.second != b.second) return a.second < b.second;
            return (length[a.subject] > 2 || length[b.subject] > 2) &&
                   list_less(a.subject, b.subject);
        });
        for (int p = 0; p < n; ++p) order[p] = keyed[p].subject;
        for (int p = 0; p < n; ++p) lay.pos[order[p]] = p;

        for (int p = 0; p < n;) {
            const int first = order[p];
            int q = p + 1;
            while (q < n && same_list(first, order[q])) ++q;
            // Lists that extend this group's are next, up to the first that
            // does not start with it.
            const int len = length[first];
            const std::int64_t* prefix = codes(first);
            const auto ext_begin = order.begin() + q;
            const auto ext_end = std::partition_point(ext_begin, order.end(), [&](int s) {
                return std::equal(prefix, prefix + len, codes(s));
            });
            const int hi = static_cast<int>(ext_end - order.begin());
            for (int i = p; i < q; ++i) {
                const int b = order[i];
                lay.group_lo[b] = p;
                lay.group_hi[b] = q;
                lay.ext_hi[b] = hi;
                const int tb = r.terminal[b];
                if (tb >= r.nranks || q == hi) {
                    lay.ext_lo[b] = hi;
                    continue;
                }
                // Extensions whose next event comes after b's terminal time.
                const std::int64_t after = (static_cast<std::int64_t>(tb) + 1) * levels;
                lay.ext_lo[b] = static_cast<int>(
                    std::partition_point(ext_begin, ext_end,
                                         [&](int s) { return codes(s)[len] < after; }) -
                    order.begin());
                if (lay.ext_lo[b] < hi) lay.any_extension = true;
            }
            p = q;
        }
        visit(k, order, lay, next_rank, length);

        if (k == 0) break;
        // The events of level k join the lists for the levels below it.
        for (int s = 0; s < n; ++s) {
            const int x = event(s, k);
            if (x < 0) continue;
            const std::int64_t code = static_cast<std::int64_t>(x) * levels + k;
            std::int64_t* c = codes(s);
            int i = length[s]++;
            for (; i > 0 && c[i - 1] > code; --i) c[i] = c[i - 1];
            c[i] = code;
        }
    }
}

void order_sweeps(const ranked_table& r, int k, level_layout& lay) {
    const int n = r.nsubj;
    const int nvalues = r.nranks + 2;
    auto event = [&](int s) { return event_rank(r, s, k); };

    // Query 2b counts the opponents b beats; query 2b + 1, those with an
    // event at or before b's own.
    lay.against_events = order_sweep(
        nvalues, 2 * n,
        [&](int q) {
            const int b = q >> 1;
            if (q & 1) return event(b) >= 0 ? event(b) + 1 : -1;
            return beats_below(r, b, k);
        },
        n, [&](int a) { return event(a); });
    lay.against_survivors = order_sweep(
        nvalues, n, [&](int b) { return event(b); }, n,
        [&](int a) { return event(a) >= 0 ? -1 : r.terminal[a]; });
    if (!lay.any_extension) return;
    auto has_extensions = [&](int b) { return lay.ext_lo[b] < lay.ext_hi[b]; };
    lay.ext_losses = order_sweep(
        nvalues, n, [&](int a) { return event(a) >= 0 ? event(a) + 1 : -1; }, n,
        [&](int b) { return has_extensions(b) ? beats_below(r, b, k) : -1; });
    lay.ext_wins = order_sweep(
        nvalues, n, [&](int a) { return beats_below(r, a, k); }, n,
        [&](int b) { return has_extensions(b) ? event(b) : -1; });
}

// Adds to wins[s] and losses[s] the outcomes at level k of every subject s
// against the subjects on the other side (side[] is 0 or 1).
void count_level(const ranked_table& r, int k, const level_layout& lay,
                 const std::uint8_t* side, std::int64_t* wins, std::int64_t* losses) {
    const int n = r.nsubj;
    auto event = [&](int s) { return event_rank(r, s, k); };
    const int* pos = lay.pos.data();

    // Subjects of each side, with and without the event, below each position.
    std::vector<int> has_below[2], lacks_below[2];
    for (int c = 0; c < 2; ++c) {
        has_below[c].assign(static_cast<size_t>(n) + 1, 0);
        lacks_below[c].assign(static_cast<size_t>(n) + 1, 0);
    }
    for (int s = 0; s < n; ++s) {
        const int p = pos[s] + 1;
        ++(event(s) >= 0 ? has_below : lacks_below)[side[s]][p];
    }
    for (int c = 0; c < 2; ++c)
        for (int p = 0; p < n; ++p) {
            has_below[c][p + 1] += has_below[c][p];
            lacks_below[c][p + 1] += lacks_below[c][p];
        }
    // Opponents of b in its group and its extensions.
    auto in_ranges = [&](const std::vector<int>& below, int b) {
        return below[lay.group_hi[b]] - below[lay.group_lo[b]] + below[lay.ext_hi[b]] -
               below[lay.ext_lo[b]];
    };
    auto tree_in_ranges = [&](const position_tree& t, int b) {
        int count = t.below(lay.group_hi[b]) - t.below(lay.group_lo[b]);
        if (lay.ext_lo[b] < lay.ext_hi[b]) count += t.below(lay.ext_hi[b]) - t.below(lay.ext_lo[b]);
        return count;
    };
    position_tree tree[2] = {position_tree(n), position_tree(n)};
    auto insert = [&](int a) { tree[side[a]].add(pos[a], 1); };

    sweep(
        lay.against_events,
        [&](int q) {
            const int b = q >> 1;
            const int other = 1 - side[b];
            const int below = tree_in_ranges(tree[other], b);
            if (q & 1)
                losses[b] += in_ranges(has_below[other], b) - below;
            else
                wins[b] += below;
        },
        insert);

    // Those without the event win when their terminal time reaches b's.
    tree[0].clear();
    tree[1].clear();
    sweep(
        lay.against_survivors,
        [&](int b) {
            const int other = 1 - side[b];
            losses[b] += in_ranges(lacks_below[other], b) - tree_in_ranges(tree[other], b);
        },
        insert);

    if (!lay.any_extension) return;
    // The same pairs seen from the extensions: a against every b whose
    // extension range holds a. Range updates, point queries.
    std::vector<int> covered[2];
    for (int c = 0; c < 2; ++c) covered[c].assign(static_cast<size_t>(n) + 1, 0);
    for (int b = 0; b < n; ++b) {
        ++covered[side[b]][lay.ext_lo[b]];
        --covered[side[b]][lay.ext_hi[b]];
    }
    for (int c = 0; c < 2; ++c)
        for (int p = 0; p < n; ++p) covered[c][p + 1] += covered[c][p];
    auto cover = [&](int b) {
        tree[side[b]].add(lay.ext_lo[b], 1);
        tree[side[b]].add(lay.ext_hi[b], -1);
    };

    // a, with the event, loses to every b that beats below a time above a's.
    tree[0].clear();
    tree[1].clear();
    sweep(
        lay.ext_losses,
        [&](int a) {
            const int other = 1 - side[a];
            losses[a] += covered[other][pos[a]] - tree[other].below(pos[a] + 1);
        },
        cover);

    // a wins against every b with an earlier event (a had one) or an event at
    // or before a's terminal time (a had none).
    tree[0].clear();
    tree[1].clear();
    sweep(
        lay.ext_wins, [&](int a) { wins[a] += tree[1 - side[a]].below(pos[a] + 1); }, cover);
}

// Pairs decided at one level, counted per pair of clusters: wins(w, l) is the
// number of pairs whose winner is in cluster w and loser in cluster l. The
// counts come in bulk from two kinds of question about lists of items and
// queries: pairs with item key > query key (one dimension), and pairs with
// item key > query key and item x below query x (two dimensions).
class cluster_pair_counter {
public:
    struct point {
        int key;
        int x;
        int cluster;  // from 0
    };

    // The counts are kept in two zeroed nclust x nclust stores, so that a
    // whole column is always contiguous: by_loser[winner + nclust * loser] and
    // by_winner[loser + nclust * winner], in doubles (whole numbers, exact).
    cluster_pair_counter(int nclust, double* by_loser, double* by_winner)
        : nclust_(nclust), by_loser_(by_loser), by_winner_(by_winner),
          tally_(static_cast<size_t>(nclust), 0), seen_(static_cast<size_t>(nclust), 0) {}

    // Adds sign to the cell of every item and query with item.key >
    // query.key; the item is the winner when item_wins. Pair by pair when the
    // lists are short, else a sweep down the keys with a tally per cluster,
    // added in whole columns from the side with fewer entries.
    void one_dimension(std::vector<point>& items, std::vector<point>& queries, int sign,
                       bool item_wins) {
        const double ni = static_cast<double>(items.size());
        const double nq = static_cast<double>(queries.size());
        if (ni == 0 || nq == 0) return;
        const double per_query = nq * nclust_ + 8 * (ni + nq);
        const double per_item = ni * nclust_ + 8 * (ni + nq);
        if (ni * nq <= std::min(per_query, per_item)) {
            for (const point& q : queries)
                for (const point& i : items)
                    if (i.key > q.key) add(i.cluster, q.cluster, sign, item_wins);
            return;
        }
        auto by_key_down = [](const point& a, const point& b) { return a.key > b.key; };
        std::sort(items.begin(), items.end(), by_key_down);
        std::sort(queries.begin(), queries.end(), by_key_down);
        std::fill(tally_.begin(), tally_.end(), 0);
        if (per_query <= per_item) {
            // The clusters of the items above each query's key.
            size_t next = 0;
            for (const point& q : queries) {
                for (; next < items.size() && items[next].key > q.key; ++next)
                    tally_[items[next].cluster] += sign;
                add_column(q.cluster, item_wins ? by_loser_ : by_winner_);
            }
        } else {
            // The clusters of the queries below each item's key.
            size_t next = queries.size();
            for (size_t j = items.size(); j-- > 0;) {
                const point& i = items[j];
                for (; next > 0 && queries[next - 1].key < i.key; --next)
                    tally_[queries[next - 1].cluster] += sign;
                add_column(i.cluster, item_wins ? by_winner_ : by_loser_);
            }
        }
    }

    // Adds sign to the cell of every item and query with item.key >
    // query.key and item.x < query.x (strict) or item.x <= query.x. Per item
    // cluster: one sweep of all queries down the keys, the cluster's items
    // entering a Fenwick tree over their rank in x within the cluster, and
    // each query's bound on that rank found by a merge in order of x.
    void two_dimensions(std::vector<point>& items, std::vector<point>& queries, bool strict,
                        int sign, bool item_wins) {
        if (items.empty() || queries.empty()) return;
        if (static_cast<double>(items.size()) * queries.size() <=
            16.0 * (items.size() + queries.size())) {
            for (const point& q : queries)
                for (const point& i : items)
                    if (i.key > q.key && (strict ? i.x < q.x : i.x <= q.x))
                        add(i.cluster, q.cluster, sign, item_wins);
            return;
        }
        std::sort(items.begin(), items.end(), [](const point& a, const point& b) {
            return a.cluster != b.cluster ? a.cluster < b.cluster : a.key > b.key;
        });
        std::sort(queries.begin(), queries.end(),
                  [](const point& a, const point& b) { return a.key > b.key; });
        const int nq = static_cast<int>(queries.size());
        by_x_.resize(static_cast<size_t>(nq));
        for (int j = 0; j < nq; ++j) by_x_[j] = j;
        std::sort(by_x_.begin(), by_x_.end(),
                  [&](int a, int b) { return queries[a].x < queries[b].x; });
        limit_.resize(static_cast<size_t>(nq));
        // The clusters of the queries, each once.
        ++stamp_;
        query_clusters_.clear();
        for (const point& q : queries)
            if (seen_[q.cluster] != stamp_) {
                seen_[q.cluster] = stamp_;
                query_clusters_.push_back(q.cluster);
                tally_[q.cluster] = 0;
            }

        for (size_t a0 = 0; a0 < items.size();) {
            size_t a1 = a0;
            while (a1 < items.size() && items[a1].cluster == items[a0].cluster) ++a1;
            const int m = static_cast<int>(a1 - a0);
            xs_.clear();
            for (size_t i = a0; i < a1; ++i) xs_.push_back(items[i].x);
            std::sort(xs_.begin(), xs_.end());
            ranks_.clear();
            for (size_t i = a0; i < a1; ++i)
                ranks_.push_back(static_cast<int>(
                    std::lower_bound(xs_.begin(), xs_.end(), items[i].x) - xs_.begin()));
            int below = 0;
            for (const int j : by_x_) {
                const int x = queries[j].x;
                while (below < m && (strict ? xs_[below] < x : xs_[below] <= x)) ++below;
                limit_[j] = below;
            }
            tree_.assign(static_cast<size_t>(m) + 1, 0);
            size_t next = a0;
            for (int j = 0; j < nq; ++j) {
                const point& q = queries[j];
                for (; next < a1 && items[next].key > q.key; ++next)
                    for (int t = ranks_[next - a0] + 1; t <= m; t += t & -t) ++tree_[t];
                int count = 0;
                for (int t = limit_[j]; t > 0; t -= t & -t) count += tree_[t];
                tally_[q.cluster] += count;
            }
            const int a = items[a0].cluster;
            for (const int c : query_clusters_) {
                if (tally_[c] != 0)
                    add(a, c, sign * static_cast<std::int64_t>(tally_[c]), item_wins);
                tally_[c] = 0;
            }
            a0 = a1;
        }
    }

    // Turns the two stores into Umat and Tmat, given the cluster sizes, and
    // sets S: wins(a, b) - wins(b, a) and the pairs that neither won.
    void finish(const std::vector<std::int64_t>& size, double* S) {
        const size_t m = static_cast<size_t>(nclust_);
        double* Tmat = by_loser_;
        double* Umat = by_winner_;
        for (size_t a = 0; a < m; ++a) {
            Tmat[a + m * a] = 0;
            Umat[a + m * a] = 0;
            for (size_t b = a + 1; b < m; ++b) {
                const double a_won = by_loser_[a + m * b] + by_winner_[b + m * a];
                const double b_won = by_loser_[b + m * a] + by_winner_[a + m * b];
                const double undecided = static_cast<double>(size[a] * size[b]) - a_won - b_won;
                Umat[a + m * b] = a_won - b_won;
                Umat[b + m * a] = b_won - a_won;
                Tmat[a + m * b] = undecided;
                Tmat[b + m * a] = undecided;
            }
        }
        for (size_t a = 0; a < m; ++a) {
            std::int64_t net = 0;
            for (size_t b = 0; b < m; ++b) net += static_cast<std::int64_t>(Umat[a + m * b]);
            S[a] = static_cast<double>(net);
        }
    }

private:
    void add(int item_cluster, int query_cluster, std::int64_t count, bool item_wins) {
        const double c = static_cast<double>(count);
        if (item_wins)
            by_loser_[item_cluster + static_cast<size_t>(nclust_) * query_cluster] += c;
        else
            by_loser_[query_cluster + static_cast<size_t>(nclust_) * item_cluster] += c;
    }

    // Adds the tally to column c of a matrix stored column by column.
    void add_column(int c, double* matrix) {
        double* column = matrix + static_cast<size_t>(nclust_) * c;
        for (int i = 0; i < nclust_; ++i) column[i] += tally_[i];
    }

    int nclust_;
    double* by_loser_;
    double* by_winner_;
    std::vector<double> tally_;
    std::vector<int> xs_, ranks_, tree_, by_x_, limit_, query_clusters_;
    std::vector<std::int64_t> seen_;  // the stamp of the last call that met the cluster
    std::int64_t stamp_ = 0;
};

}  // namespace

bool sort_count_applies(const subject_table& table) {
    const int levels = table.levels;
    const size_t nsubj = table.terminal_time.size();
    // Sweep entries number queries up to 2 * nsubj, doubled, in 32 bits; time
    // ranks, at most one per event and terminal time, are doubled in an int.
    if (static_cast<double>(nsubj) * (levels + 1) >= 1 << 29) return false;
    const double* row = table.event_time.data();
    for (size_t s = 0; s < nsubj; ++s, row += levels) {
        const double terminal = table.terminal_time[s];
        for (int k = 0; k < levels; ++k)
            if (R_finite(row[k]) && row[k] > terminal) return false;
    }
    return true;
}

void sort_count_tc(const subject_table& table, const treatment_labels& labels,
                   tc_tallies& out) {
    const int n = static_cast<int>(table.terminal_time.size());
    const ranked_table r = rank_times(table);
    std::vector<std::uint8_t> side(static_cast<size_t>(n));
    for (int s = 0; s < n; ++s) side[s] = labels.subj_trt[s] == 1;
    std::vector<std::int64_t> wins(static_cast<size_t>(n), 0), losses(static_cast<size_t>(n), 0);
    walk_levels(r, [&](int k, const std::vector<int>&, level_layout& lay, auto,
                       const std::vector<int>&) {
        order_sweeps(r, k, lay);
        count_level(r, k, lay, side.data(), wins.data(), losses.data());
    });

    std::int64_t W = 0, L = 0;
    for (int t : labels.treated_subjects) {
        out.t_win[t] = static_cast<double>(wins[t]);
        out.t_loss[t] = static_cast<double>(losses[t]);
        W += wins[t];
        L += losses[t];
    }
    for (int c : labels.control_subjects) {
        out.c_twin[c] = static_cast<double>(losses[c]);
        out.c_tloss[c] = static_cast<double>(wins[c]);
    }
    const std::int64_t pairs = static_cast<std::int64_t>(labels.n1) * labels.n0;
    out.W = static_cast<double>(W);
    out.L = static_cast<double>(L);
    out.T = static_cast<double>(pairs - W - L);
}

void sort_count_pooled(const subject_table& table, pooled_tallies& out) {
    const int n = static_cast<int>(table.terminal_time.size());
    const int nclust = out.nclust;
    const int* subj_cluster = table.subj_cluster.begin();
    const ranked_table r = rank_times(table);
    using point = cluster_pair_counter::point;
    cluster_pair_counter pairs(nclust, out.Tmat, out.Umat);
    std::vector<point> items, queries;

    // At each level the loser of a pair decided there had the event. Pairs of
    // a group are one-dimensional; a member g and an extension s of its group
    // are undecided above exactly when s's next event comes after t_g (and
    // then t_s > t_g >= every event of g), which brings a second dimension.
    walk_levels(r, [&](int k, const std::vector<int>& order, level_layout& lay, auto next_rank,
                       const std::vector<int>& length) {
        auto event = [&](int s) { return r.event[static_cast<size_t>(s) * r.levels + k]; };
        auto cluster = [&](int s) { return subj_cluster[s] - 1; };
        auto terminal = [&](int s) { return r.terminal[s]; };
        for (int p = 0; p < n;) {
            const int first = order[p];
            const int q = lay.group_hi[first];
            const int hi = lay.ext_hi[first];
            const int len = length[first];

            // In the group the winner had the event later, or had none and a
            // terminal time at or after the loser's event: on a doubled
            // scale, keys 2x and 2t + 1 above the loser's 2x.
            items.clear();
            queries.clear();
            for (int i = p; i < q; ++i) {
                const int s = order[i];
                const int x = event(s);
                items.push_back({x >= 0 ? 2 * x : 2 * terminal(s) + 1, 0, cluster(s)});
                if (x >= 0) queries.push_back({2 * x, 0, cluster(s)});
            }
            pairs.one_dimension(items, queries, 1, true);

            if (q < hi) {
                // A member g with the event at x loses to every extension s
                // in range (next event after t_g) but those with an event at
                // or before x.
                items.clear();
                queries.clear();
                for (int i = q; i < hi; ++i) {
                    const int s = order[i];
                    items.push_back({next_rank(s, len), 0, cluster(s)});
                }
                for (int i = p; i < q; ++i) {
                    const int g = order[i];
                    if (event(g) >= 0) queries.push_back({terminal(g), event(g), cluster(g)});
                }
                pairs.one_dimension(items, queries, 1, true);
                items.clear();
                for (int i = q; i < hi; ++i) {
                    const int s = order[i];
                    if (event(s) >= 0) items.push_back({next_rank(s, len), event(s), cluster(s)});
                }
                pairs.two_dimensions(items, queries, false, -1, true);

                // A member g beats an extension s in range with the event at
                // y when g had it later (two dimensions), or had none and
                // t_g >= y: those with y <= t_g less those with both y and
                // the next event <= t_g. Keys negated turn <= into >.
                pairs.two_dimensions(items, queries, true, 1, false);
                queries.clear();
                for (int i = p; i < q; ++i) {
                    const int g = order[i];
                    if (event(g) < 0) queries.push_back({-terminal(g) - 1, 0, cluster(g)});
                }
                if (!queries.empty()) {
                    for (point& s : items) s.key = -s.x;
                    pairs.one_dimension(items, queries, 1, false);
                    items.clear();
                    for (int i = q; i < hi; ++i) {
                        const int s = order[i];
                        if (event(s) >= 0)
                            items.push_back({-std::max(event(s), next_rank(s, len)), 0, cluster(s)});
                    }
                    pairs.one_dimension(items, queries, -1, false);
                }
            }
            p = q;
        }
    });

    std::vector<std::int64_t> size(static_cast<size_t>(nclust), 0);
    for (int s = 0; s < n; ++s) ++size[subj_cluster[s] - 1];
    pairs.finish(size, out.S);
}

}  // namespace pelmora
