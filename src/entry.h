// The surface R sees: the .Call routines and their registration.
#ifndef PELMORA_ENTRY_H
#define PELMORA_ENTRY_H

#include <Rinternals.h>
#include <R_ext/Rdynload.h>

extern "C" {
SEXP _Pelmora_win_core_fast_cpp(SEXP subj, SEXP cluster, SEXP time, SEXP status,
                                SEXP nsubj, SEXP K, SEXP strict);
SEXP _Pelmora_win_core_tc_fast_cpp(SEXP subj, SEXP cluster, SEXP trt, SEXP time,
                                   SEXP status, SEXP nsubj, SEXP K, SEXP strict);
SEXP _Pelmora_pooled_tallies_cpp(SEXP subj, SEXP cluster, SEXP time, SEXP status,
                                 SEXP nsubj, SEXP K, SEXP strict, SEXP score, SEXP margin,
                                 SEXP threads);
SEXP _Pelmora_tc_tallies_cpp(SEXP subj, SEXP cluster, SEXP trt, SEXP time, SEXP status,
                             SEXP nsubj, SEXP K, SEXP strict, SEXP score, SEXP margin,
                             SEXP threads);
SEXP _Pelmora_rerandomise_cpp(SEXP sizes, SEXP scores, SEXP undecided, SEXP stratum,
                              SEXP treated_count, SEXP allocations, SEXP source, SEXP first,
                              SEXP count, SEXP threads);
SEXP _Pelmora_tc_cluster_sums_cpp(SEXP subj, SEXP cluster, SEXP trt, SEXP time, SEXP status,
                                  SEXP nsubj, SEXP K);
SEXP _Pelmora_dense_integer_codes_cpp(SEXP x);
SEXP _Pelmora_end_records_cpp(SEXP subj, SEXP n_subjects, SEXP status, SEXP fatal);
SEXP _Pelmora_cluster_totals_cpp(SEXP key, SEXP treated, SEXP t_win, SEXP t_loss, SEXP c_twin,
                                 SEXP c_tloss, SEXP m);
SEXP _Pelmora_levels_table_cpp(SEXP W_level, SEXP L_level, SEXP K, SEXP W, SEXP L, SEXP T,
                               SEXP with_score);
void R_init_Pelmora(DllInfo* dll);
}

#endif
