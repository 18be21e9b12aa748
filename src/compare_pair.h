// The hierarchical comparison of two subjects: the one rule that decides
// every pair, in every engine.
#ifndef PELMORA_COMPARE_PAIR_H
#define PELMORA_COMPARE_PAIR_H

#include <R.h>
#include <Rinternals.h>

namespace pelmora {

// Compares subject a with subject b, given their rows of event_time (`levels`
// entries each, the fatal level last) and their terminal times. Returns +1
// when a wins, -1 when a loses, 0 when no level decides.
//
// Levels are examined from the most important down and the first that
// decides ends the comparison. Two event times are compared strictly; when
// only one subject had the event, the other wins if its own follow-up reached
// that time (>=), and the level is undecided otherwise. Every entry is a
// finite time >= 0 or +infinity, which means "no event".
inline int compare_pair(const double* event_a, double terminal_a,
                        const double* event_b, double terminal_b, int levels) {
    for (int k = levels - 1; k >= 0; --k) {
        const double x = event_a[k];
        const double y = event_b[k];
        const bool a_had = R_finite(x);
        const bool b_had = R_finite(y);
        if (a_had && b_had) {
            if (x > y) return 1;
            if (x < y) return -1;
        } else if (a_had) {
            if (terminal_b >= x) return -1;
        } else if (b_had) {
            if (terminal_a >= y) return 1;
        }
    }
    return 0;
}

}  // namespace pelmora

#endif
