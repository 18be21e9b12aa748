#include "intake.h"
#include "messages.h"
#include "r_vectors.h"

#include <algorithm>
#include <climits>
#include <cstdint>
#include <limits>
#include <unordered_map>

namespace pelmora {

namespace {

const double none = std::numeric_limits<double>::infinity();

// Per-subject scratch flags of the record pass.
enum : std::uint8_t { HAS_RECORD = 1, HAS_CENSOR = 2, HAS_FATAL = 4 };

// Largest value of x, counting from 0; NA (the smallest int) never wins.
int largest_from_zero(const Rcpp::IntegerVector& x) {
    int largest = 0;
    for (R_xlen_t i = 0; i < x.size(); ++i)
        if (x[i] > largest) largest = x[i];
    return largest;
}

// Whether a table indexed by status 1..K costs memory in proportion to the
// n records.
bool direct_table(R_xlen_t n, int K) {
    return static_cast<R_xlen_t>(K) <= std::max<R_xlen_t>(n, 1024);
}

// Maps a status 1..K to its stored level: its rank among the statuses that
// occur in the records (stored_level_statuses).
class level_map {
public:
    level_map(const Rcpp::IntegerVector& status, int K)
        : present_(stored_level_statuses(status, K)) {
        // A direct table when K is no larger than the input itself, so its
        // memory stays in proportion to the records.
        if (direct_table(status.size(), K)) {
            index_.assign(static_cast<size_t>(K) + 1, -1);
            for (size_t j = 0; j < present_.size(); ++j)
                index_[present_[j]] = static_cast<int>(j);
        }
    }

    int levels() const { return static_cast<int>(present_.size()); }

    // k must be a status in 1..K that occurs in the records.
    int operator()(int k) const {
        if (!index_.empty()) return index_[k];
        return static_cast<int>(
            std::lower_bound(present_.begin(), present_.end(), k) - present_.begin());
    }

private:
    std::vector<int> present_;
    std::vector<int> index_;
};

// Where the record pass keeps the state of a subject. With nsubj no larger
// than the number of records every subject has a slot of its own (s - 1).
// With more subjects than records the subject pass is certain to fail, and the
// slots go only to the subjects that occur, so that an absurd nsubj costs
// memory in proportion to the records, not to nsubj.
struct subject_slots {
    bool dense;
    std::unordered_map<int, int> sparse;
    std::vector<int> cluster;  // first cluster label seen, by slot (sparse only)
    std::vector<std::uint8_t> flags;

    subject_slots(int nsubj, R_xlen_t n) : dense(static_cast<R_xlen_t>(nsubj) <= n) {
        if (dense) {
            flags.assign(static_cast<size_t>(nsubj), 0);
        } else {
            sparse.reserve(static_cast<size_t>(n));
        }
    }

    int slot(int s) {
        if (dense) return s - 1;
        auto found = sparse.emplace(s, static_cast<int>(flags.size()));
        if (found.second) {
            flags.push_back(0);
            cluster.push_back(0);
        }
        return found.first->second;
    }
};

// One subject (code s) of the subject pass: coverage first, then
// censor-and-fatal.
void check_subject(std::uint8_t flags, int s) {
    if (!(flags & HAS_RECORD)) fail(failure::subject_without_records);
    if ((flags & HAS_CENSOR) && (flags & HAS_FATAL))
        fail(failure::censor_and_fatal, at_subject(s));
}

// One arm per cluster, with state only for the labels in use: for designs
// whose labels outnumber their subjects.
void check_cluster_arms(const int* subj_trt, const Rcpp::IntegerVector& subj_cluster,
                        int nsubj) {
    std::unordered_map<int, int> arm_of;
    arm_of.reserve(static_cast<size_t>(nsubj));
    for (int s = 0; s < nsubj; ++s) {
        const auto found = arm_of.emplace(subj_cluster[s], subj_trt[s]);
        if (found.first->second != subj_trt[s])
            fail(failure::arm_within_cluster, at_cluster(subj_cluster[s]));
    }
}

}  // namespace

void release_times(subject_table& table) {
    scratch<double>().swap(table.event_time);
    scratch<double>().swap(table.terminal_time);
}

void check_record_count(R_xlen_t n) {
    if (n > INT_MAX) fail(failure::too_many_records);
}

dimensions settle_dimensions(const Rcpp::IntegerVector& subj,
                             const Rcpp::IntegerVector& cluster,
                             const Rcpp::NumericVector& time,
                             const Rcpp::IntegerVector& status,
                             const Rcpp::IntegerVector* trt,
                             int nsubj, int K) {
    const R_xlen_t n = subj.size();
    if (cluster.size() != n || time.size() != n || status.size() != n ||
        (trt && trt->size() != n)) {
        fail(trt ? failure::record_lengths_arm : failure::record_lengths);
    }
    check_record_count(n);

    dimensions d;
    d.nsubj = nsubj >= 1 ? nsubj : largest_from_zero(subj);
    if (d.nsubj < 1) fail(failure::nsubj_not_inferred);

    d.K = K >= 1 ? K : largest_from_zero(status);
    if (d.K < 1) fail(failure::fatal_not_inferred);

    d.nclust = 0;
    for (R_xlen_t i = 0; i < n; ++i) {
        const int c = cluster[i];
        if (c < 1) fail(failure::cluster_label);
        if (c > d.nclust) d.nclust = c;
    }
    if (d.nclust < 1) fail(failure::no_cluster_label);
    return d;
}

std::vector<int> stored_level_statuses(const Rcpp::IntegerVector& status, int K) {
    std::vector<int> present;
    const R_xlen_t n = status.size();
    if (direct_table(n, K)) {
        std::vector<char> seen(static_cast<size_t>(K) + 1, 0);
        for (R_xlen_t i = 0; i < n; ++i)
            if (status[i] >= 1 && status[i] <= K) seen[status[i]] = 1;
        for (int k = 1; k <= K; ++k)
            if (seen[k]) present.push_back(k);
    } else {
        for (R_xlen_t i = 0; i < n; ++i)
            if (status[i] >= 1 && status[i] <= K) present.push_back(status[i]);
        std::sort(present.begin(), present.end());
        present.erase(std::unique(present.begin(), present.end()), present.end());
    }
    return present;
}

void build_subject_table(const Rcpp::IntegerVector& subj,
                         const Rcpp::IntegerVector& cluster,
                         const Rcpp::NumericVector& time,
                         const Rcpp::IntegerVector& status,
                         int nsubj, int K, bool strict,
                         subject_table& table) {
    const int n = static_cast<int>(subj.size());
    const level_map level_of(status, K);
    const int levels = level_of.levels();

    subject_slots slots(nsubj, n);
    // The table proper exists only when every subject can have a record.
    if (slots.dense) {
        table.subj_cluster = zero_integers(nsubj);
        table.levels = levels;
        table.event_time.assign(static_cast<size_t>(nsubj) * levels, none);
        table.terminal_time.assign(static_cast<size_t>(nsubj), none);
    }
    int* subj_cluster = slots.dense ? table.subj_cluster.begin() : nullptr;

    for (int i = 0; i < n; ++i) {
        const int s = subj[i];
        const int cl = cluster[i];
        const double t = time[i];
        const int k = status[i];

        if (s < 1 || s > nsubj) fail(failure::subject_range);
        if (!(t >= 0 && t < none)) fail(failure::time_range, at_record(i));
        if (k < 0 || k > K) fail(failure::status_range);

        const int slot = slots.slot(s);
        std::uint8_t& flags = slots.flags[slot];
        int& first_cluster = slots.dense ? subj_cluster[slot] : slots.cluster[slot];
        if (flags & HAS_RECORD) {
            if (cl != first_cluster) fail(failure::subject_in_clusters, at_record(i));
        } else {
            first_cluster = cl;
            flags |= HAS_RECORD;
        }

        if (k == 0) {
            if (flags & HAS_CENSOR) fail(failure::censor_records, at_record(i));
            flags |= HAS_CENSOR;
        } else if (k == K) {
            if (flags & HAS_FATAL) fail(failure::fatal_records, at_record(i));
            flags |= HAS_FATAL;
        }
        if (!slots.dense) continue;

        // A subject with both a censoring and a fatal record fails the subject
        // pass, so the terminal time can be taken from whichever comes.
        if (k == 0 || k == K) table.terminal_time[slot] = t;
        if (k >= 1) {
            double& entry = table.event_time[static_cast<size_t>(slot) * levels + level_of(k)];
            if (t < entry) entry = t;
        }
    }

    if (slots.dense) {
        for (int s = 1; s <= nsubj; ++s) check_subject(slots.flags[s - 1], s);
    } else {
        // Subjects in index order up to the first index without records, which
        // must exist since there are more subjects than records.
        std::vector<int> present;
        present.reserve(slots.sparse.size());
        for (const auto& entry : slots.sparse) present.push_back(entry.first);
        std::sort(present.begin(), present.end());
        size_t i = 0;
        for (; i < present.size() && present[i] == static_cast<int>(i) + 1; ++i)
            check_subject(slots.flags[slots.sparse[present[i]]], present[i]);
        check_subject(0, static_cast<int>(i) + 1);
    }

    if (strict) {
        for (int i = 0; i < n; ++i) {
            const double terminal = table.terminal_time[subj[i] - 1];
            if (terminal < none && time[i] > terminal)
                fail(failure::record_after_end, at_record(i));
        }
    }
}

treatment_labels build_treatment_labels(const Rcpp::IntegerVector& subj,
                                        const Rcpp::IntegerVector& trt,
                                        int nsubj, int nclust,
                                        const Rcpp::IntegerVector& subj_cluster) {
    treatment_labels labels;
    const int n = static_cast<int>(subj.size());

    labels.subj_trt = zero_integers(nsubj);
    int* subj_trt = labels.subj_trt.begin();
    {
        std::vector<std::uint8_t> labelled(static_cast<size_t>(nsubj), 0);
        for (int i = 0; i < n; ++i) {
            const int s = subj[i] - 1;
            const int t = trt[i];
            if (t != 0 && t != 1) fail(failure::arm_coding);
            if (labelled[s]) {
                if (subj_trt[s] != t) fail(failure::arm_within_subject, at_record(i));
                continue;
            }
            subj_trt[s] = t;
            labelled[s] = 1;
        }
        for (int s = 0; s < nsubj; ++s)
            if (!labelled[s]) fail(failure::unlabelled_subject);
    }

    // A failing call costs memory in proportion to its subjects, however large
    // its labels: both arms are checked before the per-cluster vectors exist,
    // and so is one arm per cluster when the labels outnumber the subjects.
    // The arms can go first: with one arm missing every cluster is trivially
    // constant, so the order of the two messages is unchanged.
    labels.treated_subjects.reserve(static_cast<size_t>(nsubj));
    labels.control_subjects.reserve(static_cast<size_t>(nsubj));
    for (int s = 0; s < nsubj; ++s)
        (subj_trt[s] == 1 ? labels.treated_subjects : labels.control_subjects).push_back(s);
    labels.n1 = static_cast<int>(labels.treated_subjects.size());
    labels.n0 = static_cast<int>(labels.control_subjects.size());
    if (labels.n1 == 0 || labels.n0 == 0) fail(failure::one_arm);
    if (nclust > nsubj) check_cluster_arms(subj_trt, subj_cluster, nsubj);

    labels.A_clust = zero_integers(nclust);
    labels.N_clust = zero_integers(nclust);
    int* A_clust = labels.A_clust.begin();
    int* N_clust = labels.N_clust.begin();
    for (int s = 0; s < nsubj; ++s) {
        const int c = subj_cluster[s] - 1;
        // A cluster is labelled once it has counted a subject.
        if (N_clust[c]++ > 0) {
            if (A_clust[c] != subj_trt[s]) fail(failure::arm_within_cluster, at_cluster(c + 1));
            continue;
        }
        A_clust[c] = subj_trt[s];
    }
    return labels;
}

Rcpp::IntegerVector cluster_arms_cpp(const Rcpp::IntegerVector& subj,
                                     const Rcpp::IntegerVector& cluster,
                                     const Rcpp::IntegerVector& trt) {
    const R_xlen_t n = subj.size();
    if (cluster.size() != n || trt.size() != n) fail(failure::arm_record_lengths);
    check_record_count(n);
    const int nsubj = largest_from_zero(subj);
    const int nclust = largest_from_zero(cluster);
    // Each subject's cluster is that of its first record; 0 until it has one.
    Rcpp::IntegerVector subj_cluster = zero_integers(nsubj);
    for (int i = 0; i < static_cast<int>(n); ++i) {
        const int s = subj[i];
        const int c = cluster[i];
        if (s < 1) fail(failure::subject_code_range);
        if (c < 1) fail(failure::cluster_code_range);
        int& first = subj_cluster[s - 1];
        if (first == 0) {
            first = c;
        } else if (first != c) {
            fail(failure::subject_in_clusters, at_record(i));
        }
    }
    // A subject without records is refused as unlabelled before any cluster
    // is looked at, so its cluster code 0 is never used.
    return build_treatment_labels(subj, trt, nsubj, nclust, subj_cluster).A_clust;
}

}  // namespace pelmora
