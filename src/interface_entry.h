// The R interface's own .Call routines and their registration, in the
// package's second shared object.
#ifndef PELMORA_INTERFACE_ENTRY_H
#define PELMORA_INTERFACE_ENTRY_H

#include <Rinternals.h>
#include <R_ext/Rdynload.h>

extern "C" {
// With no trt to pass, R_NilValue takes the arm's place in the record arguments.
SEXP C_pooled_tallies(SEXP subj, SEXP cluster, SEXP time, SEXP status,
                      SEXP nsubj, SEXP K, SEXP strict, SEXP score, SEXP margin,
                      SEXP threads);
SEXP C_tc_tallies(SEXP subj, SEXP cluster, SEXP trt, SEXP time, SEXP status,
                  SEXP nsubj, SEXP K, SEXP strict, SEXP score, SEXP margin,
                  SEXP threads);
// The type of undecided picks the path: an external pointer supplies the subjects and an empty
// vector replaces the numbers, anything else is converted to numeric.
SEXP C_rerandomise(SEXP sizes, SEXP scores, SEXP undecided, SEXP stratum,
                   SEXP treated_count, SEXP allocations, SEXP source, SEXP first,
                   SEXP count, SEXP threads);
SEXP C_adjusted_rerandomise(SEXP sizes, SEXP net_scores, SEXP undecided,
                            SEXP covariate_sums, SEXP stratum, SEXP arm, SEXP allocations,
                            SEXP source, SEXP first, SEXP count, SEXP statistic,
                            SEXP threads);
SEXP C_horizon_walk(SEXP subj, SEXP cluster, SEXP trt, SEXP time, SEXP status, SEXP nsubj,
                    SEXP K, SEXP strict, SEXP score, SEXP margin, SEXP threads);
SEXP C_horizon_tallies(SEXP walk, SEXP horizon);
SEXP C_tc_cluster_sums(SEXP subj, SEXP cluster, SEXP trt, SEXP time, SEXP status,
                       SEXP nsubj, SEXP K);
SEXP C_dense_integer_codes(SEXP x);
SEXP C_end_records(SEXP subj, SEXP n_subjects, SEXP status, SEXP fatal);
SEXP C_first_missing(SEXP x);
SEXP C_late_records(SEXP subj, SEXP n_subjects, SEXP time, SEXP status, SEXP fatal);
SEXP C_subject_values(SEXP subj, SEXP n_subjects, SEXP x);
SEXP C_highest_below(SEXP status, SEXP top);
SEXP C_all_zero_one(SEXP x);
SEXP C_codes_from_zero(SEXP x);
// Entry c - 1 holds the arm of cluster c. With only codes 1 and 3 in use the result has three
// entries, and code 2 keeps its initial 0, the same value as arm 0.
SEXP C_cluster_arms(SEXP subj, SEXP cluster, SEXP trt);
SEXP C_cluster_totals(SEXP key, SEXP treated, SEXP t_win, SEXP t_loss, SEXP c_twin,
                      SEXP c_tloss, SEXP m);
SEXP C_levels_table(SEXP W_level, SEXP L_level, SEXP K, SEXP W, SEXP L, SEXP T,
                    SEXP with_score);
// R finds this by the shared object's name on loading, so the two must change together. A
// parameter added above also needs its count raised in call_entries, which R checks on .Call.
void R_init_pelmora_interface(DllInfo* dll);
}

#endif
