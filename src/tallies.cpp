#include "tallies.h"
#include "compare_pair.h"
#include "pair_kernel.h"
#include "r_vectors.h"
#include "sort_count.h"

#include <cstdint>

namespace pelmora {

namespace {

// Index of element [a, b] (labels from 1) of an nclust x nclust matrix stored
// column by column. Formed in 64 bits: nclust squared can exceed 2^31.
inline std::int64_t cell(int a, int b, int nclust) {
    return (a - 1) + static_cast<std::int64_t>(nclust) * (b - 1);
}

Rcpp::NumericVector zero_matrix(int nclust) {
    Rcpp::NumericVector m = zero_doubles(static_cast<R_xlen_t>(nclust) * nclust);
    m.attr("dim") = Rcpp::Dimension(nclust, nclust);
    return m;
}

// The kernel version an engine asks for.
kernel_isa kernel_version(engine use) {
    switch (use) {
    case engine::kernel_portable:
        return kernel_isa::portable;
    case engine::kernel_avx2:
        if (!kernel_avx2_available())
            Rcpp::stop("The AVX2 pair kernel is not available on this processor.");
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
constexpr double sort_count_least_pooled_pairs = 2e8;

// The engine for a call that forces none: the direct loop for few pairs, the
// kernel for a moderate number, sorting and counting beyond (which steps
// aside for the kernel where it is not exact).
engine choose_engine(double pairs, double sort_count_least_pairs) {
    if (pairs < kernel_least_pairs) return engine::direct;
    if (pairs < sort_count_least_pairs) return engine::kernel;
    return engine::sort_count;
}

void run_pooled_engine(engine use, const subject_table& table, pooled_tallies& out) {
    if (use == engine::automatic) {
        const double n = static_cast<double>(table.terminal_time.size());
        use = choose_engine(n * (n - 1) / 2, sort_count_least_pooled_pairs);
    }
    if (use == engine::sort_count) {
        if (sort_count_applies(table)) {
            sort_count_pooled(table, score_tier{}, out, 1);
            return;
        }
        use = engine::kernel;
    }
    if (use == engine::direct) {
        direct_pooled_loop(table, out);
        return;
    }
    kernel_pooled_loop(table, out, kernel_version(use));
}

void run_tc_engine(engine use, const subject_table& table, const treatment_labels& labels,
                   tc_tallies& out) {
    if (use == engine::automatic)
        use = choose_engine(static_cast<double>(labels.n1) * labels.n0, sort_count_least_tc_pairs);
    if (use == engine::sort_count) {
        if (sort_count_applies(table)) {
            sort_count_tc(table, labels, score_tier{}, out, 1);
            return;
        }
        use = engine::kernel;
    }
    if (use == engine::direct) {
        direct_tc_loop(table, labels, out);
        return;
    }
    kernel_tc_loop(table, labels, out, kernel_version(use));
}

}  // namespace

void direct_pooled_loop(const subject_table& table, pooled_tallies& out) {
    const int nsubj = static_cast<int>(table.terminal_time.size());
    const int levels = table.levels;
    const int* subj_cluster = table.subj_cluster.begin();
    const double* terminal = table.terminal_time.data();

    const double* row_i = table.event_time.data();
    for (int i = 0; i < nsubj - 1; ++i, row_i += levels) {
        const int a = subj_cluster[i];
        const double* row_j = row_i + levels;
        for (int j = i + 1; j < nsubj; ++j, row_j += levels) {
            const int b = subj_cluster[j];
            const int r = compare_pair(row_i, terminal[i], row_j, terminal[j], levels);
            if (r == 0) {
                if (a != b) {
                    out.Tmat[cell(a, b, out.nclust)] += 1.0;
                    out.Tmat[cell(b, a, out.nclust)] += 1.0;
                }
                continue;
            }
            out.S[a - 1] += r;
            out.S[b - 1] -= r;
            if (a != b) {
                out.Umat[cell(a, b, out.nclust)] += r;
                out.Umat[cell(b, a, out.nclust)] -= r;
            }
        }
    }
}

void direct_tc_loop(const subject_table& table, const treatment_labels& labels,
                    tc_tallies& out) {
    const int levels = table.levels;
    const double* event_time = table.event_time.data();
    const double* terminal = table.terminal_time.data();

    for (int t : labels.treated_subjects) {
        const double* row_t = event_time + static_cast<std::int64_t>(t) * levels;
        for (int c : labels.control_subjects) {
            const double* row_c = event_time + static_cast<std::int64_t>(c) * levels;
            const int r = compare_pair(row_t, terminal[t], row_c, terminal[c], levels);
            if (r > 0) {
                out.W += 1.0;
                out.t_win[t] += 1.0;
                out.c_twin[c] += 1.0;
            } else if (r < 0) {
                out.L += 1.0;
                out.t_loss[t] += 1.0;
                out.c_tloss[c] += 1.0;
            } else {
                out.T += 1.0;
            }
        }
    }
}

Rcpp::List win_core_fast_cpp(const Rcpp::IntegerVector& subj,
                             const Rcpp::IntegerVector& cluster,
                             const Rcpp::NumericVector& time,
                             const Rcpp::IntegerVector& status,
                             int nsubj, int K, bool strict, engine use) {
    const dimensions d = settle_dimensions(subj, cluster, time, status, nullptr, nsubj, K);
    subject_table table;
    build_subject_table(subj, cluster, time, status, d.nsubj, d.K, strict, table);

    // Matrices too large for the memory available are refused before any
    // per-cluster vector is filled, so that one huge label does not first cost
    // gigabytes of cluster sizes.
    check_allocation(2.0 * sizeof(double) * d.nclust * static_cast<double>(d.nclust));
    Rcpp::IntegerVector N_clust = zero_integers(d.nclust);
    for (int s = 0; s < d.nsubj; ++s) {
        const int c = table.subj_cluster[s];
        if (c < 1 || c > d.nclust) Rcpp::stop("Internal error: subj_cluster out of range.");
        ++N_clust[c - 1];
    }

    Rcpp::NumericVector S = zero_doubles(d.nclust);
    Rcpp::NumericVector Tmat = zero_matrix(d.nclust);
    Rcpp::NumericVector Umat = zero_matrix(d.nclust);
    pooled_tallies out{d.nclust, S.begin(), Tmat.begin(), Umat.begin()};
    run_pooled_engine(use, table, out);

    return Rcpp::List::create(Rcpp::Named("S") = S,
                              Rcpp::Named("N_clust") = N_clust,
                              Rcpp::Named("Tmat") = Tmat,
                              Rcpp::Named("Umat") = Umat,
                              Rcpp::Named("subj_cluster") = table.subj_cluster,
                              Rcpp::Named("K") = Rcpp::IntegerVector::create(d.K));
}

Rcpp::List win_core_tc_fast_cpp(const Rcpp::IntegerVector& subj,
                                const Rcpp::IntegerVector& cluster,
                                const Rcpp::IntegerVector& trt,
                                const Rcpp::NumericVector& time,
                                const Rcpp::IntegerVector& status,
                                int nsubj, int K, bool strict, engine use) {
    const dimensions d = settle_dimensions(subj, cluster, time, status, &trt, nsubj, K);
    subject_table table;
    build_subject_table(subj, cluster, time, status, d.nsubj, d.K, strict, table);
    const treatment_labels labels =
        build_treatment_labels(subj, trt, d.nsubj, d.nclust, table.subj_cluster);

    Rcpp::NumericVector t_win = zero_doubles(d.nsubj);
    Rcpp::NumericVector t_loss = zero_doubles(d.nsubj);
    Rcpp::NumericVector c_twin = zero_doubles(d.nsubj);
    Rcpp::NumericVector c_tloss = zero_doubles(d.nsubj);
    tc_tallies out;
    out.t_win = t_win.begin();
    out.t_loss = t_loss.begin();
    out.c_twin = c_twin.begin();
    out.c_tloss = c_tloss.begin();
    run_tc_engine(use, table, labels, out);

    return Rcpp::List::create(Rcpp::Named("t_win") = t_win,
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
}

}  // namespace pelmora
