// Allocation of the zero-filled R vectors that a call returns.
#ifndef PELMORA_R_VECTORS_H
#define PELMORA_R_VECTORS_H

#include <Rcpp.h>
#include <cstring>

namespace pelmora {

namespace detail {

struct allocation {
    SEXPTYPE type;
    R_xlen_t length;
};

inline SEXP allocate_zeroed(void* data) {
    const allocation* a = static_cast<const allocation*>(data);
    SEXP x = Rf_allocVector(a->type, a->length);
    if (a->length > 0) {
        const size_t width = a->type == REALSXP ? sizeof(double) : sizeof(int);
        std::memset(DATAPTR(x), 0, width * static_cast<size_t>(a->length));
    }
    return x;
}

}  // namespace detail

// Bytes of memory the system can still hand out: MemAvailable where the
// system reports it, otherwise the physical memory.
double available_memory();

// Refuses, as R's allocator does, a vector larger than the memory still
// available. On systems that overcommit, R's allocator would succeed and the
// zero fill that follows would have the whole R process killed instead.
void check_allocation(double bytes);

// R's allocator reports failure (a vector too large for memory) by a long
// jump. Running it under unwind protection turns that jump into a C++
// exception, so the working arrays of the call are released on the way out
// before R raises its own error.
template <int RTYPE>
Rcpp::Vector<RTYPE> zero_vector(R_xlen_t length) {
    check_allocation(static_cast<double>(length) *
                     (RTYPE == REALSXP ? sizeof(double) : sizeof(int)));
    detail::allocation a{RTYPE, length};
    Rcpp::Shield<SEXP> x(Rcpp::unwindProtect(&detail::allocate_zeroed, &a));
    return Rcpp::Vector<RTYPE>(static_cast<SEXP>(x));
}

inline Rcpp::IntegerVector zero_integers(R_xlen_t length) {
    return zero_vector<INTSXP>(length);
}

inline Rcpp::NumericVector zero_doubles(R_xlen_t length) {
    return zero_vector<REALSXP>(length);
}

}  // namespace pelmora

#endif
