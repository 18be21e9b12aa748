#include "level_layout.h"
#include "parallel.h"
#include "radix_sort.h"

#include <algorithm>
#include <cstdint>
#include <vector>

namespace pelmora {

level_walk::level_walk(const ranked_table& r, int threads)
    : r_(r), n_(r.nsubj), levels_(r.levels), threads_(threads), cap_(std::max(r.levels, 1)),
      list_(static_cast<size_t>(r.nsubj) * cap_), length_(static_cast<size_t>(r.nsubj), 0) {
    lay_.order.resize(n_);
    lay_.value.resize(n_);
    lay_.at.resize(n_);
}

// Lists that extend the list of the group starting at sorted position p
// (of length len, the group ending at q) come right after its group, up to
// the first that does not start with it: all the rest after the empty
// list, else found by galloping (most groups have none).
int level_walk::extensions_end(int p, int len, int q) const {
    const int n = n_;
    if (len == 0) return n;
    if (q == n || !extends_at(q, p, len)) return q;
    int step = 1;
    int lo_ok = q;  // known to extend
    while (q + step < n && extends_at(q + step, p, len)) {
        lo_ok = q + step;
        step *= 2;
    }
    int top = std::min(q + step, n);  // first known not to extend, or n
    while (top - lo_ok > 1) {
        const int mid = lo_ok + (top - lo_ok) / 2;
        if (extends_at(mid, p, len))
            lo_ok = mid;
        else
            top = mid;
    }
    return top;
}

// Whether the list at sorted position q extends the list at p, of length
// len. Up to two codes the keys hold the lists (a second code of 0 is a
// list of one), so the subjects' own lists, a miss of the cache each, are
// read only for longer ones.
bool level_walk::extends_at(int q, int p, int len) const {
    const sort_key& a = keyed_[p];
    const sort_key& b = keyed_[q];
    if (len == 1) return b.first == a.first && b.second != 0;
    if (len == 2)
        return b.first == a.first && b.second == a.second && levels_added_ > 2 &&
               length_[b.subject] > 2;
    return extends(b.subject, codes(a.subject), len);
}

bool level_walk::same_list(const sort_key& a, const sort_key& b) const {
    if (a.first != b.first || a.second != b.second) return false;
    // Lists are at most as long as the levels added so far: with two or
    // fewer, the first two codes are the whole lists.
    if (levels_added_ <= 2) return true;
    const int la = length_[a.subject];
    const int lb = length_[b.subject];
    if (la <= 2 && lb <= 2) return true;
    return la == lb && std::equal(codes(a.subject) + 2, codes(a.subject) + la, codes(b.subject) + 2);
}

// Three steps: the subjects sorted by their lists, then the groups of equal
// lists, then each member's range of extensions.
const level_layout& level_walk::lay_out(const int* value, int event_limit) {
    sort_by_lists(value);
    find_groups(event_limit);
    // The keys are dead until the next level: their memory goes back rather
    // than sit beside the level's counting.
    keyed_ = unset_scratch<sort_key>();
    key_buffer_ = unset_scratch<sort_key>();
    find_extensions();
    return lay_;
}

// Sorted on the first two codes held in one array (code + 1, 0 when the
// list is shorter), the rest of the lists compared only on ties, then on
// the level's own value.
void level_walk::sort_by_lists(const int* value) {
    const int n = n_;
    level_layout& lay = lay_;
    keyed_.resize(static_cast<size_t>(n));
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
            lay.value[p] = keyed_[p].value;
        }
    });
}

namespace {
// How far ahead in sorted order a subject's place is asked for, before it
// is written: the places are random in the subjects.
constexpr int place_ahead = 16;
}  // namespace

// The groups, on the threads: each takes the groups that start in a
// range of positions, counts them, and once the ranges before it have
// counted theirs, lays them out under their own numbers.
void level_walk::find_groups(int event_limit) {
    const int n = n_;
    level_layout& lay = lay_;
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
            // Up to two levels added, the keys tell the length too.
            const int len = levels_added_ <= 2
                                ? (keyed_[p].first != 0) + (keyed_[p].second != 0)
                                : length_[keyed_[p].subject];
            int e = p;
            while (e < q && keyed_[e].value < event_limit) ++e;
            lay.groups[g] = {p, e, q, extensions_end(p, len, q), len};
            for (int i = p; i < q; ++i) {
                if (i + place_ahead < n) prefetch_for_write(&lay.at[keyed_[i + place_ahead].subject]);
                lay.at[keyed_[i].subject] = {i, g, lay.groups[g].ext_hi, lay.groups[g].ext_hi};
            }
            p = q;
        }
    });
}

// The extensions of b are those of its group with a next event after
// t_b: a suffix of the block, found by walking the subjects in order of
// terminal time with one cursor per group. On several threads each walks
// a range of that order. A group's cursor in a later range starts where
// the walk before it would have left the cursor or behind it: past the
// extensions whose next event comes at or before the terminal time just
// before the range (a binary search, the block being ordered by next
// event), which moves on to the same place.
namespace {
constexpr std::int64_t walk_ahead = 12;
}  // namespace

void level_walk::find_extensions() {
    level_layout& lay = lay_;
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
            // The walk's reads are random in the subjects and their groups:
            // each subject's place is asked for two dozen steps ahead, its
            // group and cursor a dozen, once the place has come.
            if (j + 2 * walk_ahead < j1)
                prefetch(&lay.at[by_terminal[j + 2 * walk_ahead].subject]);
            if (j + walk_ahead < j1) {
                const int g = lay.at[by_terminal[j + walk_ahead].subject].group;
                prefetch(&lay.groups[g]);
                prefetch_for_write(&cursor[g]);
            }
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
    lay.any_extension = false;
    for (int t = 0; t < parts; ++t) lay.any_extension = lay.any_extension || extended[t];
    // A cursor per group and walk, as many as the subjects at the lowest
    // levels: given back rather than held through the level's counting.
    cursors_.clear();
}

void level_walk::restart() {
    std::fill(length_.begin(), length_.end(), 0);
    levels_added_ = 0;
}

void level_walk::release() {
    list_ = scratch<std::int64_t>();
    length_ = scratch<int>();
    keyed_ = unset_scratch<sort_key>();
    key_buffer_ = unset_scratch<sort_key>();
    cursors_ = std::vector<scratch<int>>();
    lay_ = level_layout();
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

void level_values(const ranked_table& r, int k, int threads, scratch<int>& value) {
    value.resize(static_cast<size_t>(r.nsubj));
    run_ranges(threads, r.nsubj, [&](std::int64_t begin, std::int64_t end) {
        for (int s = static_cast<int>(begin); s < end; ++s) {
            const int x = r.event_at(s, k);
            value[s] = x >= 0 ? x : r.nranks + 1 + r.terminal[s];
        }
    });
}

}  // namespace pelmora
