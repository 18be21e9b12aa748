/*
 * Counts pairs of items and queries into cluster-by-cluster wins, choosing by estimated cost
 * between adding single pairs and adding a whole tally as one column. Two-dimensional questions
 * are put in key order and split recursively, and each piece comes back sorted by x for the step
 * above it. The wins of w over l may be spread over both stores: they are by_loser[w + nclust * l]
 * plus by_winner[l + nclust * w]. The sink, tallies and entry lists are shared members, so one
 * counter answers one question at a time.
 */
#include "cluster_pair_counter.h"

#include <algorithm>
#include <cstdint>

namespace pelmora {

template <typename Cell>
void cluster_pair_counter<Cell>::one_dimension(scratch<point>& items, scratch<point>& queries,
                                               int sign, bool item_wins) {
    const double ni = static_cast<double>(items.size());
    const double nq = static_cast<double>(queries.size());
    if (ni == 0 || nq == 0) return;
    sink_ = {sign, item_wins, false};
    // With 100 clusters, 4 items and 2 queries, the cheaper sweep costs 2 * 100 + 8 * 6 = 248 and
    // single pairs 16 * 8 = 128, so pairs are taken singly. With 50 items and 10 queries it is
    // 1480 against 8000, and the sweep is taken.
    const double per_query = nq * nclust_ + 8 * (ni + nq);
    const double per_item = ni * nclust_ + 8 * (ni + nq);
    if (scattered_cost * ni * nq <= std::min(per_query, per_item)) {
        for (const point& q : queries)
            for (const point& i : items)
                if (i.key > q.key) add_pair(i.cluster, q.cluster);
        return;
    }
    sort_down(items);
    sort_down(queries);
    std::fill(tally_.begin(), tally_.end(), 0);
    if (per_query <= per_item) {
        // The clusters of the items above each query's key.
        size_t next = 0;
        // Keys only fall from here on, so an item once in the tally stays right for every later
        // query. The sign goes into the tally because the column additions apply it as it stands.
        for (const point& q : queries) {
            for (; next < items.size() && items[next].key > q.key; ++next)
                tally_[items[next].cluster] += sign;
            add_by_query(q.cluster, tally_.data());
        }
    } else {
        // The clusters of the queries below each item's key.
        size_t next = queries.size();
        for (size_t j = items.size(); j-- > 0;) {
            const point& i = items[j];
            for (; next > 0 && queries[next - 1].key < i.key; --next)
                tally_[queries[next - 1].cluster] += sign;
            add_by_item(i.cluster, tally_.data());
        }
    }
}

template <typename Cell>
void cluster_pair_counter<Cell>::sort_down(scratch<point>& v) {
    auto up = [](const point& a, const point& b) { return a.key < b.key; };
    size_t breaks = 0, at = 0;
    // Two falls in the key already mean a full sort, so the count stops there. Keys 2 5 9 3 4 fall
    // once, at index 3, and 2 5 9 is merged with 3 4.
    for (size_t i = 1; i < v.size() && breaks < 2; ++i)
        if (v[i].key < v[i - 1].key) {
            ++breaks;
            at = i;
        }
    if (breaks == 1)
        std::inplace_merge(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(at), v.end(), up);
    else if (breaks > 1)
        std::sort(v.begin(), v.end(), up);
    std::reverse(v.begin(), v.end());
}

template <typename Cell>
void cluster_pair_counter<Cell>::two_dimensions(scratch<point>& items, scratch<point>& queries,
                                                bool strict, int sign, bool item_wins) {
    if (items.empty() || queries.empty()) return;
    sink_ = {sign, item_wins, false};
    strict_ = strict;
    if (few_pairs(items, queries)) {
        for (const point& q : queries)
            for (const point& i : items)
                if (i.key > q.key && (strict ? i.x < q.x : i.x <= q.x))
                    add_pair(i.cluster, q.cluster);
        return;
    }
    split_all(items, queries);
}

template <typename Cell>
void cluster_pair_counter<Cell>::two_dimensions_moved(scratch<point>& items,
                                                      scratch<point>& queries) {
    if (items.empty() || queries.empty()) return;
    if (few_pairs(items, queries)) {
        const size_t m = static_cast<size_t>(nclust_);
        for (const point& q : queries)
            for (const point& i : items) {
                if (i.key <= q.key || i.x > q.x) continue;
                by_loser_[i.cluster + m * q.cluster] -= 1;
                if (i.x < q.x) by_loser_[q.cluster + m * i.cluster] += 1;
            }
        return;
    }
    sink_ = {1, true, true};
    // Pairs with equal x must be moved too, because the loop below takes them back from the query.
    strict_ = false;
    split_all(items, queries);
    // entries_ is now in order of x.
    const size_t n = entries_.size();
    for (size_t lo = 0; lo < n;) {
        size_t hi = lo + 1;
        while (hi < n && entries_[hi].x == entries_[lo].x) ++hi;
        if (hi - lo > 1) {
            tied_items_.clear();
            tied_queries_.clear();
            for (size_t e = lo; e < hi; ++e) {
                const entry& t = entries_[e];
                (t.item ? tied_items_ : tied_queries_).push_back({t.key, t.x, t.cluster});
            }
            // This replaces the moving sink, so it must come after all splitting. For an item with
            // key 5 and a query with key 2 at equal x, the move took 1 from the item and gave 1 to
            // the query; this takes the query's 1 back, as the short route above has it.
            one_dimension(tied_items_, tied_queries_, -1, false);
        }
        lo = hi;
    }
}

template <typename Cell>
bool cluster_pair_counter<Cell>::few_pairs(const scratch<point>& items,
                                           const scratch<point>& queries) {
    // Two lists of 32 just pass, 1024 against 1024, and two of 33 do not, 1089 against 1056. A
    // list of at most 16 entries passes whatever the other's length.
    return static_cast<double>(items.size()) * queries.size() <=
           16.0 * (items.size() + queries.size());
}

template <typename Cell>
void cluster_pair_counter<Cell>::split_all(const scratch<point>& items,
                                           const scratch<point>& queries) {
    // Queries are entries with item false; on equal keys items come
    // first, so that an item after a query has a larger key.
    entries_.clear();
    for (const point& q : queries) entries_.push_back({q.key, q.x, q.cluster, false, 0});
    for (const point& i : items) entries_.push_back({i.key, i.x, i.cluster, true, 0});
    std::sort(entries_.begin(), entries_.end(), [](const entry& a, const entry& b) {
        return a.key != b.key ? a.key < b.key : a.item > b.item;
    });
    merged_.resize(entries_.size());
    split(0, static_cast<int>(entries_.size()));
}

// The range must arrive in key order, items first on equal keys. Sorting by x destroys that order,
// so the pairs within a piece are counted before it is sorted.
template <typename Cell>
void cluster_pair_counter<Cell>::split(int lo, int hi) {
    const bool strict = strict_;
    const int sign = sink_.sign;
    auto below = [strict](int item_x, int query_x) {
        return strict ? item_x < query_x : item_x <= query_x;
    };
    auto by_x = [](const entry& a, const entry& b) { return a.x < b.x; };
    if (hi - lo <= 32) {
        for (int j = lo; j < hi; ++j) {
            if (entries_[j].item) continue;
            for (int i = j + 1; i < hi; ++i)
                if (entries_[i].item && below(entries_[i].x, entries_[j].x))
                    add_pair(entries_[i].cluster, entries_[j].cluster);
        }
        std::sort(entries_.begin() + lo, entries_.begin() + hi, by_x);
        return;
    }
    // Whole columns are the cheapest way at each level of halving down
    // to runs of about an eighth of the number of clusters, where pair
    // by pair takes over: split wide, straight into parts of that size.
    const int parts = std::min(wide_parts, (hi - lo) / std::max(32, nclust_ / 8));
    // With 400 clusters a part holds at least 50 entries: a run of 1000 makes 20 parts, and one of
    // 150 would make only 3, so it is halved.
    if (parts >= 4) {
        split_wide(lo, hi, parts);
        return;
    }
    // Every item of the high half has a strictly larger key than every query of the low half, even
    // when equal keys straddle the middle, because items sort first among equals.
    const int mid = lo + (hi - lo) / 2;
    split(lo, mid);
    split(mid, hi);

    // Queries of the low half against items of the high half, both by x.
    double nq = 0, ni = 0;
    for (int j = lo; j < mid; ++j) nq += !entries_[j].item;
    for (int i = mid; i < hi; ++i) ni += entries_[i].item;
    if (nq > 0 && ni > 0) {
        const double by_query = nq * nclust_ + ni + nq;
        const double by_item = ni * nclust_ + ni + nq;
        if (scattered_cost * nq * ni <= std::min(by_query, by_item)) {
            for (int j = lo; j < mid; ++j) {
                if (entries_[j].item) continue;
                for (int i = mid; i < hi && below(entries_[i].x, entries_[j].x); ++i)
                    if (entries_[i].item) add_pair(entries_[i].cluster, entries_[j].cluster);
            }
        } else if (by_query <= by_item) {
            // The clusters of the items below each query.
            std::fill(tally_.begin(), tally_.end(), 0);
            int i = mid;
            for (int j = lo; j < mid; ++j) {
                if (entries_[j].item) continue;
                for (; i < hi && below(entries_[i].x, entries_[j].x); ++i)
                    if (entries_[i].item) tally_[entries_[i].cluster] += sign;
                add_by_query(entries_[j].cluster, tally_.data());
            }
        } else {
            // The clusters of the queries above each item.
            std::fill(tally_.begin(), tally_.end(), 0);
            int j = mid;
            // Going down in x, queries join the tally from the end of the low half and stay in it,
            // since they also lie above every later item.
            for (int i = hi; i-- > mid;) {
                if (!entries_[i].item) continue;
                for (; j > lo && below(entries_[i].x, entries_[j - 1].x); --j)
                    if (!entries_[j - 1].item) tally_[entries_[j - 1].cluster] += sign;
                add_by_item(entries_[i].cluster, tally_.data());
            }
        }
    }
    // Needed even when the halves share no pairs, since the caller relies on the whole range being
    // in order of x.
    std::merge(entries_.begin() + lo, entries_.begin() + mid, entries_.begin() + mid,
               entries_.begin() + hi, merged_.begin() + lo, by_x);
    std::copy(merged_.begin() + lo, merged_.begin() + hi, entries_.begin() + lo);
}

template <typename Cell>
void cluster_pair_counter<Cell>::split_wide(int lo, int hi, int parts) {
    int bound[wide_parts + 1];
    // The product is taken in 64 bits because it can exceed an int. A run of 130 from 0 in 4 parts
    // gets the bounds 0, 32, 65, 97 and 130.
    for (int p = 0; p <= parts; ++p)
        bound[p] = lo + static_cast<int>(static_cast<std::int64_t>(hi - lo) * p / parts);
    double nq = 0, ni = 0;
    for (int p = 0; p < parts; ++p) {
        split(bound[p], bound[p + 1]);
        for (int i = bound[p]; i < bound[p + 1]; ++i) {
            // Written after the recursion, which may itself split wide and overwrite the number;
            // it then travels with the entry through the merges.
            entries_[i].part = static_cast<std::uint8_t>(p);
            nq += !entries_[i].item;
            ni += entries_[i].item;
        }
    }
    // Merge the parts by x, in rounds of pairs.
    for (int width = 1; width < parts; width *= 2) {
        for (int p = 0; p + width < parts; p += 2 * width) {
            const int a = bound[p], b = bound[p + width];
            const int c = bound[std::min(parts, p + 2 * width)];
            std::merge(entries_.begin() + a, entries_.begin() + b, entries_.begin() + b,
                       entries_.begin() + c, merged_.begin() + a,
                       [](const entry& u, const entry& v) { return u.x < v.x; });
            std::copy(merged_.begin() + a, merged_.begin() + c, entries_.begin() + a);
        }
    }
    const size_t m = static_cast<size_t>(nclust_);
    const int sign = sink_.sign;
    wide_tally_.assign(parts * m, 0);
    // Whole columns are added for the rarer kind; an entry of the other kind only steps one cell
    // in at most parts - 1 rows.
    const bool by_query = nq <= ni;
    // On equal x an item counts against a query only when not strict.
    const bool items_first = by_query ? !strict_ : strict_;
    auto item_step = [&](const entry& e) {
        if (by_query) {
            // An item of part 3 enters rows 0, 1 and 2, so a query of part 1 finds in row 1 only
            // items of higher parts. Pairs inside one part were counted by its own split and must
            // stay out.
            for (int p = 0; p < e.part; ++p) wide_tally_[p * m + e.cluster] += sign;
        } else {
            add_by_item(e.cluster, wide_tally_.data() + e.part * m);
        }
    };
    auto query_step = [&](const entry& e) {
        if (by_query) {
            add_by_query(e.cluster, wide_tally_.data() + e.part * m);
        } else {
            for (int p = e.part + 1; p < parts; ++p) wide_tally_[p * m + e.cluster] += sign;
        }
    };
    auto run = [&](int r0, int r1) {
        // Two passes settle equal x. Sweeping by query, tied items must enter the tally before the
        // queries read it when not strict, and after when strict; sweeping by item, the same holds
        // for tied queries.
        for (int pass = 0; pass < 2; ++pass) {
            const bool items_now = (pass == 0) == items_first;
            for (int i = r0; i < r1; ++i) {
                const entry& e = entries_[i];
                if (e.item != items_now) continue;
                if (e.item) item_step(e); else query_step(e);
            }
        }
    };
    if (by_query) {
        for (int r0 = lo; r0 < hi;) {
            int r1 = r0 + 1;
            while (r1 < hi && entries_[r1].x == entries_[r0].x) ++r1;
            run(r0, r1);
            r0 = r1;
        }
    } else {
        for (int r1 = hi; r1 > lo;) {
            int r0 = r1 - 1;
            while (r0 > lo && entries_[r0 - 1].x == entries_[r1 - 1].x) --r0;
            run(r0, r1);
            r1 = r0;
        }
    }
}

// Writes only to by_loser, whichever side wins. When both clusters are the same, the two
// references name one cell and a move leaves it unchanged.
template <typename Cell>
void cluster_pair_counter<Cell>::add_pair(int item_cluster, int query_cluster) {
    const size_t m = static_cast<size_t>(nclust_);
    Cell& item_won = by_loser_[item_cluster + m * query_cluster];
    Cell& query_won = by_loser_[query_cluster + m * item_cluster];
    if (sink_.moving) {
        item_won -= 1;
        query_won += 1;
    } else {
        (sink_.item_wins ? item_won : query_won) += sink_.sign;
    }
}

// With 3 clusters and query cluster 2 the column starts at 6, so tally[1] lands in by_loser[7]
// when the items win, or in by_winner[7] when the query does.
template <typename Cell>
void cluster_pair_counter<Cell>::add_by_query(int query_cluster, const Cell* tally) {
    const size_t at = static_cast<size_t>(nclust_) * query_cluster;
    add_tally(by_loser_ + at, by_winner_ + at, tally);
}

template <typename Cell>
void cluster_pair_counter<Cell>::add_by_item(int item_cluster, const Cell* tally) {
    const size_t at = static_cast<size_t>(nclust_) * item_cluster;
    add_tally(by_winner_ + at, by_loser_ + at, tally);
}

// The two columns come from different stores, so they do not overlap even for equal clusters, as
// the kernels' restrict pointers need. A cell of one store may go below zero, because a win can be
// added in one and taken off in the other.
template <typename Cell>
void cluster_pair_counter<Cell>::add_tally(Cell* item_won, Cell* query_won, const Cell* tally) {
    if (sink_.moving)
        kernels_.move(query_won, item_won, tally, nclust_);
    else
        kernels_.add(sink_.item_wins ? item_won : query_won, tally, nclust_);
}

// The method bodies are defined here and not in the header, so a further cell type needs its own
// line.
template class cluster_pair_counter<std::int32_t>;
template class cluster_pair_counter<double>;

}  // namespace pelmora
