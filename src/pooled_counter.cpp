#include "pooled_counter.h"
#include "cluster_pair_counter.h"
#include "level_layout.h"
#include "parallel.h"
#include "ranking.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <type_traits>
#include <vector>

namespace pelmora {

// The steps of count_pooled. Named, not anonymous: count_pooled, visible
// outside, is built of them.
namespace pooled_steps {

using point = cluster_point;

// What the counting needs of each worker: its counter, with the cells it
// counts into (see count_pooled), and its lists of items and queries. The
// stores are flushed into out whenever one more level could take a cell out
// of range.
template <typename Cell>
class pooled_workers {
public:
    pooled_workers(pooled_tallies& out, int n, int threads, double level_bound)
        : out_(out), threads_(threads), level_bound_(level_bound),
          cells_(static_cast<size_t>(out.nclust) * out.nclust),
          stored_(into_out ? threads - 1 : threads),
          stores_(2 * static_cast<size_t>(stored_) * cells_, 0), items_(threads),
          queries_(threads) {
        // No list is longer than the subjects: room reserved once, so that the
        // lists never move to larger blocks as the groups grow.
        for (int w = 0; w < threads; ++w) {
            items_[w].reserve(static_cast<size_t>(n));
            queries_[w].reserve(static_cast<size_t>(n));
        }
        counters_.reserve(threads);
        if constexpr (into_out) counters_.emplace_back(out.nclust, out.Tmat, out.Umat);
        for (int w = 0; w < stored_; ++w) {
            Cell* store = stores_.data() + 2 * static_cast<size_t>(w) * cells_;
            counters_.emplace_back(out.nclust, store, store + cells_);
        }
    }

    cluster_pair_counter<Cell>& counter(int worker) { return counters_[worker]; }
    scratch<point>& items(int worker) { return items_[worker]; }
    scratch<point>& queries(int worker) { return queries_[worker]; }

    // Before each level, and the score tier.
    void before_level() {
        if (moved_since_ + level_bound_ > static_cast<double>(std::numeric_limits<Cell>::max()))
            flush();
        moved_since_ += level_bound_;
    }

    void flush() {
        for (int w = 0; w < stored_; ++w) {
            Cell* store = stores_.data() + 2 * static_cast<size_t>(w) * cells_;
            run_ranges(threads_, static_cast<std::int64_t>(cells_),
                       [&](std::int64_t begin, std::int64_t end) {
                for (std::int64_t c = begin; c < end; ++c) {
                    out_.Tmat[c] += static_cast<double>(store[c]);
                    out_.Umat[c] += static_cast<double>(store[cells_ + c]);
                    store[c] = 0;
                    store[cells_ + c] = 0;
                }
            });
        }
        moved_since_ = 0;
    }

private:
    static constexpr bool into_out = std::is_same<Cell, double>::value;
    pooled_tallies& out_;
    const int threads_;
    const double level_bound_;
    const size_t cells_;
    const int stored_;
    scratch<Cell> stores_;
    std::vector<cluster_pair_counter<Cell>> counters_;
    std::vector<scratch<point>> items_, queries_;
    double moved_since_ = 0;
};

// At each level the loser of a pair decided there had the event. Pairs of a
// group are one-dimensional; a member g and an extension s of its group are
// undecided above exactly when s's next event comes after t_g (and then
// t_s > t_g >= every event of g), which brings a second dimension. A job is
// a run of groups, or one question about one large group for a share of its
// members (as the losers or members asked about) against all its subjects:
// a question's other side is gone through once for each of its shares, so a
// large group is cut by question first.
struct pooled_job {
    int g0, g1;
    int share, shares;
    int question;  // -1: all of them
};

// Runs work(worker, group, m0, m1, question) on the threads for every group
// of a layout and each of its `questions`, [m0, m1) being the share of its
// members the job asks about.
template <class Work>
void share_out(const level_layout& lay, int questions, int n, int threads,
               std::vector<pooled_job>& jobs, Work&& work) {
    jobs.clear();
    const int large = std::max(2048, n / (16 * threads));
    const int groups = static_cast<int>(lay.groups.size());
    for (int g = 0; g < groups;) {
        const group_info& grp = lay.groups[g];
        if (threads > 1 && grp.ext_hi - grp.lo >= large) {
            // Two threads keep busy on the questions alone; more take
            // shares of each, which go through its other side again.
            const int shares = (threads + 1) / 2;
            for (int question = 0; question < questions; ++question)
                for (int c = 0; c < shares; ++c) jobs.push_back({g, g + 1, c, shares, question});
            ++g;
            continue;
        }
        int g1 = g;
        int size = 0;
        while (g1 < groups && size < large &&
               (g1 == g || lay.groups[g1].ext_hi - lay.groups[g1].lo < large)) {
            size += lay.groups[g1].ext_hi - lay.groups[g1].lo;
            ++g1;
        }
        jobs.push_back({g, g1, 0, 1, -1});
        g = g1;
    }
    run_chunks(threads, static_cast<std::int64_t>(jobs.size()), [&](int worker, std::int64_t j) {
        const pooled_job& jb = jobs[j];
        for (int g = jb.g0; g < jb.g1; ++g) {
            const group_info& grp = lay.groups[g];
            const std::int64_t members = grp.hi - grp.lo;
            const int m0 = grp.lo + static_cast<int>(members * jb.share / jb.shares);
            const int m1 = grp.lo + static_cast<int>(members * (jb.share + 1) / jb.shares);
            work(worker, grp, m0, m1, jb.question);
        }
    });
}

// Each position's subject's event time, terminal time and cluster, gathered
// once in the order of the layout, which the counting walks (read by subject
// they would come from all over memory, each more than once).
struct subject_place {
    int event;
    int terminal;
    int cluster;
};

void place_subjects(const ranked_table& r, int k, const level_layout& lay,
                    const int* subj_cluster, int threads, scratch<subject_place>& placed) {
    const scratch<int>& order = lay.order;
    placed.resize(static_cast<size_t>(r.nsubj));
    run_ranges(threads, r.nsubj, [&](std::int64_t begin, std::int64_t end) {
        for (std::int64_t i = begin; i < end; ++i) {
            const int s = order[i];
            placed[i] = {r.event_at(s, k), r.terminal[s], subj_cluster[s] - 1};
        }
    });
}

// Four questions per group at a level: its own pairs; its members with the
// event against its extensions, in one dimension, then in two; its members
// without the event against its extensions. `question` -1 asks them all.
template <typename Cell>
void ask_level_questions(cluster_pair_counter<Cell>& counter, scratch<point>& item,
                         scratch<point>& query, const scratch<subject_place>& placed,
                         const scratch<int>& order, const level_walk& walk,
                         const group_info& grp, int m0, int m1, int question) {
    const int p = grp.lo;
    const int q = grp.hi;
    const int hi = grp.ext_hi;
    const int len = grp.len;
    const bool all = question < 0;
    // In the group the winner had the event later, or had none
    // and a terminal time at or after the loser's event: on a
    // doubled scale, keys 2x and 2t + 1 above the loser's 2x.
    if (all || question == 0) {
        item.clear();
        query.clear();
        for (int i = m0; i < m1; ++i) {
            const subject_place& s = placed[i];
            if (s.event >= 0) query.push_back({2 * s.event, 0, s.cluster});
        }
        if (!query.empty()) {
            for (int i = p; i < q; ++i) {
                const subject_place& s = placed[i];
                item.push_back(
                    {s.event >= 0 ? 2 * s.event : 2 * s.terminal + 1, 0, s.cluster});
            }
            counter.one_dimension(item, query, 1, true);
        }
    }
    if (q == hi || question == 0) return;

    // A member g with the event at x loses to every extension s
    // in range (next event after t_g) but those with an event at
    // or before x.
    query.clear();
    for (int i = m0; i < m1; ++i) {
        const subject_place& g = placed[i];
        if (g.event >= 0) query.push_back({g.terminal, g.event, g.cluster});
    }
    if (all || question == 1) {
        item.clear();
        if (!query.empty()) {
            for (int i = q; i < hi; ++i) {
                item.push_back({walk.next_rank(order[i], len), 0, placed[i].cluster});
            }
            counter.one_dimension(item, query, 1, true);
        }
        if (question == 1) return;
    }
    item.clear();
    for (int i = q; i < hi; ++i) {
        const subject_place& s = placed[i];
        if (s.event >= 0) item.push_back({walk.next_rank(order[i], len), s.event, s.cluster});
    }
    // A member g beats an extension s in range with the event at
    // y when g had it later (two dimensions, the same lists), or had
    // none and t_g >= y: those with y <= t_g less those with both y
    // and the next event <= t_g. Keys negated turn <= into >.
    if (all || question == 2) {
        counter.two_dimensions_moved(item, query);
        if (question == 2) return;
    }
    query.clear();
    for (int i = m0; i < m1; ++i) {
        const subject_place& g = placed[i];
        if (g.event < 0) query.push_back({-g.terminal - 1, 0, g.cluster});
    }
    if (!query.empty()) {
        // Where the next event comes at or before y the two terms
        // are the same pairs: only the others are counted.
        size_t kept = 0;
        for (const point& s : item)
            if (s.key > s.x) item[kept++] = {-s.x, s.key, s.cluster};
        item.resize(kept);
        counter.one_dimension(item, query, 1, false);
        for (point& s : item) s.key = -s.x;
        counter.one_dimension(item, query, -1, false);
    }
}

// The score tier's pairs, those no level decides, in the groups and
// extension ranges of the complete lists: a beats b when a's rank is from
// tier.above[b] on, or, b in a's range, below tier.below[b].
template <typename Cell>
void ask_tier_questions(cluster_pair_counter<Cell>& counter, scratch<point>& item,
                        scratch<point>& query, const tier_ranks& ranks, const ranked_table& r,
                        const int* subj_cluster, const scratch<int>& order,
                        const level_walk& walk, const group_info& grp, int m0, int m1) {
    const int p = grp.lo;
    const int q = grp.event_end;  // the scored members
    const int hi = grp.ext_hi;
    const int len = grp.len;
    item.clear();
    query.clear();
    for (int i = m0; i < std::min(m1, q); ++i) {
        const int b = order[i];
        query.push_back({ranks.above[b] - 1, 0, subj_cluster[b] - 1});
    }
    if (!query.empty()) {
        for (int i = p; i < q; ++i) {
            const int a = order[i];
            item.push_back({ranks.rank[a], 0, subj_cluster[a] - 1});
        }
        counter.one_dimension(item, query, 1, true);
    }
    if (grp.hi == hi) return;
    item.clear();
    for (int i = grp.hi; i < hi; ++i) {
        const int s = order[i];
        if (ranks.rank[s] >= 0)
            item.push_back({walk.next_rank(s, len), -ranks.rank[s], subj_cluster[s] - 1});
    }
    query.clear();
    for (int i = m0; i < std::min(m1, q); ++i) {
        const int b = order[i];
        query.push_back({r.terminal[b], -ranks.above[b], subj_cluster[b] - 1});
    }
    counter.two_dimensions(item, query, false, 1, true);
    for (point& s : item) s.x = -s.x;
    for (int i = 0; i < static_cast<int>(query.size()); ++i) {
        const int b = order[m0 + i];
        query[i].x = ranks.below[b];
    }
    counter.two_dimensions(item, query, true, 1, false);
}

}  // namespace pooled_steps

template <typename Cell>
void count_pooled(const subject_table& table, const score_tier& tier, pooled_tallies& out,
                  int threads, double level_bound) {
    using namespace pooled_steps;
    const int n = static_cast<int>(table.terminal_time.size());
    const int* subj_cluster = table.subj_cluster.begin();
    pooled_workers<Cell> workers(out, n, threads, level_bound);
    ranked_table r;
    rank_times(table, threads, r);
    level_walk walk(r, threads);
    std::vector<pooled_job> jobs;
    scratch<subject_place> placed;
    scratch<int> value;
    for (int k = r.levels - 1; k >= 0; --k) {
        workers.before_level();
        level_values(r, k, threads, value);
        const level_layout& lay = walk.lay_out(value.data(), r.nranks);
        place_subjects(r, k, lay, subj_cluster, threads, placed);
        share_out(lay, 4, n, threads, jobs,
                  [&](int w, const group_info& grp, int m0, int m1, int question) {
                      ask_level_questions(workers.counter(w), workers.items(w),
                                          workers.queries(w), placed, lay.order, walk, grp, m0,
                                          m1, question);
                  });
        if (k > 0 || tier.score) walk.add_level(k);
    }
    if (tier.score) {
        workers.before_level();
        tier_ranks ranks;
        rank_scores(tier, n, ranks);
        const level_layout& lay = walk.lay_out(ranks.value.data(), ranks.scored);
        share_out(lay, 1, n, threads, jobs, [&](int w, const group_info& grp, int m0, int m1, int) {
            ask_tier_questions(workers.counter(w), workers.items(w), workers.queries(w), ranks, r,
                               subj_cluster, lay.order, walk, grp, m0, m1);
        });
    }
    workers.flush();
}

template void count_pooled<std::int32_t>(const subject_table&, const score_tier&,
                                         pooled_tallies&, int, double);
template void count_pooled<double>(const subject_table&, const score_tier&, pooled_tallies&,
                                   int, double);

void finish_pooled(const scratch<std::int64_t>& size, pooled_tallies& out) {
    const size_t m = static_cast<size_t>(out.nclust);
    const double* by_loser = out.Tmat;
    const double* by_winner = out.Umat;
    double* Tmat = out.Tmat;
    double* Umat = out.Umat;
    for (size_t a = 0; a < m; ++a) {
        Tmat[a + m * a] = 0;
        Umat[a + m * a] = 0;
        for (size_t b = a + 1; b < m; ++b) {
            const double a_won = by_loser[a + m * b] + by_winner[b + m * a];
            const double b_won = by_loser[b + m * a] + by_winner[a + m * b];
            const double undecided = static_cast<double>(size[a] * size[b]) - a_won - b_won;
            Umat[a + m * b] = a_won - b_won;
            Umat[b + m * a] = b_won - a_won;
            Tmat[a + m * b] = undecided;
            Tmat[b + m * a] = undecided;
        }
    }
    for (size_t a = 0; a < m; ++a) {
        std::int64_t net = 0;
        for (size_t b = 0; b < m; ++b) net += static_cast<std::int64_t>(Umat[a + m * b]);
        out.S[a] = static_cast<double>(net);
    }
}

}  // namespace pelmora
