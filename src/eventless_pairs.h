// The treatment routine's counts with the subjects that have no event
// counted apart from the engine: their pairs are decided by one comparison
// of times, so sorting and counting runs only on the subjects with events.
#ifndef PELMORA_EVENTLESS_PAIRS_H
#define PELMORA_EVENTLESS_PAIRS_H

#include "intake.h"
#include "ranking.h"
#include "tallies.h"

namespace pelmora {

// The tallies of sort_count_tc for the table that `r` ranks, with the score
// tier's ranks `tier` (null for none): the subjects without an event counted
// by their terminal times (and scores), the others by the engine. Returns
// false, having written nothing, when fewer than a quarter of the subjects
// are without an event: the engine on all of them costs about as much then.
// Otherwise `r` and `tier` are given back once read, before the engine's
// working memory is made. Every per-subject tally is written, and only once that working
// memory is given back (as sort_count_tc writes them); out.W_level and
// out.L_level, when set, are added to.
bool count_apart_eventless(ranked_table& r, tier_ranks* tier, const treatment_labels& labels,
                           int threads, tc_tallies& out);

}  // namespace pelmora

#endif
