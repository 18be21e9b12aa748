// A subject without any event, e, decides its pairs by one comparison. At
// every level e has no event, so against a subject b the first level at which
// b had an event by e's terminal time decides for e, and no level decides
// otherwise: e wins exactly when b's first event comes at or before e's
// terminal time, and never loses. So the pairs of such subjects are counts
// by time: each e wins against the subjects of the other arm whose first
// event is at or before its terminal time, and each subject with events
// loses against the e of the other arm followed at least to its first event.
// Two subjects without events tie. The deciding level of such a pair is the
// most important level of b with an event at or before e's terminal time:
// walking b's levels from the fatal one down, the level with the earliest
// event so far decides for the terminal times from that event up to the
// earliest event of the levels above it.
//
// With a score tier, the pairs no level decides go to it: two subjects
// without events, and e against each b whose first event comes after e's
// terminal time. Those are counted in one sweep over time (tier_apart).
//
// Counted in ranks, with each arm's subjects without events tallied by
// terminal rank and the others by rank of first event: a pass over the
// subjects, a prefix sum over the ranks and a look-up per subject and event.
// The engine then counts only the subjects with events among themselves. In
// trials most subjects have no event early in follow-up (the horizons of
// win_by_horizon()), and many never have one.
#include "eventless_pairs.h"
#include "parallel.h"
#include "position_tree.h"
#include "scratch.h"
#include "sort_count.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <vector>

namespace pelmora {

namespace {

// Per time rank, a count for each arm (0 control, 1 treated).
struct arm_counts {
    std::int32_t of[2];
};

// How many iterations ahead the look-ups below ask for their memory
// (prefetch).
constexpr int ahead = 16;

// No event: -1 read as the largest unsigned value, above every rank, so that
// a subject's first event is a plain minimum.
constexpr unsigned no_event = static_cast<unsigned>(-1);

// Each subject's number among the subjects `kept` (ascending), -1 for the
// others.
scratch<int> places(int n, const std::vector<int>& kept) {
    scratch<int> place(static_cast<size_t>(n), -1);
    for (size_t i = 0; i < kept.size(); ++i)
        place[static_cast<size_t>(kept[i])] = static_cast<int>(i);
    return place;
}

// The ranking restricted to the subjects `kept` (ascending), numbered 0..
// in that order (`place`); ranks and orders as in `r`.
void restrict_ranks(const ranked_table& r, const std::vector<int>& kept,
                    const scratch<int>& place, ranked_table& at) {
    const size_t n = static_cast<size_t>(r.nsubj);
    const size_t m = kept.size();
    const int levels = r.levels;
    at.nsubj = static_cast<int>(m);
    at.levels = levels;
    at.nranks = r.nranks;
    at.event.resize(static_cast<size_t>(levels) * m);
    at.terminal.resize(m);
    for (int k = 0; k < levels; ++k) {
        const int* from = r.event.data() + static_cast<size_t>(k) * n;
        int* to = at.event.data() + static_cast<size_t>(k) * m;
        for (size_t i = 0; i < m; ++i) to[i] = from[kept[i]];
    }
    for (size_t i = 0; i < m; ++i) at.terminal[i] = r.terminal[static_cast<size_t>(kept[i])];
    // Filtering keeps each order's order, ties included.
    auto restrict_order = [&place](const scratch<ranked_table::timed>& from,
                                   scratch<ranked_table::timed>& to) {
        const size_t size = from.size();
        // Room for all: grown by doubling, each step would copy into fresh
        // memory; the room left unused past the kept entries is never touched.
        to.clear();
        to.reserve(size);
        for (size_t i = 0; i < size; ++i) {
            if (i + ahead < size) prefetch(&place[static_cast<size_t>(from[i + ahead].subject)]);
            const int p = place[static_cast<size_t>(from[i].subject)];
            if (p >= 0) to.push_back({p, from[i].rank});
        }
    };
    at.by_event.resize(r.by_event.size());
    for (size_t k = 0; k < r.by_event.size(); ++k) restrict_order(r.by_event[k], at.by_event[k]);
    restrict_order(r.by_terminal, at.by_terminal);
}

// The score tier's ranks restricted in the same way. Filtering by_rank
// keeps the order of the scores; a bound of the full ranking becomes the
// number of kept subjects below it, which keeps every comparison of a kept
// rank with a kept bound: rank[a] < below[b] exactly when fewer kept subjects
// lie below below[b] than up to and including a.
void restrict_tier(const tier_ranks& t, const std::vector<int>& kept, const scratch<int>& place,
                   tier_ranks& at) {
    const size_t m = kept.size();
    scratch<int> kept_below(static_cast<size_t>(t.scored) + 1);
    at.by_rank.clear();
    at.by_rank.reserve(static_cast<size_t>(t.scored));
    for (int x = 0; x < t.scored; ++x) {
        kept_below[static_cast<size_t>(x)] = static_cast<int>(at.by_rank.size());
        const int p = place[static_cast<size_t>(t.by_rank[static_cast<size_t>(x)])];
        if (p >= 0) at.by_rank.push_back(p);
    }
    at.scored = static_cast<int>(at.by_rank.size());
    kept_below[static_cast<size_t>(t.scored)] = at.scored;
    at.rank.assign(m, -1);
    at.below.assign(m, 0);
    at.above.assign(m, 0);
    at.value.assign(m, at.scored);
    for (size_t i = 0; i < m; ++i) {
        const size_t s = static_cast<size_t>(kept[i]);
        if (t.rank[s] < 0) continue;
        at.rank[i] = at.value[i] = kept_below[static_cast<size_t>(t.rank[s])];
        at.below[i] = kept_below[static_cast<size_t>(t.below[s])];
        at.above[i] = kept_below[static_cast<size_t>(t.above[s])];
    }
}

// A subject's wins and losses in its pairs with the subjects without events
// (all its pairs, for those), side by side: the sweeps update both at once.
struct apart_tally {
    std::int32_t won;
    std::int32_t lost;
};

// The score tier's pairs of the subjects without events (`first` no_event):
// with each other, and with the subjects whose first event came after
// their terminal time, which no level decides. An ascending sweep over time
// ranks puts each subject into its kind's tree (0 without events, 1 with)
// over score ranks, per arm: a subject with events, at its first event,
// meets the subjects without events of the other arm followed to an earlier
// rank; one without events, at its terminal time, takes from its final
// count the subjects with events of the other arm whose first event has
// come, and at the end meets everyone in the trees. At one rank, subjects
// with events ask and go in first: their first event must come after the
// terminal times they meet, and by the terminal times they are met at.
// Adds to `apart` by subject, and the treated subjects' tier wins and losses
// to tier_total.
//
// The trees count classes of score ranks rather than ranks: every bound of
// the tier (below, above) starts a class, so a count below a bound is a
// count of classes, and with the few distinct scores of most trials the
// trees stay in cache.
void tier_apart(const ranked_table& r, const tier_ranks& tier, const int* arm,
                const unset_scratch<unsigned>& first,
                const std::vector<ranked_table::timed>& with_events, scratch<apart_tally>& apart,
                std::int64_t tier_total[2]) {
    const int n = r.nsubj;
    const int scored = tier.scored;
    // Per subject: its class, the classes its bounds start (no class, -1,
    // without a score), whether it has events, and its arm.
    struct place {
        std::int32_t cls, below, above;
        std::uint8_t events, arm;
    };
    unset_scratch<place> at(static_cast<size_t>(n));
    int classes = 0;
    {
        scratch<int> cls(static_cast<size_t>(scored) + 1, 0);
        for (int s = 0; s < n; ++s) {
            if (tier.rank[s] < 0) continue;
            cls[static_cast<size_t>(tier.below[s])] = 1;
            cls[static_cast<size_t>(tier.above[s])] = 1;
        }
        cls[0] = 1;
        cls[static_cast<size_t>(scored)] = 1;
        for (size_t x = 0, run = 0; x <= static_cast<size_t>(scored); ++x) {
            run += static_cast<size_t>(cls[x]);
            cls[x] = static_cast<int>(run) - 1;
        }
        classes = cls[static_cast<size_t>(scored)];
        for (int s = 0; s < n; ++s) {
            const std::uint8_t events = first[static_cast<size_t>(s)] != no_event;
            const std::uint8_t treated = arm[s] == 1;
            if (tier.rank[s] < 0) {
                at[static_cast<size_t>(s)] = {-1, 0, 0, events, treated};
                continue;
            }
            at[static_cast<size_t>(s)] = {cls[static_cast<size_t>(tier.rank[s])],
                                          cls[static_cast<size_t>(tier.below[s])],
                                          cls[static_cast<size_t>(tier.above[s])], events,
                                          treated};
        }
    }
    position_tree tree[2][2];  // [with events][arm]
    for (auto& kind : tree)
        for (position_tree& t : kind) t.reset(classes);
    // What a scored subject meets of a tree: wins below its `below`, losses
    // from its `above` on.
    auto meet = [&](int s, const place& p, const position_tree& t, int sign) {
        const std::int32_t w = t.below(p.below);
        const std::int32_t l = t.below(classes) - t.below(p.above);
        apart[static_cast<size_t>(s)].won += sign * w;
        apart[static_cast<size_t>(s)].lost += sign * l;
        if (p.arm) {
            tier_total[0] += sign * w;
            tier_total[1] += sign * l;
        }
    };
    const scratch<ranked_table::timed>& by_terminal = r.by_terminal;
    const size_t nv = with_events.size(), nt = by_terminal.size();
    auto soon = [&](int s) {
        prefetch(&at[static_cast<size_t>(s)]);
        prefetch(&apart[static_cast<size_t>(s)]);
    };
    size_t iv = 0, it = 0;
    auto next_without = [&]() {
        for (; it < nt; ++it) {
            if (it + ahead < nt) soon(by_terminal[it + ahead].subject);
            if (!at[static_cast<size_t>(by_terminal[it].subject)].events) break;
        }
    };
    next_without();
    while (iv < nv || it < nt) {
        const int x = std::min(iv < nv ? with_events[iv].rank : r.nranks + 1,
                               it < nt ? by_terminal[it].rank : r.nranks + 1);
        for (; iv < nv && with_events[iv].rank == x; ++iv) {
            if (iv + ahead < nv) soon(with_events[iv + ahead].subject);
            const int b = with_events[iv].subject;
            const place& p = at[static_cast<size_t>(b)];
            if (p.cls < 0) continue;
            meet(b, p, tree[0][!p.arm], 1);
            tree[1][p.arm].add(p.cls, 1);
        }
        for (; it < nt && by_terminal[it].rank == x; next_without()) {
            const int e = by_terminal[it++].subject;
            const place& p = at[static_cast<size_t>(e)];
            if (p.cls < 0) continue;
            meet(e, p, tree[1][!p.arm], -1);
            tree[0][p.arm].add(p.cls, 1);
        }
    }
    for (int s = 0; s < n; ++s) {
        const place& p = at[static_cast<size_t>(s)];
        if (p.events || p.cls < 0) continue;
        meet(s, p, tree[1][!p.arm], 1);
        meet(s, p, tree[0][!p.arm], 1);
    }
}

// Each subject's first event rank (no_event without one).
unset_scratch<unsigned> first_events(const ranked_table& r, int threads) {
    const size_t n = static_cast<size_t>(r.nsubj);
    unset_scratch<unsigned> first(n);
    run_ranges(threads, r.nsubj, [&](std::int64_t begin, std::int64_t end) {
        std::fill(first.begin() + begin, first.begin() + end, no_event);
        for (int k = 0; k < r.levels; ++k) {
            const int* rank = r.event.data() + static_cast<size_t>(k) * n;
            for (std::int64_t s = begin; s < end; ++s)
                first[s] = std::min(first[s], static_cast<unsigned>(rank[s]));
        }
    });
    return first;
}

// The pairs of the subjects without events that a level decides: into
// `apart` by subject, and by level into out.W_level and out.L_level when
// set. Leaves in `counts` (nranks + 2 entries) the subjects with events by
// arm whose first event comes at each rank or before.
void level_pairs_apart(const ranked_table& r, const int* arm, const unset_scratch<unsigned>& first,
                       int threads, scratch<arm_counts>& counts, scratch<apart_tally>& apart,
                       tc_tallies& out) {
    const int n = r.nsubj;
    const int levels = r.levels;
    const size_t un = static_cast<size_t>(n);
    const int* terminal = r.terminal.data();
    const size_t ranks = static_cast<size_t>(r.nranks) + 2;
    // at_least[x].of[a]: the subjects of arm a without an event followed to
    // rank x or beyond (a terminal time of +infinity is rank nranks).
    scratch<arm_counts>& at_least = counts;
    at_least.assign(ranks, arm_counts{{0, 0}});
    for (size_t s = 0; s < un; ++s) {
        if (s + ahead < un) prefetch(&at_least[static_cast<size_t>(terminal[s + ahead])]);
        if (first[s] == no_event) ++at_least[static_cast<size_t>(terminal[s])].of[arm[s] == 1];
    }
    for (size_t x = ranks - 1; x-- > 0;) {
        at_least[x].of[0] += at_least[x + 1].of[0];
        at_least[x].of[1] += at_least[x + 1].of[1];
    }
    // A subject with events loses to those followed to its first event; by
    // level, the pairs won by the treated (entry 1) and by control subjects
    // (entry 0).
    std::vector<std::array<std::int64_t, 2>> per_level(static_cast<size_t>(threads) *
                                                       static_cast<size_t>(levels));
    const int parts = std::max(1, std::min(threads, n >> 15));
    run_chunks(parts, parts, [&](int worker, std::int64_t p) {
        std::array<std::int64_t, 2>* level_total =
            per_level.data() + static_cast<size_t>(worker) * static_cast<size_t>(levels);
        const std::int64_t end = n * (p + 1) / parts;
        for (std::int64_t s = n * p / parts; s < end; ++s) {
            if (s + ahead < end && first[s + ahead] != no_event) {
                for (int k = 0; k < levels; ++k) {
                    const int x =
                        r.event[static_cast<size_t>(k) * un + static_cast<size_t>(s + ahead)];
                    if (x >= 0) prefetch(at_least.data() + x);
                }
            }
            if (first[s] == no_event) continue;
            const int other = arm[s] != 1;  // the arm of its opponents
            apart[s].lost = at_least[first[s]].of[other];
            int earliest = r.nranks + 1;
            std::int32_t beyond = 0;  // followed beyond `earliest`
            for (int k = levels - 1; k >= 0; --k) {
                const int x = r.event[static_cast<size_t>(k) * un + static_cast<size_t>(s)];
                if (x < 0 || x >= earliest) continue;
                const std::int32_t reach = at_least[static_cast<size_t>(x)].of[other];
                level_total[k][other] += reach - beyond;
                earliest = x;
                beyond = reach;
            }
        }
    });
    for (int k = 0; k < levels && out.W_level; ++k) {
        for (int w = 0; w < threads; ++w) {
            const auto& total = per_level[static_cast<size_t>(w) * static_cast<size_t>(levels) + k];
            out.W_level[k] += static_cast<double>(total[1]);
            out.L_level[k] += static_cast<double>(total[0]);
        }
    }
    // A subject without events wins against those whose first event comes
    // by its terminal time.
    scratch<arm_counts>& by_first = counts;
    std::fill(by_first.begin(), by_first.end(), arm_counts{{0, 0}});
    for (size_t s = 0; s < un; ++s)
        if (first[s] != no_event) ++by_first[first[s]].of[arm[s] == 1];
    for (size_t x = 1; x < ranks; ++x) {
        by_first[x].of[0] += by_first[x - 1].of[0];
        by_first[x].of[1] += by_first[x - 1].of[1];
    }
    for (size_t s = 0; s < un; ++s) {
        if (s + ahead < un) prefetch(&by_first[static_cast<size_t>(terminal[s + ahead])]);
        if (first[s] == no_event)
            apart[s].won = by_first[static_cast<size_t>(terminal[s])].of[arm[s] != 1];
    }
}

// The subjects with events (`kept`) by first event, with its rank: a
// counting sort, from `by_first` (level_pairs_apart's counts, overwritten).
std::vector<ranked_table::timed> by_first_event(const std::vector<int>& kept,
                                                const unset_scratch<unsigned>& first,
                                                scratch<arm_counts>& by_first) {
    std::vector<ranked_table::timed> order(kept.size());
    // Where each rank's run starts: the subjects with an earlier first event.
    for (size_t x = by_first.size(); x-- > 1;)
        by_first[x].of[0] = by_first[x - 1].of[0] + by_first[x - 1].of[1];
    by_first[0].of[0] = 0;
    for (int s : kept)
        order[static_cast<size_t>(by_first[first[s]].of[0]++)] = {s, static_cast<int>(first[s])};
    return order;
}

// The engine's count of the subjects with events (`kept`, with their arms
// `side`) among themselves, their tallies written at their places in `out`.
void count_with_events(ranked_table& r, tier_ranks* tier, const std::vector<int>& kept,
                       scratch<std::uint8_t> side, int threads, tc_tallies& out) {
    ranked_table part;
    tier_ranks part_tier;
    {
        const scratch<int> place = places(r.nsubj, kept);
        restrict_ranks(r, kept, place, part);
        if (tier) restrict_tier(*tier, kept, place, part_tier);
    }
    r = ranked_table();
    if (tier) *tier = tier_ranks();
    tc_sort_count counter(part, std::move(side), threads);
    count_spent(counter, part, tier ? &part_tier : nullptr, out, kept.data());
}

}  // namespace

bool count_apart_eventless(ranked_table& r, tier_ranks* tier, const treatment_labels& labels,
                           int threads, tc_tallies& out) {
    const int n = r.nsubj;
    threads = std::max(1, threads);
    if (n == 0) return false;
    unset_scratch<unsigned> first = first_events(r, threads);
    std::int64_t eventless = 0;
    for (int s = 0; s < n; ++s) eventless += first[s] == no_event;
    if (4 * eventless < n) return false;
    std::vector<int> kept;
    kept.reserve(static_cast<size_t>(n - eventless));
    for (int s = 0; s < n; ++s)
        if (first[s] != no_event) kept.push_back(s);

    const int* arm = labels.subj_trt.begin();
    scratch<apart_tally> apart(static_cast<size_t>(n), apart_tally{0, 0});
    {
        scratch<arm_counts> counts;
        level_pairs_apart(r, arm, first, threads, counts, apart, out);
        if (tier) {
            std::int64_t tier_total[2] = {0, 0};
            const std::vector<ranked_table::timed> order = by_first_event(kept, first, counts);
            counts = scratch<arm_counts>();
            tier_apart(r, *tier, arm, first, order, apart, tier_total);
            if (out.W_level) {
                out.W_level[r.levels] += static_cast<double>(tier_total[0]);
                out.L_level[r.levels] += static_cast<double>(tier_total[1]);
            }
        }
    }
    first = unset_scratch<unsigned>();
    scratch<std::uint8_t> side(kept.size());
    for (size_t i = 0; i < kept.size(); ++i) side[i] = arm[kept[i]] == 1;
    count_with_events(r, tier, kept, std::move(side), threads, out);

    // The engine wrote the subjects with events; the pairs with subjects
    // without events are added to theirs and are all of the others'.
    std::int64_t W = static_cast<std::int64_t>(out.W), L = static_cast<std::int64_t>(out.L);
    size_t next = 0;
    for (int s = 0; s < n; ++s) {
        const bool treated = arm[s] == 1;
        const std::int32_t w = apart[static_cast<size_t>(s)].won;
        const std::int32_t l = apart[static_cast<size_t>(s)].lost;
        if (treated) {
            W += w;
            L += l;
        }
        if (next < kept.size() && kept[next] == s) {
            ++next;
            if (treated) {
                out.t_win[s] += w;
                out.t_loss[s] += l;
            } else {
                out.c_twin[s] += l;
                out.c_tloss[s] += w;
            }
            continue;
        }
        out.t_win[s] = treated ? w : 0.0;
        out.t_loss[s] = treated ? l : 0.0;
        out.c_twin[s] = treated ? 0.0 : l;
        out.c_tloss[s] = treated ? 0.0 : w;
    }
    out.W = static_cast<double>(W);
    out.L = static_cast<double>(L);
    out.T = static_cast<double>(static_cast<std::int64_t>(labels.n1) * labels.n0 - W - L);
    return true;
}

}  // namespace pelmora
