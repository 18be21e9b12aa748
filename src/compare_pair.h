// The hierarchical comparison of two subjects: the one rule that decides
// every pair, in every engine.
#ifndef PELMORA_COMPARE_PAIR_H
#define PELMORA_COMPARE_PAIR_H

#include <R.h>
#include <Rinternals.h>

namespace pelmora {

// Compares subject a with subject b, given their rows of event_time (`levels`
// entries each, the fatal level last) and their terminal times. Returns +1
// when a wins, -1 when a loses, 0 when no level decides; `decided` is set to
// the level that decided, -1 when none did.
//
// Levels are examined from the most important down and the first that
// decides ends the comparison. Two event times are compared strictly; when
// only one subject had the event, the other wins if its own follow-up reached
// that time (>=), and the level is undecided otherwise. Every entry is a
// finite time >= 0 or +infinity, which means "no event".
inline int compare_pair_at(const double* event_a, double terminal_a, const double* event_b,
                           double terminal_b, int levels, int& decided) {
    for (int k = levels - 1; k >= 0; --k) {
        const double x = event_a[k];
        const double y = event_b[k];
        const bool a_had = R_finite(x);
        const bool b_had = R_finite(y);
        int r = 0;
        if (a_had && b_had) {
            if (x > y) r = 1;
            else if (x < y) r = -1;
        } else if (a_had) {
            if (terminal_b >= x) r = -1;
        } else if (b_had) {
            if (terminal_a >= y) r = 1;
        }
        if (r != 0) {
            decided = k;
            return r;
        }
    }
    decided = -1;
    return 0;
}

// The same comparison when the deciding level is not wanted.
inline int compare_pair(const double* event_a, double terminal_a,
                        const double* event_b, double terminal_b, int levels) {
    int decided;
    return compare_pair_at(event_a, terminal_a, event_b, terminal_b, levels, decided);
}

// The score tier, for a pair that no level decides: +1 when a's score is
// better by more than the margin, -1 when b's is, else 0. Written as the two
// differences so that every engine and the plain-R statement of the rule
// agree to the last bit; a missing score (NaN) makes both false.
inline int compare_scores(double score_a, double score_b, double margin) {
    if (score_a - score_b > margin) return 1;
    if (score_b - score_a > margin) return -1;
    return 0;
}

}  // namespace pelmora

#endif
