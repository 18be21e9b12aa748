// The vector instruction sets the vector kernels are built for: the 16-byte
// vectors every 64-bit processor has, written portably as the compiler's
// generic vectors, and the 32-byte vectors of AVX2 where the compiler and the
// processor have them. Each kernel is one template over the vector width,
// compiled once for each, the AVX2 copy chosen at run time.
#ifndef PELMORA_VECTOR_ISA_H
#define PELMORA_VECTOR_ISA_H

// The AVX2 versions need GCC or clang on x86. Not on Windows, where GCC does
// not align the stack for 32-byte vectors that spill from registers.
#if (defined(__x86_64__) || defined(__i386__)) && (defined(__GNUC__) || defined(__clang__)) && \
    !defined(_WIN32)
#define PELMORA_KERNEL_AVX2 1
#include <immintrin.h>
#endif

namespace pelmora {

// True when this build has the AVX2 versions and the processor runs them.
inline bool kernel_avx2_available() {
#ifdef PELMORA_KERNEL_AVX2
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2");
#else
    return false;
#endif
}

}  // namespace pelmora

#endif
