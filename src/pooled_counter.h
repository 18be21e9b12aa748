// The pooled routine's counter in the sort-and-count engine: per level, the
// pairs the level decides, counted per pair of clusters.
#ifndef PELMORA_POOLED_COUNTER_H
#define PELMORA_POOLED_COUNTER_H

#include "intake.h"
#include "scratch.h"
#include "tallies.h"

#include <cstdint>

namespace pelmora {

// The pooled routine's counting, leaving by_loser in out.Tmat and by_winner
// in out.Umat (both zeroed on entry). Each worker counts into cells of type
// Cell; in doubles the first worker counts straight into out, otherwise
// every worker into stores of its own, added into out before one more level
// could take a cell out of range (level_bound: the most one level, or the
// score tier, can move a cell) and at the end.
template <typename Cell>
void count_pooled(const subject_table& table, const score_tier& tier, pooled_tallies& out,
                  int threads, double level_bound);

extern template void count_pooled<std::int32_t>(const subject_table&, const score_tier&,
                                                pooled_tallies&, int, double);
extern template void count_pooled<double>(const subject_table&, const score_tier&,
                                          pooled_tallies&, int, double);

// Turns the pooled counts, by_loser in out.Tmat and by_winner in out.Umat,
// into Tmat and Umat, given the cluster sizes, and sets S: wins(a, b) -
// wins(b, a) and the pairs that neither won.
void finish_pooled(const scratch<std::int64_t>& size, pooled_tallies& out);

}  // namespace pelmora

#endif
