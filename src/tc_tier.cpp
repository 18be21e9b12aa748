#include "tc_counter.h"

#include <algorithm>
#include <cstdint>

namespace pelmora {

namespace {

// What the sweep needs of the scored subject at each rank, in rank order, so
// that the sweep reads it in one pass: it asks (asks), its count is
// below(q_hi) - below(q_lo) of the other side's tree, and its insertion adds
// 1 at i_lo and -1 at i_hi of its own side's tree (a position at or past the
// end adds nothing).
struct tier_entry {
    int q_lo, q_hi, i_lo, i_hi;
    bool asks;
    std::uint8_t side;
};

// The sweep in increasing score that both sides' counts of the tier share,
// with the trees `tree` (emptied first, to `size` positions each): the
// entries go in in turn, and each entry that asks has its count added to its
// wins once the ranks below tier.below are in, and taken from its losses once
// the ranks below tier.above are; at the end its count over everything, read
// from the trees' prefix sums, is added to its losses, which leaves the ranks
// from tier.above on. Both bounds increase with the rank, so the sweep reads
// the entries in order. The counts go straight into the subject's tallies
// (this sweep's own, which no other task writes): the sweep keeps no count
// by rank.
template <class Entry>
void tier_sweep(const tier_ranks& tier, position_tree* tree, int size,
                scratch<std::int32_t>& wins, scratch<std::int32_t>& losses, std::int64_t total[2],
                Entry&& entry_of) {
    tree[0].reset(size);
    tree[1].reset(size);
    const int scored = tier.scored;
    scratch<tier_entry> entry(static_cast<size_t>(scored));
    scratch<int> below(static_cast<size_t>(scored)), above(static_cast<size_t>(scored));
    for (int r = 0; r < scored; ++r) {
        const int s = tier.by_rank[r];
        entry[r] = entry_of(s);
        below[r] = tier.below[s];
        above[r] = tier.above[s];
    }
    auto count = [&](const tier_entry& e) {
        const position_tree& t = tree[1 - e.side];
        return t.below(e.q_hi) - t.below(e.q_lo);
    };
    int next_below = 0, next_above = 0;
    auto queries_until = [&](int r) {
        for (; next_below < scored && below[next_below] <= r; ++next_below) {
            const tier_entry& e = entry[next_below];
            if (!e.asks) continue;
            const int w = count(e);
            wins[tier.by_rank[next_below]] += w;
            if (e.side) total[0] += w;
        }
        for (; next_above < scored && above[next_above] <= r; ++next_above) {
            const tier_entry& e = entry[next_above];
            if (!e.asks) continue;
            const int not_above = count(e);
            losses[tier.by_rank[next_above]] -= not_above;
            if (e.side) total[1] -= not_above;
        }
    };
    for (int r = 0; r < scored; ++r) {
        queries_until(r);
        const tier_entry& e = entry[r];
        tree[e.side].add(e.i_lo, 1);
        tree[e.side].add(e.i_hi, -1);
    }
    queries_until(scored);
    below = scratch<int>();
    above = scratch<int>();
    scratch<int> all[2];
    tree[0].all_below(all[0]);
    tree[1].all_below(all[1]);
    for (int r = 0; r < scored; ++r) {
        const tier_entry& e = entry[r];
        if (!e.asks) continue;
        const int* a = all[1 - e.side].data();
        const int every = a[std::min(e.q_hi, size)] - a[std::min(e.q_lo, size)];
        losses[tier.by_rank[r]] += every;
        if (e.side) total[1] += every;
    }
}

}  // namespace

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
    const int size = spot[n_].compact;
    tier_sweep(tier, member_tree_, size, wins_member_, losses_member_, total, [&](int s) {
        const level_layout::place& at = lay.at[s];
        const std::uint8_t side = side_[s];
        const bool covered = spot[at.pos].covered[1 - side] > 0;
        return tier_entry{spot[at.ext_lo].compact, spot[at.ext_hi].compact,
                          covered ? spot[at.pos].compact : size, size, lay.has_range(s), side};
    });
}

// The same pairs from the extensions' side: s beats the members below
// tier.below[s] whose range holds it and loses to those from tier.above[s]
// on. Range updates in increasing score, point queries.
void tc_counter::count_tier_extensions(const tier_ranks& tier, const level_layout& lay,
                                       std::int64_t total[2]) {
    const position_counts* spot = spot_.data();
    const int size = spot[n_].compact;
    tier_sweep(tier, ext_tree_, size, wins_ext_, losses_ext_, total, [&](int s) {
        const level_layout::place& at = lay.at[s];
        const std::uint8_t side = side_[s];
        const bool ranged = at.ext_lo < at.ext_hi;
        return tier_entry{0, spot[at.pos].compact + 1, ranged ? spot[at.ext_lo].compact : size,
                          ranged ? spot[at.ext_hi].compact : size,
                          spot[at.pos].covered[1 - side] > 0, side};
    });
}

}  // namespace pelmora
