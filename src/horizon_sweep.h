// The treatment routine's tallies at a rising series of horizons, from one
// sweep over time of one ranked table: win_by_horizon()'s engine where every
// event lies at or before its subject's end of follow-up.
#ifndef PELMORA_HORIZON_SWEEP_H
#define PELMORA_HORIZON_SWEEP_H

#include "position_tree.h"
#include "ranking.h"
#include "scratch.h"
#include "tallies.h"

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
    // A subject entering a state, or ending its follow-up, at a time rank.
    struct timed_subject {
        int rank;
        int subject;
    };
    // What a state's position decides against the subjects at other
    // positions: it beats [0, lose_end); [win_start, nan_end) and [hi, N)
    // beat it ([win_start, nan_end) within its own class, by the score tier).
    struct class_bounds {
        int lose_end;
        int win_start;
        int nan_end;
        int hi;
    };
    // Wins and losses of one subject against the subjects a tree counts.
    struct count_pair {
        int wins;
        int losses;
    };

    void restart();
    void advance(int limit);
    void sweep(int own, int limit);
    class_bounds bounds(int p) const;
    count_pair against(const position_tree& tree, int p) const;
    void split_by_level(const position_tree& tree, int p, bool treated, std::int64_t* W_level,
                        std::int64_t* L_level, count_pair& total) const;

    int n_ = 0;
    int levels_ = 0;
    int states_ = 0;  // N: every subject's states, one per distinct event time and one before
    int threads_ = 1;
    std::int64_t n1_ = 0, n0_ = 0;
    bool tier_ = false;
    std::vector<double> rank_time_;

    scratch<std::uint8_t> arm_;  // by subject: 1 treated, 0 control
    scratch<int> first_state_;   // by subject, n + 1: its states, in order of entry
    scratch<int> terminal_rank_; // by subject
    scratch<int> position_;      // by state: its place in the order of states
    scratch<int> subject_at_;    // by position
    // By position, level-major: the block of positions whose event times
    // agree with this one's at every level from j up, [lo, hi).
    scratch<int> lo_, hi_;
    // By position, with the tier: the bounds of class_bounds within the class.
    scratch<int> lose_end_, win_start_, nan_end_;
    // By arm: the states entered in time order, and the ends of follow-up.
    scratch<timed_subject> moves_[2], ends_[2];

    // The state of the sweep: the ranks done, each sweep's place in its lists.
    int done_ = -1;
    size_t move_at_[2] = {0, 0};
    size_t end_at_[2][2] = {{0, 0}, {0, 0}};
    // By subject: its current state; its wins and losses against those whose
    // follow-up ended earlier (settled over its past states), and the count
    // at its current state's arrival; against those whose follow-up ended
    // with or after its own, counted when it ended.
    scratch<int> state_, settled_wins_, settled_losses_, arrival_wins_, arrival_losses_;
    scratch<int> final_wins_, final_losses_;
    // By arm: the subjects under follow-up at their current states, and those
    // whose follow-up has ended, at their last.
    position_tree present_[2], ended_[2];
    // By sweep (the arm it follows), the treated arm's wins and losses by
    // level over the pairs settled so far.
    std::vector<std::int64_t> W_settled_[2], L_settled_[2];
};

}  // namespace pelmora

#endif
