/*
 * Counts wins, losses and ties over pairs of subjects: either all pairs, summed by cluster
 * (pooled), or treated-control pairs, summed by subject (treatment). The list-returning functions
 * settle their input, size the result vectors from the settled dimensions, and pass an engine a
 * struct of raw pointers into those vectors. The engine is forced by the caller or chosen from the
 * number of pairs; the direct loops are written here, the kernel and sort-and-count ones are
 * called. The direct loops add into their output, so it must start at zero. The vectors must
 * outlive the engine call, since the struct only points into them.
 */
#include "tallies.h"
#include "compare_pair.h"
#include "messages.h"
#include "pair_kernel.h"
#include "r_vectors.h"
#include "parallel.h"
#include "sort_count.h"

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

namespace pelmora {

namespace {

// Index of element [a, b] (labels from 1) of an nclust x nclust matrix stored
// column by column. Formed in 64 bits: nclust squared can exceed 2^31.
inline std::int64_t cell(int a, int b, int nclust) {
    // With nclust = 4, element [2, 3] is at 1 + 4 * 2 = 9. The cast stands on nclust so that the
    // product itself is formed in 64 bits; casting the finished product would be too late.
    return (a - 1) + static_cast<std::int64_t>(nclust) * (b - 1);
}

// The length is widened before multiplying for the same reason as in cell(). Setting the dim
// attribute is what makes R see the plain vector as a matrix, column by column, which matches
// cell().
Rcpp::NumericVector zero_matrix(int nclust) {
    Rcpp::NumericVector m = zero_doubles(static_cast<R_xlen_t>(nclust) * nclust);
    m.attr("dim") = Rcpp::Dimension(nclust, nclust);
    return m;
}

// The kernel version an engine asks for.
kernel_isa kernel_version(engine use) {
    // Only a forced AVX2 kernel is refused when the processor lacks it; engine::kernel lands in
    // the default branch and takes the best version available, so it needs no such check.
    switch (use) {
    case engine::kernel_portable:
        return kernel_isa::portable;
    case engine::kernel_avx2:
        if (!kernel_avx2_available()) fail(failure::avx2_unavailable);
        return kernel_isa::avx2;
    default:
        return kernel_best_isa();
    }
}

// Below this many pairs the kernel's set-up (ranking the times, arranging
// the opponents) costs more than the direct loop saves.
constexpr double kernel_least_pairs = 500;

// From about this many pairs on, sorting and counting beats the AVX2 kernel
// (measured with clusters of 50 subjects, K = 3): near 12,000 subjects in the
// treatment routine, near 20,000 in the pooled one, whose counts per pair of
// clusters cost more.
constexpr double sort_count_least_tc_pairs = 3e7;
// The test is strict: 20,000 subjects make 199,990,000 pairs and still go to the kernel, 20,001
// make 200,010,000 and go to sorting and counting.
constexpr double sort_count_least_pooled_pairs = 2e8;

// The engine for a call that forces none: the direct loop for few pairs, the
// kernel for a moderate number, sorting and counting beyond (which steps
// aside for the kernel where it is not exact).
engine choose_engine(double pairs, double sort_count_least_pairs) {
    // Both bounds belong to the larger engine: exactly 500 pairs already take the kernel. In the
    // pooled routine 32 subjects (496 pairs) run directly and 33 (528 pairs) do not. Zero pairs
    // take the direct loop. The result is never engine::automatic, which the callers rely on.
    if (pairs < kernel_least_pairs) return engine::direct;
    if (pairs < sort_count_least_pairs) return engine::kernel;
    return engine::sort_count;
}

// Settles the engine in three steps whose order matters: automatic becomes a concrete engine, then
// sort_count is tested for exactness and may become the kernel, and what is left runs. The kernel
// call comes last so that both ways of reaching it share one line.
void run_pooled_engine(engine use, const subject_table& table, const score_tier& tier,
                       pooled_tallies& out, int threads) {
    if (use == engine::automatic) {
        // The pair count is formed in doubles because n * (n - 1) leaves the range of int from
        // about 46,000 subjects on.
        const double n = static_cast<double>(table.terminal_time.size());
        use = choose_engine(n * (n - 1) / 2, sort_count_least_pooled_pairs);
    }
    if (use == engine::sort_count) {
        if (sort_count_applies(table)) {
            sort_count_pooled(table, tier, out, threads);
            return;
        }
        // Also reached when the caller forced sort_count: exact counts take precedence over the
        // engine asked for.
        use = engine::kernel;
    }
    if (use == engine::direct) {
        direct_pooled_loop(table, tier, out, threads);
        return;
    }
    kernel_pooled_loop(table, tier, out, kernel_version(use), threads);
}

// Resolving here makes every branch below see a concrete engine, and makes sort_count_applies hold
// whenever sort_count_tc is called. A caller may pass an engine it has resolved already: resolving
// twice gives the same answer.
void run_tc_engine(engine use, const subject_table& table, const treatment_labels& labels,
                   const score_tier& tier, tc_tallies& out, int threads) {
    use = resolve_tc_engine(use, table, labels);
    if (use == engine::sort_count) {
        sort_count_tc(table, labels, tier, out, threads);
        return;
    }
    if (use == engine::direct) {
        direct_tc_loop(table, labels, tier, out, threads);
        return;
    }
    kernel_tc_loop(table, labels, tier, out, kernel_version(use), threads);
}

// The decision of one pair: the levels, then the score tier for a pair that
// no level decides. `decided` is the table level that decided, `levels` for
// the tier, -1 for neither.
inline int decide_pair(const subject_table& table, const score_tier& tier, int a, int b,
                       int& decided) {
    // Each subject's event times lie side by side, `levels` of them, so with 3 levels subject 2
    // starts at offset 6. The offset is formed in 64 bits because subjects times levels can exceed
    // an int.
    const int levels = table.levels;
    const double* event_time = table.event_time.data();
    const int r = compare_pair_at(event_time + static_cast<std::int64_t>(a) * levels,
                                  table.terminal_time[a],
                                  event_time + static_cast<std::int64_t>(b) * levels,
                                  table.terminal_time[b], levels, decided);
    // The scores are read only for a pair the levels leave tied, so the tier can never overturn a
    // level. Without a score the tie stands.
    if (r != 0 || !tier.score) return r;
    const int t = compare_scores(tier.score[a], tier.score[b], tier.margin);
    // Index `levels` is one past the last table level, which is why the vectors of counts by level
    // have levels + 1 entries. `decided` is changed only when the scores do decide.
    if (t != 0) decided = levels;
    return t;
}

// Rows of the pair loops handed to a worker at a time.
constexpr std::int64_t direct_rows_per_chunk = 16;

// Rounds up, so a last partial chunk is counted: 33 rows make 3 chunks, 16 make 1, and 0 make
// none.
std::int64_t row_chunks(std::int64_t rows) {
    return (rows + direct_rows_per_chunk - 1) / direct_rows_per_chunk;
}

// Threads for the pooled direct loop: each thread past the first keeps
// matrices of its own, so their number is held to about 256 MB of them.
int pooled_direct_threads(int threads, int nclust) {
    // Three doubles per cell is a bound above what a copy holds (two matrices and one vector).
    // With 1,000 clusters it is 24 MB, so 1 + 11.18 allows 12 threads; with 4,000 clusters it is
    // 384 MB and only one thread is left. The inner maximum avoids a division by zero.
    const double per_thread = 3.0 * sizeof(double) * nclust * static_cast<double>(nclust);
    const double affordable = 1.0 + 268435456.0 / std::max(per_thread, 1.0);
    return static_cast<int>(std::max(1.0, std::min<double>(threads, affordable)));
}

// The score tier of a call: none when `score` is NULL.
score_tier settle_score(SEXP score, double margin, int nsubj) {
    // The tier keeps a pointer into the R vector, not a copy, so `score` must stay alive as long
    // as the tier is used. The type is checked before REAL() is called on it, which is valid only
    // for a double vector; an integer vector is refused, not converted. The margin is not looked
    // at when there is no score.
    score_tier tier;
    if (Rf_isNull(score)) return tier;
    if (TYPEOF(score) != REALSXP) fail(failure::score_type);
    if (Rf_xlength(score) != nsubj)
        fail_with(failure::score_length, nsubj, static_cast<long long>(Rf_xlength(score)));
    // Written as a negated comparison so that NaN and NA are refused too: every comparison with
    // them is false, and `margin < 0` would let them pass.
    if (!(margin >= 0)) fail(failure::margin_range);
    tier.score = REAL(score);
    tier.margin = margin;
    return tier;
}

// More threads than this never help, and asking the system for thousands
// could fail half-way.
constexpr int most_threads = 64;

// Zero, negative and NA counts are refused, while a count that is merely too large is lowered
// without an error: 100 becomes 64.
int settle_threads(int threads) {
    if (threads < 1 || threads == NA_INTEGER) fail(failure::thread_count);
    return std::min(threads, most_threads);
}

}  // namespace

// Those of 1..K that occur in the records (already checked to lie in 0..K).
Rcpp::IntegerVector level_statuses(const Rcpp::IntegerVector& status, int K, int levels) {
    // The statuses are read again from the records and their number compared with the table's
    // levels. The names given to the counts by level depend on the two agreeing, so a mismatch
    // stops the call before a count can get the wrong name.
    const std::vector<int> present = stored_level_statuses(status, K);
    if (static_cast<int>(present.size()) != levels) fail(failure::stored_levels);
    return Rcpp::IntegerVector(present.begin(), present.end());
}

// Visits each unordered pair once, as i < j, and books it for both clusters. The tallies are whole
// numbers held in doubles, exact below 2^53, so the split between workers does not change the
// sums.
void direct_pooled_loop(const subject_table& table, const score_tier& tier,
                        pooled_tallies& out, int threads) {
    const int nsubj = static_cast<int>(table.terminal_time.size());
    const int* subj_cluster = table.subj_cluster.begin();
    const int nclust = out.nclust;
    // The last subject has no later partner, so there are nsubj - 1 rows; the maximum keeps an
    // empty table at zero rows instead of -1.
    const std::int64_t chunks = row_chunks(std::max(nsubj - 1, 0));
    // No more workers than chunks, as an extra one would only cost memory, but at least one even
    // with no chunks, since copies is sized workers - 1.
    const int workers = static_cast<int>(std::max<std::int64_t>(
        1, std::min<std::int64_t>(pooled_direct_threads(threads, nclust), chunks)));

    // Worker 0 adds into the results themselves, the others into copies.
    const size_t cells = static_cast<size_t>(nclust) * static_cast<size_t>(nclust);
    std::vector<std::vector<double>> copies(static_cast<size_t>(workers - 1));
    for (std::vector<double>& c : copies) c.assign(static_cast<size_t>(nclust) + 2 * cells, 0.0);
    // Each entry starts as a copy of `out`, that is, of its pointers. Entry 0 keeps them and so
    // writes to the results; the loop below points the others at their own block.
    std::vector<pooled_tallies> mine(static_cast<size_t>(workers), out);
    for (int w = 1; w < workers; ++w) {
        // One block holds S, then Tmat, then Umat. With 3 clusters it has 21 entries: S at 0 to 2,
        // Tmat at 3 to 11, Umat at 12 to 20. The merge at the end reads by the same offsets, so
        // the two must change together.
        double* base = copies[w - 1].data();
        mine[w] = pooled_tallies{nclust, base, base + nclust, base + nclust + cells};
    }

    run_chunks(workers, chunks, [&](int worker, std::int64_t chunk) {
        pooled_tallies& to = mine[static_cast<size_t>(worker)];
        // With 40 subjects there are 39 rows in 3 chunks: rows 0 to 15, 16 to 31 and 32 to 38.
        const int first = static_cast<int>(chunk * direct_rows_per_chunk);
        const int last = static_cast<int>(
            std::min<std::int64_t>(nsubj - 1, first + direct_rows_per_chunk));
        for (int i = first; i < last; ++i) {
            const int a = subj_cluster[i];
            for (int j = i + 1; j < nsubj; ++j) {
                const int b = subj_cluster[j];
                int decided;
                const int r = decide_pair(table, tier, i, j, decided);
                // A tie enters both mirrored cells, so Tmat stays symmetric. A tie within a
                // cluster is recorded nowhere, which leaves the diagonal at zero.
                if (r == 0) {
                    if (a != b) {
                        to.Tmat[cell(a, b, nclust)] += 1.0;
                        to.Tmat[cell(b, a, nclust)] += 1.0;
                    }
                    continue;
                }
                // The sign of r is from i's side. For clusters 1 and 2 and r = 1, S gains 1 for
                // cluster 1 and loses 1 for cluster 2, and Umat gets 1 at [1, 2] and -1 at [2, 1].
                // Within one cluster the two changes to S cancel, so S always sums to zero.
                to.S[a - 1] += r;
                to.S[b - 1] -= r;
                if (a != b) {
                    to.Umat[cell(a, b, nclust)] += r;
                    to.Umat[cell(b, a, nclust)] -= r;
                }
            }
        }
    });
    // Runs after the chunks are done, on the calling thread alone, as it writes to the results
    // that worker 0 was using.
    for (const std::vector<double>& c : copies) {
        for (int k = 0; k < nclust; ++k) out.S[k] += c[k];
        for (size_t k = 0; k < cells; ++k) {
            out.Tmat[k] += c[nclust + k];
            out.Umat[k] += c[nclust + cells + k];
        }
    }
}

// Visits every treated-control pair, treated subject first, so a positive result is a win for
// treatment. Every pair goes into exactly one of W, L and T, which therefore add up to n1 * n0.
void direct_tc_loop(const subject_table& table, const treatment_labels& labels,
                    const score_tier& tier, tc_tallies& out, int threads) {
    const int nsubj = static_cast<int>(table.terminal_time.size());
    const std::vector<int>& treated = labels.treated_subjects;
    const bool by_level = out.W_level != nullptr;
    // One slot per level and one more for the score tier, whose `decided` equals table.levels.
    const size_t level_slots = static_cast<size_t>(table.levels) + 1;
    const std::int64_t chunks = row_chunks(labels.n1);
    // With 40 treated subjects there are 3 chunks, so 8 threads are cut to 3 workers. The lower
    // bound of 1 covers an empty treated arm.
    const int workers =
        static_cast<int>(std::max<std::int64_t>(1, std::min<std::int64_t>(threads, chunks)));

    // A treated subject's row belongs to one chunk, so its own tallies are
    // written in place; the control subjects' tallies and the totals gather
    // per worker.
    struct worker_totals {
        std::vector<double> c_twin;
        std::vector<double> c_tloss;
        std::vector<double> W_level;
        std::vector<double> L_level;
        double W = 0;
        double L = 0;
        double T = 0;
    };
    // The control vectors are indexed by subject number, not by position among the controls, hence
    // the full length nsubj. Each worker thus costs two such vectors.
    std::vector<worker_totals> totals(static_cast<size_t>(workers));
    for (worker_totals& w : totals) {
        w.c_twin.assign(static_cast<size_t>(nsubj), 0.0);
        w.c_tloss.assign(static_cast<size_t>(nsubj), 0.0);
        w.W_level.assign(level_slots, 0.0);
        w.L_level.assign(level_slots, 0.0);
    }

    run_chunks(workers, chunks, [&](int worker, std::int64_t chunk) {
        worker_totals& mine = totals[static_cast<size_t>(worker)];
        const std::int64_t first = chunk * direct_rows_per_chunk;
        const std::int64_t last = std::min<std::int64_t>(labels.n1, first + direct_rows_per_chunk);
        for (std::int64_t i = first; i < last; ++i) {
            const int t = treated[static_cast<size_t>(i)];
            for (int c : labels.control_subjects) {
                int decided;
                const int r = decide_pair(table, tier, t, c, decided);
                if (r > 0) {
                    mine.W += 1.0;
                    out.t_win[t] += 1.0;
                    // Kept at the control's index but counted from the treated side: c_twin[c] is
                    // how often control c was beaten, and c_tloss[c] how often it won.
                    mine.c_twin[c] += 1.0;
                    mine.W_level[decided] += 1.0;
                } else if (r < 0) {
                    mine.L += 1.0;
                    out.t_loss[t] += 1.0;
                    mine.c_tloss[c] += 1.0;
                    mine.L_level[decided] += 1.0;
                } else {
                    // `decided` is not read for a tie, as no level settled it; ties are counted
                    // only in total.
                    mine.T += 1.0;
                }
            }
        }
    });
    for (const worker_totals& w : totals) {
        out.W += w.W;
        out.L += w.L;
        out.T += w.T;
        // Only control entries are merged, so the c_twin and c_tloss entries of treated subjects
        // keep whatever the caller put there.
        for (int c : labels.control_subjects) {
            out.c_twin[c] += w.c_twin[c];
            out.c_tloss[c] += w.c_tloss[c];
        }
        // The workers count by level in any case, which spares a test per pair; the counts are
        // dropped here when the caller gave no vectors.
        if (by_level)
            for (size_t j = 0; j < level_slots; ++j) {
                out.W_level[j] += w.W_level[j];
                out.L_level[j] += w.L_level[j];
            }
    }
}

// From settle_dimensions on, the settled in.d.nsubj and in.d.K replace the arguments: the score's
// length is checked against the settled number. The score is settled before the table is built, so
// a bad one is refused before that work.
void settle_pooled_intake(const Rcpp::IntegerVector& subj, const Rcpp::IntegerVector& cluster,
                          const Rcpp::NumericVector& time, const Rcpp::IntegerVector& status,
                          int nsubj, int K, bool strict, SEXP score, double margin, int threads,
                          pooled_intake& in) {
    in.threads = settle_threads(threads);
    in.d = settle_dimensions(subj, cluster, time, status, nullptr, nsubj, K);
    in.tier = settle_score(score, margin, in.d.nsubj);
    build_subject_table(subj, cluster, time, status, in.d.nsubj, in.d.K, strict, in.table);
}

// The labels come last because they are built from table.subj_cluster, which exists only once the
// table is built.
void settle_tc_intake(const Rcpp::IntegerVector& subj, const Rcpp::IntegerVector& cluster,
                      const Rcpp::IntegerVector& trt, const Rcpp::NumericVector& time,
                      const Rcpp::IntegerVector& status, int nsubj, int K, bool strict,
                      SEXP score, double margin, int threads, tc_intake& in) {
    in.threads = settle_threads(threads);
    in.d = settle_dimensions(subj, cluster, time, status, &trt, nsubj, K);
    in.tier = settle_score(score, margin, in.d.nsubj);
    build_subject_table(subj, cluster, time, status, in.d.nsubj, in.d.K, strict, in.table);
    in.labels = build_treatment_labels(subj, trt, in.d.nsubj, in.d.nclust, in.table.subj_cluster);
}

namespace {

// The pooled routine, with or without a score tier.
Rcpp::List pooled_routine(const Rcpp::IntegerVector& subj, const Rcpp::IntegerVector& cluster,
                          const Rcpp::NumericVector& time, const Rcpp::IntegerVector& status,
                          int nsubj, int K, bool strict, SEXP score, double margin,
                          int threads, engine use) {
    pooled_intake in;
    settle_pooled_intake(subj, cluster, time, status, nsubj, K, strict, score, margin, threads,
                         in);
    threads = in.threads;
    const dimensions& d = in.d;
    const score_tier& tier = in.tier;
    subject_table& table = in.table;

    // Matrices too large for the memory available are refused before any
    // per-cluster vector is filled, so that one huge label does not first cost
    // gigabytes of cluster sizes.
    check_allocation(2.0 * sizeof(double) * d.nclust * static_cast<double>(d.nclust));
    Rcpp::IntegerVector N_clust = zero_integers(d.nclust);
    for (int s = 0; s < d.nsubj; ++s) {
        const int c = table.subj_cluster[s];
        // Guards the write below, which uses the label as an index. An NA label is caught as well,
        // being the smallest int.
        if (c < 1 || c > d.nclust) fail(failure::subject_cluster_range);
        ++N_clust[c - 1];
    }

    Rcpp::NumericVector S = zero_doubles(d.nclust);
    Rcpp::NumericVector Tmat = zero_matrix(d.nclust);
    Rcpp::NumericVector Umat = zero_matrix(d.nclust);
    // Plain pointers let the worker threads write without going through R objects; S, Tmat and
    // Umat own the memory until the list is made.
    pooled_tallies out{d.nclust, S.begin(), Tmat.begin(), Umat.begin()};
    run_pooled_engine(use, table, tier, out, threads);

    return Rcpp::List::create(Rcpp::Named("S") = S,
                              Rcpp::Named("N_clust") = N_clust,
                              Rcpp::Named("Tmat") = Tmat,
                              Rcpp::Named("Umat") = Umat,
                              Rcpp::Named("subj_cluster") = table.subj_cluster,
                              Rcpp::Named("K") = Rcpp::IntegerVector::create(d.K));
}

// The treatment routine, with or without a score tier and counts by level.
Rcpp::List tc_routine(const Rcpp::IntegerVector& subj, const Rcpp::IntegerVector& cluster,
                      const Rcpp::IntegerVector& trt, const Rcpp::NumericVector& time,
                      const Rcpp::IntegerVector& status, int nsubj, int K, bool strict,
                      SEXP score, double margin, int threads, bool by_level, engine use) {
    tc_intake in;
    settle_tc_intake(subj, cluster, trt, time, status, nsubj, K, strict, score, margin, threads,
                     in);
    threads = in.threads;
    const dimensions& d = in.d;
    const score_tier& tier = in.tier;
    subject_table& table = in.table;
    const treatment_labels& labels = in.labels;

    // The sort-and-count engine writes every per-subject tally, and only
    // once its working memory is given back: left unset, their memory is
    // first touched then, and never held beside that working memory (nor
    // beside the table's times, which it frees once ranked). The other
    // engines add into them.
    const engine chosen = resolve_tc_engine(use, table, labels);
    const bool written_at_end = chosen == engine::sort_count;
    auto per_subject = [&]() -> Rcpp::NumericVector {
        if (written_at_end) return unset_doubles(d.nsubj);
        return zero_doubles(d.nsubj);
    };
    Rcpp::NumericVector t_win = per_subject();
    Rcpp::NumericVector t_loss = per_subject();
    Rcpp::NumericVector c_twin = per_subject();
    Rcpp::NumericVector c_tloss = per_subject();
    // Zeroed for every engine, sort-and-count included, because counts by level are always added.
    // They are empty when not asked for, and `out` then gets no pointer to them, which the engines
    // take as the sign not to report them.
    Rcpp::NumericVector W_level = zero_doubles(by_level ? table.levels + 1 : 0);
    Rcpp::NumericVector L_level = zero_doubles(by_level ? table.levels + 1 : 0);
    tc_tallies out;
    out.t_win = t_win.begin();
    out.t_loss = t_loss.begin();
    out.c_twin = c_twin.begin();
    out.c_tloss = c_tloss.begin();
    if (by_level) {
        out.W_level = W_level.begin();
        out.L_level = L_level.begin();
    }
    // After the first call the table's times are gone. What follows reads only its subj_cluster
    // and levels, and code added below must keep to that.
    if (written_at_end)
        sort_count_tc_spent(table, labels, tier, out, threads);
    else
        run_tc_engine(chosen, table, labels, tier, out, threads);

    Rcpp::List result = Rcpp::List::create(
        Rcpp::Named("t_win") = t_win,
        Rcpp::Named("t_loss") = t_loss,
        Rcpp::Named("c_twin") = c_twin,
        Rcpp::Named("c_tloss") = c_tloss,
        Rcpp::Named("W") = Rcpp::NumericVector::create(out.W),
        Rcpp::Named("L") = Rcpp::NumericVector::create(out.L),
        Rcpp::Named("T") = Rcpp::NumericVector::create(out.T),
        Rcpp::Named("n1") = Rcpp::IntegerVector::create(labels.n1),
        Rcpp::Named("n0") = Rcpp::IntegerVector::create(labels.n0),
        Rcpp::Named("subj_cluster") = table.subj_cluster,
        Rcpp::Named("subj_trt") = labels.subj_trt,
        Rcpp::Named("N_clust") = labels.N_clust,
        Rcpp::Named("A_clust") = labels.A_clust,
        Rcpp::Named("K") = Rcpp::IntegerVector::create(d.K));
    if (by_level) {
        // Entry j is the level of the j-th status that occurs; the last, the tier.
        const Rcpp::IntegerVector statuses = level_statuses(status, d.K, table.levels);
        Rcpp::CharacterVector names(table.levels + 1);
        for (int j = 0; j < table.levels; ++j) names[j] = std::to_string(statuses[j]);
        names[table.levels] = "score";
        W_level.attr("names") = names;
        L_level.attr("names") = names;
        result.push_back(W_level, "W_level");
        result.push_back(L_level, "L_level");
    }
    return result;
}

}  // namespace

Rcpp::List win_core_fast_cpp(const Rcpp::IntegerVector& subj,
                             const Rcpp::IntegerVector& cluster,
                             const Rcpp::NumericVector& time,
                             const Rcpp::IntegerVector& status,
                             int nsubj, int K, bool strict, engine use) {
    // No score, a margin of 0 that is then never read, and one thread.
    return pooled_routine(subj, cluster, time, status, nsubj, K, strict, R_NilValue, 0, 1, use);
}

Rcpp::List win_core_tc_fast_cpp(const Rcpp::IntegerVector& subj,
                                const Rcpp::IntegerVector& cluster,
                                const Rcpp::IntegerVector& trt,
                                const Rcpp::NumericVector& time,
                                const Rcpp::IntegerVector& status,
                                int nsubj, int K, bool strict, engine use) {
    return tc_routine(subj, cluster, trt, time, status, nsubj, K, strict, R_NilValue, 0, 1,
                      false, use);
}

Rcpp::List pooled_tallies_cpp(const Rcpp::IntegerVector& subj,
                              const Rcpp::IntegerVector& cluster,
                              const Rcpp::NumericVector& time,
                              const Rcpp::IntegerVector& status,
                              int nsubj, int K, bool strict,
                              SEXP score, double margin, int threads, engine use) {
    return pooled_routine(subj, cluster, time, status, nsubj, K, strict, score, margin,
                          threads, use);
}

Rcpp::List tc_tallies_cpp(const Rcpp::IntegerVector& subj,
                          const Rcpp::IntegerVector& cluster,
                          const Rcpp::IntegerVector& trt,
                          const Rcpp::NumericVector& time,
                          const Rcpp::IntegerVector& status,
                          int nsubj, int K, bool strict,
                          SEXP score, double margin, int threads, engine use) {
    return tc_routine(subj, cluster, trt, time, status, nsubj, K, strict, score, margin,
                      threads, true, use);
}

// Most engines add into the per-subject tallies, so `out` must point at zeroed vectors unless
// resolve_tc_engine has returned sort_count for the same arguments.
void tc_engine_tallies(const subject_table& table, const treatment_labels& labels,
                       const score_tier& tier, tc_tallies& out, int threads, engine use) {
    run_tc_engine(use, table, labels, tier, out, threads);
}

// Gives the engine that will really run: never automatic, and sort_count only where it is exact,
// even when forced. The number of pairs is formed in double, as 60,000 by 60,000 subjects make
// 3.6e9 pairs, too many for an int.
engine resolve_tc_engine(engine use, const subject_table& table,
                         const treatment_labels& labels) {
    if (use == engine::automatic)
        use = choose_engine(static_cast<double>(labels.n1) * labels.n0, sort_count_least_tc_pairs);
    if (use == engine::sort_count && !sort_count_applies(table)) use = engine::kernel;
    return use;
}

Rcpp::List tc_cluster_sums_cpp(const Rcpp::IntegerVector& subj,
                               const Rcpp::IntegerVector& cluster,
                               const Rcpp::IntegerVector& trt,
                               const Rcpp::NumericVector& time,
                               const Rcpp::IntegerVector& status,
                               int nsubj, int K) {
    const dimensions d = settle_dimensions(subj, cluster, time, status, &trt, nsubj, K);
    subject_table table;
    build_subject_table(subj, cluster, time, status, d.nsubj, d.K, false, table);
    const treatment_labels labels =
        build_treatment_labels(subj, trt, d.nsubj, d.nclust, table.subj_cluster);

    // Per-subject tallies stay in C++: only their cluster sums go back.
    const size_t n = static_cast<size_t>(d.nsubj);
    // Zeroed whatever the engine, as the automatic choice below may fall on one that adds.
    std::vector<double> t_win(n, 0.0), t_loss(n, 0.0), c_twin(n, 0.0), c_tloss(n, 0.0);
    tc_tallies out;
    out.t_win = t_win.data();
    out.t_loss = t_loss.data();
    out.c_twin = c_twin.data();
    out.c_tloss = c_tloss.data();
    // With an empty score tier, pairs that no level decides stay ties. The pointers for counts by
    // level are not set, so none are reported.
    run_tc_engine(engine::automatic, table, labels, score_tier(), out, 1);

    // Whole numbers below 2^53: the sums are exact in any order.
    Rcpp::NumericVector wins = zero_doubles(d.nclust);
    Rcpp::NumericVector losses = zero_doubles(d.nclust);
    Rcpp::NumericVector size = zero_doubles(d.nclust);
    double m1 = 0;
    for (size_t s = 0; s < n; ++s) {
        const int c = table.subj_cluster[static_cast<R_xlen_t>(s)] - 1;
        // Both terms count wins of the treated side, so wins[c] is the number of treated wins in
        // which a subject of the cluster took part on either side. Each win is booked once for
        // each of its two subjects, so `wins` sums to 2 * W, and `losses` likewise to 2 * L.
        wins[c] += t_win[s] + c_twin[s];
        losses[c] += t_loss[s] + c_tloss[s];
    }
    // m1 adds up the clusters' arm labels, and m0 is formed as nclust - m1; reading them as
    // numbers of clusters per arm rests on labels of 1 and 0.
    for (int c = 0; c < d.nclust; ++c) {
        size[c] = labels.N_clust[c];
        m1 += labels.A_clust[c];
    }
    return Rcpp::List::create(Rcpp::Named("arm") = labels.A_clust,
                              Rcpp::Named("size") = size,
                              Rcpp::Named("wins") = wins,
                              Rcpp::Named("losses") = losses,
                              Rcpp::Named("n1") = static_cast<double>(labels.n1),
                              Rcpp::Named("n0") = static_cast<double>(labels.n0),
                              Rcpp::Named("m1") = m1,
                              Rcpp::Named("m0") = d.nclust - m1,
                              Rcpp::Named("W") = out.W,
                              Rcpp::Named("L") = out.L);
}

}  // namespace pelmora
