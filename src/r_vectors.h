// Allocation of the R vectors that a call returns.
#ifndef PELMORA_R_VECTORS_H
#define PELMORA_R_VECTORS_H

#include <Rcpp.h>
#include <cstdint>
#include <cstring>

#if defined(__linux__)
#include <sys/mman.h>
#endif

namespace pelmora {

namespace detail {

struct allocation {
    SEXPTYPE type;
    R_xlen_t length;
    bool zeroed;
};

// A vector of tens of megabytes comes from malloc as a fresh mapping, whose
// ordinary pages each cost a fault on first touch: at ten million subjects
// the per-subject results took 10^5 of them a call. Asked for before that
// touch, huge pages (where Linux offers them on request) cost one fault
// every 2 MB. Only whole huge pages inside the vector's own memory are
// advised; the advice changes no byte.
inline void ask_huge_pages(void* data, size_t bytes) {
#if defined(__linux__) && defined(MADV_HUGEPAGE)
    const std::uintptr_t huge_page = std::uintptr_t(1) << 21;
    if (bytes < 4 * huge_page) return;
    const std::uintptr_t start = reinterpret_cast<std::uintptr_t>(data);
    const std::uintptr_t from = (start + huge_page - 1) & ~(huge_page - 1);
    const std::uintptr_t to = (start + bytes) & ~(huge_page - 1);
    if (to > from) madvise(reinterpret_cast<void*>(from), to - from, MADV_HUGEPAGE);
#else
    (void)data;
    (void)bytes;
#endif
}

inline SEXP allocate(void* data) {
    const allocation* a = static_cast<const allocation*>(data);
    SEXP x = Rf_allocVector(a->type, a->length);
    if (a->length > 0) {
        const size_t width = a->type == REALSXP ? sizeof(double) : sizeof(int);
        const size_t bytes = width * static_cast<size_t>(a->length);
        ask_huge_pages(DATAPTR(x), bytes);
        if (a->zeroed) std::memset(DATAPTR(x), 0, bytes);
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
Rcpp::Vector<RTYPE> new_vector(R_xlen_t length, bool zeroed) {
    check_allocation(static_cast<double>(length) *
                     (RTYPE == REALSXP ? sizeof(double) : sizeof(int)));
    detail::allocation a{RTYPE, length, zeroed};
    Rcpp::Shield<SEXP> x(Rcpp::unwindProtect(&detail::allocate, &a));
    return Rcpp::Vector<RTYPE>(static_cast<SEXP>(x));
}

inline Rcpp::IntegerVector zero_integers(R_xlen_t length) {
    return new_vector<INTSXP>(length, true);
}

inline Rcpp::NumericVector zero_doubles(R_xlen_t length) {
    return new_vector<REALSXP>(length, true);
}

// For vectors that are written in full before R sees them.
inline Rcpp::NumericVector unset_doubles(R_xlen_t length) {
    return new_vector<REALSXP>(length, false);
}

inline Rcpp::IntegerVector unset_integers(R_xlen_t length) {
    return new_vector<INTSXP>(length, false);
}

}  // namespace pelmora

#endif
