// The sort-and-count engine: exact tallies without visiting pairs one by one,
// for subjects whose every event lies at or before their terminal time.
#ifndef PELMORA_SORT_COUNT_H
#define PELMORA_SORT_COUNT_H

#include "intake.h"
#include "ranking.h"

#include <cstdint>
#include <memory>

#include "scratch.h"
#include "tallies.h"

namespace pelmora {

// True when every finite event time of every subject is at or before its
// terminal time: the condition under which the engine is exact (always so for
// a table built with strict checks), on tables of fewer than 2^29 entries.
bool sort_count_applies(const subject_table& table);

// The tallies of direct_tc_loop and direct_pooled_loop, for a table on which
// sort_count_applies holds, with the score tier after the levels when
// tier.score is set (its margin never negative), and the treatment routine's
// counts by level when out.W_level is set; on up to `threads` threads (none
// of which calls R), the same to the last count whatever their number.
//
// Every per-subject tally is written, and only once the engine has given its
// working memory back: a caller may hand it vectors whose memory is not yet
// touched (left unset), which then never sits beside that working memory.
void sort_count_tc(const subject_table& table, const treatment_labels& labels,
                   const score_tier& tier, tc_tallies& out, int threads);
// sort_count_tc on a table the caller has no further use for: its times are
// freed once ranked (release_times), before the engine's working memory is
// made, so that the two are never held at once.
void sort_count_tc_spent(subject_table& table, const treatment_labels& labels,
                         const score_tier& tier, tc_tallies& out, int threads);
void sort_count_pooled(const subject_table& table, const score_tier& tier, pooled_tallies& out,
                       int threads);

// sort_count_tc on a table ranked already (`r`), with the score tier's ranks
// when `tier` is not null: count_levels() (told whether the tier follows),
// count_tier() with a tier, each adding to out.W_level and out.L_level when
// set, then write(), every per-subject tally and W, L and T. The tier reads
// of r only its order by terminal time. release() before write() gives back
// all the working memory but the per-subject counts.
//
// The second constructor takes each subject's arm of `r` (1 treated, 0
// control) for a table whose subjects are a part of the caller's: write()
// then puts subject s's tallies at place[s] of `out` (place not null), and
// W, L and T are those of this table's pairs.
class tc_sort_count {
public:
    tc_sort_count(const ranked_table& r, const treatment_labels& labels, int threads);
    tc_sort_count(const ranked_table& r, scratch<std::uint8_t> side, int threads);
    ~tc_sort_count();
    void count_levels(const tier_ranks* tier, tc_tallies& out);
    void count_tier(const tier_ranks& tier, tc_tallies& out);
    void release();
    void write(tc_tallies& out, const int* place = nullptr);

private:
    struct work;
    std::unique_ptr<work> work_;
};

// The one-shot count of the table `r` ranks, by `counter` made on it, with
// the score tier's ranks when `tier` is not null: the levels, the tier, then
// the working memory, r and *tier given back before the per-subject tallies
// are written (at place[s] of `out` when place is set), so that the two are
// never held at once (the caller may leave the tallies' memory untouched
// until then: every entry is written).
void count_spent(tc_sort_count& counter, ranked_table& r, tier_ranks* tier, tc_tallies& out,
                 const int* place = nullptr);

}  // namespace pelmora

#endif
