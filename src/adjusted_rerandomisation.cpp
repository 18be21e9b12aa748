// The covariate-adjusted statistic of many assignments of the arms to the
// clusters (R/covariates.R has the method; this file its per-assignment
// arithmetic). Visible outside: adjusted_rerandomise_cpp only.
//
// Inputs, read once per call: each stratum's block of the pooled Umat and
// Tmat (the net score and the undecided pairs of every pair of its
// clusters), its clusters' sizes N_c and covariate sums X_c (k terms). Per
// assignment, after each stratum's treated subjects n1 (every stratum's
// weight enters the pooled sums), stratum by stratum:
//   1. each cluster's net score and undecided pairs against the other arm of
//      its stratum: the blocks' columns of the smaller arm summed, the other
//      arm's as the row sums less those (m_s min(m1, m0) additions);
//   2. the arm's wins W_c and losses L_c in the pairs of cluster c, the
//      stratum's proportions p, the arms' covariate means;
//   3. the residual rows, scaled by 1 / (n_g sqrt(1 - N_c / n_g)) as the
//      default (bias-reduced) variance scales them,
//        W_c / n_other - N_c p_win,  L_c / n_other - N_c p_loss,
//        +-(X_c - N_c xbar_g) (+ for treated clusters),
//      and the sums of their products that V_pd's win and loss rows and
//      V_dd need (the tested measures' gradients have no tie component);
// then, over the strata with their weights, the pooled p, V and difference
// of covariate means d, and the adjusted value on the measure's analysis
// scale, f - g'V_pd V_dd^{-1} d, mapped back to its natural scale.
//
// The pair counts are whole numbers below 2^53, exact in any order of
// addition; the covariate sums and the rows are not, so a value agrees with
// R's arithmetic on the same formulas to rounding, not to the last bit.
// Draws are computed sixteen at a time (step 1 reads each column once for
// all of them), each by one worker into its own slot, with the same
// arithmetic whatever draws share its batch: neither the thread count nor
// the batches change any value.
#include "adjusted_rerandomisation.h"
#include "assignments.h"
#include "cell_kernels.h"
#include "messages.h"
#include "parallel.h"
#include "r_vectors.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace pelmora {

namespace {

enum class tested_measure { net_benefit, win_ratio, win_odds };

// One stratum's clusters and its blocks of the cluster matrices: entry (i, j)
// of a block at [i + stride j], i and j the clusters' places in `member`.
// The entries are whole numbers. Where every row's absolute sum is below
// 2^31 (all but trials of clusters of tens of thousands of subjects), the
// blocks are copied as 32-bit integers, in which every side sum of step 1 is
// then exact: an instruction adds twice the entries, and half the bytes move.
// Otherwise doubles: a single stratum reads the pooled matrices in place,
// several copy their blocks, so that a stratum's columns are contiguous.
struct stratum_block {
    int clusters = 0;
    const int* member = nullptr;
    std::int64_t stride = 0;                     // of the double blocks
    const double* net = nullptr;
    const double* undecided = nullptr;
    std::vector<double> own_net, own_undecided;  // the double copies, when made
    std::vector<std::int32_t> narrow_net, narrow_undecided;  // clusters x clusters
    std::vector<double> net_row, undecided_row;  // within-stratum row sums
    std::vector<double> size;
    std::vector<double> sums;                    // clusters x k, column-major
    double subjects = 0;
};

// Column j of a stratum's blocks, in the cells step 1 adds.
inline const double* net_column(const stratum_block& b, int j, const double*) {
    return b.net + b.stride * j;
}
inline const double* undecided_column(const stratum_block& b, int j, const double*) {
    return b.undecided + b.stride * j;
}
inline const std::int32_t* net_column(const stratum_block& b, int j, const std::int32_t*) {
    return b.narrow_net.data() + static_cast<size_t>(b.clusters) * j;
}
inline const std::int32_t* undecided_column(const stratum_block& b, int j,
                                            const std::int32_t*) {
    return b.narrow_undecided.data() + static_cast<size_t>(b.clusters) * j;
}

struct adjusted_design {
    cluster_strata layout;
    int terms = 0;
    tested_measure measure = tested_measure::net_benefit;
    std::vector<stratum_block> strata;
    int widest = 0;       // clusters of the largest stratum
    bool narrow = false;  // the blocks are 32-bit integers
    cell_kernels<double> wide_kernels = choose_cell_kernels<double>();
    cell_kernels<std::int32_t> narrow_kernels = choose_cell_kernels<std::int32_t>();
};

inline const cell_kernels<double>& kernels_for(const adjusted_design& d, const double*) {
    return d.wide_kernels;
}
inline const cell_kernels<std::int32_t>& kernels_for(const adjusted_design& d,
                                                     const std::int32_t*) {
    return d.narrow_kernels;
}

tested_measure measure_named(const std::string& statistic) {
    if (statistic == "net_benefit") return tested_measure::net_benefit;
    if (statistic == "win_ratio") return tested_measure::win_ratio;
    if (statistic == "win_odds") return tested_measure::win_odds;
    fail(failure::adjusted_statistic);
}

// Where the pair counts are read: the whole m x m matrices, or one block per
// stratum (clusters x clusters in the stratum's cluster order), as R hands
// them over. Entry (i, j) of stratum s's block, i and j the places of the
// clusters among its members.
struct pair_counts {
    std::int64_t m = 0;
    const double* whole_net = nullptr;
    const double* whole_undecided = nullptr;
    std::vector<const double*> block_net, block_undecided;

    bool blocks() const { return whole_net == nullptr; }
    double net(const stratum_block& b, int s, int i, int j) const {
        return blocks() ? block_net[s][i + static_cast<std::int64_t>(b.clusters) * j]
                        : whole_net[b.member[i] + m * b.member[j]];
    }
    double undecided(const stratum_block& b, int s, int i, int j) const {
        return blocks() ? block_undecided[s][i + static_cast<std::int64_t>(b.clusters) * j]
                        : whole_undecided[b.member[i] + m * b.member[j]];
    }
};

// Either both arguments are double vectors of m x m, or both are lists of a
// double vector per stratum, checked against the strata once they are known.
pair_counts read_pair_counts(SEXP net_scores, SEXP undecided, std::int64_t m) {
    pair_counts counts;
    counts.m = m;
    if (TYPEOF(net_scores) == REALSXP && TYPEOF(undecided) == REALSXP) {
        if (Rf_xlength(net_scores) != m * m || Rf_xlength(undecided) != m * m)
            fail(failure::cluster_matrices_shape);
        counts.whole_net = REAL(net_scores);
        counts.whole_undecided = REAL(undecided);
        return counts;
    }
    if (TYPEOF(net_scores) != VECSXP || TYPEOF(undecided) != VECSXP ||
        Rf_xlength(net_scores) != Rf_xlength(undecided))
        fail(failure::cluster_matrices_shape);
    for (R_xlen_t s = 0; s < Rf_xlength(net_scores); ++s) {
        SEXP net = VECTOR_ELT(net_scores, s), und = VECTOR_ELT(undecided, s);
        if (TYPEOF(net) != REALSXP || TYPEOF(und) != REALSXP ||
            Rf_xlength(net) != Rf_xlength(und))
            fail(failure::cluster_matrices_shape);
        counts.block_net.push_back(REAL(net));
        counts.block_undecided.push_back(REAL(und));
    }
    return counts;
}

adjusted_design make_design(const Rcpp::NumericVector& sizes, SEXP net_scores, SEXP undecided,
                            const Rcpp::NumericVector& covariate_sums,
                            const Rcpp::IntegerVector& stratum, const Rcpp::IntegerVector& arm,
                            const std::string& statistic) {
    adjusted_design d;
    const std::int64_t m = sizes.size();
    if (m < 1 || stratum.size() != m || arm.size() != m) fail(failure::adjusted_lengths);
    const pair_counts counts = read_pair_counts(net_scores, undecided, m);
    if (covariate_sums.size() == 0 || covariate_sums.size() % m != 0)
        fail(failure::covariate_sums_shape);
    d.terms = static_cast<int>(covariate_sums.size() / m);
    d.measure = measure_named(statistic);
    for (std::int64_t c = 0; c < m; ++c)
        if (arm[c] != 0 && arm[c] != 1) fail(failure::allocation_values);
    // Dense codes: no more strata than clusters, which also bounds the
    // layout's memory whatever codes arrive.
    const int strata = std::max(1, *std::max_element(stratum.begin(), stratum.end()));
    if (strata > m) fail(failure::stratum_range);
    group_by_stratum(stratum, strata, d.layout);

    if (counts.blocks() && counts.block_net.size() != static_cast<size_t>(strata))
        fail(failure::cluster_matrices_shape);

    d.strata.resize(static_cast<size_t>(strata));
    const int k = d.terms;
    // Row sums first, read through the members, and whether 32 bits hold
    // every row.
    constexpr double narrow_limit = 2147483647.0;
    d.narrow = true;
    for (int s = 0; s < strata; ++s) {
        stratum_block& b = d.strata[static_cast<size_t>(s)];
        const int n = d.layout.offset[s + 1] - d.layout.offset[s];
        b.clusters = n;
        b.member = d.layout.member.data() + d.layout.offset[s];
        d.widest = std::max(d.widest, n);
        if (counts.blocks() &&
            Rf_xlength(VECTOR_ELT(net_scores, s)) != static_cast<R_xlen_t>(n) * n)
            fail(failure::cluster_matrices_shape);
        b.net_row.assign(static_cast<size_t>(n), 0.0);
        b.undecided_row.assign(static_cast<size_t>(n), 0.0);
        std::vector<double> net_reach(static_cast<size_t>(n)),
            undecided_reach(static_cast<size_t>(n));
        for (int j = 0; j < n; ++j)
            for (int i = 0; i < n; ++i) {
                const double v = counts.net(b, s, i, j), t = counts.undecided(b, s, i, j);
                b.net_row[i] += v;
                b.undecided_row[i] += t;
                net_reach[i] += std::fabs(v);
                undecided_reach[i] += std::fabs(t);
                if (v != std::trunc(v) || t != std::trunc(t)) d.narrow = false;
            }
        for (int i = 0; i < n; ++i)
            if (!(net_reach[i] <= narrow_limit && undecided_reach[i] <= narrow_limit))
                d.narrow = false;
        b.size.resize(static_cast<size_t>(n));
        b.sums.resize(static_cast<size_t>(n) * k);
        for (int i = 0; i < n; ++i) {
            b.size[i] = sizes[b.member[i]];
            b.subjects += b.size[i];
            for (int t = 0; t < k; ++t)
                b.sums[i + static_cast<size_t>(n) * t] = covariate_sums[b.member[i] + m * t];
        }
    }
    for (int s = 0; s < strata; ++s) {
        stratum_block& b = d.strata[static_cast<size_t>(s)];
        const int n = b.clusters;
        const size_t cells = static_cast<size_t>(n) * n;
        if (d.narrow) {
            b.narrow_net.resize(cells);
            b.narrow_undecided.resize(cells);
        } else if (counts.blocks()) {
            b.stride = n;
            b.net = counts.block_net[static_cast<size_t>(s)];
            b.undecided = counts.block_undecided[static_cast<size_t>(s)];
            continue;
        } else if (strata == 1) {
            // The members are the clusters in order: the block is the matrix.
            b.stride = m;
            b.net = counts.whole_net;
            b.undecided = counts.whole_undecided;
            continue;
        } else {
            b.own_net.resize(cells);
            b.own_undecided.resize(cells);
            b.stride = n;
            b.net = b.own_net.data();
            b.undecided = b.own_undecided.data();
        }
        for (int j = 0; j < n; ++j)
            for (int i = 0; i < n; ++i) {
                const size_t to = i + static_cast<size_t>(n) * j;
                const double v = counts.net(b, s, i, j), t = counts.undecided(b, s, i, j);
                if (d.narrow) {
                    b.narrow_net[to] = static_cast<std::int32_t>(v);
                    b.narrow_undecided[to] = static_cast<std::int32_t>(t);
                } else {
                    b.own_net[to] = v;
                    b.own_undecided[to] = t;
                }
            }
    }
    return d;
}

// Draws computed together: each column of a stratum's blocks is read once
// for all of them while it is in cache, where one draw at a time would
// stream the blocks from memory for every draw (8 MB a draw at 1,000
// clusters). The batch's side sums take 2 x 16 x 8 bytes (4 in 32-bit
// cells) per cluster of the largest stratum.
constexpr int batch = 16;

// One worker's working arrays, sized once: per draw of a batch (slot q),
// its flags and side sums in the current stratum, and the pooled sums over
// the strata so far.
struct draw_scratch {
    int k = 0, strata = 0, widest = 0;
    std::vector<unsigned char> treated;       // batch x widest
    std::vector<double> side_net, side_undecided;  // batch x widest, one of the two kinds
    std::vector<std::int32_t> narrow_side_net, narrow_side_undecided;
    std::vector<unsigned char> side;          // the smaller arm of the stratum
    std::vector<unsigned char> defined;       // every arm has two clusters or more
    std::vector<double> treated_size;         // batch x strata: n1
    std::vector<double> total;                // the strata's weights summed
    std::vector<double> p_win, p_loss;        // weighted sums of the proportions
    std::vector<double> v_pd, v_dd, dbar;     // batch x 2k, k x k, k
    // One stratum of one draw, and the small solve's.
    std::vector<double> wins, losses, mean1, mean0, deviation, products, gradient_row, lu,
        column;
    std::vector<int> pivot;

    explicit draw_scratch(const adjusted_design& d)
        : k(d.terms), strata(static_cast<int>(d.strata.size())), widest(d.widest) {
        const size_t n = static_cast<size_t>(widest), terms = static_cast<size_t>(k);
        treated.resize(batch * n);
        if (d.narrow) {
            narrow_side_net.resize(batch * n);
            narrow_side_undecided.resize(batch * n);
        } else {
            side_net.resize(batch * n);
            side_undecided.resize(batch * n);
        }
        side.resize(batch);
        defined.resize(batch);
        treated_size.resize(batch * static_cast<size_t>(strata));
        total.resize(batch);
        p_win.resize(batch);
        p_loss.resize(batch);
        v_pd.resize(batch * 2 * terms);
        v_dd.resize(batch * terms * terms);
        dbar.resize(batch * terms);
        wins.resize(n);
        losses.resize(n);
        mean1.resize(terms);
        mean0.resize(terms);
        deviation.resize(terms);
        products.resize(2 * terms + terms * terms);
        gradient_row.resize(terms);
        lu.resize(terms * terms);
        column.resize(terms);
        pivot.resize(terms);
    }
};

// The side sums of step 1, in the cells of the blocks.
inline double* net_sums(draw_scratch& w, const double*) { return w.side_net.data(); }
inline double* undecided_sums(draw_scratch& w, const double*) {
    return w.side_undecided.data();
}
inline std::int32_t* net_sums(draw_scratch& w, const std::int32_t*) {
    return w.narrow_side_net.data();
}
inline std::int32_t* undecided_sums(draw_scratch& w, const std::int32_t*) {
    return w.narrow_side_undecided.data();
}

// Solves the symmetric k x k system a x = b in place of b, failing (false)
// where R's solve() would: an exactly singular pivot, or a reciprocal
// condition number in the 1-norm below the machine epsilon. The condition
// number is exact here, from the inverse, where LAPACK estimates it; k is
// the number of covariate terms, so the inverse costs nothing to speak of.
bool solve_covariates(int k, const double* a, double* b, draw_scratch& w) {
    double* lu = w.lu.data();
    std::copy(a, a + static_cast<size_t>(k) * k, lu);
    for (int j = 0; j < k; ++j) {
        int p = j;
        for (int i = j + 1; i < k; ++i)
            if (std::fabs(lu[i + k * j]) > std::fabs(lu[p + k * j])) p = i;
        w.pivot[j] = p;
        if (lu[p + k * j] == 0) return false;
        if (p != j)
            for (int c = 0; c < k; ++c) std::swap(lu[j + k * c], lu[p + k * c]);
        for (int i = j + 1; i < k; ++i) {
            lu[i + k * j] /= lu[j + k * j];
            for (int c = j + 1; c < k; ++c) lu[i + k * c] -= lu[i + k * j] * lu[j + k * c];
        }
    }
    auto substitute = [&](double* x) {
        for (int j = 0; j < k; ++j) std::swap(x[j], x[w.pivot[j]]);
        for (int i = 1; i < k; ++i)
            for (int j = 0; j < i; ++j) x[i] -= lu[i + k * j] * x[j];
        for (int i = k - 1; i >= 0; --i) {
            for (int j = i + 1; j < k; ++j) x[i] -= lu[i + k * j] * x[j];
            x[i] /= lu[i + k * i];
        }
    };
    double norm = 0, inverse_norm = 0;
    for (int c = 0; c < k; ++c) {
        double col = 0;
        for (int i = 0; i < k; ++i) col += std::fabs(a[i + k * c]);
        norm = std::max(norm, col);
        std::fill(w.column.begin(), w.column.end(), 0.0);
        w.column[c] = 1;
        substitute(w.column.data());
        col = 0;
        for (int i = 0; i < k; ++i) col += std::fabs(w.column[i]);
        inverse_norm = std::max(inverse_norm, col);
    }
    if (!(1 / (norm * inverse_norm) >= DBL_EPSILON)) return false;
    substitute(b);
    return true;
}

// Steps 2-3 of the file's opening for stratum s of the draw in slot q, its
// side sums in place, added to the draw's pooled sums with the stratum's
// share of the weights.
template <typename Cell>
void add_stratum(const stratum_block& b, int s, int q, draw_scratch& w) {
    const int n = b.clusters, k = w.k;
    const size_t at = static_cast<size_t>(q) * w.widest;
    const unsigned char* treated = w.treated.data() + at;
    const unsigned char side = w.side[q];
    const Cell* side_net = net_sums(w, static_cast<const Cell*>(nullptr)) + at;
    const Cell* side_undecided = undecided_sums(w, static_cast<const Cell*>(nullptr)) + at;
    const double n1 = w.treated_size[static_cast<size_t>(q) * w.strata + s];
    const double n0 = b.subjects - n1;

    // Step 2. A cluster of the smaller arm meets the other arm in its row
    // less its sum over its own arm (its own undecided pairs, on the
    // diagonal, fall out with it); any other cluster in that sum alone.
    double won = 0, lost = 0;
    for (int i = 0; i < n; ++i) {
        const bool t = treated[i] != 0;
        const bool own_side = treated[i] == side;
        const double net_sum = static_cast<double>(side_net[i]);
        const double undecided_sum = static_cast<double>(side_undecided[i]);
        const double net = own_side ? b.net_row[i] - net_sum : net_sum;
        const double undecided = own_side ? b.undecided_row[i] - undecided_sum : undecided_sum;
        const double pairs = b.size[i] * (t ? n0 : n1);
        const double own_wins = (pairs - undecided + net) / 2;
        const double own_losses = (pairs - undecided - net) / 2;
        w.wins[i] = t ? own_wins : own_losses;
        w.losses[i] = t ? own_losses : own_wins;
        if (t) {
            won += w.wins[i];
            lost += w.losses[i];
        }
    }
    const double all_pairs = n1 * n0;
    const double p_win = won / all_pairs, p_loss = lost / all_pairs;
    for (int t = 0; t < k; ++t) {
        const double* x = b.sums.data() + static_cast<size_t>(n) * t;
        double treated_sum = 0, control_sum = 0;
        for (int i = 0; i < n; ++i) (treated[i] ? treated_sum : control_sum) += x[i];
        w.mean1[t] = treated_sum / n1;
        w.mean0[t] = control_sum / n0;
    }

    // Step 3: the sums of row products (win x d, loss x d, then the lower
    // triangle of d x d in a k x k square).
    double* products = w.products.data();
    std::fill(w.products.begin(), w.products.end(), 0.0);
    double* win_d = products;
    double* loss_d = products + k;
    double* d_d = products + 2 * k;
    for (int i = 0; i < n; ++i) {
        const bool t = treated[i] != 0;
        const double n_own = t ? n1 : n0, n_other = t ? n0 : n1;
        const double scale = 1 / (n_own * std::sqrt(1 - b.size[i] / n_own));
        const double win_row = (w.wins[i] / n_other - b.size[i] * p_win) * scale;
        const double loss_row = (w.losses[i] / n_other - b.size[i] * p_loss) * scale;
        const double* mean = t ? w.mean1.data() : w.mean0.data();
        const double sign = t ? 1 : -1;
        for (int c = 0; c < k; ++c)
            w.deviation[c] = (b.sums[i + static_cast<size_t>(n) * c] - b.size[i] * mean[c]) *
                             sign * scale;
        for (int c = 0; c < k; ++c) {
            win_d[c] += win_row * w.deviation[c];
            loss_d[c] += loss_row * w.deviation[c];
            for (int r = c; r < k; ++r) d_d[r + k * c] += w.deviation[r] * w.deviation[c];
        }
    }

    // The rows enter V scaled by the stratum's share of the weights.
    const double weight = n1 * n0 / (n1 + n0);
    const double share = weight / w.total[q];
    w.p_win[q] += weight * p_win;
    w.p_loss[q] += weight * p_loss;
    double* v_pd = w.v_pd.data() + static_cast<size_t>(q) * 2 * k;
    double* v_dd = w.v_dd.data() + static_cast<size_t>(q) * k * k;
    double* dbar = w.dbar.data() + static_cast<size_t>(q) * k;
    for (int c = 0; c < 2 * k; ++c) v_pd[c] += share * share * products[c];
    for (int c = 0; c < k; ++c)
        for (int r = c; r < k; ++r) v_dd[r + k * c] += share * share * d_d[r + k * c];
    for (int t = 0; t < k; ++t) dbar[t] += share * (w.mean1[t] - w.mean0[t]);
}

// The adjusted statistic of the draw in slot q from its pooled sums.
double adjusted_value(const adjusted_design& d, int q, draw_scratch& w) {
    const int k = d.terms;
    const double p_win = w.p_win[q] / w.total[q], p_loss = w.p_loss[q] / w.total[q];
    const double* v_pd = w.v_pd.data() + static_cast<size_t>(q) * 2 * k;
    double* v_dd = w.v_dd.data() + static_cast<size_t>(q) * k * k;
    const double* dbar = w.dbar.data() + static_cast<size_t>(q) * k;
    for (int c = 0; c < k; ++c)
        for (int r = c + 1; r < k; ++r) v_dd[c + k * r] = v_dd[r + k * c];

    // The measure's gradient in (p_win, p_loss) and its value on its
    // analysis scale.
    const double nb = p_win - p_loss;
    double g_win, g_loss, centre;
    switch (d.measure) {
    case tested_measure::win_ratio:
        g_win = 1 / p_win;
        g_loss = -1 / p_loss;
        centre = std::log(p_win / p_loss);
        break;
    case tested_measure::net_benefit:
        g_win = 1 / (1 - nb * nb);
        g_loss = -1 / (1 - nb * nb);
        centre = std::atanh(nb);
        break;
    default:
        g_win = 2 / (1 - nb * nb);
        g_loss = -2 / (1 - nb * nb);
        centre = std::log((1 + nb) / (1 - nb));
        break;
    }
    // g'V_pd, one row of b V_dd before the inverse.
    double* c_fd = w.gradient_row.data();
    for (int t = 0; t < k; ++t) c_fd[t] = g_win * v_pd[t] + g_loss * v_pd[k + t];
    double shift = 0;
    if (k == 1) {
        shift = c_fd[0] * dbar[0] / v_dd[0];
    } else {
        if (!solve_covariates(k, v_dd, c_fd, w)) return NA_REAL;
        for (int t = 0; t < k; ++t) shift += c_fd[t] * dbar[t];
    }
    const double adjusted = centre - shift;
    if (!std::isfinite(adjusted)) return NA_REAL;
    return d.measure == tested_measure::net_benefit ? std::tanh(adjusted) : std::exp(adjusted);
}

// The adjusted statistics of `count` (at most `batch`) draws, whose flags
// (by trial cluster) start at `flags`, into `out`.
template <typename Cell>
void adjusted_batch_in(const adjusted_design& d, const unsigned char* flags, int count,
                       double* out, draw_scratch& w) {
    const Cell* cell = nullptr;  // picks the overloads of the blocks' kind
    const auto add = kernels_for(d, cell).add;
    Cell* side_net = net_sums(w, cell);
    Cell* side_undecided = undecided_sums(w, cell);
    const std::int64_t m = d.layout.clusters;
    const int k = d.terms, strata = w.strata;
    // The arms' subjects first: every stratum's weight enters each share.
    for (int q = 0; q < count; ++q) {
        const unsigned char* f = flags + q * m;
        w.defined[q] = 1;
        w.total[q] = w.p_win[q] = w.p_loss[q] = 0;
        for (int s = 0; s < strata; ++s) {
            const stratum_block& b = d.strata[static_cast<size_t>(s)];
            int m1 = 0;
            double n1 = 0;
            for (int i = 0; i < b.clusters; ++i)
                if (f[b.member[i]]) {
                    ++m1;
                    n1 += b.size[i];
                }
            if (m1 < 2 || b.clusters - m1 < 2) w.defined[q] = 0;
            w.treated_size[static_cast<size_t>(q) * strata + s] = n1;
            const double n0 = b.subjects - n1;
            w.total[q] += n1 * n0 / (n1 + n0);
        }
        std::fill_n(w.v_pd.begin() + static_cast<std::ptrdiff_t>(q) * 2 * k, 2 * k, 0.0);
        std::fill_n(w.v_dd.begin() + static_cast<std::ptrdiff_t>(q) * k * k, k * k, 0.0);
        std::fill_n(w.dbar.begin() + static_cast<std::ptrdiff_t>(q) * k, k, 0.0);
    }
    for (int s = 0; s < strata; ++s) {
        const stratum_block& b = d.strata[static_cast<size_t>(s)];
        const int n = b.clusters;
        for (int q = 0; q < count; ++q) {
            if (!w.defined[q]) continue;
            const unsigned char* f = flags + q * m;
            unsigned char* treated = w.treated.data() + static_cast<size_t>(q) * w.widest;
            int m1 = 0;
            for (int i = 0; i < n; ++i) m1 += treated[i] = f[b.member[i]];
            w.side[q] = 2 * m1 <= n ? 1 : 0;
            std::fill_n(side_net + static_cast<std::ptrdiff_t>(q) * w.widest, n, Cell(0));
            std::fill_n(side_undecided + static_cast<std::ptrdiff_t>(q) * w.widest, n, Cell(0));
        }
        // Step 1: each column of the blocks added into the side sums of the
        // draws that have its cluster on their smaller arm, the inner loop of
        // the whole routine, by the pooled routine's vector kernel.
        for (int j = 0; j < n; ++j) {
            const Cell* net = net_column(b, j, cell);
            const Cell* undecided = undecided_column(b, j, cell);
            for (int q = 0; q < count; ++q) {
                const size_t at = static_cast<size_t>(q) * w.widest;
                if (!w.defined[q] || w.treated[at + j] != w.side[q]) continue;
                add(side_net + at, net, n);
                add(side_undecided + at, undecided, n);
            }
        }
        for (int q = 0; q < count; ++q)
            if (w.defined[q]) add_stratum<Cell>(b, s, q, w);
    }
    for (int q = 0; q < count; ++q) out[q] = w.defined[q] ? adjusted_value(d, q, w) : NA_REAL;
}

}  // namespace

Rcpp::NumericVector adjusted_rerandomise_cpp(
    const Rcpp::NumericVector& sizes, SEXP net_scores, SEXP undecided,
    const Rcpp::NumericVector& covariate_sums,
    const Rcpp::IntegerVector& stratum, const Rcpp::IntegerVector& arm,
    const Rcpp::IntegerVector& allocations, const std::string& source, double first,
    double count, const std::string& statistic, int threads) {
    const adjusted_design d = make_design(sizes, net_scores, undecided, covariate_sums, stratum,
                                          arm, statistic);
    if (threads < 1) fail(failure::thread_count);
    const std::int64_t draws = block_count(first, count);
    const std::int64_t m = d.layout.clusters;

    // A block's flags take m bytes per draw; R sizes blocks to keep that
    // small, and a call asking for more than the memory is refused.
    check_allocation(static_cast<double>(draws) * static_cast<double>(m));
    std::vector<unsigned char> flags(static_cast<size_t>(draws * m));
    if (source == "allocations") {
        copy_allocations(d.layout, allocations, first, draws, flags.data());
    } else if (source == "enumerate") {
        Rcpp::IntegerVector treated_count(d.layout.strata);
        for (std::int64_t c = 0; c < m; ++c) treated_count[d.layout.stratum[c]] += arm[c];
        enumerate_block(d.layout, treated_count, first, draws, flags.data());
    } else if (source == "random") {
        deal_block(d.layout, arm, draws, flags.data());
    } else {
        fail(failure::assignment_source);
    }

    Rcpp::NumericVector values = zero_doubles(static_cast<R_xlen_t>(draws));
    double* out = values.begin();
    // The deviations from the arms' means span at most m - 2S dimensions:
    // more terms leave V_dd singular in every assignment.
    if (d.terms > d.layout.clusters - 2 * d.layout.strata) {
        std::fill(out, out + draws, NA_REAL);
        return values;
    }
    const std::int64_t chunks = (draws + batch - 1) / batch;
    const int workers =
        static_cast<int>(std::min<std::int64_t>(threads, std::max<std::int64_t>(chunks, 1)));
    // Each worker's arrays grow with the square of the terms: a call with
    // thousands of them is refused as R refuses a vector too large.
    const double terms = d.terms;
    check_allocation(workers * (8.0 * (batch + 2) * (terms * terms + 3 * terms) +
                                (8.0 * 2 + 1) * batch * d.widest));
    std::vector<draw_scratch> scratch(static_cast<size_t>(workers), draw_scratch(d));
    run_chunks(workers, chunks, [&](int worker, std::int64_t c) {
        const std::int64_t first_draw = c * batch;
        const int in_batch = static_cast<int>(std::min<std::int64_t>(batch, draws - first_draw));
        draw_scratch& w = scratch[static_cast<size_t>(worker)];
        if (d.narrow)
            adjusted_batch_in<std::int32_t>(d, flags.data() + first_draw * m, in_batch,
                                            out + first_draw, w);
        else
            adjusted_batch_in<double>(d, flags.data() + first_draw * m, in_batch,
                                      out + first_draw, w);
    });
    return values;
}

}  // namespace pelmora
