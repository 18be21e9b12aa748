/*
 * Turns columns of records into dense codes, flags, per-subject values, cluster sums and the table
 * of levels, in plain loops over R vectors. The functions keep no state between calls, so they can
 * be called in any order; cluster_totals_cpp hands its sums to add_cluster_totals, and
 * highest_below_cpp picks the type for its template. Subject and cluster codes count from 1 and
 * index arrays as code less one, after a range check that also stops NA, which R stores as
 * INT_MIN. Record positions and the count of late records travel as doubles, since a long vector
 * can pass INT_MAX.
 */
#include "records.h"
#include "messages.h"
#include "r_vectors.h"
#include "scratch.h"

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

namespace pelmora {

SEXP dense_integer_codes_cpp(const Rcpp::IntegerVector& x) {
    const R_xlen_t n = x.size();
    if (n == 0) return R_NilValue;
    int low = x[0];
    int high = x[0];
    for (R_xlen_t i = 1; i < n; ++i) {
        if (x[i] < low) low = x[i];
        if (x[i] > high) high = x[i];
    }
    // The span in doubles: high - low overflows an int for labels of both signs.
    const double span = static_cast<double>(high) - low + 1;
    // -INT_MAX is the one value whose offset from 1 the R form cannot hold.
    if (span > 4.0 * static_cast<double>(n) + 1e4 || low == -INT_MAX) return R_NilValue;
    // The cast comes after the test of the span, which bounds the table allocated next by the
    // number of records.
    const size_t width = static_cast<size_t>(span);
    // code_of[v - low] is first a flag (value present), then the value's code.
    std::vector<int> code_of(width, 0);
    // Offsets in 64 bits: the span may pass INT_MAX on a table of billions of records.
    auto offset = [low](int v) { return static_cast<size_t>(static_cast<long long>(v) - low); };
    for (R_xlen_t i = 0; i < n; ++i) code_of[offset(x[i])] = 1;
    int distinct = 0;
    // Walking the offsets upwards is what makes the codes follow the order of the values. Absent
    // values keep 0, which is no code, so the later passes can still tell them apart.
    for (size_t v = 0; v < width; ++v)
        if (code_of[v]) code_of[v] = ++distinct;
    Rcpp::IntegerVector ids(distinct);
    // Labels 1..n without a gap are their own codes: no copy of a column of
    // ten million records.
    if (low == 1 && static_cast<size_t>(distinct) == width && ATTRIB(x) == R_NilValue) {
        // Repeats are allowed here: 1,2,2,3 has three distinct values over a width of three, so
        // each value is already its own code.
        for (int v = 0; v < distinct; ++v) ids[v] = v + 1;
        return Rcpp::List::create(Rcpp::Named("code") = x, Rcpp::Named("ids") = ids);
    }
    Rcpp::IntegerVector code = unset_integers(n);
    for (R_xlen_t i = 0; i < n; ++i) code[i] = code_of[offset(x[i])];
    // Inverts the table: the value with code c goes to ids[c - 1]. The sum is formed in 64 bits
    // because v alone may pass INT_MAX, while low + v is at most `high` and fits an int again.
    for (size_t v = 0; v < width; ++v)
        if (code_of[v]) ids[code_of[v] - 1] = static_cast<int>(low + static_cast<long long>(v));
    return Rcpp::List::create(Rcpp::Named("code") = code, Rcpp::Named("ids") = ids);
}

Rcpp::LogicalVector end_records_cpp(const Rcpp::IntegerVector& subj, int n_subjects,
                                    const Rcpp::IntegerVector& status, double fatal) {
    if (subj.size() != status.size())
        fail(failure::end_record_lengths);
    Rcpp::LogicalVector has_end(n_subjects);
    const R_xlen_t n = subj.size();
    for (R_xlen_t i = 0; i < n; ++i) {
        // `fatal` is a double, so the status is widened for the comparison, which is exact for any
        // int. Records with other statuses are passed over before their subject code is looked at.
        if (status[i] != 0 && static_cast<double>(status[i]) != fatal) continue;
        const int s = subj[i];
        if (s < 1 || s > n_subjects) fail(failure::subject_code_range);
        has_end[s - 1] = TRUE;
    }
    return has_end;
}

double first_missing_cpp(SEXP x) {
    const R_xlen_t n = XLENGTH(x);
    R_xlen_t i = 0;
    switch (TYPEOF(x)) {
    case LGLSXP:
    case INTSXP: {
        // R stores a logical NA as the same int as an integer NA, so one scan serves both types.
        const int* v = TYPEOF(x) == LGLSXP ? LOGICAL(x) : INTEGER(x);
        while (i < n && v[i] != NA_INTEGER) ++i;
        break;
    }
    case REALSXP: {
        // NaN is missing too, as is.na() has it.
        const double* v = REAL(x);
        while (i < n && !ISNAN(v[i])) ++i;
        break;
    }
    case STRSXP:
        while (i < n && STRING_ELT(x, i) != NA_STRING) ++i;
        break;
    default:
        fail(failure::missing_value_type);
    }
    // A scan that stopped early left i on the missing value, counted from 0; one that ran to the
    // end left i == n, which includes the empty vector.
    return i < n ? static_cast<double>(i + 1) : 0.0;
}

// One pass does both jobs. With subjects 1,2,1 and values 5,7,6 the value is 5,7 and the row is 3,
// where subject 1 departs from its first 5.
Rcpp::List subject_values_cpp(const Rcpp::IntegerVector& subj, int n_subjects, SEXP x) {
    if (TYPEOF(x) != INTSXP && TYPEOF(x) != REALSXP) fail(failure::subject_value_type);
    const R_xlen_t n = subj.size();
    if (XLENGTH(x) != n) fail(failure::subject_value_lengths);
    const bool integer = TYPEOF(x) == INTSXP;
    const int* xi = integer ? INTEGER(x) : nullptr;
    const double* xd = integer ? nullptr : REAL(x);
    // As as.double() has them: an integer NA is NA_real_.
    auto value_at = [&](R_xlen_t i) {
        if (!integer) return xd[i];
        return xi[i] == NA_INTEGER ? NA_REAL : static_cast<double>(xi[i]);
    };
    // A subject without a record keeps NA; `seen` tells whether its first
    // record has been met (its value may be NA itself).
    Rcpp::NumericVector value(n_subjects, NA_REAL);
    std::vector<unsigned char> seen(static_cast<size_t>(n_subjects), 0);
    double row = 0;
    for (R_xlen_t i = 0; i < n; ++i) {
        const int s = subj[i];
        if (s < 1 || s > n_subjects) fail(failure::subject_code_range);
        const size_t k = static_cast<size_t>(s - 1);
        const double v = value_at(i);
        if (!seen[k]) {
            seen[k] = 1;
            value[static_cast<R_xlen_t>(k)] = v;
            continue;
        }
        // Once a row is found it stays the first, but the loop runs on: later subjects still need
        // their first value, and later codes their range check.
        if (row > 0) continue;
        const double first = value[static_cast<R_xlen_t>(k)];
        // NaN never equals itself under ==, so the missing cases are settled first. NA and NaN
        // count as the same here, ISNAN being true of both.
        const bool same = ISNAN(v) ? ISNAN(first) : !ISNAN(first) && v == first;
        if (!same) row = static_cast<double>(i + 1);
    }
    return Rcpp::List::create(Rcpp::Named("value") = value, Rcpp::Named("row") = row);
}

// Two passes are needed because the end record may stand after the late one. A subject with an
// event at 5, then an end record at 3, has one late record, known only once every end time is
// settled.
Rcpp::List late_records_cpp(const Rcpp::IntegerVector& subj, int n_subjects,
                            const Rcpp::NumericVector& time, const Rcpp::IntegerVector& status,
                            int fatal) {
    const R_xlen_t n = subj.size();
    if (time.size() != n || status.size() != n) fail(failure::late_record_lengths);
    // +infinity: no end record, so no record of the subject is late. An end
    // record overwrites an earlier one, as assignment in record order does.
    scratch<double> end_time(static_cast<size_t>(n_subjects), R_PosInf);
    for (R_xlen_t i = 0; i < n; ++i) {
        const int s = subj[i];
        if (s < 1 || s > n_subjects) fail(failure::subject_code_range);
        if (status[i] == 0 || status[i] == fatal) end_time[static_cast<size_t>(s - 1)] = time[i];
    }
    double late = 0;
    scratch<unsigned char> has_late(static_cast<size_t>(n_subjects), 0);
    // The first pass has checked every code, so this one indexes without a test. The comparison is
    // strict: a record at the end time itself, the end record included, is not late.
    for (R_xlen_t i = 0; i < n; ++i) {
        const size_t s = static_cast<size_t>(subj[i] - 1);
        if (time[i] > end_time[s]) {
            late += 1;
            has_late[s] = 1;
        }
    }
    std::vector<int> who;
    if (late > 0)
        for (size_t s = 0; s < has_late.size(); ++s)
            if (has_late[s]) who.push_back(static_cast<int>(s) + 1);
    return Rcpp::List::create(Rcpp::Named("records") = late,
                              Rcpp::Named("subjects") = Rcpp::wrap(who));
}

namespace {

// The largest of x below `top`, as max(x[x < top]) of the statuses' type;
// the double 0 of R's `else 0` when no status lies below.
template <class Value>
SEXP highest_below(const Value* x, R_xlen_t n, double top) {
    // A flag rather than a starting value marks that nothing is found yet: with the single status
    // -3 and a top of 0 the answer is -3, which a plain maximum begun at 0 would miss.
    bool found = false;
    Value highest = 0;
    for (R_xlen_t i = 0; i < n; ++i) {
        if (x[i] < top && (!found || x[i] > highest)) {
            highest = x[i];
            found = true;
        }
    }
    return found ? Rcpp::wrap(highest) : Rcpp::wrap(0.0);
}

}  // namespace

SEXP highest_below_cpp(SEXP status, double top) {
    const R_xlen_t n = XLENGTH(status);
    if (TYPEOF(status) == INTSXP) return highest_below(INTEGER(status), n, top);
    if (TYPEOF(status) == REALSXP) return highest_below(REAL(status), n, top);
    fail(failure::status_type);
}

// Stops at the first value that is neither 0 nor 1, a missing one included, and so answers FALSE
// there. An empty vector gives TRUE. A logical vector is another type to R and gives NA.
SEXP all_zero_one_cpp(SEXP x) {
    const R_xlen_t n = XLENGTH(x);
    R_xlen_t i = 0;
    if (TYPEOF(x) == INTSXP) {
        const int* v = INTEGER(x);
        while (i < n && (v[i] == 0 || v[i] == 1)) ++i;
    } else if (TYPEOF(x) == REALSXP) {
        const double* v = REAL(x);
        while (i < n && (v[i] == 0 || v[i] == 1)) ++i;
    } else {
        return Rf_ScalarLogical(NA_LOGICAL);
    }
    return Rf_ScalarLogical(i == n);
}

Rcpp::IntegerVector codes_from_zero_cpp(SEXP x) {
    if (TYPEOF(x) != INTSXP) fail(failure::factor_code_type);
    const R_xlen_t n = XLENGTH(x);
    const int* code = INTEGER(x);
    Rcpp::IntegerVector out = unset_integers(n);
    // NA is kept apart because it is INT_MIN, and taking one from it would overflow an int.
    for (R_xlen_t i = 0; i < n; ++i) out[i] = code[i] == NA_INTEGER ? NA_INTEGER : code[i] - 1;
    return out;
}

Rcpp::List cluster_totals_cpp(const Rcpp::IntegerVector& key, const Rcpp::IntegerVector& treated,
                              const Rcpp::NumericVector& t_win, const Rcpp::NumericVector& t_loss,
                              const Rcpp::NumericVector& c_twin,
                              const Rcpp::NumericVector& c_tloss, int m) {
    const R_xlen_t n = key.size();
    // The lengths are checked here because add_cluster_totals sees bare pointers and one n for all
    // of them.
    if (treated.size() != n || t_win.size() != n || t_loss.size() != n || c_twin.size() != n ||
        c_tloss.size() != n)
        fail(failure::tally_lengths);
    // Both vectors start at zero, which the += of add_cluster_totals relies on.
    Rcpp::NumericVector wins(m);
    Rcpp::NumericVector losses(m);
    add_cluster_totals(key.begin(), treated.begin(), t_win.begin(), t_loss.begin(),
                       c_twin.begin(), c_tloss.begin(), n, m, wins.begin(), losses.begin());
    return Rcpp::List::create(Rcpp::Named("wins") = wins, Rcpp::Named("losses") = losses);
}

void add_cluster_totals(const int* key, const int* treated, const double* t_win,
                        const double* t_loss, const double* c_twin, const double* c_tloss,
                        R_xlen_t n, R_xlen_t m, double* wins, double* losses) {
    // Each cluster's sum in subject order from 0, as rowsum() forms it.
    for (R_xlen_t i = 0; i < n; ++i) {
        const int c = key[i];
        if (c < 1 || c > m) fail(failure::cluster_code_range);
        // Any value other than 1 puts the subject in the control arm. A control's c_twin counts as
        // wins: with one treated subject winning 3 and one control of the same cluster having
        // c_twin 2, the cluster's wins are 5.
        const bool is_treated = treated[i] == 1;
        wins[c - 1] += is_treated ? t_win[i] : c_twin[i];
        losses[c - 1] += is_treated ? t_loss[i] : c_tloss[i];
    }
}

// Builds the rows from the top down, with `row` as the next free one. For names 1, 2, score, a
// fatal status of 3 and with_score, the rows are 3, 2, 1, score, undecided, and the row of status
// 3 holds zeros.
Rcpp::List levels_table_cpp(const Rcpp::NumericVector& W_level,
                            const Rcpp::NumericVector& L_level, int K, double W, double L,
                            double T, bool with_score) {
    const R_xlen_t named = W_level.size();
    if (named < 1 || L_level.size() != named)
        fail(failure::level_counts_malformed);
    Rcpp::CharacterVector names = W_level.names();
    // Every name but the last ("score") is a status, each named once.
    std::vector<int> statuses;
    for (R_xlen_t j = 0; j + 1 < named; ++j)
        statuses.push_back(static_cast<int>(std::strtol(CHAR(STRING_ELT(names, j)), nullptr, 10)));
    // The sorting is done on a copy: `statuses` must keep the order of the names, since a position
    // in it is also the position in W_level and L_level.
    std::vector<int> listed(statuses);
    if (std::find(listed.begin(), listed.end(), K) == listed.end()) listed.push_back(K);
    std::sort(listed.begin(), listed.end(), std::greater<int>());

    const R_xlen_t rows = static_cast<R_xlen_t>(listed.size()) + (with_score ? 1 : 0) + 1;
    Rcpp::CharacterVector level(rows);
    Rcpp::IntegerVector status(rows, NA_INTEGER);
    Rcpp::NumericVector wins(rows), losses(rows), pairs(rows);
    R_xlen_t row = 0;
    for (int s : listed) {
        const auto at = std::find(statuses.begin(), statuses.end(), s);
        const R_xlen_t j = at - statuses.begin();
        // For a status without counts, j is the length of `statuses`, which is the place of the
        // last entry, the score's. Without this test the fatal row would show the score's counts.
        const bool named_status = at != statuses.end();
        level[row] = s == K ? "fatal (status " + std::to_string(s) + ")"
                            : "status " + std::to_string(s);
        status[row] = s;
        wins[row] = named_status ? W_level[j] : 0.0;
        losses[row] = named_status ? L_level[j] : 0.0;
        ++row;
    }
    if (with_score) {
        R_xlen_t j = 0;
        while (j < named && std::string(CHAR(STRING_ELT(names, j))) != "score") ++j;
        if (j == named) fail(failure::level_counts_without_score);
        level[row] = "score";
        wins[row] = W_level[j];
        losses[row] = L_level[j];
        ++row;
    }
    level[row] = "undecided";
    // Stops short of the undecided row, whose wins and losses stay 0 and whose pairs are T. Its
    // status, like the score's, stays NA.
    for (R_xlen_t r = 0; r < row; ++r) pairs[r] = wins[r] + losses[r];
    pairs[row] = T;
    // The shares are taken of the totals passed in, not of the sum of the rows. With W = 6, L = 3
    // and T = 1 the undecided share is 0.1; when all three are 0 the undecided share is 0/0, which
    // is NaN.
    const double total = W + L + T;
    Rcpp::NumericVector win_share(rows), loss_share(rows), share(rows);
    for (R_xlen_t r = 0; r < rows; ++r) {
        win_share[r] = wins[r] / total;
        loss_share[r] = losses[r] / total;
        share[r] = pairs[r] / total;
    }
    return Rcpp::List::create(Rcpp::Named("level") = level, Rcpp::Named("status") = status,
                              Rcpp::Named("wins") = wins, Rcpp::Named("losses") = losses,
                              Rcpp::Named("pairs") = pairs, Rcpp::Named("win_share") = win_share,
                              Rcpp::Named("loss_share") = loss_share,
                              Rcpp::Named("share") = share);
}

}  // namespace pelmora
