// The R interface's own .Call routines: the library's two routines with a
// score tier, threads and counts by level, and the per-record and per-cluster
// work behind the R functions. They are built into the package's second
// shared object, pelmora_interface, so that the library Pelmora registers
// only its own two routines. Like the library's entry layer, this file only
// converts arguments; run_routine() turns exceptions into R errors, a library
// failure into a condition whose class names it (entry_guard.h). The R side
// reaches each routine as C_<name>.
#include <Rcpp.h>
#include "adjusted_rerandomisation.h"
#include "entry_guard.h"
#include "horizon_tallies.h"
#include "interface_entry.h"
#include "intake.h"
#include "records.h"
#include "rerandomisation.h"
#include "tallies.h"

using Rcpp::as;
using Rcpp::traits::input_parameter;

namespace {

// The library's two routines with a score tier, threads and (treatment
// routine, `with_arm`) counts by level.
SEXP tally_routine(bool with_arm, pelmora::record_arguments records, SEXP strictSEXP,
                   SEXP scoreSEXP, SEXP marginSEXP, SEXP threadsSEXP) {
    input_parameter<bool>::type strict(strictSEXP);
    input_parameter<double>::type margin(marginSEXP);
    input_parameter<int>::type threads(threadsSEXP);
    return pelmora::run_on_records(
        pelmora::failure_signal::classed, records, [&](pelmora::record_arguments& r) {
            if (!with_arm)
                return pelmora::pooled_tallies_cpp(r.subj, r.cluster, r.time, r.status, r.nsubj,
                                                   r.K, strict, scoreSEXP, margin, threads);
            return pelmora::tc_tallies_cpp(r.subj, r.cluster, r.trt, r.time, r.status, r.nsubj,
                                           r.K, strict, scoreSEXP, margin, threads);
        });
}

}  // namespace

extern "C" SEXP C_pooled_tallies(SEXP subj, SEXP cluster, SEXP time, SEXP status, SEXP nsubj,
                                 SEXP K, SEXP strict, SEXP score, SEXP margin, SEXP threads) {
    return tally_routine(false, {subj, cluster, R_NilValue, time, status, nsubj, K}, strict,
                         score, margin, threads);
}

extern "C" SEXP C_tc_tallies(SEXP subj, SEXP cluster, SEXP trt, SEXP time, SEXP status,
                             SEXP nsubj, SEXP K, SEXP strict, SEXP score, SEXP margin,
                             SEXP threads) {
    return tally_routine(true, {subj, cluster, trt, time, status, nsubj, K}, strict, score,
                         margin, threads);
}

// win_by_horizon()'s walk over a grid of horizons: the treatment routine's
// intake once, on the records cut at the last horizon, failing like it; then
// the tallies at each horizon from it.
extern "C" SEXP C_horizon_walk(SEXP subj, SEXP cluster, SEXP trt, SEXP time, SEXP status,
                               SEXP nsubj, SEXP K, SEXP strictSEXP, SEXP scoreSEXP,
                               SEXP marginSEXP, SEXP threadsSEXP) {
    return pelmora::run_on_records(
        pelmora::failure_signal::classed, {subj, cluster, trt, time, status, nsubj, K},
        [&](pelmora::record_arguments& r) {
            return pelmora::horizon_walk_cpp(r.subj, r.cluster, r.trt, r.time, r.status,
                                             r.nsubj, r.K, as<bool>(strictSEXP), scoreSEXP,
                                             as<double>(marginSEXP), as<int>(threadsSEXP));
        });
}

extern "C" SEXP C_horizon_tallies(SEXP walk, SEXP horizon) {
    return pelmora::call_converted(&pelmora::horizon_tallies_cpp, walk, horizon);
}

extern "C" SEXP C_horizon_cluster_tallies(SEXP walk, SEXP horizon) {
    return pelmora::call_converted(&pelmora::horizon_cluster_tallies_cpp, walk, horizon);
}

// The re-randomisation test's subjects split by stratum, with each cluster's
// size and within-stratum score, read from the records like the pooled
// routine's and failing like it.
extern "C" SEXP C_rerandomisation_subjects(SEXP subjSEXP, SEXP clusterSEXP, SEXP timeSEXP,
                                           SEXP statusSEXP, SEXP nsubjSEXP, SEXP KSEXP,
                                           SEXP strictSEXP, SEXP scoreSEXP, SEXP marginSEXP,
                                           SEXP stratumSEXP, SEXP strataSEXP,
                                           SEXP threadsSEXP) {
    return pelmora::run_on_records(
        pelmora::failure_signal::classed,
        {subjSEXP, clusterSEXP, R_NilValue, timeSEXP, statusSEXP, nsubjSEXP, KSEXP},
        [&](pelmora::record_arguments& r) {
            return pelmora::rerandomisation_subjects_cpp(
                r.subj, r.cluster, r.time, r.status, r.nsubj, r.K, as<bool>(strictSEXP),
                scoreSEXP, as<double>(marginSEXP), as<Rcpp::IntegerVector>(stratumSEXP),
                as<int>(strataSEXP), as<int>(threadsSEXP));
        });
}

// The re-randomisation test's tallies of a block of cluster assignments. The
// undecided pairs come from the pooled Tmat, or are counted afresh from the
// subjects when `undecided` is the pointer C_rerandomisation_subjects made.
extern "C" SEXP C_rerandomise(SEXP sizesSEXP, SEXP scoresSEXP, SEXP undecidedSEXP,
                              SEXP stratumSEXP, SEXP treated_countSEXP,
                              SEXP allocationsSEXP, SEXP sourceSEXP, SEXP firstSEXP,
                              SEXP countSEXP, SEXP threadsSEXP) {
    return pelmora::run_routine(pelmora::failure_signal::classed, [&]() -> SEXP {
        Rcpp::RObject result;
        // The scope saves R's generator state after the random draws.
        Rcpp::RNGScope rng_scope;
        const bool from_subjects = TYPEOF(undecidedSEXP) == EXTPTRSXP;
        pelmora::trial_subjects* subjects =
            from_subjects ? Rcpp::XPtr<pelmora::trial_subjects>(undecidedSEXP).checked_get()
                          : nullptr;
        result = pelmora::rerandomise_cpp(
            as<Rcpp::NumericVector>(sizesSEXP), as<Rcpp::NumericVector>(scoresSEXP),
            from_subjects ? Rcpp::NumericVector() : as<Rcpp::NumericVector>(undecidedSEXP),
            as<Rcpp::IntegerVector>(stratumSEXP), as<Rcpp::IntegerVector>(treated_countSEXP),
            as<Rcpp::IntegerVector>(allocationsSEXP), as<std::string>(sourceSEXP),
            as<double>(firstSEXP), as<double>(countSEXP), as<int>(threadsSEXP), subjects);
        return result;
    });
}

// The covariate-adjusted statistic of a block of cluster assignments, from
// the pooled call's cluster matrices (or their blocks within strata) and the
// clusters' covariate sums.
extern "C" SEXP C_adjusted_rerandomise(SEXP sizesSEXP, SEXP net_scoresSEXP,
                                       SEXP undecidedSEXP, SEXP covariate_sumsSEXP,
                                       SEXP stratumSEXP, SEXP armSEXP, SEXP allocationsSEXP,
                                       SEXP sourceSEXP, SEXP firstSEXP, SEXP countSEXP,
                                       SEXP statisticSEXP, SEXP threadsSEXP) {
    return pelmora::run_routine(pelmora::failure_signal::classed, [&]() -> SEXP {
        Rcpp::RObject result;
        // The scope saves R's generator state after the random draws.
        Rcpp::RNGScope rng_scope;
        result = pelmora::adjusted_rerandomise_cpp(
            as<Rcpp::NumericVector>(sizesSEXP), net_scoresSEXP, undecidedSEXP,
            as<Rcpp::NumericVector>(covariate_sumsSEXP),
            as<Rcpp::IntegerVector>(stratumSEXP), as<Rcpp::IntegerVector>(armSEXP),
            as<Rcpp::IntegerVector>(allocationsSEXP), as<std::string>(sourceSEXP),
            as<double>(firstSEXP), as<double>(countSEXP), as<std::string>(statisticSEXP),
            as<int>(threadsSEXP));
        return result;
    });
}

// The treatment routine's tallies summed by cluster, for simulated trials.
// No random draws happen, so no random-number scope: saving R's generator
// state on every one of thousands of calls would cost more than the sums.
extern "C" SEXP C_tc_cluster_sums(SEXP subjSEXP, SEXP clusterSEXP, SEXP trtSEXP,
                                  SEXP timeSEXP, SEXP statusSEXP, SEXP nsubjSEXP,
                                  SEXP KSEXP) {
    return pelmora::run_routine(pelmora::failure_signal::classed, [&]() -> SEXP {
        pelmora::record_arguments r{subjSEXP, clusterSEXP, trtSEXP, timeSEXP,
                                    statusSEXP, nsubjSEXP, KSEXP};
        return pelmora::tc_cluster_sums_cpp(r.subj, r.cluster, r.trt, r.time, r.status, r.nsubj,
                                            r.K);
    });
}

// The per-record and per-cluster work of reading records and summing tallies
// (R/tallies.R, R/horizon.R, R/inference.R), and the arm of each cluster for
// the re-randomisation test. No random draws: no random-number scope.
extern "C" SEXP C_dense_integer_codes(SEXP x) {
    return pelmora::call_converted(&pelmora::dense_integer_codes_cpp, x);
}

extern "C" SEXP C_end_records(SEXP subj, SEXP n_subjects, SEXP status, SEXP fatal) {
    return pelmora::call_converted(&pelmora::end_records_cpp, subj, n_subjects, status, fatal);
}

extern "C" SEXP C_first_missing(SEXP x) {
    return pelmora::call_converted(&pelmora::first_missing_cpp, x);
}

extern "C" SEXP C_late_records(SEXP subj, SEXP n_subjects, SEXP time, SEXP status,
                               SEXP fatal) {
    return pelmora::call_converted(&pelmora::late_records_cpp, subj, n_subjects, time, status,
                                   fatal);
}

extern "C" SEXP C_subject_values(SEXP subj, SEXP n_subjects, SEXP x) {
    return pelmora::call_converted(&pelmora::subject_values_cpp, subj, n_subjects, x);
}

extern "C" SEXP C_highest_below(SEXP status, SEXP top) {
    return pelmora::call_converted(&pelmora::highest_below_cpp, status, top);
}

extern "C" SEXP C_all_zero_one(SEXP x) {
    return pelmora::call_converted(&pelmora::all_zero_one_cpp, x);
}

extern "C" SEXP C_codes_from_zero(SEXP x) {
    return pelmora::call_converted(&pelmora::codes_from_zero_cpp, x);
}

extern "C" SEXP C_cluster_arms(SEXP subj, SEXP cluster, SEXP trt) {
    return pelmora::call_converted(&pelmora::cluster_arms_cpp, subj, cluster, trt);
}

extern "C" SEXP C_cluster_totals(SEXP key, SEXP treated, SEXP t_win, SEXP t_loss,
                                 SEXP c_twin, SEXP c_tloss, SEXP m) {
    return pelmora::call_converted(&pelmora::cluster_totals_cpp, key, treated, t_win, t_loss,
                                   c_twin, c_tloss, m);
}

extern "C" SEXP C_levels_table(SEXP W_level, SEXP L_level, SEXP K, SEXP W, SEXP L, SEXP T,
                               SEXP with_score) {
    return pelmora::call_converted(&pelmora::levels_table_cpp, W_level, L_level, K, W, L, T,
                                   with_score);
}

static const R_CallMethodDef call_entries[] = {
    {"pooled_tallies", PELMORA_ROUTINE(C_pooled_tallies), 10},
    {"tc_tallies", PELMORA_ROUTINE(C_tc_tallies), 11},
    {"rerandomise", PELMORA_ROUTINE(C_rerandomise), 10},
    {"adjusted_rerandomise", PELMORA_ROUTINE(C_adjusted_rerandomise), 12},
    {"horizon_walk", PELMORA_ROUTINE(C_horizon_walk), 11},
    {"horizon_tallies", PELMORA_ROUTINE(C_horizon_tallies), 2},
    {"horizon_cluster_tallies", PELMORA_ROUTINE(C_horizon_cluster_tallies), 2},
    {"rerandomisation_subjects", PELMORA_ROUTINE(C_rerandomisation_subjects), 12},
    {"tc_cluster_sums", PELMORA_ROUTINE(C_tc_cluster_sums), 7},
    {"dense_integer_codes", PELMORA_ROUTINE(C_dense_integer_codes), 1},
    {"end_records", PELMORA_ROUTINE(C_end_records), 4},
    {"first_missing", PELMORA_ROUTINE(C_first_missing), 1},
    {"late_records", PELMORA_ROUTINE(C_late_records), 5},
    {"subject_values", PELMORA_ROUTINE(C_subject_values), 3},
    {"highest_below", PELMORA_ROUTINE(C_highest_below), 2},
    {"all_zero_one", PELMORA_ROUTINE(C_all_zero_one), 1},
    {"codes_from_zero", PELMORA_ROUTINE(C_codes_from_zero), 1},
    {"cluster_arms", PELMORA_ROUTINE(C_cluster_arms), 3},
    {"cluster_totals", PELMORA_ROUTINE(C_cluster_totals), 7},
    {"levels_table", PELMORA_ROUTINE(C_levels_table), 7},
    {NULL, NULL, 0}};

extern "C" void R_init_pelmora_interface(DllInfo* dll) {
    pelmora::register_routines(dll, call_entries);
}
