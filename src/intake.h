// Record intake: the checks on the record columns, the settling of the
// dimensions, the subject table and the treatment labels.
#ifndef PELMORA_INTAKE_H
#define PELMORA_INTAKE_H

#include "scratch.h"

#include <Rcpp.h>
#include <vector>

namespace pelmora {

// The dimensions in force for one call, after inference.
struct dimensions {
    int nsubj;
    int K;
    int nclust;
};

// One row per subject. Levels that no record reaches are +infinity for every
// subject and can never decide a pair, so only the levels that occur in the
// records are stored: `levels` of them, in increasing order of status, the
// fatal level last when any record is fatal. A call with a huge K therefore
// costs no more than one with K equal to the largest status.
struct subject_table {
    Rcpp::IntegerVector subj_cluster;  // returned to R as it stands
    // Scratch (huge pages where offered): at ten million subjects these are
    // 320 MB, and ordinary pages cost a fault every 4 KB on first touch.
    scratch<double> event_time;     // nsubj x levels, subject-major
    scratch<double> terminal_time;  // nsubj
    int levels = 0;
};

// Gives back the memory of a table's event and terminal times once nothing
// reads them any more (a ranked copy does); its levels and subj_cluster stay.
void release_times(subject_table& table);

struct treatment_labels {
    Rcpp::IntegerVector subj_trt;
    Rcpp::IntegerVector N_clust;
    Rcpp::IntegerVector A_clust;
    std::vector<int> treated_subjects;  // positions s - 1, ascending
    std::vector<int> control_subjects;  // positions s - 1, ascending
    int n1 = 0;
    int n0 = 0;
};

// Length checks (the message names the columns of the calling routine),
// inference of nsubj and K, and the cluster labels.
dimensions settle_dimensions(const Rcpp::IntegerVector& subj,
                             const Rcpp::IntegerVector& cluster,
                             const Rcpp::NumericVector& time,
                             const Rcpp::IntegerVector& status,
                             const Rcpp::IntegerVector* trt,
                             int nsubj, int K);

// The statuses of 1..K that occur in `status`, in increasing order: the
// stored levels of the subject table, level j holding the j-th. Values
// outside 1..K are passed over (the record pass rejects them).
std::vector<int> stored_level_statuses(const Rcpp::IntegerVector& status, int K);

// Refuses inputs whose record count does not fit the 32-bit record counter.
void check_record_count(R_xlen_t n);

void build_subject_table(const Rcpp::IntegerVector& subj,
                         const Rcpp::IntegerVector& cluster,
                         const Rcpp::NumericVector& time,
                         const Rcpp::IntegerVector& status,
                         int nsubj, int K, bool strict,
                         subject_table& table);

treatment_labels build_treatment_labels(const Rcpp::IntegerVector& subj,
                                        const Rcpp::IntegerVector& trt,
                                        int nsubj, int nclust,
                                        const Rcpp::IntegerVector& subj_cluster);

// The arm of each cluster (codes 1..largest), as the treatment routine
// settles it from the records' subject codes, cluster codes and arms, or the
// first failure it meets doing so: a subject in two clusters, then the
// treatment labels' own checks in their order. Neither times nor statuses are
// read, so a caller can learn the arms before the costly pooled call.
Rcpp::IntegerVector cluster_arms_cpp(const Rcpp::IntegerVector& subj,
                                     const Rcpp::IntegerVector& cluster,
                                     const Rcpp::IntegerVector& trt);

}  // namespace pelmora

#endif
