#include "rerandomisation.h"
#include "assignments.h"
#include "messages.h"
#include "parallel.h"
#include "r_vectors.h"
#include "sort_count.h"

#include <algorithm>
#include <cstdint>
#include <vector>

namespace pelmora {

namespace {

// The clusters of each stratum and the counts of the pooled tallies the test
// reads. Every count is a whole number below 2^53, so every sum of them below
// is exact in doubles whatever the order of addition: the tallies of a draw
// do not depend on how the work is split.
struct design : cluster_strata {
    const double* size = nullptr;
    const double* score = nullptr;
    const double* undecided = nullptr;  // m x m column-major, or null
    std::vector<double> stratum_size;   // subjects of each stratum
    std::vector<double> undecided_row;  // within-stratum row sums of Tmat
};

design make_design(const Rcpp::NumericVector& sizes, const Rcpp::NumericVector& scores,
                   const Rcpp::NumericVector& undecided, const Rcpp::IntegerVector& stratum,
                   int strata) {
    design d;
    const int m = static_cast<int>(sizes.size());
    if (m < 1 || scores.size() != m || stratum.size() != m)
        fail(failure::design_lengths);
    if (undecided.size() != 0 && undecided.size() != static_cast<R_xlen_t>(m) * m)
        fail(failure::undecided_shape);
    group_by_stratum(stratum, strata, d);
    d.size = sizes.begin();
    d.score = scores.begin();
    d.undecided = undecided.size() ? undecided.begin() : nullptr;
    d.stratum_size.assign(strata, 0.0);
    for (int c = 0; c < m; ++c) d.stratum_size[d.stratum[c]] += d.size[c];
    if (d.undecided) {
        d.undecided_row.assign(m, 0.0);
        for (int s = 0; s < strata; ++s)
            for (int i = d.offset[s]; i < d.offset[s + 1]; ++i)
                for (int j = d.offset[s]; j < d.offset[s + 1]; ++j)
                    d.undecided_row[d.member[i]] +=
                        d.undecided[d.member[i] + static_cast<std::int64_t>(m) * d.member[j]];
    }
    return d;
}

// Where the tallies of a block go: strata x draws, column-major.
struct block_tallies {
    double* treated_size;
    double* score;
    double* undecided;  // null when not asked for
};

// The tallies of one assignment (flags: 1 for a treated cluster). Undecided
// pairs between the treated clusters A and the control clusters B of a
// stratum: sum over A of the within-stratum row sums, less the pairs within
// A counted from both ends; or the same from B, whichever side is smaller,
// so the cost is min(|A|, |B|)^2 / 2 lookups rather than |A| |B|.
void tally_one(const design& d, const unsigned char* flags, std::vector<int>& side,
               double* treated_size, double* score, double* undecided) {
    const std::int64_t m = d.clusters;
    for (int s = 0; s < d.strata; ++s) {
        double n1 = 0, net = 0;
        int k = 0;
        const int begin = d.offset[s], end = d.offset[s + 1];
        for (int i = begin; i < end; ++i) {
            const int c = d.member[i];
            if (flags[c]) {
                n1 += d.size[c];
                net += d.score[c];
                ++k;
            }
        }
        treated_size[s] = n1;
        score[s] = net;
        if (!undecided) continue;
        const unsigned char wanted = 2 * k <= end - begin ? 1 : 0;
        side.clear();
        for (int i = begin; i < end; ++i)
            if (flags[d.member[i]] == wanted) side.push_back(d.member[i]);
        // Four running sums, so the additions do not wait on one another;
        // whole numbers, so their order does not change the total.
        double row = 0, w0 = 0, w1 = 0, w2 = 0, w3 = 0;
        const int* picked = side.data();
        for (size_t j = 0; j < side.size(); ++j) {
            row += d.undecided_row[picked[j]];
            const double* column = d.undecided + m * picked[j];
            size_t i = 0;
            for (; i + 4 <= j; i += 4) {
                w0 += column[picked[i]];
                w1 += column[picked[i + 1]];
                w2 += column[picked[i + 2]];
                w3 += column[picked[i + 3]];
            }
            for (; i < j; ++i) w0 += column[picked[i]];
        }
        undecided[s] = row - 2 * ((w0 + w1) + (w2 + w3));
    }
}

// The per-subject tallies of one run of the treatment engine `use` on n
// subjects. The sort-and-count engine writes every entry, once its working
// memory is given back: until then their memory is left untouched, never
// held beside that working memory. The other engines add into zeros.
struct run_tallies {
    unset_scratch<double> t_win, t_loss, c_twin, c_tloss;
    tc_tallies out;

    run_tallies(size_t n, engine use) : t_win(n), t_loss(n), c_twin(n), c_tloss(n) {
        if (use != engine::sort_count)
            for (auto* v : {&t_win, &t_loss, &c_twin, &c_tloss})
                std::fill(v->begin(), v->end(), 0.0);
        out.t_win = t_win.data();
        out.t_loss = t_loss.data();
        out.c_twin = c_twin.data();
        out.c_tloss = c_tloss.data();
    }
};

// The undecided pairs of one assignment in each stratum: its subjects
// labelled by their clusters' flags and tallied by the treatment engine. The
// engine sets up its own working arrays on each call, at a cost small beside
// its O(n log n) counting; the labels and tallies are reused.
void retally_undecided(trial_subjects& subjects, const unsigned char* flags,
                       double* undecided) {
    for (size_t s = 0; s < subjects.strata.size(); ++s) {
        stratum_subjects& st = subjects.strata[s];
        treatment_labels& labels = st.labels;
        labels.treated_subjects.clear();
        labels.control_subjects.clear();
        int* arm = labels.subj_trt.begin();
        const int n = static_cast<int>(st.cluster.size());
        for (int i = 0; i < n; ++i) {
            const int treated = flags[st.cluster[static_cast<size_t>(i)]];
            arm[i] = treated;
            (treated ? labels.treated_subjects : labels.control_subjects).push_back(i);
        }
        labels.n1 = static_cast<int>(labels.treated_subjects.size());
        labels.n0 = static_cast<int>(labels.control_subjects.size());
        undecided[s] = 0;
        if (labels.n1 == 0 || labels.n0 == 0) continue;
        const engine use = resolve_tc_engine(engine::automatic, st.table, labels);
        run_tallies tallies(static_cast<size_t>(n), use);
        tc_engine_tallies(st.table, labels, st.tier, tallies.out, subjects.threads, use);
        undecided[s] = tallies.out.T;
    }
}

// Runs the treatment engine on `table` and adds to score[cluster[s]] the
// wins minus losses of each treated subject s against the control arm, and
// with `control_too` of each control subject against the treated arm. A
// table the caller has no further use for (`spent`) has its times freed
// once ranked. Whole numbers below 2^53: the sums are exact in any order.
void add_net_scores(subject_table& table, bool spent, const treatment_labels& labels,
                    const score_tier& tier, const int* cluster, bool control_too, int threads,
                    double* score) {
    const engine use = resolve_tc_engine(engine::automatic, table, labels);
    run_tallies t(table.terminal_time.size(), use);
    if (use == engine::sort_count && spent)
        sort_count_tc_spent(table, labels, tier, t.out, threads);
    else
        tc_engine_tallies(table, labels, tier, t.out, threads, use);
    for (int s : labels.treated_subjects) score[cluster[s]] += t.t_win[s] - t.t_loss[s];
    if (control_too)
        for (int s : labels.control_subjects) score[cluster[s]] += t.c_tloss[s] - t.c_twin[s];
}

// The subjects [lo, hi) of a stratum, all treated, against a copy of them,
// all control: a subject ties with its own copy, so each gets its wins minus
// losses against the others, added to its cluster's score.
void add_within_scores(const stratum_subjects& st, size_t lo, size_t hi, int threads,
                       double* score) {
    const size_t m = hi - lo;
    if (m == 0) return;
    const size_t levels = static_cast<size_t>(st.table.levels);
    subject_table twice;
    twice.levels = st.table.levels;
    twice.event_time.reserve(2 * m * levels);
    twice.terminal_time.reserve(2 * m);
    for (int copy = 0; copy < 2; ++copy) {
        twice.event_time.insert(twice.event_time.end(), st.table.event_time.begin() + lo * levels,
                                st.table.event_time.begin() + hi * levels);
        twice.terminal_time.insert(twice.terminal_time.end(),
                                   st.table.terminal_time.begin() + lo,
                                   st.table.terminal_time.begin() + hi);
    }
    twice.subj_cluster = Rcpp::IntegerVector(2 * m);
    std::vector<int> cluster(2 * m);
    treatment_labels both;
    both.subj_trt = Rcpp::IntegerVector(2 * m);
    both.treated_subjects.reserve(m);
    both.control_subjects.reserve(m);
    for (size_t i = 0; i < m; ++i) {
        cluster[i] = cluster[i + m] = st.cluster[lo + i];
        twice.subj_cluster[i] = twice.subj_cluster[i + m] = st.cluster[lo + i] + 1;
        both.subj_trt[i] = 1;
        both.treated_subjects.push_back(static_cast<int>(i));
        both.control_subjects.push_back(static_cast<int>(i + m));
    }
    both.n1 = both.n0 = static_cast<int>(m);
    std::vector<double> twice_score;
    score_tier tier;
    if (st.tier.score) {
        twice_score.reserve(2 * m);
        for (int copy = 0; copy < 2; ++copy)
            twice_score.insert(twice_score.end(), st.score.begin() + lo, st.score.begin() + hi);
        tier.score = twice_score.data();
        tier.margin = st.tier.margin;
    }
    // Only the treated copies count: the control copies' tallies are the
    // same pairs seen from the other end.
    add_net_scores(twice, true, both, tier, cluster.data(), false, threads, score);
}

// Adds to score[c] the wins minus losses of cluster c's subjects against
// every subject of their stratum: the within-stratum row sum of the pooled
// Umat (the pairs within a cluster cancel in the cluster's sum). The
// stratum's subjects are split in two halves: the first, treated, against
// the second, control, on the stratum's own table, then each half against
// a copy of itself. Three runs of the engine on about n subjects each,
// where all the subjects against a copy of them all would hold the engine's
// working memory for 2n.
void add_stratum_scores(stratum_subjects& st, int threads, double* score) {
    const size_t n = st.cluster.size();
    const size_t half = n / 2;
    if (half > 0) {
        treatment_labels halves;
        halves.subj_trt = Rcpp::IntegerVector(n);
        halves.treated_subjects.reserve(half);
        halves.control_subjects.reserve(n - half);
        for (size_t i = 0; i < n; ++i) {
            halves.subj_trt[i] = i < half;
            (i < half ? halves.treated_subjects : halves.control_subjects)
                .push_back(static_cast<int>(i));
        }
        halves.n1 = static_cast<int>(half);
        halves.n0 = static_cast<int>(n - half);
        add_net_scores(st.table, false, halves, st.tier, st.cluster.data(), true, threads,
                       score);
    }
    add_within_scores(st, 0, half, threads, score);
    add_within_scores(st, half, n, threads, score);
}

Rcpp::NumericVector strata_by_draws(int strata, std::int64_t draws) {
    Rcpp::NumericVector x = zero_doubles(static_cast<R_xlen_t>(strata) * draws);
    x.attr("dim") = Rcpp::Dimension(strata, static_cast<int>(draws));
    return x;
}

}  // namespace

Rcpp::List rerandomisation_subjects_cpp(
    const Rcpp::IntegerVector& subj, const Rcpp::IntegerVector& cluster,
    const Rcpp::NumericVector& time, const Rcpp::IntegerVector& status, int nsubj, int K,
    bool strict, SEXP score, double margin, const Rcpp::IntegerVector& cluster_stratum,
    int strata, int threads) {
    pooled_intake in;
    settle_pooled_intake(subj, cluster, time, status, nsubj, K, strict, score, margin, threads,
                         in);
    const dimensions& d = in.d;
    if (strata < 1 || cluster_stratum.size() != d.nclust) fail(failure::design_lengths);

    Rcpp::XPtr<trial_subjects> subjects(new trial_subjects, true);
    subjects->threads = in.threads;
    subjects->stratum.resize(static_cast<size_t>(d.nclust));
    for (int c = 0; c < d.nclust; ++c) {
        const int s = cluster_stratum[c];
        if (s == NA_INTEGER || s < 1 || s > strata) fail(failure::stratum_range);
        subjects->stratum[static_cast<size_t>(c)] = s - 1;
    }
    Rcpp::IntegerVector N_clust = zero_integers(d.nclust);
    std::vector<int> stratum_count(static_cast<size_t>(strata), 0);
    for (int i = 0; i < d.nsubj; ++i) {
        const int c = in.table.subj_cluster[i];
        if (c < 1 || c > d.nclust) fail(failure::subject_cluster_range);
        ++N_clust[c - 1];
        ++stratum_count[static_cast<size_t>(subjects->stratum[static_cast<size_t>(c - 1)])];
    }

    // Each stratum's rows are copied in trial order; the tier keeps pointing
    // into its own stratum's scores, which stay where they are from here on.
    const size_t levels = static_cast<size_t>(in.table.levels);
    subjects->strata.resize(static_cast<size_t>(strata));
    for (int s = 0; s < strata; ++s) {
        stratum_subjects& st = subjects->strata[static_cast<size_t>(s)];
        const size_t n = static_cast<size_t>(stratum_count[static_cast<size_t>(s)]);
        st.table.levels = in.table.levels;
        if (strata > 1) {
            st.table.event_time.reserve(n * levels);
            st.table.terminal_time.reserve(n);
        }
        st.cluster.reserve(n);
        if (in.tier.score) st.score.reserve(n);
    }
    // With one stratum its rows are the trial's, in the same order: the
    // table's times are moved, not copied. With more, the trial's are freed
    // once copied. Either way one copy of the times is held from here on.
    const bool one_stratum = strata == 1;
    for (int i = 0; i < d.nsubj; ++i) {
        const int c = in.table.subj_cluster[i] - 1;
        stratum_subjects& st = subjects->strata[static_cast<size_t>(subjects->stratum[static_cast<size_t>(c)])];
        if (!one_stratum) {
            const double* row = in.table.event_time.data() + static_cast<size_t>(i) * levels;
            st.table.event_time.insert(st.table.event_time.end(), row, row + levels);
            st.table.terminal_time.push_back(in.table.terminal_time[static_cast<size_t>(i)]);
        }
        st.cluster.push_back(c);
        if (in.tier.score) st.score.push_back(in.tier.score[i]);
    }
    if (one_stratum) {
        subjects->strata[0].table.event_time = std::move(in.table.event_time);
        subjects->strata[0].table.terminal_time = std::move(in.table.terminal_time);
    }
    release_times(in.table);
    Rcpp::NumericVector cluster_score = zero_doubles(d.nclust);
    for (stratum_subjects& st : subjects->strata) {
        const size_t n = st.cluster.size();
        st.table.subj_cluster = Rcpp::IntegerVector(n);
        for (size_t i = 0; i < n; ++i) st.table.subj_cluster[i] = st.cluster[i] + 1;
        if (in.tier.score) st.tier = score_tier{st.score.data(), in.tier.margin};
        st.labels.subj_trt = Rcpp::IntegerVector(n);
        st.labels.treated_subjects.reserve(n);
        st.labels.control_subjects.reserve(n);
        add_stratum_scores(st, in.threads, cluster_score.begin());
    }
    return Rcpp::List::create(Rcpp::Named("N_clust") = N_clust,
                              Rcpp::Named("score") = cluster_score,
                              Rcpp::Named("subjects") = subjects);
}

Rcpp::List rerandomise_cpp(const Rcpp::NumericVector& sizes, const Rcpp::NumericVector& scores,
                           const Rcpp::NumericVector& undecided,
                           const Rcpp::IntegerVector& stratum,
                           const Rcpp::IntegerVector& treated_count,
                           const Rcpp::IntegerVector& allocations, const std::string& source,
                           double first, double count, int threads,
                           trial_subjects* subjects) {
    const int strata = static_cast<int>(treated_count.size());
    if (strata < 1) fail(failure::treated_count_strata);
    const design d = make_design(sizes, scores, undecided, stratum, strata);
    for (int s = 0; s < strata; ++s) {
        const int n = d.offset[s + 1] - d.offset[s];
        if (treated_count[s] == NA_INTEGER || treated_count[s] < 0 || treated_count[s] > n)
            fail(failure::treated_count_range);
    }
    const std::int64_t draws = block_count(first, count);
    const std::int64_t m = d.clusters;
    if (subjects) {
        if (d.undecided || subjects->stratum.size() != static_cast<size_t>(m) ||
            subjects->strata.size() != static_cast<size_t>(strata))
            fail(failure::subjects_strata);
        for (int c = 0; c < d.clusters; ++c)
            if (subjects->stratum[static_cast<size_t>(c)] != d.stratum[static_cast<size_t>(c)])
                fail(failure::subjects_strata);
    }

    std::vector<unsigned char> flags(static_cast<size_t>(draws * m));
    if (source == "allocations") {
        copy_allocations(d, allocations, first, draws, flags.data());
    } else if (source == "enumerate") {
        enumerate_block(d, treated_count, first, draws, flags.data());
    } else if (source == "random") {
        draw_block(d, treated_count, draws, flags.data());
    } else {
        fail(failure::assignment_source);
    }

    Rcpp::NumericVector treated_size = strata_by_draws(strata, draws);
    Rcpp::NumericVector score = strata_by_draws(strata, draws);
    Rcpp::NumericVector pairs_undecided;
    if (d.undecided || subjects) pairs_undecided = strata_by_draws(strata, draws);
    block_tallies out{treated_size.begin(), score.begin(),
                      d.undecided ? pairs_undecided.begin() : nullptr};

    // Each draw's tallies are written by one worker into its own column, so
    // neither the number of threads nor the chunking can change them.
    constexpr std::int64_t chunk = 64;
    const std::int64_t chunks = (draws + chunk - 1) / chunk;
    std::vector<std::vector<int>> side(static_cast<size_t>(std::max(threads, 1)));
    run_chunks(std::max(threads, 1), chunks, [&](int worker, std::int64_t c) {
        std::vector<int>& scratch = side[static_cast<size_t>(worker)];
        const std::int64_t end = std::min(draws, (c + 1) * chunk);
        for (std::int64_t draw = c * chunk; draw < end; ++draw) {
            const std::int64_t at = draw * strata;
            tally_one(d, flags.data() + draw * m, scratch, out.treated_size + at, out.score + at,
                      out.undecided ? out.undecided + at : nullptr);
        }
    });
    // One draw at a time: the engine spreads each draw over the threads.
    if (subjects)
        for (std::int64_t draw = 0; draw < draws; ++draw)
            retally_undecided(*subjects, flags.data() + draw * m,
                              pairs_undecided.begin() + draw * strata);

    return Rcpp::List::create(
        Rcpp::Named("treated_size") = treated_size, Rcpp::Named("score") = score,
        Rcpp::Named("undecided") = d.undecided || subjects ? Rcpp::RObject(pairs_undecided)
                                                           : Rcpp::RObject(R_NilValue));
}

}  // namespace pelmora
