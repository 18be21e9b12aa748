// Test and benchmark harness: reaches internal steps of the library and runs
// either routine with a chosen pair engine. It compiles the package's own
// sources into a library of its own, so nothing here is ever reachable from
// the registered interface.
// [[Rcpp::plugins(cpp17)]]
#include <Rcpp.h>
#include <time.h>
#include "entry_guard.h"
#include "cell_kernels.cpp"
#include "cluster_pair_counter.cpp"
#include "eventless_pairs.cpp"
#include "horizon_sweep.cpp"
#include "horizon_tallies.cpp"
#include "intake.cpp"
#include "level_layout.cpp"
#include "pair_kernel.cpp"
#include "pooled_counter.cpp"
#include "r_vectors.cpp"
#include "ranking.cpp"
#include "records.cpp"
#include "sort_count.cpp"
#include "tallies.cpp"
#include "tc_counter.cpp"
#include "tc_tier.cpp"

namespace {

pelmora::engine engine_named(const std::string& name) {
    if (name == "automatic") return pelmora::engine::automatic;
    if (name == "direct") return pelmora::engine::direct;
    if (name == "kernel") return pelmora::engine::kernel;
    if (name == "kernel_portable") return pelmora::engine::kernel_portable;
    if (name == "kernel_avx2") return pelmora::engine::kernel_avx2;
    if (name == "sort_count") return pelmora::engine::sort_count;
    Rcpp::stop("unknown engine: " + name);
}

}  // namespace

// [[Rcpp::export]]
Rcpp::List harness_pooled(std::string engine, Rcpp::IntegerVector subj,
                          Rcpp::IntegerVector cluster, Rcpp::NumericVector time,
                          Rcpp::IntegerVector status, int nsubj, int K, bool strict) {
    return pelmora::win_core_fast_cpp(subj, cluster, time, status, nsubj, K, strict,
                                      engine_named(engine));
}

// [[Rcpp::export]]
Rcpp::List harness_tc(std::string engine, Rcpp::IntegerVector subj,
                      Rcpp::IntegerVector cluster, Rcpp::IntegerVector trt,
                      Rcpp::NumericVector time, Rcpp::IntegerVector status, int nsubj,
                      int K, bool strict) {
    return pelmora::win_core_tc_fast_cpp(subj, cluster, trt, time, status, nsubj, K, strict,
                                         engine_named(engine));
}

// The internal routines behind the R functions (score tier, counts by level,
// threads), with a chosen engine. `score` is NULL for no tier.
// [[Rcpp::export]]
Rcpp::List harness_pooled_tallies(std::string engine, Rcpp::IntegerVector subj,
                                  Rcpp::IntegerVector cluster, Rcpp::NumericVector time,
                                  Rcpp::IntegerVector status, int nsubj, int K, bool strict,
                                  SEXP score, double margin, int threads) {
    return pelmora::pooled_tallies_cpp(subj, cluster, time, status, nsubj, K, strict, score,
                                       margin, threads, engine_named(engine));
}

// [[Rcpp::export]]
Rcpp::List harness_tc_tallies(std::string engine, Rcpp::IntegerVector subj,
                              Rcpp::IntegerVector cluster, Rcpp::IntegerVector trt,
                              Rcpp::NumericVector time, Rcpp::IntegerVector status, int nsubj,
                              int K, bool strict, SEXP score, double margin, int threads) {
    return pelmora::tc_tallies_cpp(subj, cluster, trt, time, status, nsubj, K, strict, score,
                                   margin, threads, engine_named(engine));
}

// [[Rcpp::export]]
Rcpp::List harness_subject_table(Rcpp::IntegerVector subj, Rcpp::IntegerVector cluster,
                                 Rcpp::NumericVector time, Rcpp::IntegerVector status,
                                 int nsubj, int K, bool strict) {
    pelmora::subject_table table;
    pelmora::build_subject_table(subj, cluster, time, status, nsubj, K, strict, table);
    Rcpp::NumericMatrix event_time(table.levels, nsubj, table.event_time.begin());
    return Rcpp::List::create(Rcpp::Named("subj_cluster") = table.subj_cluster,
                              Rcpp::Named("event_time") = Rcpp::transpose(event_time),
                              Rcpp::Named("terminal_time") = Rcpp::wrap(table.terminal_time));
}

// Whether the sort-and-count engine takes these records itself (every event at
// or before its subject's terminal time) or leaves them to the direct loop.
// [[Rcpp::export]]
bool harness_sort_count_applies(Rcpp::IntegerVector subj, Rcpp::IntegerVector cluster,
                                Rcpp::NumericVector time, Rcpp::IntegerVector status,
                                int nsubj, int K, bool strict) {
    const pelmora::dimensions d =
        pelmora::settle_dimensions(subj, cluster, time, status, nullptr, nsubj, K);
    pelmora::subject_table table;
    pelmora::build_subject_table(subj, cluster, time, status, d.nsubj, d.K, strict, table);
    return pelmora::sort_count_applies(table);
}

// The condition the R interface's entry layer makes of each failure of the
// catalogue, from the exception fail() throws for it, named by failure: the
// failures no input reaches (internal errors, limits beyond any test) too.
// [[Rcpp::export]]
Rcpp::List harness_failure_conditions() {
    Rcpp::List conditions(pelmora::failure_count);
    Rcpp::CharacterVector names(pelmora::failure_count);
    for (size_t i = 0; i < pelmora::failure_count; ++i) {
        const pelmora::failure code = static_cast<pelmora::failure>(i);
        names[i] = pelmora::catalogue_entry(code).name;
        try {
            pelmora::fail(code);
        } catch (const pelmora::library_error& e) {
            conditions[i] = pelmora::failure_condition(pelmora::record_failure(e));
        }
    }
    conditions.names() = names;
    return conditions;
}

// [[Rcpp::export]]
void harness_check_record_count(double n) {
    pelmora::check_record_count(static_cast<R_xlen_t>(n));
}

// Storage position of element [a, b] of an nclust x nclust tally matrix, as a
// double so that positions beyond 2^31 arrive intact.
// [[Rcpp::export]]
double harness_cell(int a, int b, int nclust) {
    return static_cast<double>(pelmora::cell(a, b, nclust));
}

// Whether the processor runs the AVX2 version of the pair kernel.
// [[Rcpp::export]]
bool harness_kernel_avx2() {
    return pelmora::kernel_avx2_available();
}

// The floor of sorting and counting on a table: the steps no such engine can
// skip, timed alone. One ranking sort of every finite time, then per level one
// sort of the subjects and one Fenwick sweep over them (an insertion and a
// prefix count each). Returns the processor seconds of the calling thread.
// [[Rcpp::export]]
double harness_sort_count_floor(Rcpp::IntegerVector subj, Rcpp::IntegerVector cluster,
                                Rcpp::NumericVector time, Rcpp::IntegerVector status,
                                int nsubj, int K) {
    const pelmora::dimensions d =
        pelmora::settle_dimensions(subj, cluster, time, status, nullptr, nsubj, K);
    pelmora::subject_table table;
    pelmora::build_subject_table(subj, cluster, time, status, d.nsubj, d.K, false, table);
    auto now = [] {
        timespec ts;
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
        return ts.tv_sec + 1e-9 * ts.tv_nsec;
    };
    const double start = now();
    const size_t n = table.terminal_time.size();
    const size_t nevent = n * table.levels;
    pelmora::scratch<std::pair<double, std::uint64_t>> keys;
    keys.reserve(nevent + n);
    for (size_t i = 0; i < nevent; ++i)
        if (std::isfinite(table.event_time[i])) keys.emplace_back(table.event_time[i], i);
    for (size_t s = 0; s < n; ++s)
        if (std::isfinite(table.terminal_time[s]))
            keys.emplace_back(table.terminal_time[s], nevent + s);
    std::sort(keys.begin(), keys.end(),
              [](const std::pair<double, std::uint64_t>& a,
                 const std::pair<double, std::uint64_t>& b) { return a.first < b.first; });
    pelmora::scratch<std::int64_t> rank(nevent + n, -1);
    for (size_t i = 0; i < keys.size(); ++i) rank[keys[i].second] = static_cast<std::int64_t>(i);
    std::int64_t check = 0;
    pelmora::scratch<std::pair<std::int64_t, int>> level(n);
    pelmora::scratch<int> tree(n + 1);
    for (int k = table.levels - 1; k >= 0; --k) {
        for (size_t s = 0; s < n; ++s)
            level[s] = {rank[s * table.levels + k] * 4 + (rank[nevent + s] & 3), static_cast<int>(s)};
        std::sort(level.begin(), level.end());
        std::fill(tree.begin(), tree.end(), 0);
        for (size_t p = 0; p < n; ++p) {
            const int s = level[p].second;
            for (size_t i = s + 1; i <= n; i += i & (~i + 1)) ++tree[i];
            for (size_t i = s; i > 0; i -= i & (~i + 1)) check += tree[i];
        }
    }
    const double seconds = now() - start;
    if (check < 0) Rcpp::stop("impossible");
    return seconds;
}

// The sort-and-count engine alone on `threads` threads: the tallies of
// either routine (the fields the engine writes, and the treatment routine's
// counts by level), for records it applies to; with a score tier when
// `score` (by subject) is not empty (numeric(0): none).
// [[Rcpp::export]]
Rcpp::List harness_sort_count_tc(Rcpp::IntegerVector subj, Rcpp::IntegerVector cluster,
                                 Rcpp::IntegerVector trt, Rcpp::NumericVector time,
                                 Rcpp::IntegerVector status, int nsubj, int K, bool strict,
                                 int threads, Rcpp::NumericVector score, double margin) {
    const pelmora::dimensions d =
        pelmora::settle_dimensions(subj, cluster, time, status, &trt, nsubj, K);
    pelmora::subject_table table;
    pelmora::build_subject_table(subj, cluster, time, status, d.nsubj, d.K, strict, table);
    if (!pelmora::sort_count_applies(table)) Rcpp::stop("sort-and-count does not apply");
    const pelmora::treatment_labels labels =
        pelmora::build_treatment_labels(subj, trt, d.nsubj, d.nclust, table.subj_cluster);
    Rcpp::NumericVector t_win = pelmora::zero_doubles(d.nsubj);
    Rcpp::NumericVector t_loss = pelmora::zero_doubles(d.nsubj);
    Rcpp::NumericVector c_twin = pelmora::zero_doubles(d.nsubj);
    Rcpp::NumericVector c_tloss = pelmora::zero_doubles(d.nsubj);
    Rcpp::NumericVector W_level = pelmora::zero_doubles(table.levels + 1);
    Rcpp::NumericVector L_level = pelmora::zero_doubles(table.levels + 1);
    pelmora::tc_tallies out;
    out.t_win = t_win.begin();
    out.t_loss = t_loss.begin();
    out.c_twin = c_twin.begin();
    out.c_tloss = c_tloss.begin();
    out.W_level = W_level.begin();
    out.L_level = L_level.begin();
    pelmora::score_tier tier;
    if (score.size() > 0) {
        if (score.size() != d.nsubj) Rcpp::stop("score must have one entry per subject");
        tier.score = score.begin();
        tier.margin = margin;
    }
    pelmora::sort_count_tc(table, labels, tier, out, threads);
    return Rcpp::List::create(Rcpp::Named("t_win") = t_win, Rcpp::Named("t_loss") = t_loss,
                              Rcpp::Named("c_twin") = c_twin, Rcpp::Named("c_tloss") = c_tloss,
                              Rcpp::Named("W") = Rcpp::NumericVector::create(out.W),
                              Rcpp::Named("L") = Rcpp::NumericVector::create(out.L),
                              Rcpp::Named("T") = Rcpp::NumericVector::create(out.T),
                              Rcpp::Named("W_level") = W_level, Rcpp::Named("L_level") = L_level);
}

// [[Rcpp::export]]
Rcpp::List harness_sort_count_pooled(Rcpp::IntegerVector subj, Rcpp::IntegerVector cluster,
                                     Rcpp::NumericVector time, Rcpp::IntegerVector status,
                                     int nsubj, int K, bool strict, int threads,
                                     Rcpp::NumericVector score, double margin) {
    const pelmora::dimensions d =
        pelmora::settle_dimensions(subj, cluster, time, status, nullptr, nsubj, K);
    pelmora::subject_table table;
    pelmora::build_subject_table(subj, cluster, time, status, d.nsubj, d.K, strict, table);
    if (!pelmora::sort_count_applies(table)) Rcpp::stop("sort-and-count does not apply");
    Rcpp::NumericVector S = pelmora::zero_doubles(d.nclust);
    Rcpp::NumericVector Tmat = pelmora::zero_matrix(d.nclust);
    Rcpp::NumericVector Umat = pelmora::zero_matrix(d.nclust);
    pelmora::pooled_tallies out{d.nclust, S.begin(), Tmat.begin(), Umat.begin()};
    pelmora::score_tier tier;
    if (score.size() > 0) {
        if (score.size() != d.nsubj) Rcpp::stop("score must have one entry per subject");
        tier.score = score.begin();
        tier.margin = margin;
    }
    pelmora::sort_count_pooled(table, tier, out, threads);
    return Rcpp::List::create(Rcpp::Named("S") = S, Rcpp::Named("Tmat") = Tmat,
                              Rcpp::Named("Umat") = Umat);
}

// The kernel's treatment loop alone, on a table built once: the fastest wall
// time of `runs` calls on `threads` threads, in seconds. Shows what threads
// do for the pair loop itself, apart from the intake every call pays.
// [[Rcpp::export]]
double harness_kernel_tc_seconds(Rcpp::IntegerVector subj, Rcpp::IntegerVector cluster,
                                 Rcpp::IntegerVector trt, Rcpp::NumericVector time,
                                 Rcpp::IntegerVector status, int threads, int runs) {
    const pelmora::dimensions d =
        pelmora::settle_dimensions(subj, cluster, time, status, &trt, 0, 0);
    pelmora::subject_table table;
    pelmora::build_subject_table(subj, cluster, time, status, d.nsubj, d.K, false, table);
    const pelmora::treatment_labels labels =
        pelmora::build_treatment_labels(subj, trt, d.nsubj, d.nclust, table.subj_cluster);
    std::vector<double> t_win(d.nsubj), t_loss(d.nsubj), c_twin(d.nsubj), c_tloss(d.nsubj);
    std::vector<double> W_level(table.levels + 1), L_level(table.levels + 1);
    pelmora::score_tier tier;
    double fastest = R_PosInf;
    for (int r = 0; r < runs; ++r) {
        pelmora::tc_tallies out;
        out.t_win = t_win.data();
        out.t_loss = t_loss.data();
        out.c_twin = c_twin.data();
        out.c_tloss = c_tloss.data();
        out.W_level = W_level.data();
        out.L_level = L_level.data();
        timespec start, end;
        clock_gettime(CLOCK_MONOTONIC, &start);
        pelmora::kernel_tc_loop(table, labels, tier, out, pelmora::kernel_best_isa(), threads);
        clock_gettime(CLOCK_MONOTONIC, &end);
        fastest = std::min(fastest, (end.tv_sec - start.tv_sec) + 1e-9 * (end.tv_nsec - start.tv_nsec));
    }
    return fastest;
}

// win_by_horizon()'s tallies at each of `horizons` with a chosen engine,
// from one walk of the records cut at the last of them: a list with one
// list of tallies per horizon.
// [[Rcpp::export]]
Rcpp::List harness_horizon(std::string engine, Rcpp::IntegerVector subj,
                           Rcpp::IntegerVector cluster, Rcpp::IntegerVector trt,
                           Rcpp::NumericVector time, Rcpp::IntegerVector status, int K,
                           bool strict, SEXP score, double margin, int threads,
                           Rcpp::NumericVector horizons) {
    Rcpp::List walk = pelmora::horizon_walk_cpp(subj, cluster, trt, time, status, 0, K, strict,
                                                score, margin, threads, engine_named(engine));
    Rcpp::List out(horizons.size());
    for (R_xlen_t i = 0; i < horizons.size(); ++i)
        out[i] = pelmora::horizon_tallies_cpp(walk["walk"], horizons[i]);
    return out;
}
