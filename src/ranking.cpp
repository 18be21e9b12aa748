#include "ranking.h"
#include "radix_sort.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

namespace pelmora {

namespace {

// A finite time and where it came from: slots below nevent are events
// (subject-major, as the table stores them), the rest terminal times.
struct timed_slot {
    double time;
    std::uint64_t slot;
};

// Every finite time of the table in increasing order, into `finite`; an
// infinite terminal time is marked -1 in r.terminal until the ranks are known.
void sort_finite_times(const subject_table& table, int threads, ranked_table& r,
                       unset_scratch<timed_slot>& finite) {
    const size_t n = static_cast<size_t>(r.nsubj);
    const size_t nevent = n * r.levels;
    gather_kept(threads, static_cast<std::int64_t>(nevent + n), finite,
                [&](std::int64_t i, timed_slot& e) {
                    const size_t slot = static_cast<size_t>(i);
                    const double x = slot < nevent ? table.event_time[slot]
                                                   : table.terminal_time[slot - nevent];
                    if (!std::isfinite(x)) {
                        if (slot >= nevent) r.terminal[slot - nevent] = -1;
                        return false;
                    }
                    e = {x, slot};
                    return true;
                });
    unset_scratch<timed_slot> buffer;
    radix_sort(
        finite, buffer, [](const timed_slot& e) { return ordered_bits(e.time); }, threads);
}

}  // namespace

void rank_times(const subject_table& table, int threads, ranked_table& r, bool with_orders) {
    r.nsubj = static_cast<int>(table.terminal_time.size());
    r.levels = table.levels;
    const size_t n = static_cast<size_t>(r.nsubj);
    const size_t nevent = n * r.levels;
    r.event.assign(nevent, -1);
    r.terminal.resize(n);
    unset_scratch<timed_slot> finite;
    sort_finite_times(table, threads, r, finite);

    // Ranks in two passes over ranges of the sorted times: each range counts
    // the new values it starts and its entries of each list, and then,
    // knowing where the ranges before it end, writes its own.
    const size_t m = finite.size();
    const int parts = static_cast<int>(
        std::max<size_t>(1, std::min<size_t>(static_cast<size_t>(threads), m >> 15)));
    const size_t lists = static_cast<size_t>(r.levels) + 1;  // each level's events, then terminal times
    auto list_of = [&](std::uint64_t slot) {
        return slot < nevent ? static_cast<size_t>(slot % r.levels) : lists - 1;
    };
    auto starts_value = [&](size_t i) { return i == 0 || finite[i].time != finite[i - 1].time; };
    std::vector<std::int64_t> before(static_cast<size_t>(parts + 1) * (lists + 1), 0);
    auto counts = [&](int p) { return before.data() + static_cast<size_t>(p) * (lists + 1); };
    run_chunks(parts, parts, [&](int, std::int64_t p) {
        std::int64_t* mine = counts(static_cast<int>(p) + 1);
        for (size_t i = m * p / parts, end = m * (p + 1) / parts; i < end; ++i) {
            mine[lists] += starts_value(i);
            ++mine[list_of(finite[i].slot)];
        }
    });
    for (int p = 0; p < parts; ++p)
        for (size_t l = 0; l <= lists; ++l) counts(p + 1)[l] += counts(p)[l];
    const std::int64_t* total = counts(parts);
    r.by_event.resize(with_orders ? static_cast<size_t>(r.levels) : 0);
    for (int k = 0; with_orders && k < r.levels; ++k)
        r.by_event[k].resize(static_cast<size_t>(total[k]));
    r.by_terminal.resize(with_orders ? n : 0);
    r.nranks = static_cast<int>(total[lists]);
    run_chunks(parts, parts, [&](int, std::int64_t p) {
        std::vector<std::int64_t> next(counts(static_cast<int>(p)),
                                       counts(static_cast<int>(p)) + lists + 1);
        int rank = static_cast<int>(next[lists]) - 1;
        for (size_t i = m * p / parts, end = m * (p + 1) / parts; i < end; ++i) {
            rank += starts_value(i);
            const std::uint64_t slot = finite[i].slot;
            const size_t l = list_of(slot);
            if (l < lists - 1) {
                const int s = static_cast<int>(slot / r.levels);
                r.event[l * n + s] = rank;
                if (with_orders) r.by_event[l][static_cast<size_t>(next[l]++)] = {s, rank};
            } else {
                const int s = static_cast<int>(slot - nevent);
                r.terminal[s] = rank;
                if (with_orders) r.by_terminal[static_cast<size_t>(next[l]++)] = {s, rank};
            }
        }
    });
    size_t j = static_cast<size_t>(total[lists - 1]);
    for (size_t s = 0; s < n; ++s)
        if (r.terminal[s] < 0) {
            r.terminal[s] = r.nranks;
            if (with_orders) r.by_terminal[j++] = {static_cast<int>(s), r.nranks};
        }
}

void rank_scores(const score_tier& tier, int n, tier_ranks& t) {
    const double* score = tier.score;
    const double margin = tier.margin;
    // The scored subjects by score, ties in subject order: a stable radix
    // sort of them taken in subject order, -0 read as 0 so that it ties.
    struct keyed {
        std::uint64_t key;
        int subject;
    };
    unset_scratch<keyed> by_score, buffer;
    by_score.resize(static_cast<size_t>(n));
    size_t m = 0;
    for (int s = 0; s < n; ++s)
        if (!std::isnan(score[s])) by_score[m++] = {ordered_bits(score[s] + 0.0), s};
    by_score.resize(m);
    radix_sort(by_score, buffer, [](const keyed& e) { return e.key; });
    t.scored = static_cast<int>(m);
    t.by_rank.resize(m);
    scratch<double> sorted(m);
    for (size_t i = 0; i < m; ++i) {
        t.by_rank[i] = by_score[i].subject;
        sorted[i] = score[by_score[i].subject];
    }
    t.rank.assign(static_cast<size_t>(n), -1);
    t.below.assign(static_cast<size_t>(n), 0);
    t.above.assign(static_cast<size_t>(n), 0);
    t.value.assign(static_cast<size_t>(n), t.scored);
    // Both bounds only move up as the score does (a difference of scores
    // grows with the one subtracted from, and shrinks with the other): two
    // pointers in one pass.
    int below = 0, above = 0;
    for (int i = 0; i < t.scored; ++i) {
        const int b = t.by_rank[i];
        const double sb = sorted[i];
        while (below < t.scored && sb - sorted[below] > margin) ++below;
        while (above < t.scored && !(sorted[above] - sb > margin)) ++above;
        t.rank[b] = i;
        t.value[b] = i;
        t.below[b] = below;
        t.above[b] = above;
    }
}

}  // namespace pelmora
