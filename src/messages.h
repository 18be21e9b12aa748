// Every message the library and the R interface's routines fail with, each
// written once, and the one exception that carries it. Code that fails calls
// fail() with the failure's code (and, where the check met a particular
// record, subject or cluster, that place); the entry layers turn the
// exception into R's error. The R side tells failures apart by their names,
// never by their texts, so a text can be reworded here alone.
//
// A text with a `%` is a printf format, filled by fail()'s extra arguments.
#ifndef PELMORA_MESSAGES_H
#define PELMORA_MESSAGES_H

#include <cstddef>
#include <cstdio>
#include <exception>
#include <string>
#include <utility>

namespace pelmora {

enum class failure : int {
    // Record intake (intake.cpp), in the order of the checks.
    record_lengths,
    record_lengths_arm,
    too_many_records,
    nsubj_not_inferred,
    fatal_not_inferred,
    cluster_label,
    no_cluster_label,
    subject_range,
    time_range,
    status_range,
    subject_in_clusters,
    censor_records,
    fatal_records,
    subject_without_records,
    censor_and_fatal,
    record_after_end,
    arm_coding,
    arm_within_subject,
    unlabelled_subject,
    one_arm,
    arm_within_cluster,
    arm_record_lengths,
    // The routines' own arguments and invariants (tallies.cpp, r_vectors.cpp).
    score_type,
    score_length,
    margin_range,
    thread_count,
    avx2_unavailable,
    stored_levels,
    subject_cluster_range,
    no_memory,
    // The per-record work behind the R functions (records.cpp).
    end_record_lengths,
    subject_code_range,
    tally_lengths,
    cluster_code_range,
    level_counts_malformed,
    level_counts_without_score,
    // Re-randomisation (rerandomisation.cpp).
    design_lengths,
    undecided_shape,
    stratum_range,
    rank_range,
    allocation_columns,
    allocation_values,
    treated_count_strata,
    treated_count_range,
    draw_range,
    assignment_source,
};

struct failure_entry {
    failure code;
    const char* name;  // what the R side knows the failure by
    const char* text;
};

inline constexpr failure_entry failure_catalogue[] = {
    {failure::record_lengths, "record_lengths",
     "subj, cluster, time, status must have the same length."},
    {failure::record_lengths_arm, "record_lengths_arm",
     "subj, cluster, trt, time, status must have the same length."},
    {failure::too_many_records, "too_many_records",
     "Too many records: at most 2147483647 records are supported."},
    {failure::nsubj_not_inferred, "nsubj_not_inferred",
     "Cannot infer nsubj: subj must be positive integers."},
    {failure::fatal_not_inferred, "fatal_not_inferred",
     "Cannot infer K: no positive status found; fatal level must exist as max(status)."},
    {failure::cluster_label, "cluster_label", "cluster must be positive integers."},
    {failure::no_cluster_label, "no_cluster_label", "cluster labels must be positive integers."},
    {failure::subject_range, "subject_range", "subj must be in 1..nsubj."},
    {failure::time_range, "time_range", "time must be finite and >= 0."},
    {failure::status_range, "status_range",
     "status must be in 0..K, where K is fatal=max(status)."},
    {failure::subject_in_clusters, "subject_in_clusters",
     "A subject appears in multiple clusters (invalid)."},
    {failure::censor_records, "censor_records",
     "A subject has multiple censor (0) records (invalid)."},
    {failure::fatal_records, "fatal_records",
     "A subject has multiple fatal (K) records (invalid)."},
    {failure::subject_without_records, "subject_without_records",
     "Some subj indices in 1..nsubj have no records (invalid)."},
    {failure::censor_and_fatal, "censor_and_fatal",
     "A subject has both censor(0) and fatal(K) records (invalid)."},
    {failure::record_after_end, "record_after_end",
     "Found a record after the subject's terminal time (strict=TRUE)."},
    {failure::arm_coding, "arm_coding", "trt must be coded 0/1."},
    {failure::arm_within_subject, "arm_within_subject",
     "Treatment varies within subject (invalid)."},
    {failure::unlabelled_subject, "unlabelled_subject",
     "Some subjects missing treatment label (invalid)."},
    {failure::one_arm, "one_arm", "Need at least one treated and one control subject."},
    {failure::arm_within_cluster, "arm_within_cluster",
     "Treatment not constant within cluster (invalid CRT)."},
    {failure::arm_record_lengths, "arm_record_lengths",
     "subject codes, cluster codes and arms differ in length."},
    {failure::score_type, "score_type", "score must be a double vector (NA for none), or NULL."},
    {failure::score_length, "score_length",
     "score must have one value per subject (%d), not %lld."},
    {failure::margin_range, "margin_range", "margin must be a number >= 0."},
    {failure::thread_count, "thread_count", "threads must be a whole number >= 1."},
    {failure::avx2_unavailable, "avx2_unavailable",
     "The AVX2 pair kernel is not available on this processor."},
    {failure::stored_levels, "stored_levels",
     "Internal error: stored levels do not match the statuses."},
    {failure::subject_cluster_range, "subject_cluster_range",
     "Internal error: subj_cluster out of range."},
    // R's own words for the same refusal.
    {failure::no_memory, "no_memory", "cannot allocate vector of size %0.1f Gb"},
    {failure::end_record_lengths, "end_record_lengths",
     "subject codes and statuses differ in length."},
    {failure::subject_code_range, "subject_code_range", "subject code out of range."},
    {failure::tally_lengths, "tally_lengths", "subject tallies differ in length."},
    {failure::cluster_code_range, "cluster_code_range", "cluster code out of range."},
    {failure::level_counts_malformed, "level_counts_malformed", "counts by level are malformed."},
    {failure::level_counts_without_score, "level_counts_without_score",
     "counts by level lack the score tier."},
    {failure::design_lengths, "design_lengths",
     "sizes, scores and stratum must have one entry per cluster."},
    {failure::undecided_shape, "undecided_shape", "undecided must be an m x m matrix or empty."},
    {failure::stratum_range, "stratum_range", "stratum must lie in 1..number of strata."},
    {failure::rank_range, "rank_range", "enumerated ranks beyond the number of assignments."},
    {failure::allocation_columns, "allocation_columns", "allocations: columns out of range."},
    {failure::allocation_values, "allocation_values", "allocations must be 0 or 1."},
    {failure::treated_count_strata, "treated_count_strata",
     "treated_count must have one entry per stratum."},
    {failure::treated_count_range, "treated_count_range",
     "treated_count must lie in 0..clusters of the stratum."},
    {failure::draw_range, "draw_range", "first and count must be whole numbers, 0 or more."},
    {failure::assignment_source, "assignment_source",
     "source must be allocations, enumerate or random."},
};

inline constexpr std::size_t failure_count =
    sizeof(failure_catalogue) / sizeof(failure_catalogue[0]);

// The catalogue is looked up by code: entry i must be failure i.
constexpr bool catalogue_in_code_order() {
    for (std::size_t i = 0; i < failure_count; ++i)
        if (static_cast<std::size_t>(failure_catalogue[i].code) != i) return false;
    return true;
}
static_assert(catalogue_in_code_order(), "failure_catalogue must list the failures in code order");

inline const failure_entry& catalogue_entry(failure code) {
    return failure_catalogue[static_cast<std::size_t>(code)];
}

// Where a failing check met the data: a record's position from 1, a subject
// or cluster code from 1; 0 where the check names none of them.
struct failure_site {
    int record = 0;
    int subject = 0;
    int cluster = 0;
};

// `position` counts records from 0, as the loops over them do.
inline failure_site at_record(int position) { return {position + 1, 0, 0}; }
inline failure_site at_subject(int code) { return {0, code, 0}; }
inline failure_site at_cluster(int code) { return {0, 0, code}; }

class library_error : public std::exception {
public:
    library_error(failure code, std::string message, failure_site site)
        : code_(code), message_(std::move(message)), site_(site) {}
    const char* what() const noexcept override { return message_.c_str(); }
    failure code() const { return code_; }
    const failure_site& site() const { return site_; }

private:
    failure code_;
    std::string message_;
    failure_site site_;
};

[[noreturn]] inline void fail(failure code, failure_site site = {}) {
    throw library_error(code, catalogue_entry(code).text, site);
}

// A failure whose text is a format: the arguments fill it in order.
template <typename... Values>
[[noreturn]] void fail_with(failure code, Values... values) {
    char message[256];
    std::snprintf(message, sizeof message, catalogue_entry(code).text, values...);
    throw library_error(code, message, {});
}

}  // namespace pelmora

#endif
