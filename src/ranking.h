// Times and scores replaced by integer ranks, for the engines that compare
// ranks instead of values (the pair kernel and the sort-and-count engine).
// The comparison rule asks only whether one time is above, equal to or below
// another, so ranks decide every pair exactly as the times do.
#ifndef PELMORA_RANKING_H
#define PELMORA_RANKING_H

#include "intake.h"
#include "scratch.h"
#include "tallies.h"

#include <vector>

namespace pelmora {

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
    scratch<timed> by_terminal;        // every subject, by terminal time

    int event_at(int s, int k) const { return event[static_cast<size_t>(k) * nsubj + s]; }
};

// Ranks the times of `table` on up to `threads` threads; by_event and
// by_terminal are filled only `with_orders`.
void rank_times(const subject_table& table, int threads, ranked_table& r,
                bool with_orders = true);

// The score tier in ranks. The rule compares differences of scores with the
// margin in floating point; for a fixed b, score[b] - x and x - score[b] are
// monotone in x (rounding is monotone, and the infinite cases fall at the
// ends), so the scores that b beats are a prefix of the scores in increasing
// order and those that beat b a suffix. Each is found by a binary search
// with the rule's own expression, so the counts follow the rule exactly:
// b beats a exactly when below[b] > rank[a]. The margin is never negative,
// so no pair is both won and lost.
struct tier_ranks {
    int scored = 0;
    scratch<int> by_rank;  // the subjects with a score, by increasing score
    scratch<int> rank;     // by subject: its place in by_rank, -1 without a score
    scratch<int> below;    // by subject: it beats the ranks [0, below), 0 without a score
    scratch<int> above;    // by subject: the ranks [above, scored) beat it
    scratch<int> value;    // by subject: its rank, `scored` without a score
};

void rank_scores(const score_tier& tier, int n, tier_ranks& t);

}  // namespace pelmora

#endif
