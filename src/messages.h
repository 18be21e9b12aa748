// Every message the library and the R interface's routines fail with, each
// written once, and the one exception that carries it. Code that fails calls
// fail() with the failure's code (and, where the check met a particular
// record, subject or cluster, that place); the entry layers turn the
// exception into R's error. The R side tells failures apart by their names,
// never by their texts, so a text can be reworded here alone.
//
// Each failure is one entry of PELMORA_FAILURES: its name (the enum's and the
// R side's) and its text. A text with a `%` is a printf format, filled by
// fail_with()'s arguments.
#ifndef PELMORA_MESSAGES_H
#define PELMORA_MESSAGES_H

#include <cstddef>
#include <cstdio>
#include <exception>
#include <string>
#include <utility>

namespace pelmora {

// Takes the name of a macro X and applies it to each name and text pair. It is expanded twice
// below, once into the enum and once into the table, so one list fixes the order of both. Notes
// inside it must be block comments: the backslashes join the lines before comments are removed, so
// a line comment would swallow every entry after it. An entry other than the last needs its
// trailing backslash, and a text may hold commas only because it is a quoted string.
#define PELMORA_FAILURES(X)                                                                     \
    /* Record intake (intake.cpp), in the order of its checks. */                               \
    X(record_lengths,                                                                           \
      "subj, cluster, time, status must have the same length.")                                 \
    X(record_lengths_arm,                                                                       \
      "subj, cluster, trt, time, status must have the same length.")                            \
    X(too_many_records,                                                                         \
      "Too many records: at most 2147483647 records are supported.")                            \
    X(nsubj_not_inferred,                                                                       \
      "Cannot infer nsubj: subj must be positive integers.")                                    \
    X(fatal_not_inferred,                                                                       \
      "Cannot infer K: no positive status found; fatal level must exist as max(status).")       \
    X(cluster_label,                                                                            \
      "cluster must be positive integers.")                                                     \
    X(no_cluster_label,                                                                         \
      "cluster labels must be positive integers.")                                              \
    X(subject_range,                                                                            \
      "subj must be in 1..nsubj.")                                                              \
    X(time_range,                                                                               \
      "time must be finite and >= 0.")                                                          \
    X(status_range,                                                                             \
      "status must be in 0..K, where K is fatal=max(status).")                                  \
    X(subject_in_clusters,                                                                      \
      "A subject appears in multiple clusters (invalid).")                                      \
    X(censor_records,                                                                           \
      "A subject has multiple censor (0) records (invalid).")                                   \
    X(fatal_records,                                                                            \
      "A subject has multiple fatal (K) records (invalid).")                                    \
    X(subject_without_records,                                                                  \
      "Some subj indices in 1..nsubj have no records (invalid).")                               \
    X(censor_and_fatal,                                                                         \
      "A subject has both censor(0) and fatal(K) records (invalid).")                           \
    X(record_after_end,                                                                         \
      "Found a record after the subject's terminal time (strict=TRUE).")                        \
    X(arm_coding,                                                                               \
      "trt must be coded 0/1.")                                                                 \
    X(arm_within_subject,                                                                       \
      "Treatment varies within subject (invalid).")                                             \
    X(unlabelled_subject,                                                                       \
      "Some subjects missing treatment label (invalid).")                                       \
    X(one_arm,                                                                                  \
      "Need at least one treated and one control subject.")                                     \
    X(arm_within_cluster,                                                                       \
      "Treatment not constant within cluster (invalid CRT).")                                   \
    X(arm_record_lengths,                                                                       \
      "subject codes, cluster codes and arms differ in length.")                                \
    /* The routines' own arguments and invariants (tallies.cpp, r_vectors.cpp). */              \
    X(score_type,                                                                               \
      "score must be a double vector (NA for none), or NULL.")                                  \
    X(score_length,                                                                             \
      "score must have one value per subject (%d), not %lld.")                                  \
    X(margin_range,                                                                             \
      "margin must be a number >= 0.")                                                          \
    X(thread_count,                                                                             \
      "threads must be a whole number >= 1.")                                                   \
    X(avx2_unavailable,                                                                         \
      "The AVX2 pair kernel is not available on this processor.")                               \
    X(stored_levels,                                                                            \
      "Internal error: stored levels do not match the statuses.")                               \
    X(subject_cluster_range,                                                                    \
      "Internal error: subj_cluster out of range.")                                             \
    /* R's own words for the same refusal. */                                                   \
    X(no_memory,                                                                                \
      "cannot allocate vector of size %0.1f Gb")                                                \
    /* The per-record work behind the R functions (records.cpp). */                             \
    X(end_record_lengths,                                                                       \
      "subject codes and statuses differ in length.")                                           \
    X(subject_code_range,                                                                       \
      "subject code out of range.")                                                             \
    X(late_record_lengths,                                                                      \
      "subject codes, times and statuses differ in length.")                                    \
    X(status_type,                                                                              \
      "statuses must be an integer or double vector.")                                          \
    X(subject_value_lengths,                                                                    \
      "subject codes and values differ in length.")                                             \
    X(subject_value_type,                                                                       \
      "values of subjects must be an integer or double vector.")                                \
    X(missing_value_type,                                                                       \
      "missing values are looked for in logical, integer, double or character vectors only.")    \
    X(factor_code_type,                                                                         \
      "factor codes must be an integer vector.")                                                \
    X(tally_lengths,                                                                            \
      "subject tallies differ in length.")                                                      \
    X(cluster_code_range,                                                                       \
      "cluster code out of range.")                                                             \
    X(level_counts_malformed,                                                                   \
      "counts by level are malformed.")                                                         \
    X(level_counts_without_score,                                                               \
      "counts by level lack the score tier.")                                                   \
    /* Re-randomisation (rerandomisation.cpp). */                                               \
    X(design_lengths,                                                                           \
      "sizes, scores and stratum must have one entry per cluster.")                             \
    X(undecided_shape,                                                                          \
      "undecided must be an m x m matrix or empty.")                                            \
    X(stratum_range,                                                                            \
      "stratum must lie in 1..number of strata.")                                               \
    X(rank_range,                                                                               \
      "enumerated ranks beyond the number of assignments.")                                     \
    X(allocation_columns,                                                                       \
      "allocations: columns out of range.")                                                     \
    X(allocation_values,                                                                        \
      "allocations must be 0 or 1.")                                                            \
    X(treated_count_strata,                                                                     \
      "treated_count must have one entry per stratum.")                                         \
    X(treated_count_range,                                                                      \
      "treated_count must lie in 0..clusters of the stratum.")                                  \
    X(draw_range,                                                                               \
      "first and count must be whole numbers, 0 or more.")                                      \
    X(assignment_source,                                                                        \
      "source must be allocations, enumerate or random.")                                       \
    X(subjects_strata,                                                                          \
      "subjects must be split by the clusters and strata of the design.")                       \
    /* Re-randomisation of the adjusted statistic (adjusted_rerandomisation.cpp). */            \
    X(adjusted_lengths,                                                                         \
      "sizes, stratum and arms must have one entry per cluster.")                               \
    X(cluster_matrices_shape,                                                                   \
      "net scores and undecided pairs must be m x m, or one block per stratum.")               \
    X(covariate_sums_shape,                                                                     \
      "covariate sums must have one row per cluster and at least one column.")                  \
    X(adjusted_statistic,                                                                       \
      "statistic must be net_benefit, win_ratio or win_odds.")

// Enumerators get no explicit values, so they count up from 0 in list order: record_lengths is 0,
// record_lengths_arm 1, too_many_records 2. The table lookup depends on this, and a value set by
// hand would shift later codes off their entries. Inserting or moving an entry renumbers those
// after it, so a stored number does not identify a failure across such a change; the name does.
enum class failure : int {
// Keeps the name and drops the text. The comma left after the last enumerator is allowed in an
// enum.
#define PELMORA_FAILURE_CODE(name, text) name,
    PELMORA_FAILURES(PELMORA_FAILURE_CODE)
#undef PELMORA_FAILURE_CODE
};

// Both pointers refer to string literals, which live as long as the program, so an entry can be
// copied freely and nothing has to be released.
struct failure_entry {
    // Made by stringizing the enumerator, so failure::subject_range has exactly "subject_range"
    // here. Renaming an enumerator therefore also changes the string the R side matches on.
    const char* name;  // what the R side knows the failure by
    // Either the finished message or a printf format. Two entries are formats: score_length, which
    // takes an int and then a long long, and no_memory, which takes a double.
    const char* text;
};

// Entry i is failure i, by construction.
inline constexpr failure_entry failure_catalogue[] = {
#define PELMORA_FAILURE_ENTRY(name, text) {#name, text},
    PELMORA_FAILURES(PELMORA_FAILURE_ENTRY)
#undef PELMORA_FAILURE_ENTRY
};

// Size of the whole array over the size of one entry. It follows the list by itself, and valid
// codes, read as integers, run from 0 to failure_count - 1.
inline constexpr std::size_t failure_count =
    sizeof(failure_catalogue) / sizeof(failure_catalogue[0]);

// The reference points into the constant table and stays valid for the whole program. The index is
// not checked, so the code must be one of the enumerators; an integer cast to failure has to be
// below failure_count and not negative.
inline const failure_entry& catalogue_entry(failure code) {
    // A scoped enum does not convert to an integer by itself, hence the cast.
    return failure_catalogue[static_cast<std::size_t>(code)];
}

// Where a failing check met the data: a record's position from 1, a subject
// or cluster code from 1; 0 where the check names none of them.
struct failure_site {
    // Because places count from 1, 0 is free to mean none. Position 0 of a loop is stored as 1,
    // and position 2147483646, the last one under the limit stated by too_many_records, becomes
    // 2147483647, which still fits an int. The helpers below fill the three fields by position, so
    // reordering them would put a subject's code where a record or cluster is expected, without a
    // compile error.
    int record = 0;
    int subject = 0;
    int cluster = 0;
};

// `position` counts records from 0, as the loops over them do.
inline failure_site at_record(int position) { return {position + 1, 0, 0}; }
// Unlike at_record, this adds nothing: at_subject(4) gives {0, 4, 0}. A caller holding an index
// from 0 must add 1 first, or its first subject would read as no subject at all.
inline failure_site at_subject(int code) { return {0, code, 0}; }
// Takes the code from 1 as it stands, as at_subject does: at_cluster(2) gives {0, 0, 2}.
inline failure_site at_cluster(int code) { return {0, 0, code}; }

// Holds all that a handler needs once the failing function's locals are gone: the code, its own
// copy of the text and the place. Deriving from std::exception lets a general handler catch it too
// and still read the text through what().
class library_error : public std::exception {
public:
    // The message comes by value and is moved into the member, so the string built at the throw is
    // handed over rather than copied a second time.
    library_error(failure code, std::string message, failure_site site)
        : code_(code), message_(std::move(message)), site_(site) {}
    // The pointer leads into message_, so it is good only while the exception object lives. A
    // handler that needs the text after its catch block must copy it before leaving. The noexcept
    // is required, as an override may not promise less than std::exception::what().
    const char* what() const noexcept override { return message_.c_str(); }
    // The failure's name is not stored here; catalogue_entry(code()).name yields it.
    failure code() const { return code_; }
    // Refers to a member, so it lasts no longer than the exception. All three fields are 0 when
    // the failure was raised without a place, as with fail_with().
    const failure_site& site() const { return site_; }

private:
    failure code_;
    // An owned string and not a pointer, because fail_with() builds its text in a local buffer
    // that is gone once the throw leaves it.
    std::string message_;
    failure_site site_;
};

// Being noreturn, it can end a branch of a function that returns a value, with no return statement
// after it. The place is optional: fail(failure::time_range, at_record(4)) reports record 5 with
// subject and cluster 0, and without the second argument all three are 0.
[[noreturn]] inline void fail(failure code, failure_site site = {}) {
    // The text is carried as written and does not pass through printf. An entry with conversions
    // would show them raw, for example "(%d)", so such entries go through fail_with().
    throw library_error(code, catalogue_entry(code).text, site);
}

// A failure whose text is a format: the arguments fill it in order.
template <typename... Values>
[[noreturn]] void fail_with(failure code, Values... values) {
    // Room for 255 characters and the terminating null; snprintf cuts off anything longer instead
    // of writing past the end. The score_length text has 47 fixed characters, and a 32-bit int and
    // a 64-bit long long add at most 11 and 20, so it needs no more than 78.
    char message[256];
    // The format is looked up at run time, so the compiler cannot match the arguments to it: their
    // number, order and types must fit the entry exactly. With score_length, the arguments 10 and
    // 12LL give "score must have one value per subject (10), not 12."; a count of another integer
    // type must be cast to long long first.
    std::snprintf(message, sizeof message, catalogue_entry(code).text, values...);
    // The buffer is copied into a std::string before the function is left. The site is empty
    // because the pack takes every argument after the code as a value for the format, which leaves
    // no way to pass a place.
    throw library_error(code, message, {});
}

}  // namespace pelmora

#endif
