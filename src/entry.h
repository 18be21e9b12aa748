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
void R_init_Pelmora(DllInfo* dll);
}

#endif
