// Converts the arguments of each .Call and runs the core routine inside Rcpp's
// random-number scope; run_routine() turns any exception into a plain R error
// with the exception's message unchanged. No logic lives here.
#include <Rcpp.h>
#include "entry.h"
#include "entry_guard.h"
#include "tallies.h"

using Rcpp::traits::input_parameter;

extern "C" SEXP _Pelmora_win_core_fast_cpp(SEXP subjSEXP, SEXP clusterSEXP, SEXP timeSEXP,
                                           SEXP statusSEXP, SEXP nsubjSEXP, SEXP KSEXP,
                                           SEXP strictSEXP) {
    return pelmora::run_on_records(
        pelmora::failure_signal::plain,
        {subjSEXP, clusterSEXP, R_NilValue, timeSEXP, statusSEXP, nsubjSEXP, KSEXP},
        [&](pelmora::record_arguments& r) {
            input_parameter<bool>::type strict(strictSEXP);
            return pelmora::win_core_fast_cpp(r.subj, r.cluster, r.time, r.status, r.nsubj, r.K,
                                              strict);
        });
}

extern "C" SEXP _Pelmora_win_core_tc_fast_cpp(SEXP subjSEXP, SEXP clusterSEXP, SEXP trtSEXP,
                                              SEXP timeSEXP, SEXP statusSEXP, SEXP nsubjSEXP,
                                              SEXP KSEXP, SEXP strictSEXP) {
    return pelmora::run_on_records(
        pelmora::failure_signal::plain,
        {subjSEXP, clusterSEXP, trtSEXP, timeSEXP, statusSEXP, nsubjSEXP, KSEXP},
        [&](pelmora::record_arguments& r) {
            input_parameter<bool>::type strict(strictSEXP);
            return pelmora::win_core_tc_fast_cpp(r.subj, r.cluster, r.trt, r.time, r.status,
                                                 r.nsubj, r.K, strict);
        });
}

// The library's whole surface: its two routines, and no lookup of any other
// symbol. The R interface's own routines live in the package's second shared
// object (interface_entry.cpp).
static const R_CallMethodDef call_entries[] = {
    {"_Pelmora_win_core_fast_cpp", PELMORA_ROUTINE(_Pelmora_win_core_fast_cpp), 7},
    {"_Pelmora_win_core_tc_fast_cpp", PELMORA_ROUTINE(_Pelmora_win_core_tc_fast_cpp), 8},
    {NULL, NULL, 0}};

extern "C" void R_init_Pelmora(DllInfo* dll) {
    pelmora::register_routines(dll, call_entries);
}
