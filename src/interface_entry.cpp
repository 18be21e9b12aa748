// The R interface's own .Call routines: the library's two routines with a
// score tier, threads and counts by level, and the per-record and per-cluster
// work behind the R functions. They are built into the package's second
// shared object, pelmora_interface, so that the library Pelmora registers
// only its own two routines. Like the library's entry layer, this file only
// converts arguments; run_routine() turns exceptions into R errors, a library
// failure into a condition whose class names it (entry_guard.h). The R side
// reaches each routine as C_<name>.
#include <Rcpp.h>
#include "entry_guard.h"
#include "interface_entry.h"
#include "intake.h"
#include "records.h"
#include "rerandomisation.h"
#include "tallies.h"

using Rcpp::traits::input_parameter;

// The library's two routines with a score tier, threads and (treatment
// routine) counts by level.
extern "C" SEXP C_pooled_tallies(SEXP subjSEXP, SEXP clusterSEXP, SEXP timeSEXP,
                                 SEXP statusSEXP, SEXP nsubjSEXP, SEXP KSEXP,
                                 SEXP strictSEXP, SEXP scoreSEXP, SEXP marginSEXP,
                                 SEXP threadsSEXP) {
    return pelmora::run_routine(pelmora::failure_signal::classed, [&]() -> SEXP {
        Rcpp::RObject result;
        Rcpp::RNGScope rng_scope;
        input_parameter<Rcpp::IntegerVector>::type subj(subjSEXP);
        input_parameter<Rcpp::IntegerVector>::type cluster(clusterSEXP);
        input_parameter<Rcpp::NumericVector>::type time(timeSEXP);
        input_parameter<Rcpp::IntegerVector>::type status(statusSEXP);
        input_parameter<int>::type nsubj(nsubjSEXP);
        input_parameter<int>::type K(KSEXP);
        input_parameter<bool>::type strict(strictSEXP);
        input_parameter<double>::type margin(marginSEXP);
        input_parameter<int>::type threads(threadsSEXP);
        result = pelmora::pooled_tallies_cpp(subj, cluster, time, status, nsubj, K, strict,
                                             scoreSEXP, margin, threads);
        return result;
    });
}

extern "C" SEXP C_tc_tallies(SEXP subjSEXP, SEXP clusterSEXP, SEXP trtSEXP,
                             SEXP timeSEXP, SEXP statusSEXP, SEXP nsubjSEXP,
                             SEXP KSEXP, SEXP strictSEXP, SEXP scoreSEXP,
                             SEXP marginSEXP, SEXP threadsSEXP) {
    return pelmora::run_routine(pelmora::failure_signal::classed, [&]() -> SEXP {
        Rcpp::RObject result;
        Rcpp::RNGScope rng_scope;
        input_parameter<Rcpp::IntegerVector>::type subj(subjSEXP);
        input_parameter<Rcpp::IntegerVector>::type cluster(clusterSEXP);
        input_parameter<Rcpp::IntegerVector>::type trt(trtSEXP);
        input_parameter<Rcpp::NumericVector>::type time(timeSEXP);
        input_parameter<Rcpp::IntegerVector>::type status(statusSEXP);
        input_parameter<int>::type nsubj(nsubjSEXP);
        input_parameter<int>::type K(KSEXP);
        input_parameter<bool>::type strict(strictSEXP);
        input_parameter<double>::type margin(marginSEXP);
        input_parameter<int>::type threads(threadsSEXP);
        result = pelmora::tc_tallies_cpp(subj, cluster, trt, time, status, nsubj, K, strict,
                                         scoreSEXP, margin, threads);
        return result;
    });
}

// The re-randomisation test's tallies of a block of cluster assignments.
extern "C" SEXP C_rerandomise(SEXP sizesSEXP, SEXP scoresSEXP, SEXP undecidedSEXP,
                              SEXP stratumSEXP, SEXP treated_countSEXP,
                              SEXP allocationsSEXP, SEXP sourceSEXP, SEXP firstSEXP,
                              SEXP countSEXP, SEXP threadsSEXP) {
    return pelmora::run_routine(pelmora::failure_signal::classed, [&]() -> SEXP {
        Rcpp::RObject result;
        // The scope saves R's generator state after the random draws.
        Rcpp::RNGScope rng_scope;
        input_parameter<Rcpp::NumericVector>::type sizes(sizesSEXP);
        input_parameter<Rcpp::NumericVector>::type scores(scoresSEXP);
        input_parameter<Rcpp::NumericVector>::type undecided(undecidedSEXP);
        input_parameter<Rcpp::IntegerVector>::type stratum(stratumSEXP);
        input_parameter<Rcpp::IntegerVector>::type treated_count(treated_countSEXP);
        input_parameter<Rcpp::IntegerVector>::type allocations(allocationsSEXP);
        input_parameter<std::string>::type source(sourceSEXP);
        input_parameter<double>::type first(firstSEXP);
        input_parameter<double>::type count(countSEXP);
        input_parameter<int>::type threads(threadsSEXP);
        result = pelmora::rerandomise_cpp(sizes, scores, undecided, stratum, treated_count,
                                          allocations, source, first, count, threads);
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
        Rcpp::RObject result;
        input_parameter<Rcpp::IntegerVector>::type subj(subjSEXP);
        input_parameter<Rcpp::IntegerVector>::type cluster(clusterSEXP);
        input_parameter<Rcpp::IntegerVector>::type trt(trtSEXP);
        input_parameter<Rcpp::NumericVector>::type time(timeSEXP);
        input_parameter<Rcpp::IntegerVector>::type status(statusSEXP);
        input_parameter<int>::type nsubj(nsubjSEXP);
        input_parameter<int>::type K(KSEXP);
        result = pelmora::tc_cluster_sums_cpp(subj, cluster, trt, time, status, nsubj, K);
        return result;
    });
}

// The per-record work of reading records (R/tallies.R, R/horizon.R,
// R/statistics.R). No random draws: no random-number scope.
extern "C" SEXP C_dense_integer_codes(SEXP xSEXP) {
    return pelmora::run_routine(pelmora::failure_signal::classed, [&]() -> SEXP {
        input_parameter<Rcpp::IntegerVector>::type x(xSEXP);
        return pelmora::dense_integer_codes_cpp(x);
    });
}

extern "C" SEXP C_end_records(SEXP subjSEXP, SEXP n_subjectsSEXP, SEXP statusSEXP,
                              SEXP fatalSEXP) {
    return pelmora::run_routine(pelmora::failure_signal::classed, [&]() -> SEXP {
        Rcpp::RObject result;
        input_parameter<Rcpp::IntegerVector>::type subj(subjSEXP);
        input_parameter<int>::type n_subjects(n_subjectsSEXP);
        input_parameter<Rcpp::IntegerVector>::type status(statusSEXP);
        input_parameter<double>::type fatal(fatalSEXP);
        result = pelmora::end_records_cpp(subj, n_subjects, status, fatal);
        return result;
    });
}

// The arm of each cluster, for the re-randomisation test, which needs the
// arms before and after its pooled call.
extern "C" SEXP C_cluster_arms(SEXP subjSEXP, SEXP clusterSEXP, SEXP trtSEXP) {
    return pelmora::run_routine(pelmora::failure_signal::classed, [&]() -> SEXP {
        input_parameter<Rcpp::IntegerVector>::type subj(subjSEXP);
        input_parameter<Rcpp::IntegerVector>::type cluster(clusterSEXP);
        input_parameter<Rcpp::IntegerVector>::type trt(trtSEXP);
        return pelmora::cluster_arms_cpp(subj, cluster, trt);
    });
}

extern "C" SEXP C_cluster_totals(SEXP keySEXP, SEXP treatedSEXP, SEXP t_winSEXP,
                                 SEXP t_lossSEXP, SEXP c_twinSEXP, SEXP c_tlossSEXP,
                                 SEXP mSEXP) {
    return pelmora::run_routine(pelmora::failure_signal::classed, [&]() -> SEXP {
        Rcpp::RObject result;
        input_parameter<Rcpp::IntegerVector>::type key(keySEXP);
        input_parameter<Rcpp::IntegerVector>::type treated(treatedSEXP);
        input_parameter<Rcpp::NumericVector>::type t_win(t_winSEXP);
        input_parameter<Rcpp::NumericVector>::type t_loss(t_lossSEXP);
        input_parameter<Rcpp::NumericVector>::type c_twin(c_twinSEXP);
        input_parameter<Rcpp::NumericVector>::type c_tloss(c_tlossSEXP);
        input_parameter<int>::type m(mSEXP);
        result = pelmora::cluster_totals_cpp(key, treated, t_win, t_loss, c_twin, c_tloss, m);
        return result;
    });
}

extern "C" SEXP C_levels_table(SEXP W_levelSEXP, SEXP L_levelSEXP, SEXP KSEXP,
                               SEXP WSEXP, SEXP LSEXP, SEXP TSEXP,
                               SEXP with_scoreSEXP) {
    return pelmora::run_routine(pelmora::failure_signal::classed, [&]() -> SEXP {
        Rcpp::RObject result;
        input_parameter<Rcpp::NumericVector>::type W_level(W_levelSEXP);
        input_parameter<Rcpp::NumericVector>::type L_level(L_levelSEXP);
        input_parameter<int>::type K(KSEXP);
        input_parameter<double>::type W(WSEXP);
        input_parameter<double>::type L(LSEXP);
        input_parameter<double>::type T(TSEXP);
        input_parameter<bool>::type with_score(with_scoreSEXP);
        result = pelmora::levels_table_cpp(W_level, L_level, K, W, L, T, with_score);
        return result;
    });
}

// R stores every routine as a DL_FUNC; casting through void (*)(void) says the
// conversion is intended.
#define PELMORA_ROUTINE(fn) reinterpret_cast<DL_FUNC>(reinterpret_cast<void (*)(void)>(&fn))

static const R_CallMethodDef call_entries[] = {
    {"pooled_tallies", PELMORA_ROUTINE(C_pooled_tallies), 10},
    {"tc_tallies", PELMORA_ROUTINE(C_tc_tallies), 11},
    {"rerandomise", PELMORA_ROUTINE(C_rerandomise), 10},
    {"tc_cluster_sums", PELMORA_ROUTINE(C_tc_cluster_sums), 7},
    {"dense_integer_codes", PELMORA_ROUTINE(C_dense_integer_codes), 1},
    {"end_records", PELMORA_ROUTINE(C_end_records), 4},
    {"cluster_arms", PELMORA_ROUTINE(C_cluster_arms), 3},
    {"cluster_totals", PELMORA_ROUTINE(C_cluster_totals), 7},
    {"levels_table", PELMORA_ROUTINE(C_levels_table), 7},
    {NULL, NULL, 0}};

extern "C" void R_init_pelmora_interface(DllInfo* dll) {
    R_registerRoutines(dll, NULL, call_entries, NULL, NULL);
    R_useDynamicSymbols(dll, FALSE);
}
