// Re-randomisation of the arms over the clusters: the within-stratum tallies
// of many assignments, read off one pooled comparison of all pairs.
#ifndef PELMORA_RERANDOMISATION_H
#define PELMORA_RERANDOMISATION_H

#include <Rcpp.h>
#include <string>
#include <vector>

#include "intake.h"
#include "tallies.h"

namespace pelmora {

// The subjects of one stratum, ready for the treatment engine: their table
// (in trial order), their score-tier values and their clusters, with labels
// that every assignment rewrites in place.
struct stratum_subjects {
    subject_table table;
    std::vector<double> score;  // empty without a score tier
    score_tier tier;            // points into `score`
    std::vector<int> cluster;   // 0-based trial cluster code of each subject
    treatment_labels labels;
};

// A trial's subjects split by the stratum of their cluster. With them the
// undecided pairs of an assignment are counted afresh by the engine, in
// memory that grows with the subjects, where the pooled Tmat grows with the
// square of the clusters (3 GB for 20,000 singleton clusters).
struct trial_subjects {
    std::vector<int> stratum;  // 0-based, by cluster
    std::vector<stratum_subjects> strata;
    int threads = 1;
};

// Reads the records as the pooled routine reads them (the same checks and
// failures) and splits the subjects by `cluster_stratum` (1..strata, one per
// cluster). Returns N_clust, each cluster's size; score, each cluster's wins
// minus losses against the subjects of its stratum (the within-stratum row
// sum of the pooled Umat); and subjects, an external pointer to the
// trial_subjects for rerandomise_cpp.
Rcpp::List rerandomisation_subjects_cpp(const Rcpp::IntegerVector& subj,
                                        const Rcpp::IntegerVector& cluster,
                                        const Rcpp::NumericVector& time,
                                        const Rcpp::IntegerVector& status, int nsubj, int K,
                                        bool strict, SEXP score, double margin,
                                        const Rcpp::IntegerVector& cluster_stratum, int strata,
                                        int threads);

// One block of assignments and, for each of them and each stratum, the
// subjects of its treated clusters, the wins minus losses of its treated
// subjects against its control subjects, and (when `undecided` is given) the
// undecided pairs among them.
//
// sizes[c], scores[c]: cluster c's subjects and its net score against the
//   clusters of its own stratum (the within-stratum row sum of Umat).
// undecided: the pooled Tmat (m x m), or a length-0 vector when the undecided
//   pairs are counted from `subjects` or not wanted (net benefit, win odds,
//   score).
// subjects: when not null (and `undecided` empty), the trial's subjects, whose
//   undecided pairs the engine counts for each assignment; they must be split
//   by the same strata as `stratum`.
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
                           int threads, trial_subjects* subjects);

}  // namespace pelmora

#endif
