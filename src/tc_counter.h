// The treatment routine's counter in the sort-and-count engine: per level,
// the wins and losses of every subject against the other arm, from the
// level's group layout. The levels' counting is in tc_counter.cpp, the score
// tier's in tc_tier.cpp.
#ifndef PELMORA_TC_COUNTER_H
#define PELMORA_TC_COUNTER_H

#include "level_layout.h"
#include "position_tree.h"
#include "ranking.h"
#include "scratch.h"

#include <cstddef>
#include <cstdint>

namespace pelmora {

// Counts of the treatment routine: wins and losses of every subject against
// the subjects on the other side (side[] is 1 for treated, 0 for control).
// Two writers, each with vectors of its own so that they can run at once:
// the counts of members (against their group, then against their
// extensions) and those of extensions against the members whose range holds
// them.
class tc_counter {
public:
    tc_counter(const ranked_table& r, const std::uint8_t* side, int threads);

    // Counts the pairs level k decides; adds to total[0] and total[1] the
    // wins and losses of the treated subjects there.
    void count_level(int k, const level_layout& lay, std::int64_t total[2]) {
        count(k, nullptr, lay, total);
    }
    // The same for the score tier, laid out on the tier's values.
    void count_tier(const tier_ranks& tier, const level_layout& lay, std::int64_t total[2]) {
        count(-1, &tier, lay, total);
    }

    // Sets every count to zero, for counts on another table of the same
    // size (the ranking's table rewritten in place), in the memory of these.
    void restart();

    // Gives back all the memory but the counts, which are all that wins()
    // and losses() read: what a level's positions and sweeps use is made
    // afresh for each level and given back after it.
    void release();

    std::int64_t wins(int s) const {
        return static_cast<std::int64_t>(wins_group_[s]) + wins_member_[s] + wins_ext_[s];
    }
    std::int64_t losses(int s) const {
        return static_cast<std::int64_t>(losses_group_[s]) + losses_member_[s] + losses_ext_[s] -
               ended_ext_[s];
    }

private:
    // The side argument of the sweeps that takes the subjects of both sides.
    static constexpr int both_sides = 2;
    // Whether a sweep for side c (or both_sides) counts a subject of `side`.
    static bool counts(int c, int side) { return c == both_sides || side == c; }
    // Empties the trees a sweep for side c fills: those of the other sides.
    void reset_trees(position_tree* trees, int c);
    void count(int k, const tier_ranks* tier, const level_layout& lay, std::int64_t total[2]);
    void mark_positions(int k, bool tier, const level_layout& lay);
    void run_tasks(int k, const tier_ranks* tier, const level_layout& lay, std::int64_t total[2]);
    void count_tier_groups(const tier_ranks& tier, const level_layout& lay, std::int64_t total[2]);
    void count_tier_members(const tier_ranks& tier, const level_layout& lay, std::int64_t total[2]);
    void count_tier_extensions(const tier_ranks& tier, const level_layout& lay,
                               std::int64_t total[2]);
    void count_groups(const level_layout& lay, const group_chunk& chunk, std::int64_t total[2]);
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
    // as an extension against members. In 32 bits, seven of them a subject:
    // each counts pairs of the subject at most once per level (and once for
    // the score tier), below (levels + 1) * nsubj < 2^29 (sort_count_applies).
    scratch<std::int32_t> wins_group_, losses_group_;
    scratch<std::int32_t> wins_member_, losses_member_, wins_ext_, losses_ext_;
    // Pairs counted among an extension's losses that are undecided (see
    // count_extensions_ended), taken off at the end.
    scratch<std::int32_t> ended_ext_;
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
    unset_scratch<event_entry> event_entries_;
    unset_scratch<ended_entry> ended_entries_;
    position_tree member_tree_[2], ext_tree_[2], survivor_tree_[2];
};

}  // namespace pelmora

#endif
