// Test and benchmark harness: reaches internal steps of the library and runs
// either routine with a chosen pair engine. It compiles the package's own
// sources into a library of its own, so nothing here is ever reachable from
// the registered interface.
// [[Rcpp::plugins(cpp17)]]
#include <Rcpp.h>
#include "intake.cpp"
#include "pair_kernel.cpp"
#include "r_vectors.cpp"
#include "tallies.cpp"

namespace {

pelmora::engine engine_named(const std::string& name) {
    if (name == "automatic") return pelmora::engine::automatic;
    if (name == "direct") return pelmora::engine::direct;
    if (name == "kernel") return pelmora::engine::kernel;
    if (name == "kernel_portable") return pelmora::engine::kernel_portable;
    if (name == "kernel_avx2") return pelmora::engine::kernel_avx2;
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

// [[Rcpp::export]]
void harness_check_record_count(double n) {
    pelmora::check_record_count(static_cast<R_xlen_t>(n));
}

// Whether the processor runs the AVX2 version of the pair kernel.
// [[Rcpp::export]]
bool harness_kernel_avx2() {
    return pelmora::kernel_avx2_available();
}
