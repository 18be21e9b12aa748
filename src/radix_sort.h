// Sorting by integer keys in linear passes, on one thread or several.
#ifndef PELMORA_RADIX_SORT_H
#define PELMORA_RADIX_SORT_H

#include "parallel.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

namespace pelmora {

// A stable least-significant-digit radix sort of v on key(element), an
// unsigned 64-bit number, 11 bits a pass; passes whose digit is the same for
// every element are skipped, so small keys cost few passes. Several calls,
// least important key first, sort on a compound key. On several threads each
// takes a slice of the vector: it counts its slice's digits, and scatters
// them from offsets that put the slices' elements in slice order within each
// bucket, so the result is the one thread's exactly.
template <class Vector, class Key>
void radix_sort(Vector& v, Vector& buffer, Key key, int threads = 1) {
    constexpr int bits = 11;
    constexpr int digits = (64 + bits - 1) / bits;
    constexpr size_t buckets = size_t(1) << bits;
    const size_t n = v.size();
    if (n < 2) return;
    // Slices of at least 2^15 elements, so that a thread has work worth it.
    const int parts = static_cast<int>(std::max<size_t>(
        1, std::min<size_t>(static_cast<size_t>(std::max(1, threads)), n >> 15)));
    auto slice = [&](int p) { return n * static_cast<size_t>(p) / parts; };
    // Which digits vary, in one reading of the keys.
    std::uint64_t all_or = 0, all_and = ~std::uint64_t(0);
    for (const auto& e : v) {
        const std::uint64_t x = key(e);
        all_or |= x;
        all_and &= x;
    }
    const std::uint64_t varying = all_or ^ all_and;
    buffer.resize(n);
    std::vector<size_t> count(static_cast<size_t>(parts) * buckets);
    for (int d = 0; d < digits; ++d) {
        const int shift = d * bits;
        if (((varying >> shift) & (buckets - 1)) == 0) continue;
        run_chunks(parts, parts, [&](int, std::int64_t p) {
            size_t* mine = count.data() + p * buckets;
            std::fill(mine, mine + buckets, 0);
            for (size_t i = slice(static_cast<int>(p)); i < slice(static_cast<int>(p) + 1); ++i)
                ++mine[(key(v[i]) >> shift) & (buckets - 1)];
        });
        size_t sum = 0;
        for (size_t b = 0; b < buckets; ++b)
            for (int p = 0; p < parts; ++p) {
                size_t& c = count[p * buckets + b];
                const size_t here = c;
                c = sum;
                sum += here;
            }
        run_chunks(parts, parts, [&](int, std::int64_t p) {
            size_t* start = count.data() + p * buckets;
            for (size_t i = slice(static_cast<int>(p)); i < slice(static_cast<int>(p) + 1); ++i)
                buffer[start[(key(v[i]) >> shift) & (buckets - 1)]++] = v[i];
        });
        v.swap(buffer);
    }
}

// Doubles as unsigned numbers in the same order (for finite values, where
// -0 and 0 differ by one but compare equal: ranks treat them alike by value).
inline std::uint64_t ordered_bits(double x) {
    std::uint64_t u;
    std::memcpy(&u, &x, sizeof u);
    return (u >> 63) ? ~u : u | (std::uint64_t(1) << 63);
}

}  // namespace pelmora

#endif
