// The per-record work of reading a data frame of records that R would do
// with a dozen whole-vector temporaries: dense codes of integer identifiers,
// which subjects have an end-of-follow-up record, and the pairs won and lost
// summed by cluster. Each gives exactly what the plain-R form gives.
#ifndef PELMORA_RECORDS_H
#define PELMORA_RECORDS_H

#include <Rcpp.h>

namespace pelmora {

// Codes 1..n of integer identifiers (no missing value) in increasing order of
// the distinct values, as list(code, ids); NULL when the values span a range
// much wider than their number (the caller then sorts them), so the table of
// the range never costs more than the records. Identifiers that are their
// own codes already (1..n, no gap, no attribute) come back as `code` as they
// are, uncopied.
SEXP dense_integer_codes_cpp(const Rcpp::IntegerVector& x);

// Whether each subject (codes 1..n_subjects) has a censoring (status 0) or
// fatal (status `fatal`) record.
Rcpp::LogicalVector end_records_cpp(const Rcpp::IntegerVector& subj, int n_subjects,
                                    const Rcpp::IntegerVector& status, double fatal);

// The position (from 1) of the first missing value of a logical, integer
// (a factor's codes included), double or character vector, as
// which(is.na(x))[1]; 0 when none is missing.
double first_missing_cpp(SEXP x);

// The records after their subject's end of follow-up: a record later than
// the time of the subject's last end record (status 0 or `fatal`) in record
// order. list(records = how many, subjects = the codes of their subjects,
// increasing).
Rcpp::List late_records_cpp(const Rcpp::IntegerVector& subj, int n_subjects,
                            const Rcpp::NumericVector& time, const Rcpp::IntegerVector& status,
                            int fatal);

// Each subject's value (codes 1..n_subjects in `subj`, one per record) as
// its first record has it, and the first record whose value is not its
// subject's: list(value = as.double(x[first_row]), row = the position from
// 1 of the first record where, as is.na() and == have it, the value differs
// from the subject's first record's, 0 when none does). `x` is an integer
// or double vector; a missing value equals only a missing value.
Rcpp::List subject_values_cpp(const Rcpp::IntegerVector& subj, int n_subjects, SEXP x);

// The largest status below `top`, of the type of the statuses (an integer or
// double vector, no missing value), as max(x[x < top]); the double 0 when
// none lies below.
SEXP highest_below_cpp(SEXP status, double top);

// Whether every value of an integer or double vector is 0 or 1, as
// all(x == 0 | x == 1) of a vector without missing values; NA for a vector
// of another type, which the caller checks its own way.
SEXP all_zero_one_cpp(SEXP x);

// The codes of a factor less one (0 for its first level), as
// as.integer(x) - 1L, in one pass.
Rcpp::IntegerVector codes_from_zero_cpp(SEXP x);

// Per cluster (codes 1..m in `key`, one per subject) the pairs its subjects
// win and lose seen from the treated arm: a treated subject's own wins and
// losses, a control subject's losses to and wins over treated subjects.
// list(wins, losses); sums of whole counts, exact while below 2^53.
Rcpp::List cluster_totals_cpp(const Rcpp::IntegerVector& key, const Rcpp::IntegerVector& treated,
                              const Rcpp::NumericVector& t_win, const Rcpp::NumericVector& t_loss,
                              const Rcpp::NumericVector& c_twin,
                              const Rcpp::NumericVector& c_tloss, int m);

// The same sums over n subjects from plain arrays, into wins and losses (m
// entries each, zeroed): the horizons' per-subject tallies are no R vectors.
void add_cluster_totals(const int* key, const int* treated, const double* t_win,
                        const double* t_loss, const double* c_twin, const double* c_tloss,
                        R_xlen_t n, R_xlen_t m, double* wins, double* losses);

// The columns of the table of pairs decided at each level, from the
// treatment routine's counts by level (`W_level`, `L_level`: one count per
// status named by the library, then "score") and its totals: the statuses
// from the most important down (the fatal level `K` always), the score tier
// when `with_score`, and last the undecided pairs.
Rcpp::List levels_table_cpp(const Rcpp::NumericVector& W_level,
                            const Rcpp::NumericVector& L_level, int K, double W, double L,
                            double T, bool with_score);

}  // namespace pelmora

#endif
