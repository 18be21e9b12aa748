// Scratch memory of the sort-and-count engine and the ranking: vectors whose
// large blocks come in huge pages, vectors that leave new elements unset,
// the threads' filtered gather into such vectors, and asking for memory
// ahead of its use.
#ifndef PELMORA_SCRATCH_H
#define PELMORA_SCRATCH_H

#include "parallel.h"
#include "scratch_arena.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <utility>
#include <vector>

#if defined(__linux__)
#include <sys/mman.h>
#endif

namespace pelmora {

// Asks for the memory at p ahead of a read (or a write) that the loops
// reading places spread over arrays far larger than the caches know some
// iterations in advance: asked for that early, it arrives by the time it is
// read.
inline void prefetch(const void* p) {
#if defined(__GNUC__)
    __builtin_prefetch(p);
#else
    (void)p;
#endif
}
inline void prefetch_for_write(const void* p) {
#if defined(__GNUC__)
    __builtin_prefetch(p, 1);
#else
    (void)p;
#endif
}

// Memory for the engine's large scratch vectors. Fresh memory costs a page
// fault per page on first touch, which on some machines takes longer than
// the counting itself; large blocks are therefore asked for in huge pages
// where the system offers them (Linux, when transparent huge pages are on
// request; from the call's arena, scratch_arena.h), and in ordinary pages
// elsewhere.

template <class T>
struct scratch_allocator {
    using value_type = T;
    scratch_allocator() = default;
    template <class U>
    scratch_allocator(const scratch_allocator<U>&) {}

    T* allocate(size_t n) {
        const size_t bytes = n * sizeof(T);
#if defined(PELMORA_MAPPED_SCRATCH)
        if (bytes >= large) return static_cast<T*>(scratch_arena::the().take(rounded(bytes)));
#elif defined(__linux__) && defined(MADV_HUGEPAGE)
        if (bytes >= large) {
            void* p = std::aligned_alloc(huge_page, rounded(bytes));
            if (p == nullptr) throw std::bad_alloc();
            madvise(p, rounded(bytes), MADV_HUGEPAGE);
            return static_cast<T*>(p);
        }
#endif
        return static_cast<T*>(::operator new(bytes));
    }

    void deallocate(T* p, size_t n) {
#if defined(PELMORA_MAPPED_SCRATCH)
        if (n * sizeof(T) >= large) {
            scratch_arena::the().give(p, rounded(n * sizeof(T)));
            return;
        }
#elif defined(__linux__) && defined(MADV_HUGEPAGE)
        if (n * sizeof(T) >= large) {
            std::free(p);
            return;
        }
#endif
        (void)n;
        ::operator delete(p);
    }

private:
    static constexpr size_t huge_page = size_t(1) << 21;
    static constexpr size_t large = huge_page;
    static size_t rounded(size_t bytes) { return (bytes + huge_page - 1) / huge_page * huge_page; }
};

template <class T, class U>
bool operator==(const scratch_allocator<T>&, const scratch_allocator<U>&) {
    return true;
}
template <class T, class U>
bool operator!=(const scratch_allocator<T>&, const scratch_allocator<U>&) {
    return false;
}

template <class T>
using scratch = std::vector<T, scratch_allocator<T>>;

// Scratch whose resize() leaves new elements of plain types unset, for the
// vectors that are filled in full right after: zeroing them first would be
// a pass over memory, on one thread, for nothing.
template <class T>
struct unset_allocator : scratch_allocator<T> {
    template <class U>
    struct rebind {
        using other = unset_allocator<U>;
    };
    unset_allocator() = default;
    template <class U>
    unset_allocator(const unset_allocator<U>&) {}
    template <class U>
    void construct(U* p) {
        ::new (static_cast<void*>(p)) U;
    }
    template <class U, class... Args>
    void construct(U* p, Args&&... args) {
        ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
    }
};

template <class T>
using unset_scratch = std::vector<T, unset_allocator<T>>;

// Fills `out` with the entries make(i, entry) keeps for i in [0, n), in
// order of i, on the threads: each range of i writes into `out` at its own
// places and counts what it keeps, and the kept entries are then moved down
// together, in place. Only the ranges' totals are shared, each written once.
// The ranges' places lie as far apart as the ranges, but only the entries
// kept are ever written: the memory in use follows what is kept, not n.
template <class Vector, class Make>
void gather_kept(int threads, std::int64_t n, Vector& out, Make&& make) {
    const int parts = static_cast<int>(
        std::max<std::int64_t>(1, std::min<std::int64_t>(threads, n >> 15)));
    out.resize(static_cast<size_t>(n));
    std::vector<std::int64_t> kept(static_cast<size_t>(parts) + 1, 0);
    run_chunks(parts, parts, [&](int, std::int64_t p) {
        const std::int64_t begin = n * p / parts;
        std::int64_t w = begin;
        for (std::int64_t i = begin, end = n * (p + 1) / parts; i < end; ++i)
            if (make(i, out[static_cast<size_t>(w)])) ++w;
        kept[static_cast<size_t>(p) + 1] = w - begin;
    });
    // Range p's entries move down to where the ranges before it end, which
    // is never past where they start: in order of p, nothing is overwritten
    // before it has moved.
    for (int p = 1; p < parts; ++p) {
        const auto from = out.begin() + n * p / parts;
        if (kept[p] < n * p / parts) std::copy(from, from + kept[p + 1], out.begin() + kept[p]);
        kept[p + 1] += kept[p];
    }
    out.resize(static_cast<size_t>(kept[parts]));
}

}  // namespace pelmora

#endif
