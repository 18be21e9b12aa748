// The two core routines: intake, the pair loops and their tallies, and the
// result lists handed back to R.
#ifndef PELMORA_TALLIES_H
#define PELMORA_TALLIES_H

#include <Rcpp.h>
#include "intake.h"

namespace pelmora {

// Where a pooled pair loop adds its outcomes: raw storage of the R vectors.
struct pooled_tallies {
    int nclust;
    double* S;     // nclust
    double* Tmat;  // nclust x nclust, column-major
    double* Umat;  // nclust x nclust, column-major
};

// Where a treatment-versus-control pair loop adds its outcomes.
struct tc_tallies {
    double* t_win;   // nsubj
    double* t_loss;  // nsubj
    double* c_twin;  // nsubj
    double* c_tloss; // nsubj
    double W = 0;
    double L = 0;
    double T = 0;
    // Wins and losses by the level that decided them, when asked for (else
    // null): table.levels + 1 entries, entry j < table.levels for the stored
    // level j (increasing status, so the fatal level is the last stored one),
    // entry table.levels for the score tier. They add up to W and L.
    double* W_level = nullptr;
    double* L_level = nullptr;
};

// An optional last tier after every time-to-event level: a pair that no level
// decides goes to the subject whose score is better by more than the margin,
// a winning exactly when score[a] - score[b] > margin (and losing when
// score[b] - score[a] > margin). Scores are by subject position, higher
// better; NaN is a subject without a score, whose pairs the tier leaves
// undecided. No tier when `score` is null.
struct score_tier {
    const double* score = nullptr;  // nsubj
    double margin = 0;
};

// The pair engines. Every engine gives exactly the tallies of `direct`; the
// routines choose one automatically, and tests and benchmarks may force one.
// `sort_count` counts without comparing pairs where that is exact and steps
// aside for the kernel elsewhere; `kernel` is the pair kernel in the widest
// version the processor runs; `kernel_avx2` refuses to run where the
// processor lacks AVX2.
enum class engine { automatic, direct, kernel, kernel_portable, kernel_avx2, sort_count };

// The straightforward pair loops: every pair through compare_pair, one at a
// time, then through the score tier when no level decides. Any faster engine
// must give exactly their tallies. Counts by level are made when
// out.W_level is set.
void direct_pooled_loop(const subject_table& table, const score_tier& tier,
                        pooled_tallies& out, int threads);
void direct_tc_loop(const subject_table& table, const treatment_labels& labels,
                    const score_tier& tier, tc_tallies& out, int threads);

Rcpp::List win_core_fast_cpp(const Rcpp::IntegerVector& subj,
                             const Rcpp::IntegerVector& cluster,
                             const Rcpp::NumericVector& time,
                             const Rcpp::IntegerVector& status,
                             int nsubj, int K, bool strict,
                             engine use = engine::automatic);

Rcpp::List win_core_tc_fast_cpp(const Rcpp::IntegerVector& subj,
                                const Rcpp::IntegerVector& cluster,
                                const Rcpp::IntegerVector& trt,
                                const Rcpp::NumericVector& time,
                                const Rcpp::IntegerVector& status,
                                int nsubj, int K, bool strict,
                                engine use = engine::automatic);

// Beside the two routines above, whose results stay as they are: the same
// tallies with a score tier (`score` NULL for none, else one value per
// subject code, NA for none; `margin` >= 0), on `threads` threads. The
// treatment routine adds W_level and L_level, named by the status of each
// level that occurs and "score" for the tier.
Rcpp::List pooled_tallies_cpp(const Rcpp::IntegerVector& subj,
                              const Rcpp::IntegerVector& cluster,
                              const Rcpp::NumericVector& time,
                              const Rcpp::IntegerVector& status,
                              int nsubj, int K, bool strict,
                              SEXP score, double margin, int threads,
                              engine use = engine::automatic);

Rcpp::List tc_tallies_cpp(const Rcpp::IntegerVector& subj,
                          const Rcpp::IntegerVector& cluster,
                          const Rcpp::IntegerVector& trt,
                          const Rcpp::NumericVector& time,
                          const Rcpp::IntegerVector& status,
                          int nsubj, int K, bool strict,
                          SEXP score, double margin, int threads,
                          engine use = engine::automatic);

// What the pooled routine settles from its arguments before any pair is
// compared (the same checks and failures, in the same order): the thread
// count in force, the dimensions, the score tier (none for NULL; it points
// into `score`) and the subject table. For routines that tally the same
// subjects many times over (re-randomising the arms), with the treatment
// routine's tallies by the engine it would choose, on a table and labels
// built once and rewritten in place.
struct pooled_intake {
    int threads = 1;
    dimensions d{};
    score_tier tier;
    subject_table table;
};
void settle_pooled_intake(const Rcpp::IntegerVector& subj, const Rcpp::IntegerVector& cluster,
                          const Rcpp::NumericVector& time, const Rcpp::IntegerVector& status,
                          int nsubj, int K, bool strict, SEXP score, double margin, int threads,
                          pooled_intake& in);
void tc_engine_tallies(const subject_table& table, const treatment_labels& labels,
                       const score_tier& tier, tc_tallies& out, int threads,
                       engine use = engine::automatic);

// The engine that the treatment routine runs when asked for `use`: the
// automatic choice settled, and the kernel in place of sorting and counting
// where that is not exact.
engine resolve_tc_engine(engine use, const subject_table& table,
                         const treatment_labels& labels);

// What the treatment routine settles before any pair is compared, as
// settle_pooled_intake does for the pooled one, adding the treatment labels.
struct tc_intake {
    int threads = 1;
    dimensions d{};
    score_tier tier;
    subject_table table;
    treatment_labels labels;
};
void settle_tc_intake(const Rcpp::IntegerVector& subj, const Rcpp::IntegerVector& cluster,
                      const Rcpp::IntegerVector& trt, const Rcpp::NumericVector& time,
                      const Rcpp::IntegerVector& status, int nsubj, int K, bool strict,
                      SEXP score, double margin, int threads, tc_intake& in);

// The statuses of the stored levels of a table built from `status`, in
// increasing order, as the counts by level are named.
Rcpp::IntegerVector level_statuses(const Rcpp::IntegerVector& status, int K, int levels);

// The treatment routine's tallies summed by cluster, for analyses that need
// nothing per subject (simulated power studies, thousands of calls): per
// cluster its arm, its size and the pairs its subjects win and lose seen from
// the treated arm (a control cluster's losses to treated subjects count as
// wins), with n1, n0, W and L. One thread, no score tier, strict = FALSE.
Rcpp::List tc_cluster_sums_cpp(const Rcpp::IntegerVector& subj,
                               const Rcpp::IntegerVector& cluster,
                               const Rcpp::IntegerVector& trt,
                               const Rcpp::NumericVector& time,
                               const Rcpp::IntegerVector& status,
                               int nsubj, int K);

}  // namespace pelmora

#endif
