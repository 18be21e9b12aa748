// The treatment routine's tallies over a grid of horizons (win_by_horizon()):
// the records are checked, consolidated and ranked once, cut at the last
// horizon; each horizon's tallies are then counted on that one table.
#ifndef PELMORA_HORIZON_TALLIES_H
#define PELMORA_HORIZON_TALLIES_H

#include <Rcpp.h>
#include "tallies.h"

namespace pelmora {

// The treatment routine's intake on records cut at the last horizon, with a
// score tier (`score` NULL for none) and its margin: every check and failure
// of tc_tallies_cpp on those records. Returns the tallies that do not change
// with the horizon ("n1", "n0", "subj_cluster", "subj_trt", "N_clust",
// "A_clust", "K") and, as "walk", an external pointer to what the horizons'
// counts share.
Rcpp::List horizon_walk_cpp(const Rcpp::IntegerVector& subj, const Rcpp::IntegerVector& cluster,
                            const Rcpp::IntegerVector& trt, const Rcpp::NumericVector& time,
                            const Rcpp::IntegerVector& status, int nsubj, int K, bool strict,
                            SEXP score, double margin, int threads,
                            engine use = engine::automatic);

// The tallies of tc_tallies_cpp on the records cut at `horizon` (at most the
// last horizon of the walk): "t_win", "t_loss", "c_twin", "c_tloss", "W",
// "L", "T", "W_level" and "L_level", exactly as that routine gives them,
// on the walk's threads.
Rcpp::List horizon_tallies_cpp(SEXP walk, double horizon);

// The same tallies summed by cluster, as win_by_horizon() reads them: each
// cluster's "wins" and "losses" seen from the treated arm (the sums of
// cluster_totals_cpp over the per-subject tallies), then "W", "L", "T",
// "W_level" and "L_level". The per-subject tallies stay in the walk.
Rcpp::List horizon_cluster_tallies_cpp(SEXP walk, double horizon);

}  // namespace pelmora

#endif
