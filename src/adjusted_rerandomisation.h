// Re-randomisation of the covariate-adjusted statistic: for each assignment
// of the arms to the clusters (the covariates fixed), the adjusted net
// benefit, win ratio or win odds that win_stats(covariates = ...) reports
// with its default variance, read off one pooled comparison of all pairs.
#ifndef PELMORA_ADJUSTED_RERANDOMISATION_H
#define PELMORA_ADJUSTED_RERANDOMISATION_H

#include <Rcpp.h>
#include <string>

namespace pelmora {

// The adjusted statistic of each assignment of a block.
//
// sizes[c]: cluster c's subjects. net_scores, undecided: the pooled Umat and
//   Tmat (double, m x m, column-major), of which only the within-stratum
//   blocks are read; or lists of those blocks alone, one double matrix per
//   stratum, its clusters in increasing order.
// covariate_sums: m x k (k >= 1), cluster c's sums of the k covariate terms
//   over its subjects.
// stratum[c]: 1..S, every code present. arm[c]: the observed arm, 0/1; it
//   sets the treated clusters of each stratum for "enumerate" and is dealt
//   again for "random".
// source, allocations, first, count: the assignments, as rerandomise_cpp
//   takes them, except that "random" deals the observed arms as win_power()
//   does (deal_block(), assignments.h), so a seeded test draws the
//   assignments it always drew. A random draw's keys depend on its place in
//   the block: blocks must be cut as they always were.
// statistic: "net_benefit", "win_ratio" or "win_odds".
// threads: workers over the draws; results do not depend on it.
//
// Returns one value per assignment: NA where a stratum's arm has fewer than
// two clusters, the covariates' covariance is singular, or the value is not
// finite on the measure's analysis scale.
Rcpp::NumericVector adjusted_rerandomise_cpp(
    const Rcpp::NumericVector& sizes, SEXP net_scores, SEXP undecided,
    const Rcpp::NumericVector& covariate_sums,
    const Rcpp::IntegerVector& stratum, const Rcpp::IntegerVector& arm,
    const Rcpp::IntegerVector& allocations, const std::string& source, double first,
    double count, const std::string& statistic, int threads);

}  // namespace pelmora

#endif
