// The sort-and-count engine.
//
// When every event of a subject lies at or before its terminal time, the pairs
// still undecided after the levels above k have a shape that sorting exposes.
// Let P(s) be the set of (level, time) events of subject s above level k. Then
// a and b are undecided above k exactly when P(a) = P(b), or when P(b) is the
// part of P(a) up to b's terminal time and a has more (or the mirror case):
// a level with the event for a alone, at time v, is undecided only when
// t_b < v, and then every event of b comes before every such v <= t_a, so b
// can have no level of its own. Listing each P(s) by (time, level) and sorting
// the subjects by these lists, a prefix before its extensions, puts the
// subjects with the list of b in one run (its group) and the subjects whose
// list extends b's with a next event after t_b in one range (its extensions):
// all extensions of b's list are contiguous and ordered by their next event.
//
// At level k a pair undecided above is decided by thresholds: both had the
// event, the earlier loses; only one had it, at x, the other wins when its
// terminal time reaches x. The loser always had the event.
//
// Within a group the sort goes on past the lists: the members with the event
// by its time, then those without by their terminal time. Every count of a
// member against its group is then a merge of two sorted runs, without any
// tree. A member b and its extensions s (a suffix of the block of lists that
// extend b's, fixed by t_b) are decided by s's event time against b's
// threshold: two-dimensional dominance counts, swept once in order of time
// with Fenwick trees over positions; the same sweep with range updates gives
// the extensions' outcomes against b. The orders of the sweeps come from the
// one ranking sort of all times, so a level sorts only once.
//
// Per pair of clusters (the pooled routine), the pairs of a group are a
// one-dimensional question (the winner's time above the loser's), answered by
// a sweep with a tally per cluster; a member g and the extensions s of its
// group add the condition that s's next event comes after t_g, which with
// t_g >= every event of g leaves one two-dimensional question per group.
//
// Threads share a level's work: groups in chunks, and the sweeps; each
// writes counts of its own, added up at the end, so the result does not
// depend on which thread did what. Equal times are buckets of one
// value, never pairs. Everything is counted in integers; the tallies are
// whole numbers, exact in doubles.
//
// The engine by file:
//   sort_count.cpp         this comment; the entry points sort_count_applies,
//                          sort_count_tc and sort_count_pooled (sort_count.h).
//   eventless_pairs.cpp    the treatment routine's pairs of subjects without
//                          events, counted by time, the engine left the rest.
//   ranking.cpp            the one ranking sort of all times, and the score
//                          tier's ranks (shared with the pair kernel).
//   level_layout.cpp       the event lists level by level, their sort into
//                          groups and each member's range of extensions.
//   tc_counter.cpp         the treatment routine's counts at a level: merges
//                          within groups, Fenwick sweeps over extensions.
//   tc_tier.cpp            the same counts for the score tier.
//   pooled_counter.cpp     the pooled routine's questions per group and level,
//                          shared out over the threads.
//   cluster_pair_counter.cpp  the pooled routine's counts by pair of clusters,
//                          in one and two dimensions.
//   cell_kernels.cpp       the vector loops that add a tally into a column.
//   scratch.h, position_tree.h  scratch memory and the Fenwick trees.
#include "sort_count.h"
#include "eventless_pairs.h"
#include "level_layout.h"
#include "pooled_counter.h"
#include "ranking.h"
#include "tc_counter.h"

#include <algorithm>
#include <cstdint>
#include <limits>

namespace pelmora {

bool sort_count_applies(const subject_table& table) {
    const int levels = table.levels;
    const size_t nsubj = table.terminal_time.size();
    // Sweep entries number queries up to 2 * nsubj, doubled, in 32 bits; time
    // ranks, at most one per event and terminal time, are doubled in an int.
    if (static_cast<double>(nsubj) * (levels + 1) >= 1 << 29) return false;
    const double* row = table.event_time.data();
    for (size_t s = 0; s < nsubj; ++s, row += levels) {
        const double terminal = table.terminal_time[s];
        for (int k = 0; k < levels; ++k)
            if (R_finite(row[k]) && row[k] > terminal) return false;
    }
    return true;
}

namespace {

// The table's times in ranks, and the score tier's when there is one.
void rank_table(const subject_table& table, const score_tier& tier, int threads,
                ranked_table& r, tier_ranks& ranks) {
    const int n = static_cast<int>(table.terminal_time.size());
    if (n == 0) return;
    rank_times(table, std::max(1, threads), r);
    if (tier.score) rank_scores(tier, n, ranks);
}

// The one-shot count of a ranked table: with the subjects without events
// counted apart where enough of them are, else by the engine (count_spent).
void count_ranked(ranked_table& r, tier_ranks& ranks, const treatment_labels& labels,
                  const score_tier& tier, tc_tallies& out, int threads) {
    tier_ranks* scores = tier.score ? &ranks : nullptr;
    if (count_apart_eventless(r, scores, labels, threads, out)) return;
    tc_sort_count counter(r, labels, std::max(1, threads));
    count_spent(counter, r, scores, out);
}

}  // namespace

void sort_count_tc(const subject_table& table, const treatment_labels& labels,
                   const score_tier& tier, tc_tallies& out, int threads) {
    ranked_table r;
    tier_ranks ranks;
    rank_table(table, tier, threads, r, ranks);
    count_ranked(r, ranks, labels, tier, out, threads);
}

void sort_count_tc_spent(subject_table& table, const treatment_labels& labels,
                         const score_tier& tier, tc_tallies& out, int threads) {
    ranked_table r;
    tier_ranks ranks;
    rank_table(table, tier, threads, r, ranks);
    release_times(table);
    count_ranked(r, ranks, labels, tier, out, threads);
}

void count_spent(tc_sort_count& counter, ranked_table& r, tier_ranks* tier, tc_tallies& out,
                 const int* place) {
    counter.count_levels(tier, out);
    if (tier) {
        // The tier reads the ranks of no event or terminal time, only the
        // order by terminal time that finds each member's extensions.
        r.event = scratch<int>();
        r.terminal = scratch<int>();
        r.by_event = scratch<scratch<ranked_table::timed>>();
        counter.count_tier(*tier, out);
    }
    counter.release();
    r = ranked_table();
    if (tier) *tier = tier_ranks();
    scratch_give_back();
    counter.write(out, place);
}

struct tc_sort_count::work {
    work(const ranked_table& r, scratch<std::uint8_t> side, int threads)
        : r(r), nsubj(r.nsubj), threads(std::max(1, threads)), side(std::move(side)),
          walk(r, this->threads), counter(r, this->side.data(), this->threads) {}
    static scratch<std::uint8_t> side_of(int n, const treatment_labels& labels) {
        scratch<std::uint8_t> side(static_cast<size_t>(n));
        for (int s = 0; s < n; ++s) side[s] = labels.subj_trt[s] == 1;
        return side;
    }
    const ranked_table& r;
    const int nsubj;  // kept for write(), which may follow the ranks' release
    const int threads;
    scratch<std::uint8_t> side;
    level_walk walk;
    tc_counter counter;
    scratch<int> value;
};

tc_sort_count::tc_sort_count(const ranked_table& r, const treatment_labels& labels, int threads)
    : work_(new work(r, work::side_of(r.nsubj, labels), threads)) {}

tc_sort_count::tc_sort_count(const ranked_table& r, scratch<std::uint8_t> side, int threads)
    : work_(new work(r, std::move(side), threads)) {}

tc_sort_count::~tc_sort_count() = default;

void tc_sort_count::count_levels(const tier_ranks* tier, tc_tallies& out) {
    const ranked_table& r = work_->r;
    level_walk& walk = work_->walk;
    tc_counter& counter = work_->counter;
    if (r.nsubj == 0) return;
    walk.restart();
    counter.restart();
    for (int k = r.levels - 1; k >= 0; --k) {
        std::int64_t total[2] = {0, 0};
        level_values(r, k, work_->threads, work_->value);
        counter.count_level(k, walk.lay_out(work_->value.data(), r.nranks), total);
        if (out.W_level) {
            out.W_level[k] += static_cast<double>(total[0]);
            out.L_level[k] += static_cast<double>(total[1]);
        }
        if (k > 0 || tier) walk.add_level(k);
    }
}

void tc_sort_count::count_tier(const tier_ranks& tier, tc_tallies& out) {
    if (work_->r.nsubj == 0) return;
    // The pairs no level decides are the groups and extension ranges of the
    // complete lists.
    std::int64_t total[2] = {0, 0};
    work_->counter.count_tier(tier, work_->walk.lay_out(tier.value.data(), tier.scored), total);
    if (out.W_level) {
        out.W_level[work_->r.levels] += static_cast<double>(total[0]);
        out.L_level[work_->r.levels] += static_cast<double>(total[1]);
    }
}

void tc_sort_count::release() {
    work_->walk.release();
    work_->counter.release();
    work_->value = scratch<int>();
}

void tc_sort_count::write(tc_tallies& out, const int* place) {
    const scratch<std::uint8_t>& side = work_->side;
    const tc_counter& counter = work_->counter;
    const int n = work_->nsubj;
    std::int64_t W = 0, L = 0, n1 = 0;
    for (int s = 0; s < n; ++s) {
        const size_t at = static_cast<size_t>(place ? place[s] : s);
        const std::int64_t wins = counter.wins(s), losses = counter.losses(s);
        if (side[s]) {
            out.t_win[at] = static_cast<double>(wins);
            out.t_loss[at] = static_cast<double>(losses);
            out.c_twin[at] = 0;
            out.c_tloss[at] = 0;
            W += wins;
            L += losses;
            ++n1;
        } else {
            out.t_win[at] = 0;
            out.t_loss[at] = 0;
            out.c_twin[at] = static_cast<double>(losses);
            out.c_tloss[at] = static_cast<double>(wins);
        }
    }
    out.W = static_cast<double>(W);
    out.L = static_cast<double>(L);
    out.T = static_cast<double>(n1 * (n - n1) - W - L);
}

void sort_count_pooled(const subject_table& table, const score_tier& tier, pooled_tallies& out,
                       int threads) {
    const int n = static_cast<int>(table.terminal_time.size());
    if (n == 0) return;
    const int nclust = out.nclust;
    scratch<std::int64_t> size(static_cast<size_t>(nclust), 0);
    for (int s = 0; s < n; ++s) ++size[table.subj_cluster[s] - 1];
    const double largest = static_cast<double>(*std::max_element(size.begin(), size.end()));
    // Within a level each pair of subjects meets in one group, in at most six
    // of its questions, each adding or taking one pair from a cell: a level
    // moves a cell of clusters a and b by at most 6 |a| |b|, here twice that.
    const double level_bound = 12 * largest * largest;
    // The workers' stores take at most a quarter of a gigabyte: 32-bit cells
    // whenever they fit and a level cannot leave their range, else doubles.
    const double cells = static_cast<double>(nclust) * nclust;
    const double room = 2.5e8;
    threads = std::max(1, threads);
    if (level_bound <= std::numeric_limits<std::int32_t>::max() && 8 * cells <= room) {
        while (threads > 1 && threads * 8 * cells > room) --threads;
        count_pooled<std::int32_t>(table, tier, out, threads, level_bound);
    } else {
        while (threads > 1 && (threads - 1) * 16 * cells > room) --threads;
        count_pooled<double>(table, tier, out, threads, level_bound);
    }
    finish_pooled(size, out);
}

}  // namespace pelmora
