// Re-randomisation of the arms over the clusters: the within-stratum tallies
// of many assignments, read off one pooled comparison of all pairs.
#ifndef PELMORA_RERANDOMISATION_H
#define PELMORA_RERANDOMISATION_H

#include <Rcpp.h>
#include <string>

namespace pelmora {

// One block of assignments and, for each of them and each stratum, the
// subjects of its treated clusters, the wins minus losses of its treated
// subjects against its control subjects, and (when `undecided` is given) the
// undecided pairs among them.
//
// sizes[c], scores[c]: cluster c's subjects and its net score against the
//   clusters of its own stratum (the within-stratum row sum of Umat).
// undecided: the pooled Tmat (m x m), or a length-0 vector when only the
//   scores are wanted (net benefit, win odds, score).
// stratum[c]: 1..G. treated_count[s]: treated clusters of stratum s (for
//   "enumerate" and "random").
// source: "allocations" reads columns first+1..first+count of `allocations`
//   (m x A, 0/1); "enumerate" produces assignments of rank first..first+count-1
//   of the product of within-stratum assignments (stratum 1 varying fastest,
//   each stratum's treated sets in lexicographic order, as combn lists them);
//   "random" draws `count` assignments with R's generator, stratum by stratum,
//   on the calling thread.
// threads: workers for the tallies; results do not depend on it.
Rcpp::List rerandomise_cpp(const Rcpp::NumericVector& sizes,
                           const Rcpp::NumericVector& scores,
                           const Rcpp::NumericVector& undecided,
                           const Rcpp::IntegerVector& stratum,
                           const Rcpp::IntegerVector& treated_count,
                           const Rcpp::IntegerVector& allocations,
                           const std::string& source, double first, double count,
                           int threads);

}  // namespace pelmora

#endif
