#include "pair_kernel.h"
#include "parallel.h"
#include "ranking.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <vector>


namespace pelmora {

namespace {

// Times become ranks in one joint ranking of every finite event and terminal
// time of the table (rank_times), +infinity ranked above them all. The ranks
// fit 32-bit lanes: each finite entry of the table comes from a record, so
// there are at most INT_MAX distinct finite times.
using kernel_rank = std::int32_t;

// Per subject and kernel level, two ranks:
//   event: the rank of the event time, `none` when there was no event;
//   below: the subject wins the level against an opponent whose event rank
//          is below this. With an event it is the event's own rank (the later
//          event wins); without one it is one above the terminal rank, capped
//          at `none` (an opponent's event at or before the subject's terminal
//          time loses, and +infinity never loses).
// So at level k, a beats b exactly when below_a > event_b, and b beats a
// exactly when below_b > event_a; the two can never both hold, and neither
// holds when neither subject had the event. The test for "had the event" is
// the comparison with `none`, folded into these two.
//
// A score tier is one more kernel level, the least important (kernel level
// 0, the table's levels following from 1): there `event` is the rank of the
// subject's score and `below` the number of ranks it beats by more than the
// margin (rank_scores); the same two comparisons then decide the tier.
struct kernel_ranks {
    int levels = 0;      // kernel levels: the table's, plus one for a tier
    int tier_levels = 0; // 1 with a score tier, else 0
    std::vector<kernel_rank> event;  // nsubj x levels, subject-major
    std::vector<kernel_rank> below;  // nsubj x levels, subject-major
};

// The kernel's ranks from the shared ranking (ranking.h): an absent event
// and an infinite terminal time are both nranks, which `none` is. The tier's
// ranks go to kernel level 0 of every subject: `event` is the subject's rank
// among the scores (`scored`, above them all, without a score) and `below`
// the number of ranks it beats, 0 without a score, so that "a beats b" is
// below_a > event_b exactly as the rule decides it.
kernel_ranks rank_kernel_times(const subject_table& table, const score_tier& tier,
                               int threads) {
    ranked_table r;
    rank_times(table, threads, r, false);
    const size_t nsubj = static_cast<size_t>(r.nsubj);
    kernel_ranks ranks;
    ranks.tier_levels = tier.score ? 1 : 0;
    ranks.levels = table.levels + ranks.tier_levels;
    const size_t levels = static_cast<size_t>(ranks.levels);
    const size_t shift = static_cast<size_t>(ranks.tier_levels);
    ranks.event.assign(nsubj * levels, 0);
    ranks.below.assign(nsubj * levels, 0);
    const kernel_rank none = r.nranks;
    for (size_t s = 0; s < nsubj; ++s) {
        const kernel_rank terminal = r.terminal[s];
        const kernel_rank after_terminal = terminal < none ? terminal + 1 : none;
        for (int k = 0; k < table.levels; ++k) {
            const kernel_rank e = r.event_at(static_cast<int>(s), k);
            const size_t at = s * levels + shift + static_cast<size_t>(k);
            ranks.event[at] = e >= 0 ? e : none;
            ranks.below[at] = e >= 0 ? e : after_terminal;
        }
    }
    if (tier.score) {
        tier_ranks t;
        rank_scores(tier, r.nsubj, t);
        for (size_t s = 0; s < nsubj; ++s) {
            ranks.event[s * levels] = t.value[s];
            ranks.below[s * levels] = t.below[s];
        }
    }
    return ranks;
}

// The opponents of a pass, level-major: level k of opponent p at
// k * stride + p.
struct opponent_ranks {
    std::vector<kernel_rank> event;
    std::vector<kernel_rank> below;
    std::ptrdiff_t stride = 0;
};

// Per opponent, how often it was beaten by and how often it beat the
// subjects run against it so far. Each worker keeps counts of its own: the
// workers' blocks of opponents lie side by side, and counts shared between
// them would put the cache line across a block boundary under the stores of
// both workers at every pass (this cost two threads a third of their time).
struct opponent_counts {
    std::vector<std::int32_t> lost;
    std::vector<std::int32_t> won;
    explicit opponent_counts(size_t count) : lost(count, 0), won(count, 0) {}
};

// What a kernel reads and writes: one worker's view of the opponents.
struct opponent_block {
    const kernel_rank* event;
    const kernel_rank* below;
    std::ptrdiff_t stride;
    std::int32_t* lost;
    std::int32_t* won;
    opponent_block(const opponent_ranks& ranks, opponent_counts& counts)
        : event(ranks.event.data()), below(ranks.below.data()), stride(ranks.stride),
          lost(counts.lost.data()), won(counts.won.data()) {}
};

// Opponents taken from the subjects `order`, in that order.
opponent_ranks arrange_opponents(const kernel_ranks& ranks, const std::vector<int>& order) {
    opponent_ranks opp;
    const size_t count = order.size();
    const size_t levels = static_cast<size_t>(ranks.levels);
    opp.stride = static_cast<std::ptrdiff_t>(count);
    opp.event.resize(levels * count);
    opp.below.resize(levels * count);
    for (size_t p = 0; p < count; ++p) {
        const size_t row = static_cast<size_t>(order[p]) * levels;
        for (size_t k = 0; k < levels; ++k) {
            opp.event[k * count + p] = ranks.event[row + k];
            opp.below[k * count + p] = ranks.below[row + k];
        }
    }
    return opp;
}

struct range_tally {
    std::uint32_t wins;
    std::uint32_t losses;
};

// One or two subjects run together against the same opponents: each block of
// opponents is loaded once for both, and each opponent's counts are written
// once for both. When counts by level are asked for, level_wins[s][k] and
// level_losses[s][k] receive how many of the range's pairs subject s won or
// lost at kernel level k or a more important one (cumulative, so that each
// level costs one addition per pair and vector; the caller takes differences).
struct subject_group {
    int count = 0;
    const kernel_rank* event[2];
    const kernel_rank* below[2];
    range_tally tally[2];
    std::uint32_t* level_wins[2];
    std::uint32_t* level_losses[2];
};

// The subjects of a group (their ranks, level by level) against the
// opponents at positions begin..end-1: adds to each opponent's lost/won
// counts and sets each subject's wins and losses (and its counts by level).
// Levels run from the most important down; a level decides a pair only when
// no level above it did, which is the comparison rule:
//   win'  = win  | (w & ~loss),   loss' = loss | (l & ~win),
// where w and l (a beats b, b beats a at this level) never both hold.
using range_kernel = void (*)(subject_group& group, int levels, const opponent_block& opp,
                              int begin, int end);

// Loops over the levels are unrolled where the number of levels is fixed, so
// that the subjects' ranks stay in registers across the opponents.
#if defined(__GNUC__) && !defined(__INTEL_COMPILER)
#define PELMORA_UNROLL_LEVELS _Pragma("GCC unroll 8")
#else
#define PELMORA_UNROLL_LEVELS
#endif

// The subjects' ranks are copied into vectors once per call, into locals
// that the counts written through `lost` and `won` cannot alias, so the
// compiler keeps them in registers; this many levels of them.
template <int fixed_levels>
constexpr int held_levels = fixed_levels > 0 ? fixed_levels : 1;

// Vector counts by level hold a lane's wins in the low 16 bits and its losses
// in the high 16 (one register per level instead of two, which matters: the
// registers run short). A lane meets at most a block of opponents per call,
// 4096 / 4 = 1024 of them, so the low half never carries into the high one.
//
// They are held in locals too: at most this many kernel
// levels in the version whose number of levels is not fixed (more levels
// are counted one opponent at a time).
constexpr int most_counted_levels = 16;
template <int fixed_levels, bool by_level>
constexpr int counted_levels =
    !by_level ? 1 : (fixed_levels > 0 ? fixed_levels : most_counted_levels);

// One opponent at a time, for what is left after the vectors; adds to the
// group's tallies.
template <bool by_level>
void scalar_range(subject_group& group, int levels, const opponent_block& opp, int begin,
                  int end) {
    const kernel_rank* event = opp.event;
    const kernel_rank* below = opp.below;
    const std::ptrdiff_t stride = opp.stride;
    for (int s = 0; s < group.count; ++s) {
        const kernel_rank* subject_event = group.event[s];
        const kernel_rank* subject_below = group.below[s];
        for (int p = begin; p < end; ++p) {
            std::uint32_t win = 0;
            std::uint32_t loss = 0;
            for (int k = levels - 1; k >= 0; --k) {
                const std::uint32_t w = subject_below[k] > event[k * stride + p];
                const std::uint32_t l = below[k * stride + p] > subject_event[k];
                const std::uint32_t won_now = win | (w & (loss ^ 1u));
                loss = loss | (l & (win ^ 1u));
                win = won_now;
                if (by_level) {
                    group.level_wins[s][k] += win;
                    group.level_losses[s][k] += loss;
                }
            }
            group.tally[s].wins += win;
            group.tally[s].losses += loss;
            opp.lost[p] += static_cast<std::int32_t>(win);
            opp.won[p] += static_cast<std::int32_t>(loss);
        }
    }
}

template <bool by_level>
void clear_group(subject_group& group, int levels) {
    for (int s = 0; s < group.count; ++s) {
        group.tally[s] = {0, 0};
        if (by_level)
            for (int k = 0; k < levels; ++k) group.level_wins[s][k] = group.level_losses[s][k] = 0;
    }
}

// For many levels with counts by level: one opponent at a time throughout.
void scalar_only_range(subject_group& group, int levels, const opponent_block& opp, int begin,
                       int end) {
    clear_group<true>(group, levels);
    scalar_range<true>(group, levels, opp, begin, end);
}

// The vector versions, one template for both widths: Bytes / 4 opponents at
// a time in the compiler's generic vectors. 16 bytes in the portable version
// (SSE2 on x86-64, NEON on ARM, scalars elsewhere; wider generic vectors
// would be split into scalars where the baseline lacks them), 32 in the AVX2
// version, which inlines this into a function compiled for AVX2. Masks are
// all ones where true, so subtracting a mask adds one; the ranks are
// non-negative, so signed comparisons order them. Fixed_levels > 0 fixes the
// number of levels at compile time; 0 reads it from `levels`. Sets the
// group's tallies for the opponents it took and returns the first it left to
// scalar_range.
#if defined(__GNUC__)
#define PELMORA_KERNEL_GENERIC_VECTORS 1

// Hides the comparisons' masks from the compiler in the AVX2 version, which
// would otherwise rewrite the and-not of a mask (one instruction) as an
// inverted comparison (two in AVX2), at a cost of a tenth of its time.
template <int Bytes, class Lanes>
__attribute__((always_inline)) inline void opaque_masks(Lanes& w, Lanes& l) {
#ifdef PELMORA_KERNEL_AVX2
    if constexpr (Bytes == 32) __asm__("" : "+x"(w), "+x"(l));
#endif
    (void)w;
    (void)l;
}

template <int Bytes, int fixed_levels, int S, bool by_level>
__attribute__((always_inline)) inline int vector_group(subject_group& group, int levels,
                                                       const opponent_block& opp, int begin,
                                                       int end) {
    typedef std::int32_t lanes __attribute__((vector_size(Bytes)));
    constexpr int lane_count = Bytes / static_cast<int>(sizeof(std::int32_t));
    const int L = fixed_levels > 0 ? fixed_levels : levels;
    const kernel_rank* event = opp.event;
    const kernel_rank* below = opp.below;
    const std::ptrdiff_t stride = opp.stride;
    std::int32_t* lost = opp.lost;
    std::int32_t* won = opp.won;

    lanes s_event[S][held_levels<fixed_levels>];
    lanes s_below[S][held_levels<fixed_levels>];
    for (int s = 0; s < S; ++s)
        for (int k = 0; k < fixed_levels; ++k) {
            s_event[s][k] = lanes{} + group.event[s][k];
            s_below[s][k] = lanes{} + group.below[s][k];
        }
    lanes win_count[S] = {};
    lanes loss_count[S] = {};
    lanes level_counts[S][counted_levels<fixed_levels, by_level>] = {};
    int p = begin;
    for (; p + lane_count <= end; p += lane_count) {
        lanes win[S] = {};
        lanes loss[S] = {};
        PELMORA_UNROLL_LEVELS
        for (int k = L - 1; k >= 0; --k) {
            lanes opp_event;
            lanes opp_below;
            std::memcpy(&opp_event, event + k * stride + p, sizeof opp_event);
            std::memcpy(&opp_below, below + k * stride + p, sizeof opp_below);
            PELMORA_UNROLL_LEVELS
            for (int s = 0; s < S; ++s) {
                const lanes subject_event =
                    fixed_levels > 0 ? s_event[s][k] : lanes{} + group.event[s][k];
                const lanes subject_below =
                    fixed_levels > 0 ? s_below[s][k] : lanes{} + group.below[s][k];
                lanes w = subject_below > opp_event;
                lanes l = opp_below > subject_event;
                opaque_masks<Bytes>(w, l);
                const lanes won_now = win[s] | (w & ~loss[s]);
                loss[s] = loss[s] | (l & ~win[s]);
                win[s] = won_now;
                if (by_level) level_counts[s][k] += (loss[s] & 0x10000) - win[s];
            }
        }
        lanes lost_p;
        lanes won_p;
        std::memcpy(&lost_p, lost + p, sizeof lost_p);
        std::memcpy(&won_p, won + p, sizeof won_p);
        for (int s = 0; s < S; ++s) {
            win_count[s] -= win[s];
            loss_count[s] -= loss[s];
            lost_p -= win[s];
            won_p -= loss[s];
        }
        std::memcpy(lost + p, &lost_p, sizeof lost_p);
        std::memcpy(won + p, &won_p, sizeof won_p);
    }
    for (int s = 0; s < S; ++s) {
        group.tally[s] = {0, 0};
        for (int lane = 0; lane < lane_count; ++lane) {
            group.tally[s].wins += static_cast<std::uint32_t>(win_count[s][lane]);
            group.tally[s].losses += static_cast<std::uint32_t>(loss_count[s][lane]);
        }
        if (by_level)
            for (int k = 0; k < L; ++k) {
                group.level_wins[s][k] = group.level_losses[s][k] = 0;
                for (int lane = 0; lane < lane_count; ++lane) {
                    const std::uint32_t counts = static_cast<std::uint32_t>(level_counts[s][k][lane]);
                    group.level_wins[s][k] += counts & 0xffffu;
                    group.level_losses[s][k] += counts >> 16;
                }
            }
    }
    return p;
}

// One function per width and number of subjects.
template <int fixed_levels, int S, bool by_level>
int portable_group(subject_group& group, int levels, const opponent_block& opp, int begin,
                   int end) {
    return vector_group<16, fixed_levels, S, by_level>(group, levels, opp, begin, end);
}
#endif

template <int fixed_levels, bool by_level>
void portable_range(subject_group& group, int levels, const opponent_block& opp, int begin,
                    int end) {
#ifdef PELMORA_KERNEL_GENERIC_VECTORS
    const int p = group.count == 2
                      ? portable_group<fixed_levels, 2, by_level>(group, levels, opp, begin, end)
                      : portable_group<fixed_levels, 1, by_level>(group, levels, opp, begin, end);
    scalar_range<by_level>(group, levels, opp, p, end);
#else
    clear_group<by_level>(group, levels);
    scalar_range<by_level>(group, levels, opp, begin, end);
#endif
}

#ifdef PELMORA_KERNEL_AVX2
template <int fixed_levels, int S, bool by_level>
__attribute__((target("avx2"))) int avx2_group(subject_group& group, int levels,
                                               const opponent_block& opp, int begin, int end) {
    const int p = vector_group<32, fixed_levels, S, by_level>(group, levels, opp, begin, end);
    // Clear the upper halves of the vector registers before code without AVX
    // runs (the compiler leaves this out on return): SSE code run while they
    // are dirty is slowed, here by 2.5 times, until they are cleared.
    _mm256_zeroupper();
    return p;
}

template <int fixed_levels, bool by_level>
void avx2_range(subject_group& group, int levels, const opponent_block& opp, int begin,
                int end) {
    const int p = group.count == 2
                      ? avx2_group<fixed_levels, 2, by_level>(group, levels, opp, begin, end)
                      : avx2_group<fixed_levels, 1, by_level>(group, levels, opp, begin, end);
    scalar_range<by_level>(group, levels, opp, p, end);
}
#endif

// The kernel for this many levels: specialised up to six, general above.
template <bool by_level>
range_kernel choose_range_kernel(kernel_isa isa, int levels) {
    if (by_level && levels > most_counted_levels) return scalar_only_range;
#ifdef PELMORA_KERNEL_AVX2
    if (isa == kernel_isa::avx2) {
        switch (levels) {
        case 1: return avx2_range<1, by_level>;
        case 2: return avx2_range<2, by_level>;
        case 3: return avx2_range<3, by_level>;
        case 4: return avx2_range<4, by_level>;
        case 5: return avx2_range<5, by_level>;
        case 6: return avx2_range<6, by_level>;
        default: return avx2_range<0, by_level>;
        }
    }
#endif
    (void)isa;
    switch (levels) {
    case 1: return portable_range<1, by_level>;
    case 2: return portable_range<2, by_level>;
    case 3: return portable_range<3, by_level>;
    case 4: return portable_range<4, by_level>;
    case 5: return portable_range<5, by_level>;
    case 6: return portable_range<6, by_level>;
    default: return portable_range<0, by_level>;
    }
}

range_kernel choose_range_kernel(kernel_isa isa, int levels, bool by_level) {
    return by_level ? choose_range_kernel<true>(isa, levels)
                    : choose_range_kernel<false>(isa, levels);
}

// Opponents per block: their ranks and counts stay within about 16 KiB, so a
// block sits in the first-level cache while every subject runs against it.
int kernel_block_size(int levels) {
    const int bytes_per_opponent = static_cast<int>(sizeof(kernel_rank)) * (2 * levels + 2);
    const int fit = 16384 / bytes_per_opponent;
    return std::max(256, std::min(4096, fit / 8 * 8));
}

}  // namespace

kernel_isa kernel_best_isa() {
    return kernel_avx2_available() ? kernel_isa::avx2 : kernel_isa::portable;
}

// Work is split by blocks of control opponents: a block's opponents are met
// by the worker running it alone, and counted in that worker's counts; the
// treated subjects' tallies and the counts by level gather in each worker's
// own totals. Both are added together at the end.
void kernel_tc_loop(const subject_table& table, const treatment_labels& labels,
                    const score_tier& tier, tc_tallies& out, kernel_isa isa, int threads) {
    const kernel_ranks ranks = rank_kernel_times(table, tier, threads);
    const int levels = ranks.levels;
    const bool by_level = out.W_level != nullptr;
    const std::vector<int>& treated = labels.treated_subjects;
    const std::vector<int>& control = labels.control_subjects;
    const opponent_ranks opponents = arrange_opponents(ranks, control);
    const range_kernel run = choose_range_kernel(isa, levels, by_level);
    const int n1 = labels.n1;
    const int n0 = labels.n0;
    const int block = kernel_block_size(levels);
    const std::int64_t chunks = (n0 + block - 1) / block;

    struct worker_totals {
        std::vector<std::int64_t> wins;    // by treated subject, in labels order
        std::vector<std::int64_t> losses;
        std::vector<std::int64_t> level_wins;  // cumulative, by kernel level
        std::vector<std::int64_t> level_losses;
    };
    const int workers =
        static_cast<int>(std::max<std::int64_t>(1, std::min<std::int64_t>(threads, chunks)));
    std::vector<worker_totals> totals(static_cast<size_t>(workers));
    std::vector<opponent_counts> counts(static_cast<size_t>(workers), opponent_counts(n0));
    for (worker_totals& w : totals) {
        w.wins.assign(static_cast<size_t>(n1), 0);
        w.losses.assign(static_cast<size_t>(n1), 0);
        w.level_wins.assign(static_cast<size_t>(levels), 0);
        w.level_losses.assign(static_cast<size_t>(levels), 0);
    }

    run_chunks(workers, chunks, [&](int worker, std::int64_t chunk) {
        worker_totals& mine = totals[static_cast<size_t>(worker)];
        const opponent_block opp(opponents, counts[static_cast<size_t>(worker)]);
        const int begin = static_cast<int>(chunk) * block;
        const int end = std::min(n0, begin + block);
        std::vector<std::uint32_t> level_counts(by_level ? 4 * static_cast<size_t>(levels) : 0);
        subject_group group;
        for (int s = 0; s < 2; ++s) {
            group.level_wins[s] = by_level ? level_counts.data() + (2 * s) * levels : nullptr;
            group.level_losses[s] = by_level ? level_counts.data() + (2 * s + 1) * levels : nullptr;
        }
        for (int i = 0; i < n1; i += 2) {
            group.count = std::min(2, n1 - i);
            for (int s = 0; s < group.count; ++s) {
                const size_t row = static_cast<size_t>(treated[i + s]) * levels;
                group.event[s] = ranks.event.data() + row;
                group.below[s] = ranks.below.data() + row;
            }
            run(group, levels, opp, begin, end);
            for (int s = 0; s < group.count; ++s) {
                mine.wins[i + s] += group.tally[s].wins;
                mine.losses[i + s] += group.tally[s].losses;
                if (by_level)
                    for (int k = 0; k < levels; ++k) {
                        mine.level_wins[k] += group.level_wins[s][k];
                        mine.level_losses[k] += group.level_losses[s][k];
                    }
            }
        }
    });

    std::int64_t W = 0;
    std::int64_t L = 0;
    for (int i = 0; i < n1; ++i) {
        std::int64_t wins = 0;
        std::int64_t losses = 0;
        for (const worker_totals& w : totals) {
            wins += w.wins[i];
            losses += w.losses[i];
        }
        // Whole numbers well below 2^53: the doubles add them exactly.
        out.t_win[treated[i]] += static_cast<double>(wins);
        out.t_loss[treated[i]] += static_cast<double>(losses);
        W += wins;
        L += losses;
    }
    // Each opponent was met by one worker; the others' counts for it are 0.
    for (const opponent_counts& c : counts)
        for (int j = 0; j < n0; ++j) {
            out.c_twin[control[j]] += c.lost[j];
            out.c_tloss[control[j]] += c.won[j];
        }
    out.W += static_cast<double>(W);
    out.L += static_cast<double>(L);
    out.T += static_cast<double>(static_cast<std::int64_t>(n1) * n0 - W - L);

    if (by_level) {
        // Kernel level k counts pairs decided at k or above; the differences
        // are the pairs decided at k. Kernel level 0 is the tier when there
        // is one, and table level j is kernel level j + tier_levels.
        auto decided_at = [&](std::vector<std::int64_t> worker_totals::*cumulative, int k) {
            std::int64_t sum = 0;
            for (const worker_totals& w : totals) {
                const std::vector<std::int64_t>& c = w.*cumulative;
                sum += c[k] - (k + 1 < levels ? c[k + 1] : 0);
            }
            return static_cast<double>(sum);
        };
        for (int k = 0; k < levels; ++k) {
            const int j = k < ranks.tier_levels ? table.levels : k - ranks.tier_levels;
            out.W_level[j] += decided_at(&worker_totals::level_wins, k);
            out.L_level[j] += decided_at(&worker_totals::level_losses, k);
        }
    }
}

// Every pair of subjects in different clusters, once: a subject of cluster a
// against the opponents of later clusters. Pairs within a cluster add +r and
// -r to the same entry of S in the direct loop, so they leave nothing.
//
// Work is split by chunks of whole clusters of opponents: the entries [a, b]
// and [b, a] of Tmat and Umat, for a cluster b of the chunk met by an earlier
// cluster a, are written by that chunk alone, and so are its opponents'
// counts; S gathers in each worker's own totals.
void kernel_pooled_loop(const subject_table& table, const score_tier& tier,
                        pooled_tallies& out, kernel_isa isa, int threads) {
    const int nsubj = static_cast<int>(table.terminal_time.size());
    const int nclust = out.nclust;
    const int* subj_cluster = table.subj_cluster.begin();
    const kernel_ranks ranks = rank_kernel_times(table, tier, threads);
    const int levels = ranks.levels;

    // Subjects grouped by cluster, clusters in label order; every cluster
    // with subjects is one run of positions [first, last).
    struct cluster_run {
        int label;
        int first;
        int last;
    };
    // cluster_end[c]: where the subjects of clusters 1..c end, which is
    // where cluster c + 1 starts; cluster_end[0] = 0.
    std::vector<int> cluster_end(static_cast<size_t>(nclust) + 1, 0);
    for (int s = 0; s < nsubj; ++s) ++cluster_end[subj_cluster[s]];
    for (int c = 1; c <= nclust; ++c) cluster_end[c] += cluster_end[c - 1];
    std::vector<cluster_run> runs;
    for (int c = 1; c <= nclust; ++c)
        if (cluster_end[c] > cluster_end[c - 1])
            runs.push_back({c, cluster_end[c - 1], cluster_end[c]});
    std::vector<int> order(static_cast<size_t>(nsubj));
    std::vector<int> run_at(static_cast<size_t>(nsubj));
    {
        std::vector<int> next(cluster_end.begin(), cluster_end.end() - 1);
        for (int s = 0; s < nsubj; ++s) order[next[subj_cluster[s] - 1]++] = s;
        for (size_t r = 0; r < runs.size(); ++r)
            for (int p = runs[r].first; p < runs[r].last; ++p) run_at[p] = static_cast<int>(r);
    }
    const opponent_ranks opponents = arrange_opponents(ranks, order);
    const range_kernel run = choose_range_kernel(isa, levels, false);
    const int block = kernel_block_size(levels);

    // Chunks of whole clusters, about a block of opponents each (a larger
    // cluster is a chunk of its own, run block by block).
    std::vector<int> chunk_start;
    for (size_t r = 0; r < runs.size(); ++r)
        if (chunk_start.empty() || runs[r].last - chunk_start.back() > block)
            chunk_start.push_back(runs[r].first);
    chunk_start.push_back(nsubj);
    const std::int64_t chunks = static_cast<std::int64_t>(chunk_start.size()) - 1;
    const int workers =
        static_cast<int>(std::max<std::int64_t>(1, std::min<std::int64_t>(threads, chunks)));
    std::vector<std::vector<std::int64_t>> S(static_cast<size_t>(workers),
                                             std::vector<std::int64_t>(static_cast<size_t>(nclust), 0));
    std::vector<opponent_counts> counts(static_cast<size_t>(workers),
                                        opponent_counts(static_cast<size_t>(nsubj)));

    run_chunks(workers, chunks, [&](int worker, std::int64_t chunk) {
        // Later chunks meet more subjects: handed out from the last, so that
        // the largest pieces of work start first.
        const std::int64_t c = chunks - 1 - chunk;
        std::vector<std::int64_t>& my_S = S[static_cast<size_t>(worker)];
        const opponent_block opp(opponents, counts[static_cast<size_t>(worker)]);
        subject_group group;
        const int chunk_end = chunk_start[c + 1];
        for (int begin = chunk_start[c]; begin < chunk_end; begin += block) {
            const int end = std::min(chunk_end, begin + block);
            for (size_t a = 0; a < runs.size() && runs[a].last < end; ++a) {
                const cluster_run& A = runs[a];
                const int from = std::max(begin, A.last);
                for (int p = A.first; p < A.last; p += 2) {
                    group.count = std::min(2, A.last - p);
                    for (int s = 0; s < group.count; ++s) {
                        const size_t row = static_cast<size_t>(order[p + s]) * levels;
                        group.event[s] = ranks.event.data() + row;
                        group.below[s] = ranks.below.data() + row;
                    }
                    run(group, levels, opp, from, end);
                }
                // One reduction per cluster met in the block; the counts
                // start again from zero for the next cluster.
                for (int q = from; q < end;) {
                    const cluster_run& B = runs[run_at[q]];
                    const int stop = std::min(end, B.last);
                    std::int64_t lost = 0;
                    std::int64_t won = 0;
                    for (int x = q; x < stop; ++x) {
                        lost += opp.lost[x];
                        won += opp.won[x];
                        opp.lost[x] = 0;
                        opp.won[x] = 0;
                    }
                    const std::int64_t net = lost - won;
                    const std::int64_t ties =
                        static_cast<std::int64_t>(A.last - A.first) * (stop - q) - lost - won;
                    const std::int64_t ab =
                        (A.label - 1) + static_cast<std::int64_t>(nclust) * (B.label - 1);
                    const std::int64_t ba =
                        (B.label - 1) + static_cast<std::int64_t>(nclust) * (A.label - 1);
                    out.Umat[ab] += static_cast<double>(net);
                    out.Umat[ba] -= static_cast<double>(net);
                    out.Tmat[ab] += static_cast<double>(ties);
                    out.Tmat[ba] += static_cast<double>(ties);
                    my_S[A.label - 1] += net;
                    my_S[B.label - 1] -= net;
                    q = stop;
                }
            }
        }
    });
    for (int c = 0; c < nclust; ++c) {
        std::int64_t sum = 0;
        for (const std::vector<std::int64_t>& s : S) sum += s[c];
        out.S[c] += static_cast<double>(sum);
    }
}

}  // namespace pelmora
