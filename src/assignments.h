// The assignments of the arms to the clusters that the re-randomisation tests
// run over, made block by block as flags (one byte per cluster and draw, 1
// for a treated cluster): read from given allocations, enumerated in a fixed
// order, or drawn at random within strata with R's generator. Both tests, the
// unadjusted one (rerandomisation.cpp) and the covariate-adjusted one
// (adjusted_rerandomisation.cpp), take their assignments from here.
#ifndef PELMORA_ASSIGNMENTS_H
#define PELMORA_ASSIGNMENTS_H

#include <Rcpp.h>
#include <cstdint>
#include <vector>

namespace pelmora {

// The clusters of each stratum, in increasing cluster order.
struct cluster_strata {
    int clusters = 0;
    int strata = 0;
    std::vector<int> stratum;  // 0-based, by cluster
    std::vector<int> offset;   // members of stratum s: member[offset[s] .. offset[s+1])
    std::vector<int> member;
};

// Groups the clusters by stratum[c] (1..strata); fails on a code out of range.
void group_by_stratum(const Rcpp::IntegerVector& stratum, int strata, cluster_strata& into);

// Checks first (a rank, below 2^53) and count (a block's draws, an int) and
// returns the count.
std::int64_t block_count(double first, double count);

// Assignments of rank first .. first + count - 1 of the product of the
// within-stratum assignments with treated_count[s] treated clusters in
// stratum s: stratum 1 varies fastest, each stratum's treated sets in
// lexicographic order, as utils::combn() lists them and expand.grid()
// crosses them.
void enumerate_block(const cluster_strata& d, const Rcpp::IntegerVector& treated_count,
                     double first, std::int64_t count, unsigned char* flags);

// `count` random assignments with R's generator (the calling thread only):
// in each stratum a partial Fisher-Yates shuffle of its members picks the
// smaller side.
void draw_block(const cluster_strata& d, const Rcpp::IntegerVector& treated_count,
                std::int64_t count, unsigned char* flags);

// `count` random assignments with R's generator (the calling thread only),
// dealt as win_power() deals them (rerandomised_arms() in R/power.R): draw
// i of the block (from 1) gives each cluster, in stratum order, the key
// i (S + 1) + its stratum + a uniform number (S the largest stratum code);
// the clusters of a stratum, ordered by key (equal keys in cluster order),
// take the observed arms of its members in cluster order.
void deal_block(const cluster_strata& d, const Rcpp::IntegerVector& arm, std::int64_t count,
                unsigned char* flags);

// Columns first+1 .. first+count of an m x A matrix of 0/1.
void copy_allocations(const cluster_strata& d, const Rcpp::IntegerVector& allocations,
                      double first, std::int64_t count, unsigned char* flags);

}  // namespace pelmora

#endif
