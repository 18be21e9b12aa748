// A record cut at a horizon h is an event kept when at or before h, or a
// terminal time moved to min(t, h): the table at h is the table at the last
// horizon with the events after h taken out and the terminal times cut at h.
// So the intake runs once, on the records cut at the last horizon. Where
// sorting and counting would run, the ranking is made once too, and one
// sweep over time gives every horizon's tallies in turn (horizon_sweep.cpp).
// Where another engine runs (few pairs, or events after their own terminal
// time), each horizon's table is made from the one table, in times.
//
// The counts by level are named by the statuses that occur in the records
// cut at h, as the treatment routine names them: a level whose every event
// lies after h is left out.
#include "horizon_tallies.h"
#include "horizon_sweep.h"
#include "ranking.h"
#include "records.h"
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
    int nsubj = 0;
    int levels = 0;
    // The table of the records cut at the last horizon: its times only
    // where an engine other than sorting and counting runs.
    subject_table table;
    treatment_labels labels;
    Rcpp::IntegerVector statuses;  // of the stored levels
    std::vector<double> score;     // by subject, empty without a tier
    double margin = 0;
    engine use = engine::automatic;
    int threads = 1;  // as the intake settled them
    // Where sorting and counting would run: the sweep.
    bool ranked = false;
    std::unique_ptr<horizon_sweep> sweep;
    // Each level's earliest event (+infinity for none): the levels that
    // occur in the records cut at a horizon.
    std::vector<double> first_event;
    // The per-subject tallies of horizon_cluster_tallies_cpp, kept from one
    // horizon to the next.
    scratch<double> per_subject[4];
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
    walk->threads = in.threads;
    // The sweep counts the whole grid for about the cost of one count, where
    // any other engine counts each horizon afresh: left to choose, it runs
    // wherever it is exact, however few the pairs.
    const bool sweep = use == engine::automatic && sort_count_applies(in.table);
    walk->use = resolve_tc_engine(sweep ? engine::sort_count : use, in.table, in.labels);
    walk->ranked = walk->use == engine::sort_count && in.d.nsubj > 0;
    if (in.tier.score && !walk->ranked) {
        walk->score.assign(in.tier.score, in.tier.score + in.d.nsubj);
        walk->margin = in.tier.margin;
    }
    walk->nsubj = in.d.nsubj;
    walk->levels = in.table.levels;
    walk->first_event.assign(static_cast<size_t>(in.table.levels), R_PosInf);
    const double* row = in.table.event_time.data();
    for (int s = 0; s < in.d.nsubj; ++s, row += in.table.levels)
        for (int k = 0; k < in.table.levels; ++k)
            walk->first_event[static_cast<size_t>(k)] =
                std::min(walk->first_event[static_cast<size_t>(k)], row[k]);
    if (walk->ranked) {
        ranked_table ranks;
        rank_times(in.table, in.threads, ranks);
        tier_ranks tier;
        if (in.tier.score) rank_scores(in.tier, in.d.nsubj, tier);
        const int levels = in.table.levels;
        const size_t n = static_cast<size_t>(in.d.nsubj);
        // The time of each rank, for the ranks done by a horizon.
        std::vector<double> rank_time(static_cast<size_t>(ranks.nranks));
        for (size_t s = 0; s < n; ++s) {
            if (ranks.terminal[s] < ranks.nranks)
                rank_time[ranks.terminal[s]] = in.table.terminal_time[s];
            for (int k = 0; k < levels; ++k)
                if (ranks.event_at(static_cast<int>(s), k) >= 0)
                    rank_time[ranks.event_at(static_cast<int>(s), k)] =
                        in.table.event_time[s * levels + k];
        }
        release_times(in.table);
        walk->sweep.reset(new horizon_sweep(ranks, std::move(rank_time),
                                            in.tier.score ? &tier : nullptr, in.labels,
                                            in.threads));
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

namespace {

// The counts by level, named as the routine names them.
struct level_tallies {
    Rcpp::NumericVector wins, losses;
};

// The walk's tallies at `horizon` into `out`, whose four per-subject arrays
// the caller provides, every entry written; returns the counts by level.
level_tallies count_at(horizon_walk& walk, double horizon, tc_tallies& out) {
    const int levels = walk.levels;
    std::vector<double> W_level(static_cast<size_t>(levels) + 1, 0.0);
    std::vector<double> L_level(static_cast<size_t>(levels) + 1, 0.0);
    out.W_level = W_level.data();
    out.L_level = L_level.data();
    score_tier tier;
    if (!walk.score.empty()) {
        tier.score = walk.score.data();
        tier.margin = walk.margin;
    }
    if (walk.ranked) {
        walk.sweep->tallies_at(horizon, out);
    } else {
        subject_table at;
        window_table(walk.table, horizon, at);
        tc_engine_tallies(at, walk.labels, tier, out, walk.threads, walk.use);
    }
    out.W_level = out.L_level = nullptr;

    // The levels that occur in the records cut at the horizon, then the tier.
    std::vector<int> kept;
    for (int k = 0; k < levels; ++k)
        if (walk.first_event[static_cast<size_t>(k)] <= horizon) kept.push_back(k);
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
    return {W_kept, L_kept};
}

}  // namespace

Rcpp::List horizon_tallies_cpp(SEXP walk_pointer, double horizon) {
    horizon_walk& walk = *Rcpp::XPtr<horizon_walk>(walk_pointer).checked_get();
    const int nsubj = walk.nsubj;
    // The sweep writes every entry.
    auto per_subject = [&]() -> Rcpp::NumericVector {
        if (walk.ranked) return unset_doubles(nsubj);
        return zero_doubles(nsubj);
    };
    Rcpp::NumericVector t_win = per_subject();
    Rcpp::NumericVector t_loss = per_subject();
    Rcpp::NumericVector c_twin = per_subject();
    Rcpp::NumericVector c_tloss = per_subject();
    tc_tallies out{t_win.begin(), t_loss.begin(), c_twin.begin(), c_tloss.begin()};
    const level_tallies by_level = count_at(walk, horizon, out);
    return Rcpp::List::create(
        Rcpp::Named("t_win") = t_win, Rcpp::Named("t_loss") = t_loss,
        Rcpp::Named("c_twin") = c_twin, Rcpp::Named("c_tloss") = c_tloss,
        Rcpp::Named("W") = Rcpp::NumericVector::create(out.W),
        Rcpp::Named("L") = Rcpp::NumericVector::create(out.L),
        Rcpp::Named("T") = Rcpp::NumericVector::create(out.T),
        Rcpp::Named("W_level") = by_level.wins, Rcpp::Named("L_level") = by_level.losses);
}

Rcpp::List horizon_cluster_tallies_cpp(SEXP walk_pointer, double horizon) {
    horizon_walk& walk = *Rcpp::XPtr<horizon_walk>(walk_pointer).checked_get();
    const size_t n = static_cast<size_t>(walk.nsubj);
    // Made once for the whole grid: four fresh vectors as long as the
    // subjects at every horizon were most of the grid's system time at ten
    // million subjects.
    for (scratch<double>& v : walk.per_subject) {
        if (v.size() != n) v.assign(n, 0.0);
        else if (!walk.ranked) std::fill(v.begin(), v.end(), 0.0);
    }
    scratch<double>* v = walk.per_subject;
    tc_tallies out{v[0].data(), v[1].data(), v[2].data(), v[3].data()};
    const level_tallies by_level = count_at(walk, horizon, out);

    const R_xlen_t m = walk.labels.N_clust.size();
    Rcpp::NumericVector wins(m), losses(m);
    add_cluster_totals(walk.table.subj_cluster.begin(), walk.labels.subj_trt.begin(), out.t_win,
                       out.t_loss, out.c_twin, out.c_tloss, static_cast<R_xlen_t>(n), m,
                       wins.begin(), losses.begin());
    return Rcpp::List::create(
        Rcpp::Named("wins") = wins, Rcpp::Named("losses") = losses,
        Rcpp::Named("W") = Rcpp::NumericVector::create(out.W),
        Rcpp::Named("L") = Rcpp::NumericVector::create(out.L),
        Rcpp::Named("T") = Rcpp::NumericVector::create(out.T),
        Rcpp::Named("W_level") = by_level.wins, Rcpp::Named("L_level") = by_level.losses);
}

}  // namespace pelmora
