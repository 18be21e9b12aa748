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
// Within a group the sort goes on past the lists: the members with the event
// by its time, then those without by their terminal time. Every count of a
// member against its group is then a merge of two sorted runs, without any
// tree. A member b and its extensions s (a suffix of the block of lists that
// extend b's, fixed by t_b) are decided by s's event time against b's
// threshold: two-dimensional dominance counts, swept once in order of time
// with Fenwick trees over positions; the same sweep with range updates gives
// the extensions' outcomes against b. The orders of the sweeps come from the
// one ranking sort of all times, so a level sorts only once.
//
// Per pair of clusters (the pooled routine), the pairs of a group are a
// one-dimensional question (the winner's time above the loser's), answered by
// a sweep with a tally per cluster; a member g and the extensions s of its
// group add the condition that s's next event comes after t_g, which with
// t_g >= every event of g leaves one two-dimensional question per group.
//
// Threads share a level's work: groups in chunks, and the sweeps; each
// writes counts of its own, added up at the end, so the result does not
// depend on which thread did what. Equal times are buckets of one
// value, never pairs. Everything is counted in integers; the tallies are
// whole numbers, exact in doubles.
#include "sort_count.h"
#include "pair_kernel.h"
#include "parallel.h"
#include "radix_sort.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <new>
#include <type_traits>
#include <utility>
#include <vector>

#if defined(__linux__)
#include <sys/mman.h>
#endif

namespace pelmora {

namespace {

// Memory for the engine's large scratch vectors. Fresh memory costs a page
// fault per page on first touch, which on some machines takes longer than
// the counting itself; large blocks are therefore asked for in huge pages
// where the system offers them (Linux, when transparent huge pages are on
// request), and in ordinary pages elsewhere.
template <class T>
struct scratch_allocator {
    using value_type = T;
    scratch_allocator() = default;
    template <class U>
    scratch_allocator(const scratch_allocator<U>&) {}

    T* allocate(size_t n) {
        const size_t bytes = n * sizeof(T);
#if defined(__linux__) && defined(MADV_HUGEPAGE)
        if (bytes >= large) {
            void* p = std::aligned_alloc(huge_page, rounded(bytes));
            if (p == nullptr) throw std::bad_alloc();
            madvise(p, rounded(bytes), MADV_HUGEPAGE);
            return static_cast<T*>(p);
        }
#endif
        return static_cast<T*>(::operator new(bytes));
    }

    void deallocate(T* p, size_t n) {
#if defined(__linux__) && defined(MADV_HUGEPAGE)
        if (n * sizeof(T) >= large) {
            std::free(p);
            return;
        }
#endif
        (void)n;
        ::operator delete(p);
    }

private:
    static constexpr size_t huge_page = size_t(1) << 21;
    static constexpr size_t large = huge_page;
    static size_t rounded(size_t bytes) { return (bytes + huge_page - 1) / huge_page * huge_page; }
};

template <class T, class U>
bool operator==(const scratch_allocator<T>&, const scratch_allocator<U>&) {
    return true;
}
template <class T, class U>
bool operator!=(const scratch_allocator<T>&, const scratch_allocator<U>&) {
    return false;
}

template <class T>
using scratch = std::vector<T, scratch_allocator<T>>;

// Scratch whose resize() leaves new elements of plain types unset, for the
// vectors that are filled in full right after: zeroing them first would be
// a pass over memory, on one thread, for nothing.
template <class T>
struct unset_allocator : scratch_allocator<T> {
    template <class U>
    struct rebind {
        using other = unset_allocator<U>;
    };
    unset_allocator() = default;
    template <class U>
    unset_allocator(const unset_allocator<U>&) {}
    template <class U>
    void construct(U* p) {
        ::new (static_cast<void*>(p)) U;
    }
    template <class U, class... Args>
    void construct(U* p, Args&&... args) {
        ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
    }
};

template <class T>
using unset_scratch = std::vector<T, unset_allocator<T>>;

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


// Fills `out` with the entries make(i, entry) keeps for i in [0, n), in
// order of i, on the threads: each range of i writes into `all` at its own
// places and counts what it keeps, and the kept entries are then moved
// together. Only the ranges' totals are shared, each written once.
template <class Vector, class Make>
void gather_kept(int threads, std::int64_t n, Vector& all, Vector& out, Make&& make) {
    const int parts = static_cast<int>(
        std::max<std::int64_t>(1, std::min<std::int64_t>(threads, n >> 15)));
    all.resize(static_cast<size_t>(n));
    std::vector<std::int64_t> kept(static_cast<size_t>(parts) + 1, 0);
    run_chunks(parts, parts, [&](int, std::int64_t p) {
        const std::int64_t begin = n * p / parts;
        std::int64_t w = begin;
        for (std::int64_t i = begin, end = n * (p + 1) / parts; i < end; ++i)
            if (make(i, all[static_cast<size_t>(w)])) ++w;
        kept[static_cast<size_t>(p) + 1] = w - begin;
    });
    if (parts == 1) {
        all.resize(static_cast<size_t>(kept[1]));
        all.swap(out);
        return;
    }
    for (int p = 0; p < parts; ++p) kept[p + 1] += kept[p];
    out.resize(static_cast<size_t>(kept[parts]));
    run_chunks(parts, parts, [&](int, std::int64_t p) {
        const auto from = all.begin() + n * p / parts;
        std::copy(from, from + (kept[p + 1] - kept[p]), out.begin() + kept[p]);
    });
}

// The table with every finite time replaced by its rank among the distinct
// finite times, so that every comparison is one of integers. An absent event
// is -1; a terminal time of +infinity is nranks, above every finite time.
// The ranking sort also gives, for free, the orders every level's sweeps
// walk: the subjects with the event by its time, and all by terminal time.
struct ranked_table {
    int nsubj = 0;
    int levels = 0;
    int nranks = 0;
    scratch<int> event;     // levels x nsubj, level-major
    scratch<int> terminal;  // nsubj
    // A subject with the time rank of one of its events or its terminal time.
    struct timed {
        int subject;
        int rank;
    };
    scratch<scratch<timed>> by_event;  // per level: subjects with the event, by time
    scratch<timed> by_terminal;            // every subject, by terminal time

    int event_at(int s, int k) const { return event[static_cast<size_t>(k) * nsubj + s]; }
};

void rank_times(const subject_table& table, int threads, ranked_table& r) {
    r.nsubj = static_cast<int>(table.terminal_time.size());
    r.levels = table.levels;
    const size_t n = static_cast<size_t>(r.nsubj);
    const size_t nevent = n * r.levels;
    r.event.assign(nevent, -1);
    r.terminal.resize(n);

    // Slots below nevent are events (subject-major, as the table stores
    // them), the rest terminal times; an infinite terminal time is marked
    // -1 until the ranks are known.
    struct timed_slot {
        double time;
        std::uint64_t slot;
    };
    unset_scratch<timed_slot> finite, buffer;
    gather_kept(threads, static_cast<std::int64_t>(nevent + n), buffer, finite,
                [&](std::int64_t i, timed_slot& e) {
                    const size_t slot = static_cast<size_t>(i);
                    const double x = slot < nevent ? table.event_time[slot]
                                                   : table.terminal_time[slot - nevent];
                    if (!std::isfinite(x)) {
                        if (slot >= nevent) r.terminal[slot - nevent] = -1;
                        return false;
                    }
                    e = {x, slot};
                    return true;
                });
    radix_sort(
        finite, buffer, [](const timed_slot& e) { return ordered_bits(e.time); }, threads);

    // Ranks in two passes over ranges of the sorted times: each range counts
    // the new values it starts and its entries of each list, and then,
    // knowing where the ranges before it end, writes its own.
    const size_t m = finite.size();
    const int parts = static_cast<int>(
        std::max<size_t>(1, std::min<size_t>(static_cast<size_t>(threads), m >> 15)));
    const size_t lists = static_cast<size_t>(r.levels) + 1;  // each level's events, then terminal times
    auto list_of = [&](std::uint64_t slot) {
        return slot < nevent ? static_cast<size_t>(slot % r.levels) : lists - 1;
    };
    auto starts_value = [&](size_t i) { return i == 0 || finite[i].time != finite[i - 1].time; };
    std::vector<std::int64_t> before(static_cast<size_t>(parts + 1) * (lists + 1), 0);
    auto counts = [&](int p) { return before.data() + static_cast<size_t>(p) * (lists + 1); };
    run_chunks(parts, parts, [&](int, std::int64_t p) {
        std::int64_t* mine = counts(static_cast<int>(p) + 1);
        for (size_t i = m * p / parts, end = m * (p + 1) / parts; i < end; ++i) {
            mine[lists] += starts_value(i);
            ++mine[list_of(finite[i].slot)];
        }
    });
    for (int p = 0; p < parts; ++p)
        for (size_t l = 0; l <= lists; ++l) counts(p + 1)[l] += counts(p)[l];
    const std::int64_t* total = counts(parts);
    r.by_event.resize(static_cast<size_t>(r.levels));
    for (int k = 0; k < r.levels; ++k) r.by_event[k].resize(static_cast<size_t>(total[k]));
    r.by_terminal.resize(n);
    r.nranks = static_cast<int>(total[lists]);
    run_chunks(parts, parts, [&](int, std::int64_t p) {
        std::vector<std::int64_t> next(counts(static_cast<int>(p)),
                                       counts(static_cast<int>(p)) + lists + 1);
        int rank = static_cast<int>(next[lists]) - 1;
        for (size_t i = m * p / parts, end = m * (p + 1) / parts; i < end; ++i) {
            rank += starts_value(i);
            const std::uint64_t slot = finite[i].slot;
            const size_t l = list_of(slot);
            if (l < lists - 1) {
                const int s = static_cast<int>(slot / r.levels);
                r.event[l * n + s] = rank;
                r.by_event[l][static_cast<size_t>(next[l]++)] = {s, rank};
            } else {
                const int s = static_cast<int>(slot - nevent);
                r.terminal[s] = rank;
                r.by_terminal[static_cast<size_t>(next[l]++)] = {s, rank};
            }
        }
    });
    size_t j = static_cast<size_t>(total[lists - 1]);
    for (size_t s = 0; s < n; ++s)
        if (r.terminal[s] < 0) {
            r.terminal[s] = r.nranks;
            r.by_terminal[j++] = {static_cast<int>(s), r.nranks};
        }
}

// One group of equal lists at a level: positions [lo, hi), the members with
// the event at the level first ([lo, event_end), by event time), then those
// without (by terminal time); [hi, ext_hi) holds the lists that extend it,
// ordered by their next event, code number `len` of their lists.
struct group_info {
    int lo;
    int event_end;
    int hi;
    int ext_hi;
    int len;
};

// Where the subjects stand at one level. Allocated once per call and reused
// from level to level.
struct level_layout {
    // Where a subject stands: its position, its group and its extensions
    // undecided with it above the level, positions [ext_lo, ext_hi), empty
    // when equal. Kept together, as the sweeps visit subjects in time order.
    struct place {
        int pos;
        int group;
        int ext_lo;
        int ext_hi;
    };
    scratch<int> order;  // the subject at each position
    scratch<place> at;   // by subject
    scratch<group_info> groups;
    bool any_extension = false;

    bool has_range(int s) const { return at[s].ext_lo < at[s].ext_hi; }
};

// The event lists above the current level, built up level by level, and the
// sort that orders the subjects by them.
class level_walk {
public:
    level_walk(const ranked_table& r, int threads)
        : r_(r), n_(r.nsubj), levels_(r.levels), threads_(threads),
          cap_(std::max(r.levels, 1)),
          list_(static_cast<size_t>(r.nsubj) * cap_), length_(static_cast<size_t>(r.nsubj), 0) {
        lay_.order.resize(n_);
        lay_.at.resize(n_);
        keyed_.resize(n_);
    }

    // Lays out a level and returns it: within groups the subjects with
    // value[s] < event_limit first (those with the level's event), then the
    // rest, each part by value.
    const level_layout& lay_out(const int* value, int event_limit);

    // Adds the events of level k to the lists, for the level below.
    void add_level(int k);

    int length(int s) const { return length_[s]; }
    // The time rank of s's event after the first len of its list.
    int next_rank(int s, int len) const {
        return static_cast<int>(codes(s)[len] / levels_);
    }

private:
    struct sort_key {
        std::int64_t first;
        std::int64_t second;
        int value;
        int subject;
    };

    const std::int64_t* codes(int s) const { return list_.data() + static_cast<size_t>(s) * cap_; }
    std::int64_t* codes(int s) { return list_.data() + static_cast<size_t>(s) * cap_; }
    bool same_list(const sort_key& a, const sort_key& b) const;
    int extensions_end(int first, int len, int q) const;
    bool extends(int s, const std::int64_t* prefix, int len) const {
        return length_[s] > len && std::equal(prefix, prefix + len, codes(s));
    }

    const ranked_table& r_;
    const int n_;
    const int levels_;
    const int threads_;
    const int cap_;  // room for every level: the score tier sorts on complete lists
    // The event list of each subject above the current level, as codes
    // rank * levels + level, ascending: ordered by time, then level.
    scratch<std::int64_t> list_;
    scratch<int> length_;
    int levels_added_ = 0;
    unset_scratch<sort_key> keyed_, key_buffer_;
    // The walk for extensions: at most this many ranges, a cursor per group
    // in each.
    static constexpr int max_walks = 64;
    std::vector<scratch<int>> cursors_;
    level_layout lay_;
};

// Lists that extend the list of `first` (of length len, its group ending at
// q) come right after its group, up to the first that does not start with
// it: all the rest after the empty list, else found by galloping (most
// groups have none).
int level_walk::extensions_end(int first, int len, int q) const {
    const int n = n_;
    if (len == 0) return n;
    if (q == n || !extends(lay_.order[q], codes(first), len)) return q;
    int step = 1;
    int lo_ok = q;  // known to extend
    while (q + step < n && extends(lay_.order[q + step], codes(first), len)) {
        lo_ok = q + step;
        step *= 2;
    }
    int top = std::min(q + step, n);  // first known not to extend, or n
    while (top - lo_ok > 1) {
        const int mid = lo_ok + (top - lo_ok) / 2;
        if (extends(lay_.order[mid], codes(first), len))
            lo_ok = mid;
        else
            top = mid;
    }
    return top;
}

bool level_walk::same_list(const sort_key& a, const sort_key& b) const {
    if (a.first != b.first || a.second != b.second) return false;
    const int la = length_[a.subject];
    const int lb = length_[b.subject];
    if (la <= 2 && lb <= 2) return true;
    return la == lb && std::equal(codes(a.subject) + 2, codes(a.subject) + la, codes(b.subject) + 2);
}

const level_layout& level_walk::lay_out(const int* value, int event_limit) {
    const int n = n_;
    level_layout& lay = lay_;
    // Sorted on the first two codes held in one array (code + 1, 0 when the
    // list is shorter), the rest of the lists compared only on ties, then on
    // the level's own value.
    run_ranges(threads_, n, [&](std::int64_t begin, std::int64_t end) {
        for (int s = static_cast<int>(begin); s < end; ++s) {
            const std::int64_t* c = codes(s);
            keyed_[s] = {length_[s] > 0 ? c[0] + 1 : 0, length_[s] > 1 ? c[1] + 1 : 0, value[s], s};
        }
    });
    // Radix passes on the value, then the second code, then the first; then
    // lists longer than two codes compared on the rest, within the runs equal
    // on the first two that hold one.
    radix_sort(
        keyed_, key_buffer_, [](const sort_key& e) { return static_cast<std::uint64_t>(e.value); },
        threads_);
    radix_sort(
        keyed_, key_buffer_, [](const sort_key& e) { return static_cast<std::uint64_t>(e.second); },
        threads_);
    radix_sort(
        keyed_, key_buffer_, [](const sort_key& e) { return static_cast<std::uint64_t>(e.first); },
        threads_);
    // Lists are at most as long as the levels added so far.
    for (int p = 0; p < n && levels_added_ > 2;) {
        int q = p + 1;
        bool long_list = length_[keyed_[p].subject] > 2;
        for (; q < n && keyed_[q].first == keyed_[p].first && keyed_[q].second == keyed_[p].second;
             ++q)
            long_list = long_list || length_[keyed_[q].subject] > 2;
        if (long_list)
            std::sort(keyed_.begin() + p, keyed_.begin() + q,
                      [this](const sort_key& a, const sort_key& b) {
                          const int la = length_[a.subject];
                          const int lb = length_[b.subject];
                          const std::int64_t* x = codes(a.subject);
                          const std::int64_t* y = codes(b.subject);
                          const int m = std::min(la, lb);
                          for (int i = 2; i < m; ++i)
                              if (x[i] != y[i]) return x[i] < y[i];
                          if (la != lb) return la < lb;
                          return a.value < b.value;
                      });
        p = q;
    }
    run_ranges(threads_, n, [&](std::int64_t begin, std::int64_t end) {
        for (int p = static_cast<int>(begin); p < end; ++p) {
            lay.order[p] = keyed_[p].subject;
            lay.at[keyed_[p].subject].pos = p;
        }
    });

    // The groups, on the threads: each takes the groups that start in a
    // range of positions, counts them, and once the ranges before it have
    // counted theirs, lays them out under their own numbers.
    const int ranges = static_cast<int>(
        std::max<std::int64_t>(1, std::min<std::int64_t>(threads_, n >> 15)));
    auto starts_group = [&](int p) { return p == 0 || !same_list(keyed_[p - 1], keyed_[p]); };
    std::vector<int> first_start(static_cast<size_t>(ranges) + 1, n);
    std::vector<int> first_group(static_cast<size_t>(ranges) + 1, 0);
    run_chunks(ranges, ranges, [&](int, std::int64_t t) {
        const int begin = static_cast<int>(static_cast<std::int64_t>(n) * t / ranges);
        const int end = static_cast<int>(static_cast<std::int64_t>(n) * (t + 1) / ranges);
        int p = begin;
        while (p < end && !starts_group(p)) ++p;
        first_start[static_cast<size_t>(t)] = p;
        int count = 0;
        for (; p < end; ++p) count += starts_group(p);
        first_group[static_cast<size_t>(t) + 1] = count;
    });
    // A range in which no group starts lays out none: it starts where the
    // next range does (else its first position would pass for a group's).
    for (int t = ranges - 1; t >= 0; --t)
        if (first_group[static_cast<size_t>(t) + 1] == 0) first_start[t] = first_start[t + 1];
    for (int t = 0; t < ranges; ++t) first_group[t + 1] += first_group[t];
    lay.groups.resize(static_cast<size_t>(first_group[ranges]));
    run_chunks(ranges, ranges, [&](int, std::int64_t t) {
        int g = first_group[static_cast<size_t>(t)];
        for (int p = first_start[static_cast<size_t>(t)], stop = first_start[static_cast<size_t>(t) + 1];
             p < stop; ++g) {
            int q = p + 1;
            while (q < n && same_list(keyed_[p], keyed_[q])) ++q;
            const int first = keyed_[p].subject;
            const int len = length_[first];
            int e = p;
            while (e < q && keyed_[e].value < event_limit) ++e;
            lay.groups[g] = {p, e, q, extensions_end(first, len, q), len};
            for (int i = p; i < q; ++i) {
                level_layout::place& at = lay.at[keyed_[i].subject];
                at.group = g;
                at.ext_lo = lay.groups[g].ext_hi;
                at.ext_hi = lay.groups[g].ext_hi;
            }
            p = q;
        }
    });
    lay.any_extension = false;

    // The extensions of b are those of its group with a next event after
    // t_b: a suffix of the block, found by walking the subjects in order of
    // terminal time with one cursor per group. On several threads each walks
    // a range of that order. A group's cursor in a later range starts where
    // the walk before it would have left the cursor or behind it: past the
    // extensions whose next event comes at or before the terminal time just
    // before the range (a binary search, the block being ordered by next
    // event), which moves on to the same place.
    const scratch<ranked_table::timed>& by_terminal = r_.by_terminal;
    const std::int64_t walked = static_cast<std::int64_t>(by_terminal.size());
    const int parts = static_cast<int>(std::max<std::int64_t>(
        1, std::min<std::int64_t>({threads_, walked >> 15, max_walks})));
    cursors_.resize(static_cast<size_t>(parts));
    bool extended[max_walks] = {};
    run_chunks(parts, parts, [&](int, std::int64_t t) {
        const std::int64_t j0 = walked * t / parts;
        const std::int64_t j1 = walked * (t + 1) / parts;
        scratch<int>& cursor = cursors_[static_cast<size_t>(t)];
        cursor.assign(lay.groups.size(), -1);
        const int before = t == 0 ? -1 : by_terminal[j0 - 1].rank;
        bool any = false;
        for (std::int64_t j = j0; j < j1; ++j) {
            const ranked_table::timed& b = by_terminal[j];
            level_layout::place& at = lay.at[b.subject];
            const group_info& grp = lay.groups[at.group];
            if (grp.hi == grp.ext_hi) continue;
            int c = cursor[at.group];
            if (c < 0) {
                c = grp.hi;
                for (int top = grp.ext_hi; t > 0 && c < top;) {
                    const int mid = c + (top - c) / 2;
                    if (next_rank(lay.order[mid], grp.len) <= before)
                        c = mid + 1;
                    else
                        top = mid;
                }
            }
            while (c < grp.ext_hi && next_rank(lay.order[c], grp.len) <= b.rank) ++c;
            cursor[at.group] = c;
            at.ext_lo = c;
            any = any || c < grp.ext_hi;
        }
        extended[t] = any;
    });
    for (int t = 0; t < parts; ++t) lay.any_extension = lay.any_extension || extended[t];
    return lay;
}

void level_walk::add_level(int k) {
    ++levels_added_;
    run_ranges(threads_, n_, [&](std::int64_t begin, std::int64_t end) {
        for (int s = static_cast<int>(begin); s < end; ++s) {
            const int x = r_.event_at(s, k);
            if (x < 0) continue;
            const std::int64_t code = static_cast<std::int64_t>(x) * levels_ + k;
            std::int64_t* c = codes(s);
            int i = length_[s]++;
            for (; i > 0 && c[i - 1] > code; --i) c[i] = c[i - 1];
            c[i] = code;
        }
    });
}

// Chunks of groups of about equal size, for the threads: runs of whole
// groups [g0, g1), or part `part` of `parts` of one group larger than a
// chunk (a level whose subjects share one list has a single group).
struct group_chunk {
    int g0, g1;
    int part, parts;
};

scratch<group_chunk> group_chunks(const level_layout& lay, int n, int threads) {
    scratch<group_chunk> chunks;
    const int target = std::max(1, n / std::max(1, 8 * threads));
    const int groups = static_cast<int>(lay.groups.size());
    for (int g = 0; g < groups;) {
        const int size = lay.groups[g].hi - lay.groups[g].lo;
        if (threads > 1 && size > target) {
            const int parts = std::min(8 * threads, (size + target - 1) / target);
            for (int part = 0; part < parts; ++part) chunks.push_back({g, g + 1, part, parts});
            ++g;
            continue;
        }
        int g1 = g;
        for (int filled = 0; g1 < groups && filled < target; ++g1) {
            const int next = lay.groups[g1].hi - lay.groups[g1].lo;
            if (g1 > g && threads > 1 && next > target) break;
            filled += next;
        }
        chunks.push_back({g, g1, 0, 1});
        g = g1;
    }
    return chunks;
}

// The value a level sorts its groups on: the event time, or past every
// time, the terminal time; below nranks exactly for those with the event.
void level_values(const ranked_table& r, int k, int threads, scratch<int>& value) {
    value.resize(static_cast<size_t>(r.nsubj));
    run_ranges(threads, r.nsubj, [&](std::int64_t begin, std::int64_t end) {
        for (int s = static_cast<int>(begin); s < end; ++s) {
            const int x = r.event_at(s, k);
            value[s] = x >= 0 ? x : r.nranks + 1 + r.terminal[s];
        }
    });
}

// The score tier in ranks. The rule compares differences of scores with the
// margin in floating point; for a fixed b, score[b] - x and x - score[b] are
// monotone in x (rounding is monotone, and the infinite cases fall at the
// ends), so the scores that b beats are a prefix of the scores in increasing
// order and those that beat b a suffix. Each is found by a binary search
// with the rule's own expression, so the counts follow the rule exactly.
// The margin is never negative, so no pair is both won and lost.
struct tier_ranks {
    int scored = 0;
    scratch<int> by_rank;  // the subjects with a score, by increasing score
    scratch<int> rank;     // by subject: its place in by_rank, -1 without a score
    scratch<int> below;    // by subject: it beats the ranks [0, below)
    scratch<int> above;    // by subject: the ranks [above, scored) beat it
    scratch<int> value;    // by subject: the value its tier sorts on
};

void rank_scores(const score_tier& tier, int n, tier_ranks& t) {
    const double* score = tier.score;
    const double margin = tier.margin;
    t.by_rank.clear();
    for (int s = 0; s < n; ++s)
        if (!std::isnan(score[s])) t.by_rank.push_back(s);
    std::sort(t.by_rank.begin(), t.by_rank.end(),
              [score](int a, int b) { return score[a] < score[b] || (score[a] == score[b] && a < b); });
    t.scored = static_cast<int>(t.by_rank.size());
    scratch<double> sorted(static_cast<size_t>(t.scored));
    for (int i = 0; i < t.scored; ++i) sorted[i] = score[t.by_rank[i]];
    t.rank.assign(static_cast<size_t>(n), -1);
    t.below.assign(static_cast<size_t>(n), 0);
    t.above.assign(static_cast<size_t>(n), 0);
    t.value.assign(static_cast<size_t>(n), t.scored);
    for (int i = 0; i < t.scored; ++i) {
        const int b = t.by_rank[i];
        const double sb = score[b];
        t.rank[b] = i;
        t.value[b] = i;
        t.below[b] = static_cast<int>(
            std::partition_point(sorted.begin(), sorted.end(),
                                 [sb, margin](double x) { return sb - x > margin; }) -
            sorted.begin());
        t.above[b] = static_cast<int>(
            std::partition_point(sorted.begin(), sorted.end(),
                                 [sb, margin](double x) { return !(x - sb > margin); }) -
            sorted.begin());
    }
}

// Counts of the treatment routine: wins and losses of every subject against
// the subjects on the other side (side[] is 1 for treated, 0 for control).
// Two writers, each with vectors of its own so that they can run at once:
// the counts of members (against their group, then against their
// extensions) and those of extensions against the members whose range holds
// them.
class tc_counter {
public:
    tc_counter(const ranked_table& r, const std::uint8_t* side, int threads)
        : r_(r), n_(r.nsubj), side_(side), threads_(threads) {
        const size_t n = static_cast<size_t>(n_);
        for (auto* v : {&wins_group_, &losses_group_, &wins_member_, &losses_member_, &wins_ext_,
                        &losses_ext_, &ended_ext_})
            v->assign(n, 0);
        spot_.resize(n + 1);
        // The sweeps' entries never need more room than this: reserved once,
        // so that no level moves them to a larger block.
        size_t events = 0;
        for (const auto& level : r.by_event) events = std::max(events, level.size());
        for (auto* v : {&event_entries_, &event_buffer_}) v->reserve(events);
        for (auto* v : {&ended_entries_, &ended_buffer_}) v->reserve(n);
    }

    // Counts the pairs level k decides; adds to total[0] and total[1] the
    // wins and losses of the treated subjects there.
    void count_level(int k, const level_layout& lay, std::int64_t total[2]) {
        count(k, nullptr, lay, total);
    }
    // The same for the score tier, laid out on the tier's values.
    void count_tier(const tier_ranks& tier, const level_layout& lay, std::int64_t total[2]) {
        count(-1, &tier, lay, total);
    }

    std::int64_t wins(int s) const { return wins_group_[s] + wins_member_[s] + wins_ext_[s]; }
    std::int64_t losses(int s) const {
        return losses_group_[s] + losses_member_[s] + losses_ext_[s] - ended_ext_[s];
    }

private:
    // The side argument of the sweeps that takes the subjects of both sides.
    static constexpr int both_sides = 2;
    void count(int k, const tier_ranks* tier, const level_layout& lay, std::int64_t total[2]);
    void count_tier_groups(const tier_ranks& tier, const level_layout& lay, std::int64_t total[2]);
    void count_tier_members(const tier_ranks& tier, const level_layout& lay, std::int64_t total[2]);
    void count_tier_extensions(const tier_ranks& tier, const level_layout& lay,
                               std::int64_t total[2]);
    void count_groups(int k, const level_layout& lay, const group_chunk& chunk,
                      std::int64_t total[2]);
    void gather_entries(int k, const level_layout& lay);
    void count_members(int c, std::int64_t total[2]);
    void count_extensions(int k, const level_layout& lay, int c, std::int64_t total[2],
                          bool ended_too);
    void count_extensions_ended(int c, std::int64_t total[2]);
    void add_ended_before(int c, int y, size_t& j);
    // Subjects of side c at positions [lo, hi).
    int of_side(int c, int lo, int hi) const {
        const int treated = spot_[hi].treated_below - spot_[lo].treated_below;
        return c == 1 ? treated : hi - lo - treated;
    }

    const ranked_table& r_;
    const int n_;
    const std::uint8_t* side_;
    const int threads_;
    // Each subject's counts by the task that finds them (tasks run side by
    // side): against its own group, as a member against its extensions, and
    // as an extension against members.
    scratch<std::int64_t> wins_group_, losses_group_;
    scratch<std::int64_t> wins_member_, losses_member_, wins_ext_, losses_ext_;
    // Pairs counted among an extension's losses that are undecided (see
    // count_extensions_ended), taken off at the end.
    scratch<std::int64_t> ended_ext_;
    // What the level's counts need to know of each position, kept together
    // as they are read together: its place among the positions some range
    // holds (the sweeps' trees hold only those, so that they stay small
    // where few subjects have extensions), the treated subjects below it,
    // and per side c how many members of side c have a range holding it:
    // all of them, and those with the event.
    struct position_counts {
        int compact;
        int treated_below;
        int covered[2];
        int covered_event[2];
    };
    scratch<position_counts> spot_;
    // What the sweeps read of a subject with the level's event, in order of
    // time: its compact position, its range in compact positions (empty
    // when it has none), the members of the other side whose ranges hold
    // it, and the subjects of the other side in its range. Only subjects a
    // sweep has work for are listed.
    struct event_entry {
        int rank;
        int subject;
        int pos;
        int lo, hi;
        int cover;
        int opposite;
        int side;
    };
    // The members without the level's event that have a range, in order of
    // terminal time.
    struct ended_entry {
        int rank;
        int subject;
        int lo, hi;
        int side;
    };
    unset_scratch<event_entry> event_entries_, event_buffer_;
    unset_scratch<ended_entry> ended_entries_, ended_buffer_;
    position_tree member_tree_[2], ext_tree_[2], survivor_tree_[2];
};

void tc_counter::count(int k, const tier_ranks* tier, const level_layout& lay,
                       std::int64_t total[2]) {
    const int n = n_;
    position_counts* spot = spot_.data();
    spot[0] = {0, 0, {0, 0}, {0, 0}};
    for (int p = 0; p < n; ++p)
        spot[p + 1] = {0, spot[p].treated_below + side_[lay.order[p]], {0, 0}, {0, 0}};
    if (lay.any_extension) {
        // The ranges' ends, then running sums.
        for (int b = 0; b < n; ++b) {
            const level_layout::place& at = lay.at[b];
            if (at.ext_lo == at.ext_hi) continue;
            const int c = side_[b];
            ++spot[at.ext_lo].covered[c];
            --spot[at.ext_hi].covered[c];
            if (!tier && r_.event_at(b, k) >= 0) {
                ++spot[at.ext_lo].covered_event[c];
                --spot[at.ext_hi].covered_event[c];
            }
        }
        for (int p = 0; p < n; ++p) {
            position_counts& next = spot[p + 1];
            const position_counts& here = spot[p];
            for (int c = 0; c < 2; ++c) {
                next.covered[c] += here.covered[c];
                next.covered_event[c] += here.covered_event[c];
            }
            next.compact = here.compact + (here.covered[0] + here.covered[1] > 0);
        }
    }

    if (lay.any_extension && !tier) gather_entries(k, lay);

    // Tasks handed out in turn to the threads, the longest first: with
    // extensions, the sweeps, then chunks of groups (members against their
    // group) filling in; without, the chunks of groups alone. The score
    // tier: two tasks. On up to two threads there are two sweeps, the
    // members' and the extensions', each taking both sides at once: they
    // take about as long as each other, and the chunks of groups even out
    // the end. On more, a sweep would be the longest task, so the extensions' sweep
    // is two (see count_extensions_ended) and each sweep is cut in two, one
    // for the subjects of each side: six sweeps, each walking every entry,
    // which costs more in all but finishes sooner.
    const scratch<group_chunk> chunk = group_chunks(lay, n, threads_);
    const std::int64_t group_tasks = static_cast<std::int64_t>(chunk.size());
    const int sides = threads_ > 2 ? 2 : 1;
    const int sweeps = lay.any_extension ? (sides == 2 ? 6 : 2) : 0;
    const std::int64_t tasks = tier ? 2 : sweeps + group_tasks;
    scratch<std::int64_t> task_total(2 * static_cast<size_t>(tasks), 0);
    run_chunks(threads_, tasks, [&](int, std::int64_t t) {
        // Counted on the task's own stack and stored once: tasks' totals
        // side by side share a cache line, which two threads adding to them
        // pair by pair would pass back and forth.
        std::int64_t into[2] = {0, 0};
        if (tier) {
            if (t == 0) {
                count_tier_groups(*tier, lay, into);
                if (lay.any_extension) count_tier_members(*tier, lay, into);
            } else if (lay.any_extension) {
                count_tier_extensions(*tier, lay, into);
            }
        } else if (t >= sweeps) {
            count_groups(k, lay, chunk[t - sweeps], into);
        } else {
            const int sweep = static_cast<int>(t) / sides;
            const int c = sides == 2 ? static_cast<int>(t) % 2 : both_sides;
            if (sweep == 0)
                count_members(c, into);
            else if (sides == 1)
                count_extensions(k, lay, c, into, true);
            else if (sweep == 1)
                count_extensions_ended(c, into);
            else
                count_extensions(k, lay, c, into, false);
        }
        task_total[2 * t] = into[0];
        task_total[2 * t + 1] = into[1];
    });
    for (std::int64_t t = 0; t < tasks; ++t) {
        total[0] += task_total[2 * t];
        total[1] += task_total[2 * t + 1];
    }
}

// Members against their group: for one with the event at x, the opponents
// with an earlier event lose, those with a later one or none and a terminal
// time reaching x win; one without the event beats those with an event at or
// before its terminal time. Two merges over the group's sorted runs; a part
// of a group merges its share of each run from where the merge would be, by
// binary search, with the counts by side before it from the positions'
// running counts of treated subjects.
void tc_counter::count_groups(int k, const level_layout& lay, const group_chunk& chunk,
                              std::int64_t total[2]) {
    const int* order = lay.order.data();
    const int* terminal = r_.terminal.data();
    const int* event = r_.event.data() + static_cast<size_t>(k) * n_;
    const position_counts* spot = spot_.data();
    // Subjects of each side at positions [p, q).
    auto by_side = [&](int p, int q, int into[2]) {
        into[1] = spot[q].treated_below - spot[p].treated_below;
        into[0] = q - p - into[1];
    };
    for (int g = chunk.g0; g < chunk.g1; ++g) {
        const group_info& grp = lay.groups[g];
        if (grp.event_end == grp.lo) continue;  // no pair is decided here
        int events[2], survivors[2];
        by_side(grp.lo, grp.event_end, events);
        by_side(grp.event_end, grp.hi, survivors);
        if (events[0] + survivors[0] == 0 || events[1] + survivors[1] == 0) continue;

        // This chunk's share of each run: of those with the event, from the
        // start of a run of equal times.
        auto share = [&](int lo, int hi, int part) {
            return lo + static_cast<int>(static_cast<std::int64_t>(hi - lo) * part / chunk.parts);
        };
        auto run_start = [&](int p) {
            while (p > grp.lo && p < grp.event_end && event[order[p]] == event[order[p - 1]]) ++p;
            return p;
        };
        const int e0 = run_start(share(grp.lo, grp.event_end, chunk.part));
        const int e1 = run_start(share(grp.lo, grp.event_end, chunk.part + 1));
        const int s0 = share(grp.event_end, grp.hi, chunk.part);
        const int s1 = share(grp.event_end, grp.hi, chunk.part + 1);

        int earlier[2], survivors_before[2];
        by_side(grp.lo, e0, earlier);
        int j = grp.event_end;
        if (e0 > grp.lo && e0 < e1) {
            const int x = event[order[e0]];
            j = static_cast<int>(std::partition_point(order + grp.event_end, order + grp.hi,
                                                      [&](int b) { return terminal[b] < x; }) -
                                 order);
        }
        by_side(grp.event_end, j, survivors_before);
        for (int p = e0; p < e1;) {
            const int x = event[order[p]];
            int run[2] = {0, 0};
            int q = p;
            for (; q < e1 && event[order[q]] == x; ++q) ++run[side_[order[q]]];
            for (; j < grp.hi && terminal[order[j]] < x; ++j) ++survivors_before[side_[order[j]]];
            for (int i = p; i < q; ++i) {
                const int b = order[i];
                const int o = 1 - side_[b];
                const int w = earlier[o];
                const int l = events[o] - earlier[o] - run[o] + survivors[o] - survivors_before[o];
                wins_group_[b] += w;
                losses_group_[b] += l;
                if (side_[b]) {
                    total[0] += w;
                    total[1] += l;
                }
            }
            earlier[0] += run[0];
            earlier[1] += run[1];
            p = q;
        }
        int i = grp.lo;
        if (s0 > grp.event_end && s0 < s1) {
            const int t = terminal[order[s0]];
            i = static_cast<int>(std::partition_point(order + grp.lo, order + grp.event_end,
                                                      [&](int a) { return event[a] <= t; }) -
                                 order);
        }
        int reached[2];
        by_side(grp.lo, i, reached);
        for (int p = s0; p < s1; ++p) {
            const int b = order[p];
            for (; i < grp.event_end && event[order[i]] <= terminal[b]; ++i)
                ++reached[side_[order[i]]];
            const int w = reached[1 - side_[b]];
            wins_group_[b] += w;
            if (side_[b]) total[0] += w;
        }
    }
}

// Members against the extensions in their range, swept in order of time:
// one with the event at x beats those with an earlier event and loses to
// the rest but those with the event at x; one without beats those with an
// event at or before its terminal time. The members of side c (or of
// both), against the events of the other side.
void tc_counter::count_members(int c, std::int64_t total[2]) {
    const unset_scratch<event_entry>& events = event_entries_;
    const unset_scratch<ended_entry>& ended = ended_entries_;
    auto counted = [&](int side) { return c == both_sides || side == c; };
    position_tree* tree = member_tree_;
    for (int o = 0; o < 2; ++o)
        if (c != o) tree[o].reset(spot_[n_].compact);
    size_t j = 0;
    auto survivors_until = [&](int v) {
        for (; j < ended.size() && ended[j].rank < v; ++j) {
            const ended_entry& b = ended[j];
            if (!counted(b.side)) continue;
            const int w = tree[1 - b.side].in_range(b.lo, b.hi);
            wins_member_[b.subject] += w;
            if (b.side) total[0] += w;
        }
    };
    for (size_t p = 0; p < events.size();) {
        const int x = events[p].rank;
        size_t q = p;
        while (q < events.size() && events[q].rank == x) ++q;
        survivors_until(x);
        for (size_t i = p; i < q; ++i) {
            const event_entry& b = events[i];
            if (!counted(b.side) || b.lo == b.hi) continue;
            const int w = tree[1 - b.side].in_range(b.lo, b.hi);
            wins_member_[b.subject] += w;
            if (b.side) total[0] += w;
        }
        for (size_t i = p; i < q; ++i) {
            const event_entry& s = events[i];
            if (s.side == c || s.cover == 0) continue;  // no member it would count against
            tree[s.side].add(s.pos, 1);
        }
        for (size_t i = p; i < q; ++i) {
            const event_entry& b = events[i];
            if (!counted(b.side) || b.lo == b.hi) continue;
            const int l = b.opposite - tree[1 - b.side].in_range(b.lo, b.hi);
            losses_member_[b.subject] += l;
            if (b.side) total[1] += l;
        }
        p = q;
    }
    survivors_until(r_.nranks + 1);
}

// The same pairs from the extensions' side: s, in the ranges of members b,
// beats those with the event before its own (or any event, s having none)
// and loses, having the event at y, to those with an event after y or none
// and a terminal time reaching y. Range updates, point queries: here the
// members with the event, the losses counted as every member but those with
// the event at or before y; count_extensions_ended finds the members without
// the event whose terminal time comes before y, which those losses include.
// The extensions of side c (or of both), against the members of the other
// side. With `ended_too`, the sweep of count_extensions_ended runs in the
// same pass and the losses come out exact.
void tc_counter::count_extensions(int k, const level_layout& lay, int c, std::int64_t total[2],
                                  bool ended_too) {
    const unset_scratch<event_entry>& events = event_entries_;
    const int* event = r_.event.data() + static_cast<size_t>(k) * n_;
    auto counted = [&](int side) { return c == both_sides || side == c; };
    position_tree* with_event = ext_tree_;
    position_tree* survivor = survivor_tree_;
    for (int o = 0; o < 2; ++o)
        if (c != o) {
            with_event[o].reset(spot_[n_].compact);
            if (ended_too) survivor[o].reset(spot_[n_].compact);
        }
    size_t j = 0;
    for (size_t p = 0; p < events.size();) {
        const int y = events[p].rank;
        size_t q = p;
        while (q < events.size() && events[q].rank == y) ++q;
        if (ended_too) add_ended_before(c, y, j);
        for (size_t i = p; i < q; ++i) {
            const event_entry& s = events[i];
            if (!counted(s.side) || s.cover == 0) continue;
            const int w = with_event[1 - s.side].at(s.pos);
            wins_ext_[s.subject] += w;
            if (s.side) total[0] += w;
        }
        for (size_t i = p; i < q; ++i) {
            const event_entry& b = events[i];
            if (b.side != c && b.lo < b.hi) with_event[b.side].add_range(b.lo, b.hi, 1);
        }
        for (size_t i = p; i < q; ++i) {
            const event_entry& s = events[i];
            if (!counted(s.side) || s.cover == 0) continue;
            const int o = 1 - s.side;
            const int l = s.cover - with_event[o].at(s.pos) - (ended_too ? survivor[o].at(s.pos) : 0);
            losses_ext_[s.subject] += l;
            if (s.side) total[1] += l;
        }
        p = q;
    }
    for (int s = 0; s < n_; ++s) {
        if (!counted(side_[s]) || event[s] >= 0) continue;
        const int w = spot_[lay.at[s].pos].covered_event[1 - side_[s]];
        wins_ext_[s] += w;
        if (side_[s]) total[0] += w;
    }
}

// The survivor trees' walk: adds the ranges of the members of the other side
// than c (of either side, for both sides) without the level's event whose
// terminal time comes before y, the walk in order of terminal time going on
// from j.
void tc_counter::add_ended_before(int c, int y, size_t& j) {
    const unset_scratch<ended_entry>& ended = ended_entries_;
    for (; j < ended.size() && ended[j].rank < y; ++j) {
        const ended_entry& b = ended[j];
        if (b.side != c) survivor_tree_[b.side].add_range(b.lo, b.hi, 1);
    }
}

// For each s of side c (or of both) with the event at y, the members of the
// other side in its range without the event whose terminal time comes before
// y: undecided pairs, which count_extensions counted among s's losses. A
// sweep of its own, so that it can run beside the other.
void tc_counter::count_extensions_ended(int c, std::int64_t total[2]) {
    const unset_scratch<event_entry>& events = event_entries_;
    auto counted = [&](int side) { return c == both_sides || side == c; };
    position_tree* survivor = survivor_tree_;
    for (int o = 0; o < 2; ++o)
        if (c != o) survivor[o].reset(spot_[n_].compact);
    size_t j = 0;
    for (size_t p = 0; p < events.size();) {
        const int y = events[p].rank;
        size_t q = p;
        while (q < events.size() && events[q].rank == y) ++q;
        add_ended_before(c, y, j);
        for (size_t i = p; i < q; ++i) {
            const event_entry& s = events[i];
            if (!counted(s.side) || s.cover == 0) continue;
            const int ended = survivor[1 - s.side].at(s.pos);
            ended_ext_[s.subject] += ended;
            if (s.side) total[1] -= ended;
        }
        p = q;
    }
}

// The entries of the sweeps, for level k (see event_entry and ended_entry).
void tc_counter::gather_entries(int k, const level_layout& lay) {
    const scratch<ranked_table::timed>& by_event = r_.by_event[k];
    const scratch<ranked_table::timed>& by_terminal = r_.by_terminal;
    const int* event = r_.event.data() + static_cast<size_t>(k) * n_;
    const position_counts* spot = spot_.data();
    gather_kept(threads_, static_cast<std::int64_t>(by_event.size()), event_buffer_,
                event_entries_, [&](std::int64_t i, event_entry& e) {
                    const int s = by_event[i].subject;
                    const level_layout::place& at = lay.at[s];
                    const int side = side_[s];
                    const position_counts& here = spot[at.pos];
                    const int cover = here.covered[1 - side];
                    const bool member = at.ext_lo < at.ext_hi;
                    if (!member && cover == 0) return false;
                    e = {by_event[i].rank, s, here.compact, spot[at.ext_lo].compact,
                         spot[at.ext_hi].compact, cover,
                         member ? of_side(1 - side, at.ext_lo, at.ext_hi) : 0, side};
                    return true;
                });
    gather_kept(threads_, static_cast<std::int64_t>(by_terminal.size()), ended_buffer_,
                ended_entries_, [&](std::int64_t i, ended_entry& e) {
                    const int s = by_terminal[i].subject;
                    const level_layout::place& at = lay.at[s];
                    if (at.ext_lo == at.ext_hi || event[s] >= 0) return false;
                    e = {by_terminal[i].rank, s, spot[at.ext_lo].compact, spot[at.ext_hi].compact,
                         side_[s]};
                    return true;
                });
}

// The score tier among the pairs no level decides. Members against their
// group: the scored members in increasing score, b beating those below
// tier.below[b] and losing to those from tier.above[b] on, both bounds
// increasing with b's score: two moving pointers per group.
void tc_counter::count_tier_groups(const tier_ranks& tier, const level_layout& lay,
                                   std::int64_t total[2]) {
    const int* order = lay.order.data();
    for (const group_info& grp : lay.groups) {
        int scored[2] = {0, 0};
        for (int p = grp.lo; p < grp.event_end; ++p) ++scored[side_[order[p]]];
        if (scored[0] == 0 || scored[1] == 0) continue;
        int lo = grp.lo, hi = grp.lo;
        int beaten[2] = {0, 0}, not_above[2] = {0, 0};
        for (int p = grp.lo; p < grp.event_end; ++p) {
            const int b = order[p];
            for (; lo < grp.event_end && tier.rank[order[lo]] < tier.below[b]; ++lo)
                ++beaten[side_[order[lo]]];
            for (; hi < grp.event_end && tier.rank[order[hi]] < tier.above[b]; ++hi)
                ++not_above[side_[order[hi]]];
            const int o = 1 - side_[b];
            const int w = beaten[o];
            const int l = scored[o] - not_above[o];
            wins_member_[b] += w;
            losses_member_[b] += l;
            if (side_[b]) {
                total[0] += w;
                total[1] += l;
            }
        }
    }
}

// Members against the scored extensions in their range, swept in increasing
// score: b's wins are counted when the sweep reaches tier.below[b], its
// losses as all its range's scored subjects less those counted when the
// sweep reaches tier.above[b].
void tc_counter::count_tier_members(const tier_ranks& tier, const level_layout& lay,
                                    std::int64_t total[2]) {
    const position_counts* spot = spot_.data();
    position_tree* tree = member_tree_;
    tree[0].reset(spot[n_].compact);
    tree[1].reset(spot[n_].compact);
    auto scored_in_range = [&](int b) {
        const level_layout::place& at = lay.at[b];
        return tree[1 - side_[b]].in_range(spot[at.ext_lo].compact, spot[at.ext_hi].compact);
    };
    const int scored = tier.scored;
    int next_below = 0, next_above = 0;
    auto queries_until = [&](int r) {
        for (; next_below < scored && tier.below[tier.by_rank[next_below]] <= r; ++next_below) {
            const int b = tier.by_rank[next_below];
            if (!lay.has_range(b)) continue;
            const int w = scored_in_range(b);
            wins_member_[b] += w;
            if (side_[b]) total[0] += w;
        }
        for (; next_above < scored && tier.above[tier.by_rank[next_above]] <= r; ++next_above) {
            const int b = tier.by_rank[next_above];
            if (!lay.has_range(b)) continue;
            const int l = scored_in_range(b);
            losses_member_[b] -= l;
            if (side_[b]) total[1] -= l;
        }
    };
    for (int r = 0; r < scored; ++r) {
        queries_until(r);
        const int s = tier.by_rank[r];
        const int ps = lay.at[s].pos;
        if (spot[ps].covered[1 - side_[s]] > 0) tree[side_[s]].add(spot[ps].compact, 1);
    }
    queries_until(scored);
    for (const int b : tier.by_rank) {
        if (!lay.has_range(b)) continue;
        const int l = scored_in_range(b);
        losses_member_[b] += l;
        if (side_[b]) total[1] += l;
    }
}

// The same pairs from the extensions' side: s beats the members below
// tier.below[s] whose range holds it and loses to those from tier.above[s]
// on. Range updates in increasing score, point queries.
void tc_counter::count_tier_extensions(const tier_ranks& tier, const level_layout& lay,
                                       std::int64_t total[2]) {
    const position_counts* spot = spot_.data();
    position_tree* tree = ext_tree_;
    tree[0].reset(spot[n_].compact);
    tree[1].reset(spot[n_].compact);
    auto covering = [&](int s) { return tree[1 - side_[s]].at(spot[lay.at[s].pos].compact); };
    auto in_some_range = [&](int s) { return spot[lay.at[s].pos].covered[1 - side_[s]] > 0; };
    const int scored = tier.scored;
    int next_below = 0, next_above = 0;
    auto queries_until = [&](int r) {
        for (; next_below < scored && tier.below[tier.by_rank[next_below]] <= r; ++next_below) {
            const int s = tier.by_rank[next_below];
            if (!in_some_range(s)) continue;
            const int w = covering(s);
            wins_ext_[s] += w;
            if (side_[s]) total[0] += w;
        }
        for (; next_above < scored && tier.above[tier.by_rank[next_above]] <= r; ++next_above) {
            const int s = tier.by_rank[next_above];
            if (!in_some_range(s)) continue;
            const int l = covering(s);
            losses_ext_[s] -= l;
            if (side_[s]) total[1] -= l;
        }
    };
    for (int r = 0; r < scored; ++r) {
        queries_until(r);
        const int b = tier.by_rank[r];
        const level_layout::place& at = lay.at[b];
        if (at.ext_lo < at.ext_hi)
            tree[side_[b]].add_range(spot[at.ext_lo].compact, spot[at.ext_hi].compact, 1);
    }
    queries_until(scored);
    for (const int s : tier.by_rank) {
        if (!in_some_range(s)) continue;
        const int l = covering(s);
        losses_ext_[s] += l;
        if (side_[s]) total[1] += l;
    }
}

// to[i] += from[i] (adding) and also away[i] -= from[i] (moving), for i < n:
// the loops whose speed sets the pooled routine's on trials of many clusters,
// where a cluster's tally goes into a column of the cluster-by-cluster counts
// once per subject. Moving takes pairs from one column to another in one pass
// over the tally. In the vector width every 64-bit processor has, twice it
// where AVX2 runs; on 32-bit cells, whenever the counts allow them, twice the
// cells an instruction and half the memory traffic of doubles.
template <typename Cell, int Bytes>
__attribute__((always_inline)) inline void add_cells_in(Cell* __restrict to,
                                                        const Cell* __restrict from, int n) {
    typedef Cell vec __attribute__((vector_size(Bytes), aligned(alignof(Cell)), may_alias));
    constexpr int lanes = Bytes / static_cast<int>(sizeof(Cell));
    int i = 0;
    for (; i + 4 * lanes <= n; i += 4 * lanes) {
        vec* t = reinterpret_cast<vec*>(to + i);
        const vec* f = reinterpret_cast<const vec*>(from + i);
        t[0] += f[0];
        t[1] += f[1];
        t[2] += f[2];
        t[3] += f[3];
    }
    for (; i < n; ++i) to[i] += from[i];
}

template <typename Cell, int Bytes>
__attribute__((always_inline)) inline void move_cells_in(Cell* __restrict to,
                                                         Cell* __restrict away,
                                                         const Cell* __restrict from, int n) {
    typedef Cell vec __attribute__((vector_size(Bytes), aligned(alignof(Cell)), may_alias));
    constexpr int lanes = Bytes / static_cast<int>(sizeof(Cell));
    int i = 0;
    for (; i + 2 * lanes <= n; i += 2 * lanes) {
        vec* t = reinterpret_cast<vec*>(to + i);
        vec* a = reinterpret_cast<vec*>(away + i);
        const vec* f = reinterpret_cast<const vec*>(from + i);
        const vec f0 = f[0], f1 = f[1];
        t[0] += f0;
        t[1] += f1;
        a[0] -= f0;
        a[1] -= f1;
    }
    for (; i < n; ++i) {
        to[i] += from[i];
        away[i] -= from[i];
    }
}

template <typename Cell>
void add_cells_narrow(Cell* __restrict to, const Cell* __restrict from, int n) {
    add_cells_in<Cell, 16>(to, from, n);
}
template <typename Cell>
void move_cells_narrow(Cell* __restrict to, Cell* __restrict away, const Cell* __restrict from,
                       int n) {
    move_cells_in<Cell, 16>(to, away, from, n);
}
#ifdef PELMORA_KERNEL_AVX2
template <typename Cell>
__attribute__((target("avx2"))) void add_cells_avx2(Cell* __restrict to,
                                                    const Cell* __restrict from, int n) {
    add_cells_in<Cell, 32>(to, from, n);
}
template <typename Cell>
__attribute__((target("avx2"))) void move_cells_avx2(Cell* __restrict to, Cell* __restrict away,
                                                     const Cell* __restrict from, int n) {
    move_cells_in<Cell, 32>(to, away, from, n);
}
#endif

template <typename Cell>
struct cell_kernels {
    void (*add)(Cell*, const Cell*, int);
    void (*move)(Cell*, Cell*, const Cell*, int);
};

template <typename Cell>
cell_kernels<Cell> choose_cell_kernels() {
#ifdef PELMORA_KERNEL_AVX2
    if (kernel_avx2_available()) return {add_cells_avx2<Cell>, move_cells_avx2<Cell>};
#endif
    return {add_cells_narrow<Cell>, move_cells_narrow<Cell>};
}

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
                       bool item_wins) {
        const double ni = static_cast<double>(items.size());
        const double nq = static_cast<double>(queries.size());
        if (ni == 0 || nq == 0) return;
        sink_ = {sign, item_wins, false};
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

    // Sorts points by key, highest first. Lists mostly come in one or two
    // runs of increasing key (a group's members with the event, by time,
    // then those without, by terminal time): those are merged in linear
    // time, anything else sorted. Equal keys are never told apart.
    static void sort_down(scratch<point>& v) {
        auto up = [](const point& a, const point& b) { return a.key < b.key; };
        size_t breaks = 0, at = 0;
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

    // Adds sign to the cell of every item and query with item.key >
    // query.key and item.x < query.x (strict) or item.x <= query.x. Divide
    // and conquer on the key: every pair with the item's key above the
    // query's meets at exactly one split, the query on the low side and the
    // item on the high side, where only x is left to compare - a
    // one-dimensional question on lists the recursion has already sorted by
    // x. The work is O((n log n) times the cheaper of the cluster count and
    // the list lengths), not once per cluster over every query.
    void two_dimensions(scratch<point>& items, scratch<point>& queries, bool strict, int sign,
                        bool item_wins) {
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

    // Of the pairs with item.key > query.key won by the item, those with
    // item.x <= query.x are not, and those with item.x < query.x go to the
    // query: two_dimensions(items, queries, false, -1, true) then
    // two_dimensions(items, queries, true, 1, false) in one divide and
    // conquer, which moves every pair with item.x <= query.x from the
    // item's wins to the query's, then takes the ones with equal x back
    // from the query (equal x are a one-dimensional question each, found
    // together once the run is sorted by x).
    void two_dimensions_moved(scratch<point>& items, scratch<point>& queries) {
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
                one_dimension(tied_items_, tied_queries_, -1, false);
            }
            lo = hi;
        }
    }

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
    static bool few_pairs(const scratch<point>& items, const scratch<point>& queries) {
        return static_cast<double>(items.size()) * queries.size() <=
               16.0 * (items.size() + queries.size());
    }

    // The divide and conquer over items and queries, into entries_.
    void split_all(const scratch<point>& items, const scratch<point>& queries) {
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

    // Counts the pairs of entries_[lo, hi) and leaves it sorted by x.
    void split(int lo, int hi) {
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
        if (parts >= 4) {
            split_wide(lo, hi, parts);
            return;
        }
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
                for (int i = hi; i-- > mid;) {
                    if (!entries_[i].item) continue;
                    for (; j > lo && below(entries_[i].x, entries_[j - 1].x); --j)
                        if (!entries_[j - 1].item) tally_[entries_[j - 1].cluster] += sign;
                    add_by_item(entries_[i].cluster, tally_.data());
                }
            }
        }
        std::merge(entries_.begin() + lo, entries_.begin() + mid, entries_.begin() + mid,
                   entries_.begin() + hi, merged_.begin() + lo, by_x);
        std::copy(merged_.begin() + lo, merged_.begin() + hi, entries_.begin() + lo);
    }

    // split() for a long run: `parts` parts of consecutive keys, each
    // counted within itself, then the pairs across parts in one sweep of the
    // run merged by x. Sweeping up x, tally[p] holds the clusters of the items
    // met so far in the parts above p, and a query of part p adds it to its
    // column; or sweeping down x, the same for the queries of the parts below
    // each item. Equal values of x are taken together, the side that must not
    // count them last.
    void split_wide(int lo, int hi, int parts) {
        int bound[wide_parts + 1];
        for (int p = 0; p <= parts; ++p)
            bound[p] = lo + static_cast<int>(static_cast<std::int64_t>(hi - lo) * p / parts);
        double nq = 0, ni = 0;
        for (int p = 0; p < parts; ++p) {
            split(bound[p], bound[p + 1]);
            for (int i = bound[p]; i < bound[p + 1]; ++i) {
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
        const bool by_query = nq <= ni;
        // On equal x an item counts against a query only when not strict.
        const bool items_first = by_query ? !strict_ : strict_;
        auto item_step = [&](const entry& e) {
            if (by_query) {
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

    // One pair of an item's and a query's clusters, into the sink. A pair won
    // by the item is at by_loser[item + nclust * query], one won by the
    // query at by_loser[query + nclust * item].
    void add_pair(int item_cluster, int query_cluster) {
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

    // A tally of item clusters (signed), all against one query's cluster:
    // its column of by_loser holds the pairs the item won, of by_winner
    // those the query won. For an item's cluster and a tally of query
    // clusters, the other way round.
    void add_by_query(int query_cluster, const Cell* tally) {
        const size_t at = static_cast<size_t>(nclust_) * query_cluster;
        add_tally(by_loser_ + at, by_winner_ + at, tally);
    }
    void add_by_item(int item_cluster, const Cell* tally) {
        const size_t at = static_cast<size_t>(nclust_) * item_cluster;
        add_tally(by_winner_ + at, by_loser_ + at, tally);
    }
    void add_tally(Cell* item_won, Cell* query_won, const Cell* tally) {
        if (sink_.moving)
            kernels_.move(query_won, item_won, tally, nclust_);
        else
            kernels_.add(sink_.item_wins ? item_won : query_won, tally, nclust_);
    }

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
                   const score_tier& tier, tc_tallies& out, int threads) {
    threads = std::max(1, threads);
    const int n = static_cast<int>(table.terminal_time.size());
    std::int64_t W = 0, L = 0;
    if (n > 0) {
        ranked_table r;
        rank_times(table, threads, r);
        scratch<std::uint8_t> side(static_cast<size_t>(n));
        for (int s = 0; s < n; ++s) side[s] = labels.subj_trt[s] == 1;
        level_walk walk(r, threads);
        tc_counter counter(r, side.data(), threads);
        scratch<int> value;
        for (int k = r.levels - 1; k >= 0; --k) {
            std::int64_t total[2] = {0, 0};
            level_values(r, k, threads, value);
            counter.count_level(k, walk.lay_out(value.data(), r.nranks), total);
            if (out.W_level) {
                out.W_level[k] += static_cast<double>(total[0]);
                out.L_level[k] += static_cast<double>(total[1]);
            }
            if (k > 0 || tier.score) walk.add_level(k);
        }
        if (tier.score) {
            // The pairs no level decides are the groups and extension ranges
            // of the complete lists.
            tier_ranks ranks;
            rank_scores(tier, n, ranks);
            std::int64_t total[2] = {0, 0};
            counter.count_tier(ranks, walk.lay_out(ranks.value.data(), ranks.scored), total);
            if (out.W_level) {
                out.W_level[r.levels] += static_cast<double>(total[0]);
                out.L_level[r.levels] += static_cast<double>(total[1]);
            }
        }
        for (int t : labels.treated_subjects) {
            out.t_win[t] = static_cast<double>(counter.wins(t));
            out.t_loss[t] = static_cast<double>(counter.losses(t));
            W += counter.wins(t);
            L += counter.losses(t);
        }
        for (int c : labels.control_subjects) {
            out.c_twin[c] = static_cast<double>(counter.losses(c));
            out.c_tloss[c] = static_cast<double>(counter.wins(c));
        }
    }
    const std::int64_t pairs = static_cast<std::int64_t>(labels.n1) * labels.n0;
    out.W = static_cast<double>(W);
    out.L = static_cast<double>(L);
    out.T = static_cast<double>(pairs - W - L);
}

namespace {

// Turns the pooled counts, by_loser in out.Tmat and by_winner in out.Umat,
// into Tmat and Umat, given the cluster sizes, and sets S: wins(a, b) -
// wins(b, a) and the pairs that neither won.
void finish_pooled(const scratch<std::int64_t>& size, pooled_tallies& out) {
    const size_t m = static_cast<size_t>(out.nclust);
    const double* by_loser = out.Tmat;
    const double* by_winner = out.Umat;
    double* Tmat = out.Tmat;
    double* Umat = out.Umat;
    for (size_t a = 0; a < m; ++a) {
        Tmat[a + m * a] = 0;
        Umat[a + m * a] = 0;
        for (size_t b = a + 1; b < m; ++b) {
            const double a_won = by_loser[a + m * b] + by_winner[b + m * a];
            const double b_won = by_loser[b + m * a] + by_winner[a + m * b];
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
        out.S[a] = static_cast<double>(net);
    }
}

// The pooled routine's counting, leaving by_loser in out.Tmat and by_winner
// in out.Umat (both zeroed on entry). Each worker counts into cells of type
// Cell; in doubles the first worker counts straight into out, otherwise
// every worker into stores of its own, added into out before one more level
// could take a cell out of range (level_bound: the most one level, or the
// score tier, can move a cell) and at the end.
template <typename Cell>
void count_pooled(const subject_table& table, const score_tier& tier, pooled_tallies& out,
                  int threads, double level_bound) {
    const int n = static_cast<int>(table.terminal_time.size());
    const int nclust = out.nclust;
    const int* subj_cluster = table.subj_cluster.begin();
    using point = cluster_point;
    const size_t cells = static_cast<size_t>(nclust) * nclust;
    constexpr bool into_out = std::is_same<Cell, double>::value;
    const int stored = into_out ? threads - 1 : threads;
    scratch<Cell> stores(2 * static_cast<size_t>(stored) * cells, 0);
    std::vector<cluster_pair_counter<Cell>> pairs;
    std::vector<scratch<point>> items(threads), queries(threads);
    // No list is longer than the subjects: room reserved once, so that the
    // lists never move to larger blocks as the groups grow.
    for (int w = 0; w < threads; ++w) {
        items[w].reserve(static_cast<size_t>(n));
        queries[w].reserve(static_cast<size_t>(n));
    }
    pairs.reserve(threads);
    if constexpr (into_out) pairs.emplace_back(nclust, out.Tmat, out.Umat);
    for (int w = 0; w < stored; ++w) {
        Cell* store = stores.data() + 2 * static_cast<size_t>(w) * cells;
        pairs.emplace_back(nclust, store, store + cells);
    }
    double moved_since = 0;
    auto flush = [&]() {
        for (int w = 0; w < stored; ++w) {
            Cell* store = stores.data() + 2 * static_cast<size_t>(w) * cells;
            run_ranges(threads, static_cast<std::int64_t>(cells),
                       [&](std::int64_t begin, std::int64_t end) {
                for (std::int64_t c = begin; c < end; ++c) {
                    out.Tmat[c] += static_cast<double>(store[c]);
                    out.Umat[c] += static_cast<double>(store[cells + c]);
                    store[c] = 0;
                    store[cells + c] = 0;
                }
            });
        }
        moved_since = 0;
    };
    auto before_level = [&]() {
        if (moved_since + level_bound > static_cast<double>(std::numeric_limits<Cell>::max()))
            flush();
        moved_since += level_bound;
    };

    ranked_table r;
    rank_times(table, threads, r);
    level_walk walk(r, threads);

    // At each level the loser of a pair decided there had the event. Pairs of
    // a group are one-dimensional; a member g and an extension s of its group
    // are undecided above exactly when s's next event comes after t_g (and
    // then t_s > t_g >= every event of g), which brings a second dimension.
    // A job is a run of groups, or one question about one large group for a
    // share of its members (as the losers or members asked about) against
    // all its subjects: a question's other side is gone through once for
    // each of its shares, so a large group is cut by question first.
    struct job {
        int g0, g1;
        int share, shares;
        int question;  // -1: all of them
    };
    std::vector<job> jobs;
    auto cluster = [&](int s) { return subj_cluster[s] - 1; };
    auto terminal = [&](int s) { return r.terminal[s]; };
    auto next_rank = [&](int s, int len) { return walk.next_rank(s, len); };
    // Runs work(counter, items, queries, group, m0, m1, question) for every
    // group of a layout and each of its `questions`, [m0, m1) being the
    // share of its members the job asks about.
    auto share_out = [&](const level_layout& lay, int questions, auto work) {
        jobs.clear();
        const int large = std::max(2048, n / (16 * threads));
        const int groups = static_cast<int>(lay.groups.size());
        for (int g = 0; g < groups;) {
            const group_info& grp = lay.groups[g];
            if (threads > 1 && grp.ext_hi - grp.lo >= large) {
                // Two threads keep busy on the questions alone; more take
                // shares of each, which go through its other side again.
                const int shares = (threads + 1) / 2;
                for (int question = 0; question < questions; ++question)
                    for (int c = 0; c < shares; ++c) jobs.push_back({g, g + 1, c, shares, question});
                ++g;
                continue;
            }
            int g1 = g;
            int size = 0;
            while (g1 < groups && size < large &&
                   (g1 == g || lay.groups[g1].ext_hi - lay.groups[g1].lo < large)) {
                size += lay.groups[g1].ext_hi - lay.groups[g1].lo;
                ++g1;
            }
            jobs.push_back({g, g1, 0, 1, -1});
            g = g1;
        }
        run_chunks(threads, static_cast<std::int64_t>(jobs.size()), [&](int worker, std::int64_t j) {
            const job& jb = jobs[j];
            for (int g = jb.g0; g < jb.g1; ++g) {
                const group_info& grp = lay.groups[g];
                const std::int64_t members = grp.hi - grp.lo;
                const int m0 = grp.lo + static_cast<int>(members * jb.share / jb.shares);
                const int m1 = grp.lo + static_cast<int>(members * (jb.share + 1) / jb.shares);
                work(pairs[worker], items[worker], queries[worker], grp, m0, m1, jb.question);
            }
        });
    };

    struct subject_place {
        int event;
        int terminal;
        int cluster;
    };
    scratch<subject_place> placed;
    scratch<int> value;
    for (int k = r.levels - 1; k >= 0; --k) {
        before_level();
        level_values(r, k, threads, value);
        const level_layout& lay = walk.lay_out(value.data(), r.nranks);
        const scratch<int>& order = lay.order;
        // Each position's subject's event time, terminal time and cluster,
        // gathered once in the order of the layout, which the counting walks
        // (read by subject they would come from all over memory, each more
        // than once).
        placed.resize(static_cast<size_t>(n));
        run_ranges(threads, n, [&](std::int64_t begin, std::int64_t end) {
            for (std::int64_t i = begin; i < end; ++i) {
                const int s = order[i];
                placed[i] = {r.event_at(s, k), r.terminal[s], subj_cluster[s] - 1};
            }
        });
        // Four questions per group: its own pairs; its members with the event
        // against its extensions, in one dimension, then in two; its members
        // without the event against its extensions.
        share_out(lay, 4, [&](cluster_pair_counter<Cell>& counter, scratch<point>& item,
                              scratch<point>& query, const group_info& grp, int m0, int m1,
                              int question) {
            const int p = grp.lo;
            const int q = grp.hi;
            const int hi = grp.ext_hi;
            const int len = grp.len;
            const bool all = question < 0;
            // In the group the winner had the event later, or had none
            // and a terminal time at or after the loser's event: on a
            // doubled scale, keys 2x and 2t + 1 above the loser's 2x.
            if (all || question == 0) {
                item.clear();
                query.clear();
                for (int i = m0; i < m1; ++i) {
                    const subject_place& s = placed[i];
                    if (s.event >= 0) query.push_back({2 * s.event, 0, s.cluster});
                }
                if (!query.empty()) {
                    for (int i = p; i < q; ++i) {
                        const subject_place& s = placed[i];
                        item.push_back(
                            {s.event >= 0 ? 2 * s.event : 2 * s.terminal + 1, 0, s.cluster});
                    }
                    counter.one_dimension(item, query, 1, true);
                }
            }
            if (q == hi || question == 0) return;

            // A member g with the event at x loses to every extension s
            // in range (next event after t_g) but those with an event at
            // or before x.
            query.clear();
            for (int i = m0; i < m1; ++i) {
                const subject_place& g = placed[i];
                if (g.event >= 0) query.push_back({g.terminal, g.event, g.cluster});
            }
            if (all || question == 1) {
                item.clear();
                if (!query.empty()) {
                    for (int i = q; i < hi; ++i) {
                        item.push_back({next_rank(order[i], len), 0, placed[i].cluster});
                    }
                    counter.one_dimension(item, query, 1, true);
                }
                if (question == 1) return;
            }
            item.clear();
            for (int i = q; i < hi; ++i) {
                const subject_place& s = placed[i];
                if (s.event >= 0) item.push_back({next_rank(order[i], len), s.event, s.cluster});
            }
            // A member g beats an extension s in range with the event at
            // y when g had it later (two dimensions, the same lists), or had
            // none and t_g >= y: those with y <= t_g less those with both y
            // and the next event <= t_g. Keys negated turn <= into >.
            if (all || question == 2) {
                counter.two_dimensions_moved(item, query);
                if (question == 2) return;
            }
            query.clear();
            for (int i = m0; i < m1; ++i) {
                const subject_place& g = placed[i];
                if (g.event < 0) query.push_back({-g.terminal - 1, 0, g.cluster});
            }
            if (!query.empty()) {
                // Where the next event comes at or before y the two terms
                // are the same pairs: only the others are counted.
                size_t kept = 0;
                for (const point& s : item)
                    if (s.key > s.x) item[kept++] = {-s.x, s.key, s.cluster};
                item.resize(kept);
                counter.one_dimension(item, query, 1, false);
                for (point& s : item) s.key = -s.x;
                counter.one_dimension(item, query, -1, false);
            }
        });
        if (k > 0 || tier.score) walk.add_level(k);
    }

    if (tier.score) {
        // The pairs no level decides, in the groups and extension ranges of
        // the complete lists: a beats b when a's rank is from tier.above[b]
        // on, or, b in a's range, below tier.below[b].
        before_level();
        tier_ranks ranks;
        rank_scores(tier, n, ranks);
        const level_layout& lay = walk.lay_out(ranks.value.data(), ranks.scored);
        const scratch<int>& order = lay.order;
        share_out(lay, 1, [&](cluster_pair_counter<Cell>& counter, scratch<point>& item,
                              scratch<point>& query, const group_info& grp, int m0, int m1,
                              int) {
            const int p = grp.lo;
            const int q = grp.event_end;  // the scored members
            const int hi = grp.ext_hi;
            const int len = grp.len;
            item.clear();
            query.clear();
            for (int i = m0; i < std::min(m1, q); ++i) {
                const int b = order[i];
                query.push_back({ranks.above[b] - 1, 0, cluster(b)});
            }
            if (!query.empty()) {
                for (int i = p; i < q; ++i) {
                    const int a = order[i];
                    item.push_back({ranks.rank[a], 0, cluster(a)});
                }
                counter.one_dimension(item, query, 1, true);
            }
            if (grp.hi == hi) return;
            item.clear();
            for (int i = grp.hi; i < hi; ++i) {
                const int s = order[i];
                if (ranks.rank[s] >= 0) item.push_back({next_rank(s, len), -ranks.rank[s], cluster(s)});
            }
            query.clear();
            for (int i = m0; i < std::min(m1, q); ++i) {
                const int b = order[i];
                query.push_back({terminal(b), -ranks.above[b], cluster(b)});
            }
            counter.two_dimensions(item, query, false, 1, true);
            for (point& s : item) s.x = -s.x;
            for (int i = 0; i < static_cast<int>(query.size()); ++i) {
                const int b = order[m0 + i];
                query[i].x = ranks.below[b];
            }
            counter.two_dimensions(item, query, true, 1, false);
        });
    }

    flush();
}

}  // namespace

void sort_count_pooled(const subject_table& table, const score_tier& tier, pooled_tallies& out,
                       int threads) {
    const int n = static_cast<int>(table.terminal_time.size());
    if (n == 0) return;
    const int nclust = out.nclust;
    scratch<std::int64_t> size(static_cast<size_t>(nclust), 0);
    for (int s = 0; s < n; ++s) ++size[table.subj_cluster[s] - 1];
    const double largest = static_cast<double>(*std::max_element(size.begin(), size.end()));
    // Within a level each pair of subjects meets in one group, in at most six
    // of its questions, each adding or taking one pair from a cell: a level
    // moves a cell of clusters a and b by at most 6 |a| |b|, here twice that.
    const double level_bound = 12 * largest * largest;
    // The workers' stores take at most a quarter of a gigabyte: 32-bit cells
    // whenever they fit and a level cannot leave their range, else doubles.
    const double cells = static_cast<double>(nclust) * nclust;
    const double room = 2.5e8;
    threads = std::max(1, threads);
    if (level_bound <= std::numeric_limits<std::int32_t>::max() && 8 * cells <= room) {
        while (threads > 1 && threads * 8 * cells > room) --threads;
        count_pooled<std::int32_t>(table, tier, out, threads, level_bound);
    } else {
        while (threads > 1 && (threads - 1) * 16 * cells > room) --threads;
        count_pooled<double>(table, tier, out, threads, level_bound);
    }
    finish_pooled(size, out);
}

}  // namespace pelmora
