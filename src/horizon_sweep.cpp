// The horizons' sweep.
//
// When every event of a subject lies at or before its terminal time, a pair
// (a, b) is decided by its event times cut at m = min(t_a, t_b): read each
// level's event after m as no event, and the levels, from the most important
// down, go to the later event, no event beating any. (The one of the two
// with the earlier terminal time has all its events by m. An event of the
// other after m is later than any of the first's, and beats it as no event
// would; and where only one had the event by m the other, followed to m at
// least, wins.) Cut at a horizon h, the records compare the same way at
// min(t_a, t_b, h).
//
// So each subject's events, entered one time at a time, walk it through a
// few states: its event times up to a time, later ones read as none. Sorted
// once in that order (levels from the most important, no event last, then
// the score), the states' positions decide every pair: at any time, a
// subject beats the subjects at lower positions outside its class of equal
// event times, and within its class those the score tier gives it.
//
// The sweep walks time upwards. A subject whose follow-up ends at t is
// compared at t with every subject still followed (their states at t), and
// the subjects still followed are compared with it, at its last state, for
// as long as they are: each keeps a count against those ended, read at the
// arrival and departure of its own states. At a horizon h the subjects whose
// follow-up ended by h have their tallies of the last horizon (their pairs
// are compared at their own end, by h); those still followed have, besides
// their counts against the ended, their ranks among each other at h.
//
// Two sweeps run side by side, one per arm: the sweep of arm A holds the
// positions of A's subjects still followed and of the other arm's ended, so
// that they share no memory they write. At one time rank the states entered
// come first, then the ends of the control arm, then those of the treated:
// each pair ending at the same time is counted once a side, and once in the
// counts by level (by the sweep of the treated arm).
#include "horizon_sweep.h"
#include "radix_sort.h"

#include <algorithm>
#include <utility>

namespace pelmora {

namespace {

// A state and the key it is sorted on, one key at a time.
struct keyed_state {
    std::uint64_t key;
    int state;
};

}  // namespace

horizon_sweep::horizon_sweep(const ranked_table& r, std::vector<double> rank_time,
                             const tier_ranks* tier, const treatment_labels& labels,
                             int threads)
    : n_(r.nsubj), levels_(r.levels), threads_(std::max(1, threads)), n1_(labels.n1),
      n0_(labels.n0), tier_(tier != nullptr), rank_time_(std::move(rank_time)) {
    const int n = n_;
    const int levels = levels_;
    arm_.assign(static_cast<size_t>(n), 0);
    for (int s : labels.treated_subjects) arm_[static_cast<size_t>(s)] = 1;
    terminal_rank_.assign(r.terminal.begin(), r.terminal.end());

    // Each subject's states: before any event, then one per distinct event
    // time (events at one time enter together), entered at that rank.
    first_state_.assign(static_cast<size_t>(n) + 1, 0);
    scratch<int> entry;  // by state: the rank at which it is entered, -1 for the first
    {
        std::vector<int> own(static_cast<size_t>(levels));
        auto distinct_events = [&](int s) {
            int m = 0;
            for (int k = 0; k < levels; ++k) {
                const int e = r.event_at(s, k);
                if (e >= 0) own[static_cast<size_t>(m++)] = e;
            }
            std::sort(own.begin(), own.begin() + m);
            return static_cast<int>(std::unique(own.begin(), own.begin() + m) - own.begin());
        };
        for (int s = 0; s < n; ++s) first_state_[s + 1] = first_state_[s] + 1 + distinct_events(s);
        states_ = first_state_[static_cast<size_t>(n)];
        entry.resize(static_cast<size_t>(states_));
        for (int s = 0; s < n; ++s) {
            const int m = distinct_events(s);
            int* at = entry.data() + first_state_[s];
            at[0] = -1;
            for (int j = 0; j < m; ++j) at[j + 1] = own[static_cast<size_t>(j)];
        }
    }
    const int N = states_;

    // The states in order: by the score (no score last), then each level from
    // the least important up, the event's rank or past every rank for none.
    unset_scratch<keyed_state> order, buffer;
    order.resize(static_cast<size_t>(N));
    scratch<int> state_subject(static_cast<size_t>(N));
    for (int s = 0; s < n; ++s)
        for (int i = first_state_[s]; i < first_state_[s + 1]; ++i) state_subject[i] = s;
    for (int i = 0; i < N; ++i) order[i] = {0, i};
    auto level_key = [&](int i, int k) -> std::uint64_t {
        const int e = r.event_at(state_subject[i], k);
        return static_cast<std::uint64_t>(e >= 0 && e <= entry[i] ? e : r.nranks);
    };
    if (tier) {
        for (keyed_state& e : order)
            e.key = static_cast<std::uint64_t>(tier->value[state_subject[e.state]]);
        radix_sort(order, buffer, [](const keyed_state& e) { return e.key; }, threads_);
    }
    for (int k = 0; k < levels; ++k) {
        for (keyed_state& e : order) e.key = level_key(e.state, k);
        radix_sort(order, buffer, [](const keyed_state& e) { return e.key; }, threads_);
    }
    buffer = unset_scratch<keyed_state>();
    position_.resize(static_cast<size_t>(N));
    subject_at_.resize(static_cast<size_t>(N));
    for (int p = 0; p < N; ++p) {
        position_[order[p].state] = p;
        subject_at_[p] = state_subject[order[p].state];
    }

    // The blocks of each level: a block starts where a state differs from
    // the one before at the level or above (`top`: the highest level that
    // differs, -1 for none).
    {
        scratch<int> top(static_cast<size_t>(N), levels);
        for (int p = 1; p < N; ++p) {
            const int a = order[p - 1].state, b = order[p].state;
            int k = levels - 1;
            while (k >= 0 && level_key(a, k) == level_key(b, k)) --k;
            top[p] = k;
        }
        lo_.resize(static_cast<size_t>(levels) * N);
        hi_.resize(static_cast<size_t>(levels) * N);
        for (int j = 0; j < levels; ++j) {
            int* lo = lo_.data() + static_cast<size_t>(j) * N;
            int* hi = hi_.data() + static_cast<size_t>(j) * N;
            for (int p = 0; p < N; ++p) lo[p] = top[p] >= j ? p : lo[p - 1];
            for (int p = N - 1; p >= 0; --p) hi[p] = p + 1 == N || top[p + 1] >= j ? p + 1 : hi[p + 1];
        }
    }
    order = unset_scratch<keyed_state>();

    // The time lists of each arm: the states entered, by rank (a subject's in
    // its own order), and the ends of follow-up, by rank.
    for (int side = 0; side < 2; ++side) {
        size_t moves = 0, ends = 0;
        for (int s = 0; s < n; ++s)
            if (arm_[s] == side) {
                moves += static_cast<size_t>(first_state_[s + 1] - first_state_[s] - 1);
                ++ends;
            }
        moves_[side].resize(moves);
        ends_[side].resize(ends);
    }
    {
        size_t move_at[2] = {0, 0}, end_at[2] = {0, 0};
        for (int s = 0; s < n; ++s)
            for (int i = first_state_[s] + 1; i < first_state_[s + 1]; ++i)
                moves_[arm_[s]][move_at[arm_[s]]++] = {entry[i], s};
        for (const ranked_table::timed& e : r.by_terminal)
            ends_[arm_[e.subject]][end_at[arm_[e.subject]]++] = {e.rank, e.subject};
    }
    entry = scratch<int>();
    state_subject = scratch<int>();

    // The tier's bounds within each class, whose states are in order of
    // score: a subject's bounds rise with its score, so two pointers find
    // them in one pass over the class. A subject without a score neither
    // beats nor is beaten by the tier.
    if (tier) {
        lose_end_.resize(static_cast<size_t>(N));
        win_start_.resize(static_cast<size_t>(N));
        nan_end_.resize(static_cast<size_t>(N));
        auto value_at = [&](int p) { return tier->value[subject_at_[p]]; };
        for (int lo = 0; lo < N;) {
            const int hi = levels > 0 ? hi_[lo] : N;
            int scored_end = hi;
            while (scored_end > lo && value_at(scored_end - 1) == tier->scored) --scored_end;
            int below = lo, above = lo;
            for (int p = lo; p < hi; ++p) {
                const int s = subject_at_[p];
                nan_end_[p] = scored_end;
                if (p >= scored_end) {
                    lose_end_[p] = lo;
                    win_start_[p] = scored_end;
                    continue;
                }
                while (below < scored_end && value_at(below) < tier->below[s]) ++below;
                while (above < scored_end && value_at(above) < tier->above[s]) ++above;
                lose_end_[p] = below;
                win_start_[p] = above;
            }
            lo = hi;
        }
    }

    for (int side = 0; side < 2; ++side) {
        scratch<timed_subject> spare;
        radix_sort(moves_[side], spare,
                   [](const timed_subject& e) { return static_cast<std::uint64_t>(e.rank); },
                   threads_);
    }

    for (int side = 0; side < 2; ++side) {
        W_settled_[side].assign(static_cast<size_t>(levels) + 1, 0);
        L_settled_[side].assign(static_cast<size_t>(levels) + 1, 0);
    }
    restart();
}

void horizon_sweep::restart() {
    const size_t n = static_cast<size_t>(n_);
    state_.assign(first_state_.begin(), first_state_.end() - 1);
    settled_wins_.assign(n, 0);
    settled_losses_.assign(n, 0);
    arrival_wins_.assign(n, 0);
    arrival_losses_.assign(n, 0);
    final_wins_.assign(n, 0);
    final_losses_.assign(n, 0);
    for (int side = 0; side < 2; ++side) {
        present_[side].reset(states_);
        ended_[side].reset(states_);
        std::fill(W_settled_[side].begin(), W_settled_[side].end(), 0);
        std::fill(L_settled_[side].begin(), L_settled_[side].end(), 0);
        move_at_[side] = 0;
        end_at_[side][0] = end_at_[side][1] = 0;
    }
    for (int s = 0; s < n_; ++s) present_[arm_[s]].add(position_[first_state_[s]], 1);
    done_ = -1;
}

horizon_sweep::class_bounds horizon_sweep::bounds(int p) const {
    const int lo = levels_ > 0 ? lo_[p] : 0;
    const int hi = levels_ > 0 ? hi_[p] : states_;
    if (!tier_) return {lo, hi, hi, hi};
    return {lose_end_[p], win_start_[p], nan_end_[p], hi};
}

horizon_sweep::count_pair horizon_sweep::against(const position_tree& tree, int p) const {
    const class_bounds b = bounds(p);
    const int total = tree.below(states_);
    int losses = total - tree.below(b.win_start);
    if (b.nan_end < b.hi) losses -= tree.in_range(b.nan_end, b.hi);
    return {tree.below(b.lose_end), losses};
}

void horizon_sweep::split_by_level(const position_tree& tree, int p, bool treated,
                                   std::int64_t* W_level, std::int64_t* L_level,
                                   count_pair& total) const {
    // Against the subjects in the block of the level above and outside this
    // level's block the level decides: below it won, above it lost.
    const int N = states_;
    int outer_lo = 0, outer_hi = N;
    int below_outer_lo = 0, below_outer_hi = tree.below(N);
    const int all = below_outer_hi;
    auto add = [&](int slot, int wins, int losses) {
        (treated ? W_level : L_level)[slot] += wins;
        (treated ? L_level : W_level)[slot] += losses;
    };
    for (int k = levels_ - 1; k >= 0; --k) {
        const int lo = lo_[static_cast<size_t>(k) * N + p];
        const int hi = hi_[static_cast<size_t>(k) * N + p];
        const int below_lo = lo == outer_lo ? below_outer_lo : tree.below(lo);
        const int below_hi = hi == outer_hi ? below_outer_hi : tree.below(hi);
        add(k, below_lo - below_outer_lo, below_outer_hi - below_hi);
        outer_lo = lo;
        outer_hi = hi;
        below_outer_lo = below_lo;
        below_outer_hi = below_hi;
    }
    int wins = below_outer_lo;
    int losses = all - below_outer_hi;
    if (tier_) {
        const class_bounds b = bounds(p);
        const int tier_wins = tree.below(b.lose_end) - below_outer_lo;
        const int tier_losses = tree.in_range(b.win_start, b.nan_end);
        add(levels_, tier_wins, tier_losses);
        wins += tier_wins;
        losses += tier_losses;
    }
    total = {wins, losses};
}

void horizon_sweep::sweep(int own, int limit) {
    const int other = 1 - own;
    position_tree& present = present_[own];
    position_tree& ended = ended_[other];
    const scratch<timed_subject>& moves = moves_[own];
    std::int64_t* W_level = W_settled_[own].data();
    std::int64_t* L_level = L_settled_[own].data();
    size_t& m = move_at_[own];
    size_t* e = end_at_[own];
    auto last_position = [&](int s) { return position_[first_state_[s + 1] - 1]; };
    for (;;) {
        int rank = limit + 1;
        if (m < moves.size()) rank = std::min(rank, moves[m].rank);
        for (int side = 0; side < 2; ++side)
            if (e[side] < ends_[side].size()) rank = std::min(rank, ends_[side][e[side]].rank);
        if (rank > limit) break;
        // The own arm's states entered at this time: the count against the
        // ended is settled for the state left and started for the one entered.
        for (; m < moves.size() && moves[m].rank == rank; ++m) {
            const int s = moves[m].subject;
            const int from = position_[state_[s]];
            const int to = position_[++state_[s]];
            present.add(from, -1);
            present.add(to, 1);
            const count_pair left = against(ended, from);
            settled_wins_[s] += left.wins - arrival_wins_[s];
            settled_losses_[s] += left.losses - arrival_losses_[s];
            const count_pair entered = against(ended, to);
            arrival_wins_[s] = entered.wins;
            arrival_losses_[s] = entered.losses;
        }
        // The ends of follow-up at this time, the control arm's first.
        for (int side = 0; side < 2; ++side) {
            const scratch<timed_subject>& ends = ends_[side];
            size_t& i = e[side];
            for (; i < ends.size() && ends[i].rank == rank; ++i) {
                const int s = ends[i].subject;
                if (side == own) {
                    const int at = position_[state_[s]];
                    const count_pair last = against(ended, at);
                    settled_wins_[s] += last.wins - arrival_wins_[s];
                    settled_losses_[s] += last.losses - arrival_losses_[s];
                    arrival_wins_[s] = last.wins;
                    arrival_losses_[s] = last.losses;
                    present.add(at, -1);
                } else {
                    const int at = last_position(s);
                    count_pair total;
                    split_by_level(present, at, side == 1, W_level, L_level, total);
                    final_wins_[s] = total.wins;
                    final_losses_[s] = total.losses;
                    ended.add(at, 1);
                }
            }
        }
    }
}

void horizon_sweep::advance(int limit) {
    if (limit < done_) restart();
    if (limit == done_) return;
    run_chunks(std::min(threads_, 2), 2, [&](int, std::int64_t side) {
        sweep(static_cast<int>(side), limit);
    });
    done_ = limit;
}

void horizon_sweep::tallies_at(double horizon, tc_tallies& out) {
    const int limit =
        static_cast<int>(std::upper_bound(rank_time_.begin(), rank_time_.end(), horizon) -
                         rank_time_.begin()) - 1;
    advance(limit);
    const int N = states_;
    const size_t slots = static_cast<size_t>(levels_) + 1;

    // Every subject at its current state, by arm, and the control arm's
    // still followed: prefix counts over the positions.
    scratch<int> all[2], followed_control;
    for (int side = 0; side < 2; ++side) {
        scratch<int> ended;
        present_[side].all_below(all[side]);
        ended_[side].all_below(ended);
        for (int p = 0; p <= N; ++p) all[side][p] += ended[p];
    }
    present_[0].all_below(followed_control);

    // The subjects still followed: their counts against everyone (the ended
    // at their last states, the others at their current ones), and the
    // pairs of two such subjects by level, from the treated side.
    scratch<int> now_wins(static_cast<size_t>(n_)), now_losses(static_cast<size_t>(n_));
    const int parts = std::max(1, std::min(threads_, N >> 15));
    std::vector<std::vector<std::int64_t>> W_part(static_cast<size_t>(parts)),
        L_part(static_cast<size_t>(parts));
    run_chunks(parts, parts, [&](int, std::int64_t part) {
        std::vector<std::int64_t>& W = W_part[static_cast<size_t>(part)];
        std::vector<std::int64_t>& L = L_part[static_cast<size_t>(part)];
        W.assign(slots, 0);
        L.assign(slots, 0);
        const int from = static_cast<int>(static_cast<std::int64_t>(N) * part / parts);
        const int to = static_cast<int>(static_cast<std::int64_t>(N) * (part + 1) / parts);
        for (int p = from; p < to; ++p) {
            const int s = subject_at_[p];
            const int side = arm_[s];
            if (position_[state_[s]] != p || terminal_rank_[s] <= limit) continue;
            const scratch<int>& them = all[1 - side];
            const class_bounds b = bounds(p);
            const int wins = them[b.lose_end];
            const int losses = them[N] - them[b.hi] + them[b.nan_end] - them[b.win_start];
            now_wins[s] = settled_wins_[s] - arrival_wins_[s] + wins;
            now_losses[s] = settled_losses_[s] - arrival_losses_[s] + losses;
            if (side == 0) continue;
            const int* c = followed_control.data();
            int outer_lo = 0, outer_hi = N;
            for (int k = levels_ - 1; k >= 0; --k) {
                const int lo = lo_[static_cast<size_t>(k) * N + p];
                const int hi = hi_[static_cast<size_t>(k) * N + p];
                W[static_cast<size_t>(k)] += c[lo] - c[outer_lo];
                L[static_cast<size_t>(k)] += c[outer_hi] - c[hi];
                outer_lo = lo;
                outer_hi = hi;
            }
            if (tier_) {
                W[static_cast<size_t>(levels_)] += c[b.lose_end] - c[outer_lo];
                L[static_cast<size_t>(levels_)] += c[b.nan_end] - c[b.win_start];
            }
        }
    });

    // Each subject's tallies: those whose follow-up has ended keep the ones
    // counted at its end.
    run_ranges(threads_, n_, [&](std::int64_t begin, std::int64_t end) {
        for (std::int64_t s = begin; s < end; ++s) {
            const bool ended = terminal_rank_[s] <= limit;
            const double wins = ended ? settled_wins_[s] + final_wins_[s] : now_wins[s];
            const double losses = ended ? settled_losses_[s] + final_losses_[s] : now_losses[s];
            if (arm_[s] == 1) {
                out.t_win[s] = wins;
                out.t_loss[s] = losses;
                out.c_twin[s] = 0;
                out.c_tloss[s] = 0;
            } else {
                out.t_win[s] = 0;
                out.t_loss[s] = 0;
                out.c_twin[s] = losses;
                out.c_tloss[s] = wins;
            }
        }
    });

    std::int64_t W = 0, L = 0;
    for (size_t j = 0; j < slots; ++j) {
        std::int64_t w = W_settled_[0][j] + W_settled_[1][j];
        std::int64_t l = L_settled_[0][j] + L_settled_[1][j];
        for (int part = 0; part < parts; ++part) {
            w += W_part[static_cast<size_t>(part)][j];
            l += L_part[static_cast<size_t>(part)][j];
        }
        if (out.W_level) {
            out.W_level[j] += static_cast<double>(w);
            out.L_level[j] += static_cast<double>(l);
        }
        W += w;
        L += l;
    }
    out.W = static_cast<double>(W);
    out.L = static_cast<double>(L);
    out.T = static_cast<double>(n1_ * n0_ - W - L);
}

}  // namespace pelmora
