// Test and benchmark harness: reaches internal steps of the library and runs
// either routine with a chosen pair engine. It compiles the package's own
// sources into a library of its own, so nothing here is ever reachable from
// the registered interface.
// [[Rcpp::plugins(cpp17)]]
#include <Rcpp.h>
#include "intake.cpp"
#include "pair_kernel.cpp"
#include "r_vectors.cpp"
#include "sort_count.cpp"
#include "tallies.cpp"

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
