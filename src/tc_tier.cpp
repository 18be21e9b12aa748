#include "tc_counter.h"

#include <cstdint>

namespace pelmora {

namespace {

// The sweep in increasing score that both sides' counts of the tier share,
// with the trees `tree` (emptied first, to `size` positions each): the
// scored subjects go in by insert(s) in turn, and each subject s that
// asks (asks(s)) has count(s) added to its wins once the ranks below
// tier.below[s] are in, and taken from its losses once the ranks below
// tier.above[s] are; at the end count(s), everything, is added to its
// losses, which leaves the ranks from tier.above[s] on.
template <class Asks, class Count, class Insert>
void tier_sweep(const tier_ranks& tier, const std::uint8_t* side, position_tree* tree, int size,
                scratch<std::int64_t>& wins, scratch<std::int64_t>& losses, std::int64_t total[2],
                Asks&& asks, Count&& count, Insert&& insert) {
    tree[0].reset(size);
    tree[1].reset(size);
    const int scored = tier.scored;
    int next_below = 0, next_above = 0;
    auto queries_until = [&](int r) {
        for (; next_below < scored && tier.below[tier.by_rank[next_below]] <= r; ++next_below) {
            const int s = tier.by_rank[next_below];
            if (!asks(s)) continue;
            const int w = count(s);
            wins[s] += w;
            if (side[s]) total[0] += w;
        }
        for (; next_above < scored && tier.above[tier.by_rank[next_above]] <= r; ++next_above) {
            const int s = tier.by_rank[next_above];
            if (!asks(s)) continue;
            const int l = count(s);
            losses[s] -= l;
            if (side[s]) total[1] -= l;
        }
    };
    for (int r = 0; r < scored; ++r) {
        queries_until(r);
        insert(tier.by_rank[r]);
    }
    queries_until(scored);
    for (const int s : tier.by_rank) {
        if (!asks(s)) continue;
        const int l = count(s);
        losses[s] += l;
        if (side[s]) total[1] += l;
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
    position_tree* tree = member_tree_;
    auto scored_in_range = [&](int b) {
        const level_layout::place& at = lay.at[b];
        return tree[1 - side_[b]].in_range(spot[at.ext_lo].compact, spot[at.ext_hi].compact);
    };
    auto add_scored = [&](int s) {
        const int ps = lay.at[s].pos;
        if (spot[ps].covered[1 - side_[s]] > 0) tree[side_[s]].add(spot[ps].compact, 1);
    };
    tier_sweep(tier, side_, tree, spot[n_].compact, wins_member_, losses_member_, total,
               [&](int b) { return lay.has_range(b); }, scored_in_range, add_scored);
}

// The same pairs from the extensions' side: s beats the members below
// tier.below[s] whose range holds it and loses to those from tier.above[s]
// on. Range updates in increasing score, point queries.
void tc_counter::count_tier_extensions(const tier_ranks& tier, const level_layout& lay,
                                       std::int64_t total[2]) {
    const position_counts* spot = spot_.data();
    position_tree* tree = ext_tree_;
    auto in_some_range = [&](int s) { return spot[lay.at[s].pos].covered[1 - side_[s]] > 0; };
    auto covering = [&](int s) { return tree[1 - side_[s]].at(spot[lay.at[s].pos].compact); };
    auto add_range = [&](int b) {
        const level_layout::place& at = lay.at[b];
        if (at.ext_lo < at.ext_hi)
            tree[side_[b]].add_range(spot[at.ext_lo].compact, spot[at.ext_hi].compact, 1);
    };
    tier_sweep(tier, side_, tree, spot[n_].compact, wins_ext_, losses_ext_, total, in_some_range,
               covering, add_range);
}

}  // namespace pelmora
