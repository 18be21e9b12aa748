// A record cut at a horizon h is an event kept when at or before h, or a
// terminal time moved to min(t, h): the table at h is the table at the last
// horizon with the events after h taken out and the terminal times cut at h.
// So the intake runs once, on the records cut at the last horizon, and so
// does the ranking of the sort-and-count engine: in ranks, taking the events
// after h out is a filter (rank_window), and each horizon costs only the
// level layouts and the counts. Where another engine runs (few pairs, or
// events after their own terminal time), each horizon's table is made from
// the one table, in times.
//
// Without a score tier, the subjects followed to h without an event by h
// (clear at h: no event at or before h, terminal time at or after h) are
// counted without the engine. A clear subject decides nothing against
// another without an event by h, and wins against every subject with one, at
// that subject's most important level with an event by h: the levels above
// it hold no event of either, and at it the clear subject's follow-up
// reaches the event. So the engine counts only the other subjects among
// themselves, and the clear subjects' pairs are added from counts by arm
// (clear subjects are the majority at early horizons: follow-up starts
// without events).
//
// The counts by level are named by the statuses that occur in the records
// cut at h, as the treatment routine names them: a level whose every event
// lies after h is left out.
#include "horizon_tallies.h"
#include "ranking.h"
#include "r_vectors.h"
#include "sort_count.h"

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace pelmora {

namespace {

struct horizon_walk {
    subject_table table;  // of the records cut at the last horizon
    treatment_labels labels;
    Rcpp::IntegerVector statuses;  // of the stored levels
    std::vector<double> score;     // by subject, empty without a tier
    double margin = 0;
    engine use = engine::automatic;
    int threads = 1;  // as the intake settled them
    // With sorting and counting: the one ranking, the tier's ranks, and the
    // window of the ranking that each horizon rewrites in place, counted
    // in the same working memory each time it holds every subject (page
    // faults on fresh memory would otherwise cost more than some levels'
    // counts).
    bool ranked = false;
    ranked_table ranks;
    tier_ranks tier;
    ranked_table window;
    std::unique_ptr<tc_sort_count> counter;
};

// The table of the records cut at `horizon`, from the table of the records
// cut at a later time.
void window_table(const subject_table& full, double horizon, subject_table& at) {
    at.subj_cluster = full.subj_cluster;
    at.levels = full.levels;
    at.event_time.resize(full.event_time.size());
    std::transform(full.event_time.begin(), full.event_time.end(), at.event_time.begin(),
                   [horizon](double x) { return x <= horizon ? x : R_PosInf; });
    at.terminal_time.resize(full.terminal_time.size());
    std::transform(full.terminal_time.begin(), full.terminal_time.end(),
                   at.terminal_time.begin(), [horizon](double t) { return std::min(t, horizon); });
}

// Who is clear at a horizon, and the counts by arm that the clear subjects'
// pairs take.
struct clear_subjects {
    enum : char { other, had_event, clear };
    std::vector<int> kept;    // the subjects the engine counts, ascending
    std::vector<char> state;  // by subject: clear, had_event (by the horizon) or other
    std::int64_t clear_arm[2] = {0, 0};  // clear subjects by arm (0 control, 1 treated)
    std::int64_t had_arm[2] = {0, 0};    // subjects with an event by arm
    // By arm and level: the subjects whose most important event by the
    // horizon is at that level (levels entries per arm).
    std::vector<std::int64_t> top_arm[2];
};

void find_clear(const subject_table& table, const treatment_labels& labels, double horizon,
                clear_subjects& c) {
    const int nsubj = static_cast<int>(table.terminal_time.size());
    const int levels = table.levels;
    c.state.assign(static_cast<size_t>(nsubj), clear_subjects::other);
    c.top_arm[0].assign(static_cast<size_t>(levels), 0);
    c.top_arm[1].assign(static_cast<size_t>(levels), 0);
    c.kept.clear();
    const double* row = table.event_time.data();
    for (int s = 0; s < nsubj; ++s, row += levels) {
        const int arm = labels.subj_trt[s] == 1;
        int top = -1;
        for (int k = levels - 1; k >= 0 && top < 0; --k)
            if (row[k] <= horizon) top = k;
        if (top >= 0) {
            c.state[s] = clear_subjects::had_event;
            ++c.had_arm[arm];
            ++c.top_arm[arm][static_cast<size_t>(top)];
            c.kept.push_back(s);
        } else if (table.terminal_time[s] >= horizon) {
            c.state[s] = clear_subjects::clear;
            ++c.clear_arm[arm];
        } else {
            c.kept.push_back(s);
        }
    }
}

// The window's ranking restricted to the subjects `kept` (ascending),
// numbered 0.. in that order; ranks and orders as in the window.
void restrict_ranks(const ranked_table& window, const std::vector<int>& kept,
                    ranked_table& at) {
    const size_t n = static_cast<size_t>(window.nsubj);
    const size_t m = kept.size();
    const int levels = window.levels;
    std::vector<int> place(n, -1);
    for (size_t i = 0; i < m; ++i) place[static_cast<size_t>(kept[i])] = static_cast<int>(i);
    at.nsubj = static_cast<int>(m);
    at.levels = levels;
    at.nranks = window.nranks;
    at.event.resize(static_cast<size_t>(levels) * m);
    at.terminal.resize(m);
    for (int k = 0; k < levels; ++k) {
        const int* from = window.event.data() + static_cast<size_t>(k) * n;
        int* to = at.event.data() + static_cast<size_t>(k) * m;
        for (size_t i = 0; i < m; ++i) to[i] = from[kept[i]];
    }
    for (size_t i = 0; i < m; ++i) at.terminal[i] = window.terminal[static_cast<size_t>(kept[i])];
    // Filtering keeps each order's order, ties included.
    auto restrict_order = [&place](const scratch<ranked_table::timed>& from,
                                   scratch<ranked_table::timed>& to) {
        to.clear();
        for (const ranked_table::timed& e : from) {
            const int p = place[static_cast<size_t>(e.subject)];
            if (p >= 0) to.push_back({p, e.rank});
        }
    };
    at.by_event.resize(window.by_event.size());
    for (size_t k = 0; k < window.by_event.size(); ++k)
        restrict_order(window.by_event[k], at.by_event[k]);
    restrict_order(window.by_terminal, at.by_terminal);
}

// The tallies at the horizon whose ranking `window` holds, the clear
// subjects counted by arm and the others by the engine (no score tier).
void count_around_clear(const ranked_table& window, const treatment_labels& labels,
                        const clear_subjects& c, int threads, tc_tallies& out) {
    const size_t m = c.kept.size();
    treatment_labels sub;
    sub.subj_trt = Rcpp::IntegerVector(static_cast<R_xlen_t>(m));
    for (size_t i = 0; i < m; ++i) {
        const int trt = labels.subj_trt[c.kept[i]] == 1;
        sub.subj_trt[static_cast<R_xlen_t>(i)] = trt;
        (trt ? sub.treated_subjects : sub.control_subjects).push_back(static_cast<int>(i));
    }
    sub.n1 = static_cast<int>(sub.treated_subjects.size());
    sub.n0 = static_cast<int>(sub.control_subjects.size());
    std::vector<double> t_win(m), t_loss(m), c_twin(m), c_tloss(m);
    tc_tallies counted{t_win.data(), t_loss.data(), c_twin.data(), c_tloss.data()};
    counted.W_level = out.W_level;
    counted.L_level = out.L_level;
    if (m > 0) {
        ranked_table r;
        restrict_ranks(window, c.kept, r);
        tc_sort_count counter(r, sub, threads);
        counter.count(nullptr, counted);
    }

    const std::int64_t clear_t = c.clear_arm[1], clear_c = c.clear_arm[0];
    const std::int64_t had_t = c.had_arm[1], had_c = c.had_arm[0];
    for (size_t i = 0; i < m; ++i) {
        const size_t s = static_cast<size_t>(c.kept[i]);
        const bool trt = labels.subj_trt[c.kept[i]] == 1;
        const bool had = c.state[s] == clear_subjects::had_event;
        out.t_win[s] = t_win[i];
        out.t_loss[s] = t_loss[i] + (trt && had ? static_cast<double>(clear_c) : 0.0);
        out.c_twin[s] = c_twin[i] + (!trt && had ? static_cast<double>(clear_t) : 0.0);
        out.c_tloss[s] = c_tloss[i];
    }
    const int nsubj = static_cast<int>(c.state.size());
    for (int s = 0; s < nsubj; ++s) {
        if (c.state[static_cast<size_t>(s)] != clear_subjects::clear) continue;
        const bool trt = labels.subj_trt[s] == 1;
        out.t_win[s] = trt ? static_cast<double>(had_c) : 0.0;
        out.t_loss[s] = 0;
        out.c_twin[s] = 0;
        out.c_tloss[s] = trt ? 0.0 : static_cast<double>(had_t);
    }
    // Every tally is a whole number below 2^53: the sums are exact.
    const std::int64_t W = static_cast<std::int64_t>(counted.W) + clear_t * had_c;
    const std::int64_t L = static_cast<std::int64_t>(counted.L) + clear_c * had_t;
    const std::int64_t pairs = static_cast<std::int64_t>(labels.n1) * labels.n0;
    out.W = static_cast<double>(W);
    out.L = static_cast<double>(L);
    out.T = static_cast<double>(pairs - W - L);
    if (out.W_level) {
        for (size_t k = 0; k < c.top_arm[0].size(); ++k) {
            out.W_level[k] += static_cast<double>(clear_t * c.top_arm[0][k]);
            out.L_level[k] += static_cast<double>(clear_c * c.top_arm[1][k]);
        }
    }
}

}  // namespace

Rcpp::List horizon_walk_cpp(const Rcpp::IntegerVector& subj, const Rcpp::IntegerVector& cluster,
                            const Rcpp::IntegerVector& trt, const Rcpp::NumericVector& time,
                            const Rcpp::IntegerVector& status, int nsubj, int K, bool strict,
                            SEXP score, double margin, int threads, engine use) {
    tc_intake in;
    settle_tc_intake(subj, cluster, trt, time, status, nsubj, K, strict, score, margin, threads,
                     in);
    Rcpp::XPtr<horizon_walk> walk(new horizon_walk, true);
    walk->statuses = level_statuses(status, in.d.K, in.table.levels);
    if (in.tier.score) {
        walk->score.assign(in.tier.score, in.tier.score + in.d.nsubj);
        walk->margin = in.tier.margin;
    }
    walk->threads = in.threads;
    walk->use = resolve_tc_engine(use, in.table, in.labels);
    walk->ranked = walk->use == engine::sort_count && in.d.nsubj > 0;
    if (walk->ranked) {
        rank_times(in.table, in.threads, walk->ranks);
        if (in.tier.score) rank_scores(in.tier, in.d.nsubj, walk->tier);
        walk->window = walk->ranks;
    }
    Rcpp::List result = Rcpp::List::create(
        Rcpp::Named("n1") = Rcpp::IntegerVector::create(in.labels.n1),
        Rcpp::Named("n0") = Rcpp::IntegerVector::create(in.labels.n0),
        Rcpp::Named("subj_cluster") = in.table.subj_cluster,
        Rcpp::Named("subj_trt") = in.labels.subj_trt,
        Rcpp::Named("N_clust") = in.labels.N_clust,
        Rcpp::Named("A_clust") = in.labels.A_clust,
        Rcpp::Named("K") = Rcpp::IntegerVector::create(in.d.K));
    walk->table = std::move(in.table);
    walk->labels = std::move(in.labels);
    result.push_back(walk, "walk");
    return result;
}

Rcpp::List horizon_tallies_cpp(SEXP walk_pointer, double horizon) {
    horizon_walk& walk = *Rcpp::XPtr<horizon_walk>(walk_pointer).checked_get();
    const int threads = walk.threads;
    const subject_table& table = walk.table;
    const int nsubj = static_cast<int>(table.terminal_time.size());
    const int levels = table.levels;
    Rcpp::NumericVector t_win = zero_doubles(nsubj);
    Rcpp::NumericVector t_loss = zero_doubles(nsubj);
    Rcpp::NumericVector c_twin = zero_doubles(nsubj);
    Rcpp::NumericVector c_tloss = zero_doubles(nsubj);
    std::vector<double> W_level(static_cast<size_t>(levels) + 1, 0.0);
    std::vector<double> L_level(static_cast<size_t>(levels) + 1, 0.0);
    tc_tallies out{t_win.begin(), t_loss.begin(), c_twin.begin(), c_tloss.begin()};
    out.W_level = W_level.data();
    out.L_level = L_level.data();
    score_tier tier;
    if (!walk.score.empty()) {
        tier.score = walk.score.data();
        tier.margin = walk.margin;
    }
    if (walk.ranked) {
        rank_window(walk.ranks, table, horizon, walk.window);
        clear_subjects clear;
        if (!tier.score) find_clear(table, walk.labels, horizon, clear);
        // Below a quarter of clear subjects, the smaller count's fresh
        // memory cost about what it saved.
        if (4 * (clear.clear_arm[0] + clear.clear_arm[1]) >= nsubj) {
            count_around_clear(walk.window, walk.labels, clear, threads, out);
        } else {
            // Made at the first horizon that counts every subject, so that
            // its working memory never sits beside a smaller count's.
            if (!walk.counter)
                walk.counter.reset(new tc_sort_count(walk.window, walk.labels, threads));
            walk.counter->count(tier.score ? &walk.tier : nullptr, out);
        }
    } else {
        subject_table at;
        window_table(table, horizon, at);
        tc_engine_tallies(at, walk.labels, tier, out, threads, walk.use);
    }

    // The levels that occur in the records cut at the horizon, then the tier.
    std::vector<int> kept;
    for (int k = 0; k < levels; ++k)
        for (int s = 0; s < nsubj; ++s)
            if (table.event_time[static_cast<size_t>(s) * levels + k] <= horizon) {
                kept.push_back(k);
                break;
            }
    kept.push_back(levels);
    const R_xlen_t m = static_cast<R_xlen_t>(kept.size());
    Rcpp::NumericVector W_kept(m), L_kept(m);
    Rcpp::CharacterVector names(m);
    for (R_xlen_t j = 0; j < m; ++j) {
        const int k = kept[static_cast<size_t>(j)];
        W_kept[j] = W_level[static_cast<size_t>(k)];
        L_kept[j] = L_level[static_cast<size_t>(k)];
        names[j] = k < levels ? std::to_string(walk.statuses[k]) : std::string("score");
    }
    W_kept.attr("names") = names;
    L_kept.attr("names") = names;
    return Rcpp::List::create(
        Rcpp::Named("t_win") = t_win, Rcpp::Named("t_loss") = t_loss,
        Rcpp::Named("c_twin") = c_twin, Rcpp::Named("c_tloss") = c_tloss,
        Rcpp::Named("W") = Rcpp::NumericVector::create(out.W),
        Rcpp::Named("L") = Rcpp::NumericVector::create(out.L),
        Rcpp::Named("T") = Rcpp::NumericVector::create(out.T),
        Rcpp::Named("W_level") = W_kept, Rcpp::Named("L_level") = L_kept);
}

}  // namespace pelmora
