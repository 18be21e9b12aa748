#include "pair_kernel.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <limits>
#include <vector>

#if (defined(__x86_64__) || defined(__i386__)) && (defined(__GNUC__) || defined(__clang__))
#define PELMORA_KERNEL_AVX2 1
#include <immintrin.h>
#endif

namespace pelmora {

namespace {

// Times become ranks in one joint ranking of every finite event and terminal
// time of the table, +infinity ranked above them all. The comparison rule
// asks only whether one time is above, equal to or below another, so ranks
// decide every pair exactly as the times do, and they fit 32-bit lanes: each
// finite entry of the table comes from a record, so there are at most
// INT_MAX distinct finite times.
using rank_t = std::int32_t;

// Per subject and level, two ranks:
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
struct kernel_ranks {
    int levels = 0;
    std::vector<rank_t> event;  // nsubj x levels, subject-major
    std::vector<rank_t> below;  // nsubj x levels, subject-major
};

kernel_ranks rank_table(const subject_table& table) {
    const double infinity = std::numeric_limits<double>::infinity();
    const std::vector<double>& event_time = table.event_time;
    const std::vector<double>& terminal_time = table.terminal_time;

    std::vector<double> times;
    times.reserve(event_time.size() + terminal_time.size());
    for (double x : event_time)
        if (x < infinity) times.push_back(x);
    for (double x : terminal_time)
        if (x < infinity) times.push_back(x);
    std::sort(times.begin(), times.end());
    times.erase(std::unique(times.begin(), times.end()), times.end());
    const rank_t none = static_cast<rank_t>(times.size());
    auto rank_of = [&](double x) -> rank_t {
        if (!(x < infinity)) return none;
        return static_cast<rank_t>(std::lower_bound(times.begin(), times.end(), x) -
                                   times.begin());
    };

    kernel_ranks ranks;
    ranks.levels = table.levels;
    ranks.event.resize(event_time.size());
    ranks.below.resize(event_time.size());
    const size_t nsubj = terminal_time.size();
    const size_t levels = static_cast<size_t>(table.levels);
    for (size_t s = 0; s < nsubj; ++s) {
        const rank_t terminal = rank_of(terminal_time[s]);
        const rank_t after_terminal = terminal < none ? terminal + 1 : none;
        for (size_t k = 0; k < levels; ++k) {
            const rank_t e = rank_of(event_time[s * levels + k]);
            ranks.event[s * levels + k] = e;
            ranks.below[s * levels + k] = e < none ? e : after_terminal;
        }
    }
    return ranks;
}

// The opponents of a pass, level-major: level k of opponent p at
// k * stride + p. Beside them, per opponent, how often it was beaten by and
// how often it beat the subjects run against it so far.
struct opponent_block {
    std::vector<rank_t> event;
    std::vector<rank_t> below;
    std::ptrdiff_t stride = 0;
    std::vector<std::int32_t> lost;
    std::vector<std::int32_t> won;
};

// Opponents taken from the subjects `order`, in that order.
opponent_block arrange_opponents(const kernel_ranks& ranks, const std::vector<int>& order) {
    opponent_block opp;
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
    opp.lost.assign(count, 0);
    opp.won.assign(count, 0);
    return opp;
}

struct range_tally {
    std::uint32_t wins;
    std::uint32_t losses;
};

// One subject (its ranks, level by level) against the opponents at positions
// begin..end-1: adds to each opponent's lost/won counts and returns the
// subject's wins and losses. Levels run from the least important up, so a
// decision at a higher level overrides whatever was decided below it.
using range_kernel = range_tally (*)(const rank_t* subject_event, const rank_t* subject_below,
                                     int levels, opponent_block& opp, int begin, int end);

// Loops over the levels are unrolled where the number of levels is fixed, so
// that the subject's ranks stay in registers across the opponents.
#if defined(__GNUC__) && !defined(__INTEL_COMPILER)
#define PELMORA_UNROLL_LEVELS _Pragma("GCC unroll 8")
#else
#define PELMORA_UNROLL_LEVELS
#endif

// The subject's ranks are copied into vectors once per call, into locals
// that the counts written through `lost` and `won` cannot alias, so the
// compiler keeps them in registers; this many of them.
template <int fixed_levels>
constexpr int held_levels = fixed_levels > 0 ? fixed_levels : 1;

// The portable version: four opponents at a time in the compiler's generic
// 16-byte vectors (SSE2 on x86-64, NEON on ARM, scalars elsewhere; wider
// generic vectors would be split into scalars where the baseline lacks them),
// one at a time for the rest. Fixed_levels > 0 fixes the number of levels at compile
// time; 0 reads it from `levels`.
#if defined(__GNUC__)
#define PELMORA_KERNEL_GENERIC_VECTORS 1
typedef std::int32_t kernel_lanes __attribute__((vector_size(16)));
constexpr int kernel_lane_count = 4;
#endif

template <int fixed_levels>
range_tally portable_range(const rank_t* subject_event, const rank_t* subject_below,
                           int levels, opponent_block& opp, int begin, int end) {
    const int L = fixed_levels > 0 ? fixed_levels : levels;
    const rank_t* event = opp.event.data();
    const rank_t* below = opp.below.data();
    const std::ptrdiff_t stride = opp.stride;
    std::int32_t* lost = opp.lost.data();
    std::int32_t* won = opp.won.data();

    std::uint32_t wins = 0;
    std::uint32_t losses = 0;
    int p = begin;
#ifdef PELMORA_KERNEL_GENERIC_VECTORS
    if (fixed_levels > 0) {
        kernel_lanes s_event[held_levels<fixed_levels>];
        kernel_lanes s_below[held_levels<fixed_levels>];
        PELMORA_UNROLL_LEVELS
        for (int k = 0; k < L; ++k) {
            s_event[k] = kernel_lanes{} + subject_event[k];
            s_below[k] = kernel_lanes{} + subject_below[k];
        }
        kernel_lanes win_count{};
        kernel_lanes loss_count{};
        for (; p + kernel_lane_count <= end; p += kernel_lane_count) {
            kernel_lanes win{};
            kernel_lanes loss{};
            PELMORA_UNROLL_LEVELS
            for (int k = 0; k < L; ++k) {
                kernel_lanes opp_event;
                kernel_lanes opp_below;
                std::memcpy(&opp_event, event + k * stride + p, sizeof opp_event);
                std::memcpy(&opp_below, below + k * stride + p, sizeof opp_below);
                const kernel_lanes w = s_below[k] > opp_event;
                const kernel_lanes l = opp_below > s_event[k];
                win = w | (win & ~l);
                loss = l | (loss & ~w);
            }
            win_count -= win;
            loss_count -= loss;
            kernel_lanes lost_p;
            kernel_lanes won_p;
            std::memcpy(&lost_p, lost + p, sizeof lost_p);
            std::memcpy(&won_p, won + p, sizeof won_p);
            lost_p -= win;
            won_p -= loss;
            std::memcpy(lost + p, &lost_p, sizeof lost_p);
            std::memcpy(won + p, &won_p, sizeof won_p);
        }
        for (int lane = 0; lane < kernel_lane_count; ++lane) {
            wins += static_cast<std::uint32_t>(win_count[lane]);
            losses += static_cast<std::uint32_t>(loss_count[lane]);
        }
    }
#endif
    for (; p < end; ++p) {
        std::uint32_t win = 0;
        std::uint32_t loss = 0;
        for (int k = 0; k < L; ++k) {
            const std::uint32_t w = subject_below[k] > event[k * stride + p];
            const std::uint32_t l = below[k * stride + p] > subject_event[k];
            win = w | (win & (l ^ 1u));
            loss = l | (loss & (w ^ 1u));
        }
        wins += win;
        losses += loss;
        lost[p] += static_cast<std::int32_t>(win);
        won[p] += static_cast<std::int32_t>(loss);
    }
    return {wins, losses};
}

#ifdef PELMORA_KERNEL_AVX2

__attribute__((target("avx2"))) inline std::uint32_t lane_sum(__m256i x) {
    __m128i s = _mm_add_epi32(_mm256_castsi256_si128(x), _mm256_extracti128_si256(x, 1));
    s = _mm_add_epi32(s, _mm_shuffle_epi32(s, 0x4e));
    s = _mm_add_epi32(s, _mm_shuffle_epi32(s, 0xb1));
    return static_cast<std::uint32_t>(_mm_cvtsi128_si32(s));
}

// Eight opponents at a time; masks are all ones where true, so subtracting a
// mask adds one. The ranks are non-negative, so signed comparisons order them.
template <int fixed_levels>
__attribute__((target("avx2")))
range_tally avx2_range(const rank_t* subject_event, const rank_t* subject_below,
                       int levels, opponent_block& opp, int begin, int end) {
    const int L = fixed_levels > 0 ? fixed_levels : levels;
    const rank_t* event = opp.event.data();
    const rank_t* below = opp.below.data();
    const std::ptrdiff_t stride = opp.stride;
    std::int32_t* lost = opp.lost.data();
    std::int32_t* won = opp.won.data();

    // With a fixed number of levels the subject's ranks are broadcast once;
    // otherwise at every step.
    constexpr int held = held_levels<fixed_levels>;
    __m256i s_event[held];
    __m256i s_below[held];
    for (int k = 0; k < held; ++k) {
        s_event[k] = _mm256_set1_epi32(subject_event[fixed_levels > 0 ? k : 0]);
        s_below[k] = _mm256_set1_epi32(subject_below[fixed_levels > 0 ? k : 0]);
    }

    __m256i wins = _mm256_setzero_si256();
    __m256i losses = _mm256_setzero_si256();
    int p = begin;
    for (; p + 8 <= end; p += 8) {
        __m256i win = _mm256_setzero_si256();
        __m256i loss = _mm256_setzero_si256();
        PELMORA_UNROLL_LEVELS
        for (int k = 0; k < L; ++k) {
            const __m256i subject_k_event =
                fixed_levels > 0 ? s_event[k] : _mm256_set1_epi32(subject_event[k]);
            const __m256i subject_k_below =
                fixed_levels > 0 ? s_below[k] : _mm256_set1_epi32(subject_below[k]);
            const __m256i opp_event = _mm256_loadu_si256(
                reinterpret_cast<const __m256i*>(event + k * stride + p));
            const __m256i opp_below = _mm256_loadu_si256(
                reinterpret_cast<const __m256i*>(below + k * stride + p));
            const __m256i w = _mm256_cmpgt_epi32(subject_k_below, opp_event);
            const __m256i l = _mm256_cmpgt_epi32(opp_below, subject_k_event);
            win = _mm256_or_si256(w, _mm256_andnot_si256(l, win));
            loss = _mm256_or_si256(l, _mm256_andnot_si256(w, loss));
        }
        wins = _mm256_sub_epi32(wins, win);
        losses = _mm256_sub_epi32(losses, loss);
        __m256i* lost_p = reinterpret_cast<__m256i*>(lost + p);
        __m256i* won_p = reinterpret_cast<__m256i*>(won + p);
        _mm256_storeu_si256(lost_p, _mm256_sub_epi32(_mm256_loadu_si256(lost_p), win));
        _mm256_storeu_si256(won_p, _mm256_sub_epi32(_mm256_loadu_si256(won_p), loss));
    }
    range_tally tally{lane_sum(wins), lane_sum(losses)};
    if (p < end) {
        const range_tally rest =
            portable_range<fixed_levels>(subject_event, subject_below, levels, opp, p, end);
        tally.wins += rest.wins;
        tally.losses += rest.losses;
    }
    return tally;
}

#endif

// The kernel for this many levels: specialised up to six, general above.
range_kernel choose_range_kernel(kernel_isa isa, int levels) {
#ifdef PELMORA_KERNEL_AVX2
    if (isa == kernel_isa::avx2) {
        switch (levels) {
        case 1: return avx2_range<1>;
        case 2: return avx2_range<2>;
        case 3: return avx2_range<3>;
        case 4: return avx2_range<4>;
        case 5: return avx2_range<5>;
        case 6: return avx2_range<6>;
        default: return avx2_range<0>;
        }
    }
#endif
    (void)isa;
    switch (levels) {
    case 1: return portable_range<1>;
    case 2: return portable_range<2>;
    case 3: return portable_range<3>;
    case 4: return portable_range<4>;
    case 5: return portable_range<5>;
    case 6: return portable_range<6>;
    default: return portable_range<0>;
    }
}

// Opponents per block: their ranks and counts stay within about 16 KiB, so a
// block sits in the first-level cache while every subject runs against it.
int kernel_block_size(int levels) {
    const int bytes_per_opponent = static_cast<int>(sizeof(rank_t)) * (2 * levels + 2);
    const int fit = 16384 / bytes_per_opponent;
    return std::max(256, std::min(4096, fit / 8 * 8));
}

}  // namespace

bool kernel_avx2_available() {
#ifdef PELMORA_KERNEL_AVX2
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2");
#else
    return false;
#endif
}

kernel_isa kernel_best_isa() {
    return kernel_avx2_available() ? kernel_isa::avx2 : kernel_isa::portable;
}

void kernel_tc_loop(const subject_table& table, const treatment_labels& labels,
                    tc_tallies& out, kernel_isa isa) {
    const int levels = table.levels;
    const kernel_ranks ranks = rank_table(table);
    const std::vector<int>& treated = labels.treated_subjects;
    const std::vector<int>& control = labels.control_subjects;
    opponent_block opp = arrange_opponents(ranks, control);
    const range_kernel run = choose_range_kernel(isa, levels);
    const int n1 = labels.n1;
    const int n0 = labels.n0;
    const int block = kernel_block_size(levels);

    std::int64_t W = 0;
    std::int64_t L = 0;
    for (int begin = 0; begin < n0; begin += block) {
        const int end = std::min(n0, begin + block);
        for (int i = 0; i < n1; ++i) {
            const int t = treated[i];
            const size_t row = static_cast<size_t>(t) * levels;
            const range_tally tally =
                run(ranks.event.data() + row, ranks.below.data() + row, levels, opp, begin, end);
            // Whole numbers well below 2^53: the doubles add them exactly.
            out.t_win[t] += tally.wins;
            out.t_loss[t] += tally.losses;
            W += tally.wins;
            L += tally.losses;
        }
    }
    for (int j = 0; j < n0; ++j) {
        out.c_twin[control[j]] = opp.lost[j];
        out.c_tloss[control[j]] = opp.won[j];
    }
    out.W += static_cast<double>(W);
    out.L += static_cast<double>(L);
    out.T += static_cast<double>(static_cast<std::int64_t>(n1) * n0 - W - L);
}

void kernel_pooled_loop(const subject_table& table, pooled_tallies& out, kernel_isa isa) {
    const int levels = table.levels;
    const int nsubj = static_cast<int>(table.terminal_time.size());
    const int nclust = out.nclust;
    const int* subj_cluster = table.subj_cluster.begin();
    const kernel_ranks ranks = rank_table(table);

    // Subjects grouped by cluster, clusters in label order; every cluster
    // with subjects is one run of positions [first, last).
    struct cluster_run {
        int label;
        int first;
        int last;
    };
    std::vector<int> first_of(static_cast<size_t>(nclust) + 1, 0);
    for (int s = 0; s < nsubj; ++s) ++first_of[subj_cluster[s]];
    for (int c = 1; c <= nclust; ++c) first_of[c] += first_of[c - 1];
    // first_of[c] now ends cluster c (labels from 1), so starts cluster c + 1.
    std::vector<cluster_run> runs;
    std::vector<int> run_at(static_cast<size_t>(nsubj));
    for (int c = 1; c <= nclust; ++c)
        if (first_of[c] > first_of[c - 1]) runs.push_back({c, first_of[c - 1], first_of[c]});
    std::vector<int> order(static_cast<size_t>(nsubj));
    {
        std::vector<int> next(first_of.begin(), first_of.end() - 1);
        for (int s = 0; s < nsubj; ++s) order[next[subj_cluster[s] - 1]++] = s;
        for (size_t r = 0; r < runs.size(); ++r)
            for (int p = runs[r].first; p < runs[r].last; ++p) run_at[p] = static_cast<int>(r);
    }
    opponent_block opp = arrange_opponents(ranks, order);
    const range_kernel run = choose_range_kernel(isa, levels);
    const int block = kernel_block_size(levels);

    // Every pair of subjects in different clusters, once: a subject of run a
    // against the opponents of later runs. Pairs within a cluster add +r and
    // -r to the same entry of S in the direct loop, so they leave nothing.
    std::vector<std::int64_t> S(static_cast<size_t>(nclust), 0);
    for (int begin = 0; begin < nsubj; begin += block) {
        const int end = std::min(nsubj, begin + block);
        for (size_t a = 0; a < runs.size() && runs[a].last < end; ++a) {
            const cluster_run& A = runs[a];
            const int from = std::max(begin, A.last);
            for (int p = A.first; p < A.last; ++p) {
                const size_t row = static_cast<size_t>(order[p]) * levels;
                run(ranks.event.data() + row, ranks.below.data() + row, levels, opp, from, end);
            }
            // One reduction per cluster met in the block; the counts start
            // again from zero for the next cluster.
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
                const std::int64_t ab = (A.label - 1) + static_cast<std::int64_t>(nclust) * (B.label - 1);
                const std::int64_t ba = (B.label - 1) + static_cast<std::int64_t>(nclust) * (A.label - 1);
                out.Umat[ab] += static_cast<double>(net);
                out.Umat[ba] -= static_cast<double>(net);
                out.Tmat[ab] += static_cast<double>(ties);
                out.Tmat[ba] += static_cast<double>(ties);
                S[A.label - 1] += net;
                S[B.label - 1] -= net;
                q = stop;
            }
        }
    }
    for (int c = 0; c < nclust; ++c) out.S[c] += static_cast<double>(S[c]);
}

}  // namespace pelmora
