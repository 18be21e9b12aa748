// The assignments of the re-randomisation tests, block by block (see the
// header). Visible outside: group_by_stratum, block_count and the four
// producers of flags; the binomial table is this file's own.
#include "assignments.h"
#include "messages.h"

#include <R_ext/Random.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <utility>
#include <vector>

namespace pelmora {

namespace {

// Binomial coefficients C(a, j) for a <= n, j <= k of one stratum, saturating
// at the largest 64-bit value (entries that large are never reached when the
// stratum's C(n, k) is below 2^53, as it is whenever assignments are enumerated).
struct binomials {
    int k = 0;
    std::vector<std::uint64_t> table;  // (n + 1) x (k + 1), row a
    std::uint64_t operator()(int a, int j) const {
        if (j < 0 || a < j) return 0;
        return table[static_cast<size_t>(a) * (k + 1) + j];
    }
};

binomials make_binomials(int n, int k) {
    binomials b;
    b.k = k;
    b.table.assign(static_cast<size_t>(n + 1) * (k + 1), 0);
    const std::uint64_t top = std::numeric_limits<std::uint64_t>::max();
    for (int a = 0; a <= n; ++a) {
        for (int j = 0; j <= std::min(a, k); ++j) {
            if (j == 0 || j == a) {
                b.table[static_cast<size_t>(a) * (k + 1) + j] = 1;
            } else {
                const std::uint64_t x = b(a - 1, j - 1), y = b(a - 1, j);
                b.table[static_cast<size_t>(a) * (k + 1) + j] = x > top - y ? top : x + y;
            }
        }
    }
    return b;
}

}  // namespace

void group_by_stratum(const Rcpp::IntegerVector& stratum, int strata, cluster_strata& d) {
    const int m = static_cast<int>(stratum.size());
    d.clusters = m;
    d.strata = strata;
    d.stratum.resize(m);
    d.offset.assign(strata + 1, 0);
    for (int c = 0; c < m; ++c) {
        const int s = stratum[c];
        if (s == NA_INTEGER || s < 1 || s > strata)
            fail(failure::stratum_range);
        d.stratum[c] = s - 1;
        ++d.offset[s];
    }
    for (int s = 0; s < strata; ++s) d.offset[s + 1] += d.offset[s];
    d.member.resize(m);
    std::vector<int> next(d.offset.begin(), d.offset.end() - 1);
    for (int c = 0; c < m; ++c) d.member[next[d.stratum[c]]++] = c;
}

// A block's flags take m bytes per draw; R sizes blocks to keep that small.
std::int64_t block_count(double first, double count) {
    if (!(count >= 0) || count > std::numeric_limits<int>::max() ||
        count != static_cast<std::int64_t>(count) || !(first >= 0) ||
        first > 9007199254740992.0 || first != static_cast<std::int64_t>(first))
        fail(failure::draw_range);
    return static_cast<std::int64_t>(count);
}

// Assignments of rank first .. first + count - 1 (see the header for the
// order). Ranks are below 2^53, so they pass through a double unchanged.
void enumerate_block(const cluster_strata& d, const Rcpp::IntegerVector& treated_count,
                     double first, std::int64_t count, unsigned char* flags) {
    std::vector<binomials> choose(d.strata);
    std::vector<std::uint64_t> ways(d.strata);
    double total = 1;
    for (int s = 0; s < d.strata; ++s) {
        const int n = d.offset[s + 1] - d.offset[s];
        choose[s] = make_binomials(n, treated_count[s]);
        ways[s] = choose[s](n, treated_count[s]);
        total *= static_cast<double>(ways[s]);
    }
    if (!(total <= 9007199254740992.0) || first + static_cast<double>(count) > total)
        fail(failure::rank_range);
    const std::int64_t m = d.clusters;
    for (std::int64_t draw = 0; draw < count; ++draw) {
        unsigned char* f = flags + draw * m;
        std::fill(f, f + m, static_cast<unsigned char>(0));
        std::uint64_t rank = static_cast<std::uint64_t>(first) + static_cast<std::uint64_t>(draw);
        for (int s = 0; s < d.strata; ++s) {
            std::uint64_t r = rank % ways[s];
            rank /= ways[s];
            const int n = d.offset[s + 1] - d.offset[s], k = treated_count[s];
            // Lexicographic unranking: at each position take the first member
            // whose sets, with it in that position, still cover the rank left.
            int x = 0;
            for (int i = 0; i < k; ++i) {
                for (;; ++x) {
                    const std::uint64_t with_x = choose[s](n - x - 1, k - i - 1);
                    if (r < with_x) break;
                    r -= with_x;
                }
                f[d.member[d.offset[s] + x]] = 1;
                ++x;
            }
        }
    }
}

// Random assignments with R's generator (the calling thread only): in each
// stratum a partial Fisher-Yates shuffle of its members, starting afresh from
// the members in cluster order, picks the smaller side. A draw therefore
// depends on the generator's stream alone, not on the block it falls in.
void draw_block(const cluster_strata& d, const Rcpp::IntegerVector& treated_count,
                std::int64_t count, unsigned char* flags) {
    const std::int64_t m = d.clusters;
    std::vector<int> work;
    for (std::int64_t draw = 0; draw < count; ++draw) {
        unsigned char* f = flags + draw * m;
        std::fill(f, f + m, static_cast<unsigned char>(0));
        for (int s = 0; s < d.strata; ++s) {
            const int n = d.offset[s + 1] - d.offset[s], k = treated_count[s];
            work.assign(d.member.begin() + d.offset[s], d.member.begin() + d.offset[s + 1]);
            const bool pick_treated = 2 * k <= n;
            const int picks = pick_treated ? k : n - k;
            for (int i = 0; i < picks; ++i) {
                const int j = i + static_cast<int>(R_unif_index(static_cast<double>(n - i)));
                std::swap(work[i], work[j]);
            }
            if (pick_treated) {
                for (int i = 0; i < picks; ++i) f[work[i]] = 1;
            } else {
                for (int i = picks; i < n; ++i) f[work[i]] = 1;
            }
        }
    }
}

// The keys are formed in doubles exactly as R forms them, where i (S + 1) +
// s is a whole number and adding the uniform rounds it to the keys' spacing
// at that size: equal keys do happen in long blocks, and R's order() leaves
// them in cluster order, as the stable sort does here.
void deal_block(const cluster_strata& d, const Rcpp::IntegerVector& arm, std::int64_t count,
                unsigned char* flags) {
    const std::int64_t m = d.clusters;
    if (arm.size() != m) fail(failure::design_lengths);
    const int top = d.clusters ? *std::max_element(d.stratum.begin(), d.stratum.end()) + 1 : 0;
    // (key, place in stratum order): sorted by key and then by place, the
    // order R's stable order() gives.
    std::vector<std::pair<double, int>> keyed(static_cast<size_t>(m));
    for (std::int64_t draw = 0; draw < count; ++draw) {
        unsigned char* f = flags + draw * m;
        const double base = static_cast<double>(draw + 1) * (static_cast<double>(top) + 1);
        // One uniform per cluster in stratum order, as R's runif() gives them.
        for (int s = 0; s < d.strata; ++s)
            for (int i = d.offset[s]; i < d.offset[s + 1]; ++i) {
                double u;
                do u = unif_rand(); while (u <= 0 || u >= 1);
                keyed[static_cast<size_t>(i)] = {(base + (s + 1)) + u, i};
            }
        for (int s = 0; s < d.strata; ++s) {
            const int begin = d.offset[s], end = d.offset[s + 1];
            std::sort(keyed.begin() + begin, keyed.begin() + end);
            for (int r = begin; r < end; ++r) {
                const int a = arm[d.member[static_cast<size_t>(r)]];
                if (a != 0 && a != 1) fail(failure::allocation_values);
                f[d.member[static_cast<size_t>(keyed[static_cast<size_t>(r)].second)]] =
                    static_cast<unsigned char>(a);
            }
        }
    }
}

// Columns first+1 .. first+count of an m x A matrix of 0/1.
void copy_allocations(const cluster_strata& d, const Rcpp::IntegerVector& allocations,
                      double first, std::int64_t count, unsigned char* flags) {
    const std::int64_t m = d.clusters;
    const double columns = static_cast<double>(allocations.size()) / static_cast<double>(m);
    if (allocations.size() % m != 0 || first < 0 || first + static_cast<double>(count) > columns)
        fail(failure::allocation_columns);
    const int* a = allocations.begin() + static_cast<std::int64_t>(first) * m;
    for (std::int64_t i = 0; i < count * m; ++i) {
        if (a[i] != 0 && a[i] != 1) fail(failure::allocation_values);
        flags[i] = static_cast<unsigned char>(a[i]);
    }
}

}  // namespace pelmora
