#include "tc_counter.h"
#include "parallel.h"

#include <algorithm>
#include <cstdint>

namespace pelmora {

namespace {

// Calls run(rank, p, q) for each run [p, q) of entries of equal rank, in order.
template <class Entries, class Run>
void for_each_rank_run(const Entries& entries, Run&& run) {
    for (size_t p = 0; p < entries.size();) {
        const int rank = entries[p].rank;
        size_t q = p;
        while (q < entries.size() && entries[q].rank == rank) ++q;
        run(rank, p, q);
        p = q;
    }
}

// How far ahead in a sweep's entries the memory of a visit is asked for:
// the entries' positions are random, and their misses of the cache are
// most of the sweeps' time at ten million subjects.
constexpr size_t prefetch_ahead = 12;
constexpr int prefetch_ahead_groups = 16;

}  // namespace

tc_counter::tc_counter(const ranked_table& r, const std::uint8_t* side, int threads)
    : r_(r), n_(r.nsubj), side_(side), threads_(threads) {
    restart();
}

void tc_counter::restart() {
    for (auto* v : {&wins_group_, &losses_group_, &wins_member_, &losses_member_, &wins_ext_,
                    &losses_ext_, &ended_ext_})
        v->assign(static_cast<size_t>(n_), 0);
}

void tc_counter::release() {
    spot_ = scratch<position_counts>();
    event_entries_ = unset_scratch<event_entry>();
    ended_entries_ = unset_scratch<ended_entry>();
    for (position_tree* trees : {member_tree_, ext_tree_, survivor_tree_})
        for (int o = 0; o < 2; ++o) trees[o] = position_tree();
}

void tc_counter::reset_trees(position_tree* trees, int c) {
    for (int o = 0; o < 2; ++o)
        if (c != o) trees[o].reset(spot_[n_].compact);
}

// A level's (or the tier's) counts, in two steps: what each position needs
// to know, then the tasks that count, on the threads.
void tc_counter::count(int k, const tier_ranks* tier, const level_layout& lay,
                       std::int64_t total[2]) {
    mark_positions(k, tier != nullptr, lay);
    if (lay.any_extension && !tier) gather_entries(k, lay);
    run_tasks(k, tier, lay, total);
    // What the positions and sweeps needed is dead until the next level:
    // its memory goes back rather than sit beside the next layout's sort.
    release();
}

// Fills spot_ (see position_counts) for the layout: the treated subjects
// below each position, and where ranges exist, the members whose ranges hold
// it and the compact positions.
void tc_counter::mark_positions(int k, bool tier, const level_layout& lay) {
    const int n = n_;
    spot_.resize(static_cast<size_t>(n) + 1);
    position_counts* spot = spot_.data();
    spot[0] = {0, 0, {0, 0}, {0, 0}};
    for (int p = 0; p < n; ++p)
        spot[p + 1] = {0, spot[p].treated_below + side_[lay.order[p]], {0, 0}, {0, 0}};
    if (lay.any_extension) {
        // The ranges' ends, then running sums.
        for (int b = 0; b < n; ++b) {
            if (b + prefetch_ahead < static_cast<size_t>(n)) {
                const level_layout::place& next = lay.at[b + prefetch_ahead];
                prefetch_for_write(&spot[next.ext_lo]);
                prefetch_for_write(&spot[next.ext_hi]);
            }
            const level_layout::place& at = lay.at[b];
            if (at.ext_lo == at.ext_hi) continue;
            const int c = side_[b];
            ++spot[at.ext_lo].covered[c];
            --spot[at.ext_hi].covered[c];
            if (!tier && r_.event_at(b, k) >= 0) {
                ++spot[at.ext_lo].covered_event[c];
                --spot[at.ext_hi].covered_event[c];
            }
        }
        for (int p = 0; p < n; ++p) {
            position_counts& next = spot[p + 1];
            const position_counts& here = spot[p];
            for (int c = 0; c < 2; ++c) {
                next.covered[c] += here.covered[c];
                next.covered_event[c] += here.covered_event[c];
            }
            next.compact = here.compact + (here.covered[0] + here.covered[1] > 0);
        }
    }
}

// Tasks handed out in turn to the threads, the longest first: with
// extensions, the sweeps, then chunks of groups (members against their
// group) filling in; without, the chunks of groups alone. The score
// tier: two tasks. On up to two threads there are two sweeps, the
// members' and the extensions', each taking both sides at once: they
// take about as long as each other, and the chunks of groups even out
// the end. On more, a sweep would be the longest task, so the extensions' sweep
// is two (see count_extensions_ended) and each sweep is cut in two, one
// for the subjects of each side: six sweeps, each walking every entry,
// which costs more in all but finishes sooner.
void tc_counter::run_tasks(int k, const tier_ranks* tier, const level_layout& lay,
                           std::int64_t total[2]) {
    const scratch<group_chunk> chunk = group_chunks(lay, n_, threads_);
    const std::int64_t group_tasks = static_cast<std::int64_t>(chunk.size());
    const int sides = threads_ > 2 ? 2 : 1;
    const int sweeps = lay.any_extension ? (sides == 2 ? 6 : 2) : 0;
    const std::int64_t tasks = tier ? 2 : sweeps + group_tasks;
    scratch<std::int64_t> task_total(2 * static_cast<size_t>(tasks), 0);
    run_chunks(threads_, tasks, [&](int, std::int64_t t) {
        // Counted on the task's own stack and stored once: tasks' totals
        // side by side share a cache line, which two threads adding to them
        // pair by pair would pass back and forth.
        std::int64_t into[2] = {0, 0};
        if (tier) {
            if (t == 0) {
                count_tier_groups(*tier, lay, into);
                if (lay.any_extension) count_tier_members(*tier, lay, into);
            } else if (lay.any_extension) {
                count_tier_extensions(*tier, lay, into);
            }
        } else if (t >= sweeps) {
            count_groups(lay, chunk[t - sweeps], into);
        } else {
            const int sweep = static_cast<int>(t) / sides;
            const int c = sides == 2 ? static_cast<int>(t) % 2 : both_sides;
            if (sweep == 0)
                count_members(c, into);
            else if (sides == 1)
                count_extensions(k, lay, c, into, true);
            else if (sweep == 1)
                count_extensions_ended(c, into);
            else
                count_extensions(k, lay, c, into, false);
        }
        task_total[2 * t] = into[0];
        task_total[2 * t + 1] = into[1];
    });
    for (std::int64_t t = 0; t < tasks; ++t) {
        total[0] += task_total[2 * t];
        total[1] += task_total[2 * t + 1];
    }
}

// Members against their group: for one with the event at x, the opponents
// with an earlier event lose, those with a later one or none and a terminal
// time reaching x win; one without the event beats those with an event at or
// before its terminal time. Two merges over the group's sorted runs; a part
// of a group merges its share of each run from where the merge would be, by
// binary search, with the counts by side before it from the positions'
// running counts of treated subjects.
void tc_counter::count_groups(const level_layout& lay, const group_chunk& chunk,
                              std::int64_t total[2]) {
    const int* order = lay.order.data();
    // By position, in the order the merges read them: the level's event
    // time of the members with it, past every time their terminal time for
    // the rest (level_values), and each subject's side from the running
    // count of treated subjects.
    const int* value = lay.value.data();
    const int past = r_.nranks + 1;
    const position_counts* spot = spot_.data();
    auto side_at = [&](int p) { return of_side(1, p, p + 1); };
    // Subjects of each side at positions [p, q).
    auto by_side = [&](int p, int q, int into[2]) {
        into[1] = spot[q].treated_below - spot[p].treated_below;
        into[0] = q - p - into[1];
    };
    // The counts are by subject, so random in position order: asked for
    // ahead of their update.
    auto ask_counts = [&](int p, int end) {
        if (p + prefetch_ahead_groups < end) {
            const int b = order[p + prefetch_ahead_groups];
            prefetch_for_write(&wins_group_[b]);
            prefetch_for_write(&losses_group_[b]);
        }
    };
    for (int g = chunk.g0; g < chunk.g1; ++g) {
        const group_info& grp = lay.groups[g];
        if (grp.event_end == grp.lo) continue;  // no pair is decided here
        int events[2], survivors[2];
        by_side(grp.lo, grp.event_end, events);
        by_side(grp.event_end, grp.hi, survivors);
        if (events[0] + survivors[0] == 0 || events[1] + survivors[1] == 0) continue;

        // This chunk's share of each run: of those with the event, from the
        // start of a run of equal times.
        auto share = [&](int lo, int hi, int part) {
            return lo + static_cast<int>(static_cast<std::int64_t>(hi - lo) * part / chunk.parts);
        };
        auto run_start = [&](int p) {
            while (p > grp.lo && p < grp.event_end && value[p] == value[p - 1]) ++p;
            return p;
        };
        const int e0 = run_start(share(grp.lo, grp.event_end, chunk.part));
        const int e1 = run_start(share(grp.lo, grp.event_end, chunk.part + 1));
        const int s0 = share(grp.event_end, grp.hi, chunk.part);
        const int s1 = share(grp.event_end, grp.hi, chunk.part + 1);

        int earlier[2], survivors_before[2];
        by_side(grp.lo, e0, earlier);
        int j = grp.event_end;
        if (e0 > grp.lo && e0 < e1) {
            const int x = value[e0];
            j = static_cast<int>(std::partition_point(value + grp.event_end, value + grp.hi,
                                                      [&](int v) { return v - past < x; }) -
                                 value);
        }
        by_side(grp.event_end, j, survivors_before);
        for (int p = e0; p < e1;) {
            const int x = value[p];
            int run[2] = {0, 0};
            int q = p;
            for (; q < e1 && value[q] == x; ++q) ++run[side_at(q)];
            for (; j < grp.hi && value[j] - past < x; ++j) ++survivors_before[side_at(j)];
            for (int i = p; i < q; ++i) {
                ask_counts(i, e1);
                const int b = order[i];
                const int side = side_at(i);
                const int o = 1 - side;
                const int w = earlier[o];
                const int l = events[o] - earlier[o] - run[o] + survivors[o] - survivors_before[o];
                wins_group_[b] += w;
                losses_group_[b] += l;
                if (side) {
                    total[0] += w;
                    total[1] += l;
                }
            }
            earlier[0] += run[0];
            earlier[1] += run[1];
            p = q;
        }
        int i = grp.lo;
        if (s0 > grp.event_end && s0 < s1) {
            const int t = value[s0] - past;
            i = static_cast<int>(std::partition_point(value + grp.lo, value + grp.event_end,
                                                      [&](int v) { return v <= t; }) -
                                 value);
        }
        int reached[2];
        by_side(grp.lo, i, reached);
        for (int p = s0; p < s1; ++p) {
            ask_counts(p, s1);
            const int side = side_at(p);
            const int terminal = value[p] - past;
            for (; i < grp.event_end && value[i] <= terminal; ++i) ++reached[side_at(i)];
            const int w = reached[1 - side];
            wins_group_[order[p]] += w;
            if (side) total[0] += w;
        }
    }
}

// Members against the extensions in their range, swept in order of time:
// one with the event at x beats those with an earlier event and loses to
// the rest but those with the event at x; one without beats those with an
// event at or before its terminal time. The members of side c (or of
// both), against the events of the other side.
void tc_counter::count_members(int c, std::int64_t total[2]) {
    const unset_scratch<event_entry>& events = event_entries_;
    const unset_scratch<ended_entry>& ended = ended_entries_;
    position_tree* tree = member_tree_;
    reset_trees(tree, c);
    size_t j = 0;
    auto survivors_until = [&](int v) {
        for (; j < ended.size() && ended[j].rank < v; ++j) {
            if (j + prefetch_ahead < ended.size()) {
                const ended_entry& next = ended[j + prefetch_ahead];
                tree[1 - next.side].prefetch(next.lo);
                tree[1 - next.side].prefetch(next.hi);
                prefetch_for_write(&wins_member_[next.subject]);
            }
            const ended_entry& b = ended[j];
            if (!counts(c, b.side)) continue;
            const int w = tree[1 - b.side].in_range(b.lo, b.hi);
            wins_member_[b.subject] += w;
            if (b.side) total[0] += w;
        }
    };
    for_each_rank_run(events, [&](int x, size_t p, size_t q) {
        survivors_until(x);
        for (size_t i = p; i < q; ++i) {
            if (i + prefetch_ahead < events.size()) {
                const event_entry& next = events[i + prefetch_ahead];
                tree[1 - next.side].prefetch(next.lo);
                tree[1 - next.side].prefetch(next.hi);
                tree[next.side].prefetch(next.pos);
                prefetch_for_write(&wins_member_[next.subject]);
                prefetch_for_write(&losses_member_[next.subject]);
            }
            const event_entry& b = events[i];
            if (!counts(c, b.side) || b.lo == b.hi) continue;
            const int w = tree[1 - b.side].in_range(b.lo, b.hi);
            wins_member_[b.subject] += w;
            if (b.side) total[0] += w;
        }
        for (size_t i = p; i < q; ++i) {
            const event_entry& s = events[i];
            if (s.side == c || s.cover == 0) continue;  // no member it would count against
            tree[s.side].add(s.pos, 1);
        }
        for (size_t i = p; i < q; ++i) {
            const event_entry& b = events[i];
            if (!counts(c, b.side) || b.lo == b.hi) continue;
            const int l = b.opposite - tree[1 - b.side].in_range(b.lo, b.hi);
            losses_member_[b.subject] += l;
            if (b.side) total[1] += l;
        }
    });
    survivors_until(r_.nranks + 1);
}

// The same pairs from the extensions' side: s, in the ranges of members b,
// beats those with the event before its own (or any event, s having none)
// and loses, having the event at y, to those with an event after y or none
// and a terminal time reaching y. Range updates, point queries: here the
// members with the event, the losses counted as every member but those with
// the event at or before y; count_extensions_ended finds the members without
// the event whose terminal time comes before y, which those losses include.
// The extensions of side c (or of both), against the members of the other
// side. With `ended_too`, the sweep of count_extensions_ended runs in the
// same pass and the losses come out exact.
void tc_counter::count_extensions(int k, const level_layout& lay, int c, std::int64_t total[2],
                                  bool ended_too) {
    const unset_scratch<event_entry>& events = event_entries_;
    const int* event = r_.event.data() + static_cast<size_t>(k) * n_;
    position_tree* with_event = ext_tree_;
    position_tree* survivor = survivor_tree_;
    reset_trees(with_event, c);
    if (ended_too) reset_trees(survivor, c);
    size_t j = 0;
    for_each_rank_run(events, [&](int y, size_t p, size_t q) {
        if (ended_too) add_ended_before(c, y, j);
        for (size_t i = p; i < q; ++i) {
            if (i + prefetch_ahead < events.size()) {
                const event_entry& next = events[i + prefetch_ahead];
                with_event[1 - next.side].prefetch(next.pos + 1);
                with_event[next.side].prefetch(next.lo);
                with_event[next.side].prefetch(next.hi);
                if (ended_too) survivor[1 - next.side].prefetch(next.pos + 1);
                prefetch_for_write(&wins_ext_[next.subject]);
                prefetch_for_write(&losses_ext_[next.subject]);
            }
            const event_entry& s = events[i];
            if (!counts(c, s.side) || s.cover == 0) continue;
            const int w = with_event[1 - s.side].at(s.pos);
            wins_ext_[s.subject] += w;
            if (s.side) total[0] += w;
        }
        for (size_t i = p; i < q; ++i) {
            const event_entry& b = events[i];
            if (b.side != c && b.lo < b.hi) with_event[b.side].add_range(b.lo, b.hi, 1);
        }
        for (size_t i = p; i < q; ++i) {
            const event_entry& s = events[i];
            if (!counts(c, s.side) || s.cover == 0) continue;
            const int o = 1 - s.side;
            const int l = s.cover - with_event[o].at(s.pos) - (ended_too ? survivor[o].at(s.pos) : 0);
            losses_ext_[s.subject] += l;
            if (s.side) total[1] += l;
        }
    });
    for (int s = 0; s < n_; ++s) {
        if (s + prefetch_ahead < static_cast<size_t>(n_))
            prefetch(&spot_[lay.at[s + prefetch_ahead].pos]);
        if (!counts(c, side_[s]) || event[s] >= 0) continue;
        const int w = spot_[lay.at[s].pos].covered_event[1 - side_[s]];
        wins_ext_[s] += w;
        if (side_[s]) total[0] += w;
    }
}

// The survivor trees' walk: adds the ranges of the members of the other side
// than c (of either side, for both sides) without the level's event whose
// terminal time comes before y, the walk in order of terminal time going on
// from j.
void tc_counter::add_ended_before(int c, int y, size_t& j) {
    const unset_scratch<ended_entry>& ended = ended_entries_;
    for (; j < ended.size() && ended[j].rank < y; ++j) {
        if (j + prefetch_ahead < ended.size()) {
            const ended_entry& next = ended[j + prefetch_ahead];
            survivor_tree_[next.side].prefetch(next.lo);
            survivor_tree_[next.side].prefetch(next.hi);
        }
        const ended_entry& b = ended[j];
        if (b.side != c) survivor_tree_[b.side].add_range(b.lo, b.hi, 1);
    }
}

// For each s of side c (or of both) with the event at y, the members of the
// other side in its range without the event whose terminal time comes before
// y: undecided pairs, which count_extensions counted among s's losses. A
// sweep of its own, so that it can run beside the other.
void tc_counter::count_extensions_ended(int c, std::int64_t total[2]) {
    const unset_scratch<event_entry>& events = event_entries_;
    position_tree* survivor = survivor_tree_;
    reset_trees(survivor, c);
    size_t j = 0;
    for_each_rank_run(events, [&](int y, size_t p, size_t q) {
        add_ended_before(c, y, j);
        for (size_t i = p; i < q; ++i) {
            if (i + prefetch_ahead < events.size()) {
                const event_entry& next = events[i + prefetch_ahead];
                survivor[1 - next.side].prefetch(next.pos + 1);
                prefetch_for_write(&ended_ext_[next.subject]);
            }
            const event_entry& s = events[i];
            if (!counts(c, s.side) || s.cover == 0) continue;
            const int ended = survivor[1 - s.side].at(s.pos);
            ended_ext_[s.subject] += ended;
            if (s.side) total[1] -= ended;
        }
    });
}

// The entries of the sweeps, for level k (see event_entry and ended_entry).
void tc_counter::gather_entries(int k, const level_layout& lay) {
    constexpr std::int64_t ahead = static_cast<std::int64_t>(prefetch_ahead);
    const scratch<ranked_table::timed>& by_event = r_.by_event[k];
    const scratch<ranked_table::timed>& by_terminal = r_.by_terminal;
    const int* event = r_.event.data() + static_cast<size_t>(k) * n_;
    const position_counts* spot = spot_.data();
    // Each entry reads a subject's place, then three positions: the place is
    // asked for two dozen entries ahead, the positions a dozen, once the
    // place has come.
    auto ask = [&](const scratch<ranked_table::timed>& walk, std::int64_t i) {
        const std::int64_t end = static_cast<std::int64_t>(walk.size());
        if (i + 2 * ahead < end) prefetch(&lay.at[walk[i + 2 * ahead].subject]);
        if (i + ahead < end) {
            const level_layout::place& next = lay.at[walk[i + ahead].subject];
            prefetch(&spot[next.pos]);
            prefetch(&spot[next.ext_lo]);
            prefetch(&spot[next.ext_hi]);
        }
    };
    gather_kept(threads_, static_cast<std::int64_t>(by_event.size()), event_entries_,
                [&](std::int64_t i, event_entry& e) {
                    ask(by_event, i);
                    const int s = by_event[i].subject;
                    const level_layout::place& at = lay.at[s];
                    const int side = side_[s];
                    const position_counts& here = spot[at.pos];
                    const int cover = here.covered[1 - side];
                    const bool member = at.ext_lo < at.ext_hi;
                    if (!member && cover == 0) return false;
                    e = {by_event[i].rank, s, here.compact, spot[at.ext_lo].compact,
                         spot[at.ext_hi].compact, cover,
                         member ? of_side(1 - side, at.ext_lo, at.ext_hi) : 0, side};
                    return true;
                });
    gather_kept(threads_, static_cast<std::int64_t>(by_terminal.size()), ended_entries_,
                [&](std::int64_t i, ended_entry& e) {
                    ask(by_terminal, i);
                    const int s = by_terminal[i].subject;
                    const level_layout::place& at = lay.at[s];
                    if (at.ext_lo == at.ext_hi || event[s] >= 0) return false;
                    e = {by_terminal[i].rank, s, spot[at.ext_lo].compact, spot[at.ext_hi].compact,
                         side_[s]};
                    return true;
                });
}

}  // namespace pelmora
