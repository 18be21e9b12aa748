// What both entry layers share: how a failure inside a .Call routine reaches
// R, the routines' record arguments, and their registration.
//
// Every routine runs its body through run_routine(): Rcpp's own handling
// turns argument conversion errors, R's long jumps and interrupts into R's,
// and a library failure (library_error, messages.h) becomes
//   plain:   the error the library's two routines have always raised, made
//            by Rcpp from the message alone (same text, class and call);
//   classed: a condition of classes pelmora_failure_<name>, pelmora_failure,
//            error, condition, with fields `failure` (the name) and
//            `record`, `subject`, `cluster` (from 1; NULL where the check
//            names none), which the R interface reads instead of the text.
// R's error is raised only once the body and every C++ object it made are
// gone, so the jump out of the routine leaves no destructor unrun.
#ifndef PELMORA_ENTRY_GUARD_H
#define PELMORA_ENTRY_GUARD_H

#include <Rcpp.h>
#include <R_ext/Rdynload.h>
#include <cstdio>
#include <type_traits>
#include "messages.h"
#include "scratch_arena.h"

namespace pelmora {

enum class failure_signal { plain, classed };

// A library failure copied out of its exception into storage without a
// destructor, so that it outlives the exception across R's jump.
struct failure_record {
    failure code;
    failure_site site;
    char message[512];
};

inline failure_record record_failure(const library_error& e) {
    failure_record r{e.code(), e.site(), {}};
    std::snprintf(r.message, sizeof r.message, "%s", e.what());
    return r;
}

inline SEXP failure_condition(const failure_record& r) {
    const char* fields[] = {"message", "call", "failure", "record", "subject", "cluster", ""};
    SEXP condition = PROTECT(Rf_mkNamed(VECSXP, fields));
    const char* name = catalogue_entry(r.code).name;
    SET_VECTOR_ELT(condition, 0, Rf_mkString(r.message));
    SET_VECTOR_ELT(condition, 2, Rf_mkString(name));
    const int where[] = {r.site.record, r.site.subject, r.site.cluster};
    for (int j = 0; j < 3; ++j)
        if (where[j] > 0) SET_VECTOR_ELT(condition, 3 + j, Rf_ScalarInteger(where[j]));

    char specific[128];
    std::snprintf(specific, sizeof specific, "pelmora_failure_%s", name);
    SEXP classes = PROTECT(Rf_allocVector(STRSXP, 4));
    SET_STRING_ELT(classes, 0, Rf_mkChar(specific));
    SET_STRING_ELT(classes, 1, Rf_mkChar("pelmora_failure"));
    SET_STRING_ELT(classes, 2, Rf_mkChar("error"));
    SET_STRING_ELT(classes, 3, Rf_mkChar("condition"));
    Rf_setAttrib(condition, R_ClassSymbol, classes);
    UNPROTECT(2);
    return condition;
}

// `body` builds its arguments and calls the routine; it must capture nothing
// with a destructor (SEXPs, by reference), since it is still alive when R's
// error jumps out of run_routine.
template <typename Body>
SEXP run_routine(failure_signal signal, Body body) {
    failure_record failed{};
    bool has_failed = false;
    SEXP result = [&]() -> SEXP {
        BEGIN_RCPP
        try {
            scratch_routine run;
            return body();
        } catch (const library_error& e) {
            if (signal == failure_signal::plain) throw Rcpp::exception(e.what());
            failed = record_failure(e);
            has_failed = true;
        }
        END_RCPP
    }();
    if (has_failed) {
        SEXP condition = PROTECT(failure_condition(failed));
        SEXP stop_call = PROTECT(Rf_lang2(Rf_install("stop"), condition));
        Rf_eval(stop_call, R_BaseEnv);
        UNPROTECT(2);
    }
    return result;
}

// The record arguments of the routines on records. Each is converted by Rcpp
// only where the routine is called, as in Rcpp's own generated entries, so
// that a call with several arguments Rcpp refuses is refused for the same one
// as ever. The pooled routines leave trt unread.
struct record_arguments {
    Rcpp::traits::input_parameter<Rcpp::IntegerVector>::type subj;
    Rcpp::traits::input_parameter<Rcpp::IntegerVector>::type cluster;
    Rcpp::traits::input_parameter<Rcpp::IntegerVector>::type trt;
    Rcpp::traits::input_parameter<Rcpp::NumericVector>::type time;
    Rcpp::traits::input_parameter<Rcpp::IntegerVector>::type status;
    Rcpp::traits::input_parameter<int>::type nsubj;
    Rcpp::traits::input_parameter<int>::type K;
};

// run_routine() for the routines on records that draw random numbers: `call`
// runs inside R's random-number scope, and its result stays protected until
// the scope has saved the generator's state.
template <typename Call>
SEXP run_on_records(failure_signal signal, record_arguments records, Call call) {
    return run_routine(signal, [&]() -> SEXP {
        Rcpp::RObject result;
        Rcpp::RNGScope rng_scope;
        result = call(records);
        return result;
    });
}

// A routine of plain arguments: each SEXP converted by Rcpp to the type the
// function takes, the function called, its result handed to R; a failure is
// a classed condition. Rcpp converts the arguments in no fixed order: these
// routines serve the R functions, which pass them well formed.
template <typename Result, typename... Args, typename... Sexps>
SEXP call_converted(Result (*fn)(Args...), Sexps... sexps) {
    static_assert(sizeof...(Args) == sizeof...(Sexps), "one SEXP per argument");
    return run_routine(failure_signal::classed, [&]() -> SEXP {
        return Rcpp::wrap(fn(Rcpp::as<typename std::decay<Args>::type>(sexps)...));
    });
}

// Registers a shared object's .Call routines and switches off the lookup of
// any other symbol, so R resolves only the names in `routines`.
inline void register_routines(DllInfo* dll, const R_CallMethodDef* routines) {
    R_registerRoutines(dll, NULL, routines, NULL, NULL);
    R_useDynamicSymbols(dll, FALSE);
}

}  // namespace pelmora

// R stores every routine as a DL_FUNC; casting through void (*)(void) says the
// conversion is intended.
#define PELMORA_ROUTINE(fn) reinterpret_cast<DL_FUNC>(reinterpret_cast<void (*)(void)>(&fn))

#endif
