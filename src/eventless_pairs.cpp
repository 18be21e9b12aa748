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
// Counted in ranks, with each arm's subjects without events tallied by
// terminal rank and the others by rank of first event: a pass over the
// subjects, a prefix sum over the ranks and a look-up per subject and event.
// The engine then counts only the subjects with events among themselves. In
// trials most subjects have no event early in follow-up (the horizons of
// win_by_horizon()), and many never have one.
#include "eventless_pairs.h"
#include "parallel.h"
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

// The look-ups below go to places spread over arrays far larger than the
// caches, each known some iterations ahead: asked for that early, their
// memory arrives by the time it is read.
constexpr int ahead = 16;
inline void prefetch(const void* p) {
#if defined(__GNUC__)
    __builtin_prefetch(p);
#else
    (void)p;
#endif
}

// No event: -1 read as the largest unsigned value, above every rank, so that
// a subject's first event is a plain minimum.
constexpr unsigned no_event = static_cast<unsigned>(-1);

// The ranking restricted to the subjects `kept` (ascending), numbered 0..
// in that order; ranks and orders as in `r`.
void restrict_ranks(const ranked_table& r, const std::vector<int>& kept, ranked_table& at) {
    const size_t n = static_cast<size_t>(r.nsubj);
    const size_t m = kept.size();
    const int levels = r.levels;
    std::vector<int> place(n, -1);
    for (size_t i = 0; i < m; ++i) place[static_cast<size_t>(kept[i])] = static_cast<int>(i);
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
        to.clear();
        const size_t size = from.size();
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

}  // namespace

bool count_apart_eventless(ranked_table& r, const treatment_labels& labels, int threads,
                           bool spent, tc_tallies& out) {
    const int n = r.nsubj;
    const int levels = r.levels;
    threads = std::max(1, threads);
    if (n == 0) return false;
    const size_t un = static_cast<size_t>(n);
    // Each subject's first event rank.
    unset_scratch<unsigned> first(un);
    run_ranges(threads, n, [&](std::int64_t begin, std::int64_t end) {
        std::fill(first.begin() + begin, first.begin() + end, no_event);
        for (int k = 0; k < levels; ++k) {
            const int* rank = r.event.data() + static_cast<size_t>(k) * un;
            for (std::int64_t s = begin; s < end; ++s)
                first[s] = std::min(first[s], static_cast<unsigned>(rank[s]));
        }
    });
    std::int64_t eventless = 0;
    for (size_t s = 0; s < un; ++s) eventless += first[s] == no_event;
    if (4 * eventless < n) return false;
    std::vector<int> kept;
    kept.reserve(static_cast<size_t>(n - eventless));
    for (int s = 0; s < n; ++s)
        if (first[s] != no_event) kept.push_back(s);

    const int* arm = labels.subj_trt.begin();
    const int* terminal = r.terminal.data();
    const size_t ranks = static_cast<size_t>(r.nranks) + 2;
    // at_least[x].of[a]: the subjects of arm a without an event followed to
    // rank x or beyond (a terminal time of +infinity is rank nranks).
    scratch<arm_counts> at_least(ranks, arm_counts{{0, 0}});
    for (size_t s = 0; s < un; ++s) {
        if (s + ahead < un) prefetch(&at_least[static_cast<size_t>(terminal[s + ahead])]);
        if (first[s] == no_event) ++at_least[static_cast<size_t>(terminal[s])].of[arm[s] == 1];
    }
    for (size_t x = ranks - 1; x-- > 0;) {
        at_least[x].of[0] += at_least[x + 1].of[0];
        at_least[x].of[1] += at_least[x + 1].of[1];
    }
    // A subject with events loses to those of the other arm; by level, the
    // pairs won by the treated (wins[k]) and by control subjects (losses[k]).
    // `extra` holds, for a subject with events, its losses to subjects
    // without; for one without, its wins (filled in below).
    unset_scratch<std::int32_t> extra(un);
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
            extra[s] = at_least[first[s]].of[other];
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
    for (int k = 0; k < levels; ++k) {
        std::int64_t wins = 0, losses = 0;
        for (int w = 0; w < threads; ++w) {
            wins += per_level[static_cast<size_t>(w) * static_cast<size_t>(levels) + k][1];
            losses += per_level[static_cast<size_t>(w) * static_cast<size_t>(levels) + k][0];
        }
        if (out.W_level) {
            out.W_level[k] += static_cast<double>(wins);
            out.L_level[k] += static_cast<double>(losses);
        }
    }
    // by_first[x].of[a]: the subjects of arm a with a first event at rank x
    // or before.
    scratch<arm_counts>& by_first = at_least;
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
            extra[s] = by_first[static_cast<size_t>(terminal[s])].of[arm[s] != 1];
    }
    at_least = scratch<arm_counts>();
    first = unset_scratch<unsigned>();

    scratch<std::uint8_t> side(kept.size());
    for (size_t i = 0; i < kept.size(); ++i) side[i] = arm[kept[i]] == 1;
    {
        ranked_table part;
        restrict_ranks(r, kept, part);
        if (spent) r = ranked_table();
        tc_sort_count counter(part, std::move(side), threads);
        counter.count_levels(nullptr, out);
        counter.release();
        part = ranked_table();
        counter.write(out, kept.data());
    }
    // Every pair of a subject without events is won by it or tied: its wins
    // are the other side's losses, counted once from each end.
    for (int s : kept) {
        if (arm[s] == 1)
            out.t_loss[s] += extra[static_cast<size_t>(s)];
        else
            out.c_twin[s] += extra[static_cast<size_t>(s)];
    }
    std::int64_t W = static_cast<std::int64_t>(out.W), L = static_cast<std::int64_t>(out.L);
    size_t next = 0;
    for (int s = 0; s < n; ++s) {
        if (next < kept.size() && kept[next] == s) {
            ++next;
            continue;
        }
        const bool treated = arm[s] == 1;
        out.t_win[s] = treated ? extra[static_cast<size_t>(s)] : 0.0;
        out.t_loss[s] = 0;
        out.c_twin[s] = 0;
        out.c_tloss[s] = treated ? 0.0 : extra[static_cast<size_t>(s)];
        (treated ? W : L) += extra[static_cast<size_t>(s)];
    }
    out.W = static_cast<double>(W);
    out.L = static_cast<double>(L);
    out.T = static_cast<double>(static_cast<std::int64_t>(labels.n1) * labels.n0 - W - L);
    return true;
}

}  // namespace pelmora
