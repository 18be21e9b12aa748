// Test harness: reaches the library's internal steps directly. It compiles
// the package's own sources into a library of its own, so nothing here is
// ever registered in the package.
// [[Rcpp::plugins(cpp17)]]
#include <Rcpp.h>
#include "intake.cpp"
#include "r_vectors.cpp"
#include "tallies.cpp"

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
