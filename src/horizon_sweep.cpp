// The horizons' sweep.
//
// When every event of a subject lies at or before its terminal time, a pair
// (a, b) is decided by its event times cut at m = min(t_a, t_b): read each
// level's event after m as no event, and the levels, from the most important
// down, go to the later event, no event beating any. (Of the two, the one
// with the earlier terminal time has all its events by m. An event of the
// other after m is later than any of the first's and beats it as no event
// would; and where only one had the event by m, the other, followed to m at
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
// compared at t with every subject still followed (at their states at t);
// those still followed are compared with it, at its last state, for as long
// as they are: each keeps a count against the ended, read when each of its
// states is entered and left. At a horizon h the subjects whose follow-up
// ended by h have their tallies of the last horizon (their pairs were
// compared at their own end); those still followed have, beside their
// counts against the ended, their ranks among each other at h.
//
// Two sweeps run side by side, one per arm: the sweep of arm A holds the
// positions of A's subjects still followed and of the other arm's ended, so
// that the two write no memory in common. At one time rank the states
// entered come first, then the ends of the control arm, then those of the
// treated: a pair whose follow-ups end together is counted once for each of
// its subjects, and once in the counts by level.
#include "horizon_sweep.h"
#include "radix_sort.h"

#include <algorithm>
#include <utility>

namespace pelmora {

namespace {

// A state with the key it is sorted on, one key at a time.
struct keyed_state {
    std::uint64_t key;
    int subject;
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

    // 1. Each subject's states: before any event, then one per distinct
    // event time (events at one time enter together), numbered in order of
    // subject and entry; `entry` is the rank at which a state is entered.
    scratch<int> first_state(static_cast<size_t>(n) + 1, 0);
    scratch<int> entry;
    {
        std::vector<int> own(static_cast<size_t>(levels));
        auto event_ranks = [&](int s) {
            int m = 0;
            for (int k = 0; k < levels; ++k)
                if (r.event_at(s, k) >= 0) own[static_cast<size_t>(m++)] = r.event_at(s, k);
            std::sort(own.begin(), own.begin() + m);
            return static_cast<int>(std::unique(own.begin(), own.begin() + m) - own.begin());
        };
        for (int s = 0; s < n; ++s) first_state[s + 1] = first_state[s] + 1 + event_ranks(s);
        states_ = first_state[static_cast<size_t>(n)];
        entry.resize(static_cast<size_t>(states_));
        for (int s = 0; s < n; ++s) {
            const int m = event_ranks(s);
            int* at = entry.data() + first_state[s];
            at[0] = -1;
            std::copy(own.begin(), own.begin() + m, at + 1);
        }
    }
    const int N = states_;
    first_initial_ = N - n;

    // 2. The order of the states. Those before any event have no event at
    // any level: they follow all others, in order of score. The others are
    // sorted by the score, then by each level from the least important up,
    // on the event's rank, past every rank for none.
    unset_scratch<keyed_state> later, buffer;
    later.resize(static_cast<size_t>(first_initial_));
    {
        size_t i = 0;
        for (int s = 0; s < n; ++s)
            for (int j = first_state[s] + 1; j < first_state[s + 1]; ++j) later[i++] = {0, s, j};
    }
    auto level_key = [&](const keyed_state& e, int k) -> std::uint64_t {
        const int x = r.event_at(e.subject, k);
        return static_cast<std::uint64_t>(x >= 0 && x <= entry[e.state] ? x : r.nranks);
    };
    auto by_key = [](const keyed_state& e) { return e.key; };
    if (tier) {
        for (keyed_state& e : later) e.key = static_cast<std::uint64_t>(tier->value[e.subject]);
        radix_sort(later, buffer, by_key, threads_);
    }
    for (int k = 0; k < levels; ++k) {
        for (keyed_state& e : later) e.key = level_key(e, k);
        radix_sort(later, buffer, by_key, threads_);
    }
    buffer = unset_scratch<keyed_state>();
    scratch<int> position(static_cast<size_t>(N));
    subject_at_.resize(static_cast<size_t>(N));
    for (int p = 0; p < first_initial_; ++p) {
        subject_at_[p] = later[p].subject;
        position[later[p].state] = p;
    }
    {
        int p = first_initial_;
        auto place = [&](int s) {
            subject_at_[p] = s;
            position[first_state[s]] = p++;
        };
        if (tier) {
            for (int s : tier->by_rank) place(s);
            for (int s = 0; s < n; ++s)
                if (tier->rank[s] < 0) place(s);
        } else {
            for (int s = 0; s < n; ++s) place(s);
        }
    }

    // 3. Where each position's blocks start: the highest level at which it
    // differs from the position before (-1 for none, every level at 0), up
    // to the first state before any event; the rest are equal.
    {
        const int rows = std::min(N, first_initial_ + 1);
        scratch<int> top(static_cast<size_t>(rows), -1);
        if (rows > 0) top[0] = levels;
        scratch<int> key(static_cast<size_t>(rows));
        for (int k = 0; k < levels; ++k) {
            for (int p = 0; p < rows; ++p)
                key[p] = p < first_initial_ ? static_cast<int>(level_key(later[p], k)) : r.nranks;
            for (int p = 1; p < rows; ++p)
                if (key[p] != key[p - 1]) top[p] = k;
        }
        later = unset_scratch<keyed_state>();
        find_blocks(top);
    }
    if (tier) find_tier_bounds(*tier);

    // 4. The time lists of each arm: the states entered, by rank (a
    // subject's in its own order), and the ends of follow-up, by rank.
    for (int side = 0; side < 2; ++side) {
        size_t moves = 0, ends = 0;
        for (int s = 0; s < n; ++s)
            if (arm_[s] == side) {
                moves += static_cast<size_t>(first_state[s + 1] - first_state[s] - 1);
                ++ends;
            }
        moves_[side].resize(moves);
        ends_[side].resize(ends);
    }
    size_t move_count[2] = {0, 0}, end_count[2] = {0, 0};
    for (int s = 0; s < n; ++s)
        for (int j = first_state[s] + 1; j < first_state[s + 1]; ++j)
            moves_[arm_[s]][move_count[arm_[s]]++] = {entry[j], s, position[j - 1], position[j]};
    // Each subject's last position and arm together, read once per end.
    {
        struct last_state {
            int at;
            int arm;
        };
        scratch<last_state> last(static_cast<size_t>(n));
        for (int s = 0; s < n; ++s) last[s] = {position[first_state[s + 1] - 1], arm_[s]};
        for (const ranked_table::timed& e : r.by_terminal) {
            const last_state& l = last[e.subject];
            ends_[l.arm][end_count[l.arm]++] = {e.rank, e.subject, l.at};
        }
    }
    for (int side = 0; side < 2; ++side) {
        scratch<move> spare;
        radix_sort(
            moves_[side], spare, [](const move& e) { return static_cast<std::uint64_t>(e.rank); },
            threads_);
    }

    for (int side = 0; side < 2; ++side) {
        W_settled_[side].assign(static_cast<size_t>(levels) + 1, 0);
        L_settled_[side].assign(static_cast<size_t>(levels) + 1, 0);
    }
    restart();
}

void horizon_sweep::find_blocks(const scratch<int>& top) {
    const int rows = static_cast<int>(top.size());
    const int levels = levels_;
    const size_t width = 2 * static_cast<size_t>(levels);
    blocks_.resize(static_cast<size_t>(rows) * width);
    for (int k = 0; k < levels; ++k) {
        for (int p = 0; p < rows; ++p)
            blocks_[p * width + k] = top[p] >= k ? p : blocks_[(p - 1) * width + k];
        for (int p = rows - 1; p >= 0; --p) {
            int& hi = blocks_[p * width + levels + k];
            if (p + 1 == rows)
                hi = states_;  // the states before any event, which end the order
            else
                hi = top[p + 1] >= k ? p + 1 : blocks_[(p + 1) * width + levels + k];
        }
    }
}

// Within a class the states are in order of score, those without one last.
// A subject's bounds rise with its score, so two pointers find them in one
// pass over the class. A subject without a score neither beats nor is beaten
// by the tier.
void horizon_sweep::find_tier_bounds(const tier_ranks& tier) {
    const int N = states_;
    tier_bounds_.resize(3 * static_cast<size_t>(N));
    auto value_at = [&](int p) { return tier.value[subject_at_[p]]; };
    for (int lo = 0; lo < N;) {
        const int hi = levels_ > 0 ? block_hi(lo, 0) : N;
        int scored_end = hi;
        while (scored_end > lo && value_at(scored_end - 1) == tier.scored) --scored_end;
        int below = lo, above = lo;
        for (int p = lo; p < hi; ++p) {
            int* b = tier_bounds_.data() + 3 * static_cast<size_t>(p);
            const int s = subject_at_[p];
            b[2] = scored_end;
            if (p >= scored_end) {
                b[0] = lo;
                b[1] = scored_end;
                continue;
            }
            while (below < scored_end && value_at(below) < tier.below[s]) ++below;
            while (above < scored_end && value_at(above) < tier.above[s]) ++above;
            b[0] = below;
            b[1] = above;
        }
        lo = hi;
    }
}

void horizon_sweep::restart() {
    const size_t n = static_cast<size_t>(n_);
    settled_.assign(n, settled{0, 0, 0, 0});
    final_wins_.assign(n, 0);
    final_losses_.assign(n, 0);
    for (int side = 0; side < 2; ++side) {
        ended_[side].reset(states_);
        std::fill(W_settled_[side].begin(), W_settled_[side].end(), 0);
        std::fill(L_settled_[side].begin(), L_settled_[side].end(), 0);
        move_at_[side] = 0;
        end_at_[side][0] = end_at_[side][1] = 0;
    }
    // Every subject followed, at its state before any event.
    for (int side = 0; side < 2; ++side)
        present_[side].reset_with(states_, [&](int p) {
            return p >= first_initial_ && arm_[subject_at_[p]] == side;
        });
    done_ = -1;
}

horizon_sweep::class_bounds horizon_sweep::bounds(int p) const {
    const int lo = levels_ > 0 ? block_lo(p, 0) : 0;
    const int hi = levels_ > 0 ? block_hi(p, 0) : states_;
    if (!tier_) return {lo, hi, hi, hi};
    const int* b = tier_bounds_.data() + 3 * static_cast<size_t>(p);
    return {b[0], b[1], b[2], hi};
}

// What a visit to position p of `tree` reads: its blocks, its tier bounds,
// and the tree where p's class bounds fall.
void horizon_sweep::prefetch_position(const position_tree& tree, int p) const {
    prefetch(blocks(p));
    if (tier_) prefetch(tier_bounds_.data() + 3 * static_cast<size_t>(p));
    tree.prefetch(p);
}

horizon_sweep::count_pair horizon_sweep::against(const position_tree& tree, int p) const {
    const class_bounds b = bounds(p);
    int losses = tree.below(states_) - tree.below(b.win_start);
    if (b.nan_end < b.hi) losses -= tree.in_range(b.nan_end, b.hi);
    return {tree.below(b.lose_end), losses};
}

horizon_sweep::count_pair horizon_sweep::split_by_level(const position_tree& tree, int p,
                                                        bool treated, std::int64_t* W_level,
                                                        std::int64_t* L_level) const {
    // A level decides against the subjects in the block of the level above
    // and outside its own: those below lost, those above won.
    auto add = [&](int slot, int wins, int losses) {
        (treated ? W_level : L_level)[slot] += wins;
        (treated ? L_level : W_level)[slot] += losses;
    };
    const int all = tree.below(states_);
    int outer_lo = 0, outer_hi = states_;
    int below_outer_lo = 0, below_outer_hi = all;
    for (int k = levels_ - 1; k >= 0; --k) {
        const int lo = block_lo(p, k);
        const int hi = block_hi(p, k);
        const int below_lo = lo == outer_lo ? below_outer_lo : tree.below(lo);
        const int below_hi = hi == outer_hi ? below_outer_hi : tree.below(hi);
        add(k, below_lo - below_outer_lo, below_outer_hi - below_hi);
        outer_lo = lo;
        outer_hi = hi;
        below_outer_lo = below_lo;
        below_outer_hi = below_hi;
    }
    count_pair total{below_outer_lo, all - below_outer_hi};
    if (tier_) {
        const class_bounds b = bounds(p);
        const int wins = tree.below(b.lose_end) - below_outer_lo;
        const int losses = tree.in_range(b.win_start, b.nan_end);
        add(levels_, wins, losses);
        total.wins += wins;
        total.losses += losses;
    }
    return total;
}

void horizon_sweep::sweep(int own, int limit) {
    position_tree& present = present_[own];
    position_tree& ended = ended_[1 - own];
    const scratch<move>& moves = moves_[own];
    std::int64_t* W_level = W_settled_[own].data();
    std::int64_t* L_level = L_settled_[own].data();
    size_t& m = move_at_[own];
    size_t* e = end_at_[own];
    // How far ahead in each list the memory of a visit is asked for.
    constexpr size_t ahead = 12;
    for (;;) {
        int rank = limit + 1;
        if (m < moves.size()) rank = std::min(rank, moves[m].rank);
        for (int side = 0; side < 2; ++side)
            if (e[side] < ends_[side].size()) rank = std::min(rank, ends_[side][e[side]].rank);
        if (rank > limit) break;
        // The own arm's states entered at this rank: the count against the
        // ended is settled for the state left and started for the one entered.
        for (; m < moves.size() && moves[m].rank == rank; ++m) {
            if (m + ahead < moves.size()) {
                const move& next = moves[m + ahead];
                prefetch_for_write(&settled_[next.subject]);
                prefetch_position(ended, next.from);
                prefetch_position(ended, next.to);
                present.prefetch(next.from);
                present.prefetch(next.to);
            }
            const move& mv = moves[m];
            settled& f = settled_[mv.subject];
            present.add(mv.from, -1);
            present.add(mv.to, 1);
            const count_pair left = against(ended, mv.from);
            const count_pair entered = against(ended, mv.to);
            f.wins += left.wins - f.arrival_wins;
            f.losses += left.losses - f.arrival_losses;
            f.arrival_wins = entered.wins;
            f.arrival_losses = entered.losses;
        }
        // The ends of follow-up at this rank, the control arm's first.
        for (int side = 0; side < 2; ++side) {
            const scratch<end>& ends = ends_[side];
            for (size_t& i = e[side]; i < ends.size() && ends[i].rank == rank; ++i) {
                if (i + ahead < ends.size()) {
                    const end& next = ends[i + ahead];
                    if (side == own) {
                        prefetch_for_write(&settled_[next.subject]);
                        prefetch_position(ended, next.at);
                    } else {
                        prefetch_position(present, next.at);
                    }
                }
                const end& x = ends[i];
                if (side == own) {
                    settled& f = settled_[x.subject];
                    const count_pair last = against(ended, x.at);
                    f.wins += last.wins - f.arrival_wins;
                    f.losses += last.losses - f.arrival_losses;
                    present.add(x.at, -1);
                } else {
                    const count_pair c = split_by_level(present, x.at, side == 1, W_level, L_level);
                    final_wins_[x.subject] = c.wins;
                    final_losses_[x.subject] = c.losses;
                    ended.add(x.at, 1);
                }
            }
        }
    }
}

void horizon_sweep::tallies_at(double horizon, tc_tallies& out) {
    const int limit =
        static_cast<int>(std::upper_bound(rank_time_.begin(), rank_time_.end(), horizon) -
                         rank_time_.begin()) - 1;
    if (limit < done_) restart();
    if (limit > done_) {
        run_chunks(std::min(threads_, 2), 2,
                   [&](int, std::int64_t side) { sweep(static_cast<int>(side), limit); });
        done_ = limit;
    }
    const int N = states_;
    const size_t slots = static_cast<size_t>(levels_) + 1;

    // Prefix counts over the positions: every subject of each arm (the
    // ended at their last states, the others at their current ones), and
    // the control subjects still followed. Each range of positions sums its
    // own, then writes them from where the ranges before it end.
    for (scratch<int>* v : {&all_[0], &all_[1], &followed_control_})
        v->resize(static_cast<size_t>(N) + 1);
    const int* followed[2] = {present_[0].counts(), present_[1].counts()};
    const int* ended[2] = {ended_[0].counts(), ended_[1].counts()};
    const int parts = static_cast<int>(std::max(1, std::min(threads_, N >> 15)));
    auto range = [&](std::int64_t part) {
        return std::make_pair(static_cast<int>(static_cast<std::int64_t>(N) * part / parts),
                              static_cast<int>(static_cast<std::int64_t>(N) * (part + 1) / parts));
    };
    std::vector<int> start(3 * (static_cast<size_t>(parts) + 1), 0);
    run_chunks(parts, parts, [&](int, std::int64_t part) {
        int* sums = start.data() + 3 * (part + 1);
        const auto [from, to] = range(part);
        for (int p = from; p < to; ++p) {
            sums[0] += followed[0][p] + ended[0][p];
            sums[1] += followed[1][p] + ended[1][p];
            sums[2] += followed[0][p];
        }
    });
    for (int part = 1; part <= parts; ++part)
        for (int j = 0; j < 3; ++j) start[3 * part + j] += start[3 * (part - 1) + j];
    run_chunks(parts, parts, [&](int, std::int64_t part) {
        int a0 = start[3 * part], a1 = start[3 * part + 1], c = start[3 * part + 2];
        const auto [from, to] = range(part);
        for (int p = from; p < to; ++p) {
            all_[0][p] = a0;
            all_[1][p] = a1;
            followed_control_[p] = c;
            a0 += followed[0][p] + ended[0][p];
            a1 += followed[1][p] + ended[1][p];
            c += followed[0][p];
        }
    });
    all_[0][N] = start[3 * parts];
    all_[1][N] = start[3 * parts + 1];
    followed_control_[N] = start[3 * parts + 2];

    // The subjects still followed, at their positions: their counts against
    // everyone, and the pairs of two of them by level, from the treated side.
    now_.resize(static_cast<size_t>(n_));
    std::vector<std::vector<std::int64_t>> W_part(static_cast<size_t>(parts)),
        L_part(static_cast<size_t>(parts));
    run_chunks(parts, parts, [&](int, std::int64_t part) {
        std::vector<std::int64_t>& W = W_part[static_cast<size_t>(part)];
        std::vector<std::int64_t>& L = L_part[static_cast<size_t>(part)];
        W.assign(slots, 0);
        L.assign(slots, 0);
        const int* c = followed_control_.data();
        const auto [from, to] = range(part);
        for (int p = from; p < to; ++p) {
            if (!followed[0][p] && !followed[1][p]) continue;
            const int side = followed[1][p];
            const int* them = all_[1 - side].data();
            const class_bounds b = bounds(p);
            now_[subject_at_[p]] = {them[b.lose_end],
                                    them[N] - them[b.hi] + them[b.nan_end] - them[b.win_start]};
            if (side == 0) continue;
            int outer_lo = 0, outer_hi = N;
            for (int k = levels_ - 1; k >= 0; --k) {
                const int lo = block_lo(p, k), hi = block_hi(p, k);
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

    // Each subject's tallies: one whose follow-up has ended keeps those
    // counted at its end.
    run_ranges(threads_, n_, [&](std::int64_t begin, std::int64_t stop) {
        for (std::int64_t s = begin; s < stop; ++s) {
            const settled& f = settled_[s];
            const bool done = terminal_rank_[s] <= limit;
            const double wins =
                done ? f.wins + final_wins_[s] : f.wins - f.arrival_wins + now_[s].wins;
            const double losses =
                done ? f.losses + final_losses_[s] : f.losses - f.arrival_losses + now_[s].losses;
            const bool treated = arm_[s] == 1;
            out.t_win[s] = treated ? wins : 0;
            out.t_loss[s] = treated ? losses : 0;
            out.c_twin[s] = treated ? 0 : losses;
            out.c_tloss[s] = treated ? 0 : wins;
        }
    });

    std::int64_t W = 0, L = 0;
    for (size_t j = 0; j < slots; ++j) {
        std::int64_t w = W_settled_[0][j] + W_settled_[1][j];
        std::int64_t l = L_settled_[0][j] + L_settled_[1][j];
        for (size_t part = 0; part < W_part.size(); ++part) {
            w += W_part[part][j];
            l += L_part[part][j];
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
