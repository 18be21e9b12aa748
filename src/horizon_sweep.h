// The treatment routine's tallies at a rising series of horizons, from one
// sweep over time of one ranked table: win_by_horizon()'s engine where every
// event lies at or before its subject's end of follow-up.
#ifndef PELMORA_HORIZON_SWEEP_H
#define PELMORA_HORIZON_SWEEP_H

#include "position_tree.h"
#include "ranking.h"
#include "scratch.h"
#include "tallies.h"

#include <algorithm>
#include <cstdint>
#include <vector>

namespace pelmora {

// Made on the ranking `r` of the records cut at the last horizon (every event
// at or before its subject's terminal time), with `rank_time` the time of
// each rank (r.nranks increasing times) and the score tier's ranks when
// `tier` is not null; r and *tier may be given back once it is made.
// tallies_at(h) writes the treatment routine's tallies of the records cut at
// h: every per-subject tally of `out` (each entry written), W_level and
// L_level (levels + 1 entries each, added to) and W, L and T. Horizons are
// fastest in increasing order; an earlier one than the last asked for starts
// the sweep again. On up to two threads, the same to the last count on one.
class horizon_sweep {
public:
    horizon_sweep(const ranked_table& r, std::vector<double> rank_time, const tier_ranks* tier,
                  const treatment_labels& labels, int threads);
    void tallies_at(double horizon, tc_tallies& out);

private:
    // A subject moving from one state's position to the next one's, or
    // ending its follow-up at its last, at a time rank.
    struct move {
        int rank;
        int subject;
        int from;
        int to;
    };
    struct end {
        int rank;
        int subject;
        int at;
    };
    // What a position decides against the subjects at others: it beats
    // [0, lose_end); [win_start, nan_end) and [hi, N) beat it, the first
    // within its own class of equal event times, by the score tier.
    struct class_bounds {
        int lose_end;
        int win_start;
        int nan_end;
        int hi;
    };
    struct count_pair {
        int wins;
        int losses;
    };
    // A subject still followed, against the subjects whose follow-up has
    // ended: its wins and losses settled over its past states, and the
    // counts when its current state was entered.
    struct settled {
        int wins;
        int losses;
        int arrival_wins;
        int arrival_losses;
    };

    void find_blocks(const scratch<int>& top);
    void find_tier_bounds(const tier_ranks& tier);
    void restart();
    void sweep(int own, int limit);
    // The block of positions agreeing with p at every level from k up.
    const int* blocks(int p) const {
        return blocks_.data() + static_cast<size_t>(std::min(p, first_initial_)) * 2 * levels_;
    }
    int block_lo(int p, int k) const { return blocks(p)[k]; }
    int block_hi(int p, int k) const { return blocks(p)[levels_ + k]; }
    class_bounds bounds(int p) const;
    void prefetch_position(const position_tree& tree, int p) const;
    count_pair against(const position_tree& tree, int p) const;
    count_pair split_by_level(const position_tree& tree, int p, bool treated,
                              std::int64_t* W_level, std::int64_t* L_level) const;

    int n_ = 0;
    int levels_ = 0;
    int states_ = 0;  // N: every subject's states, one before any event, one per event time
    int first_initial_ = 0;  // the positions of the states before any event start here
    int threads_ = 1;
    std::int64_t n1_ = 0, n0_ = 0;
    bool tier_ = false;
    std::vector<double> rank_time_;

    scratch<std::uint8_t> arm_;   // by subject: 1 treated, 0 control
    scratch<int> terminal_rank_;  // by subject
    scratch<int> subject_at_;     // by position
    // By position: block_lo for each level, then block_hi for each, read
    // together. The states before any event share one row, the last: they
    // have no event at any level. With the tier, by position: lose_end,
    // win_start and nan_end.
    scratch<int> blocks_;
    scratch<int> tier_bounds_;
    // By arm, in time order: the states entered, and the ends of follow-up.
    scratch<move> moves_[2];
    scratch<end> ends_[2];

    // The sweep: the ranks done, each sweep's place in its lists.
    int done_ = -1;
    size_t move_at_[2] = {0, 0};
    size_t end_at_[2][2] = {{0, 0}, {0, 0}};
    scratch<settled> settled_;  // by subject, written by the sweep of its arm
    // By subject, written by the sweep of the other arm: its wins and losses
    // against the subjects followed to its end or beyond, counted then.
    scratch<int> final_wins_, final_losses_;
    // By arm: the subjects followed at their current states, and those
    // whose follow-up has ended, at their last.
    position_tree present_[2], ended_[2];
    // By sweep, the treated arm's wins and losses by level over the pairs
    // it has settled.
    std::vector<std::int64_t> W_settled_[2], L_settled_[2];
    // A horizon's working memory, kept for the next: prefix counts over the
    // positions of every subject of each arm and of the control subjects
    // still followed, and the latter's counts against everyone.
    scratch<int> all_[2], followed_control_;
    scratch<count_pair> now_;
};

}  // namespace pelmora

#endif
