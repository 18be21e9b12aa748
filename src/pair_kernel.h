// The pair kernel: both routines' pair loops, one subject against a block of
// opponents at a time, with times replaced by integer ranks and the
// opponents' levels stored level-major so that the comparisons run side by
// side without branches. A portable version, and an AVX2 version chosen at run
// time where the compiler and the processor have it; both give exactly the
// tallies of the direct loops, on any number of threads.
#ifndef PELMORA_PAIR_KERNEL_H
#define PELMORA_PAIR_KERNEL_H

#include "intake.h"
#include "tallies.h"
#include "vector_isa.h"

namespace pelmora {

enum class kernel_isa { portable, avx2 };

// The widest version this processor runs.
kernel_isa kernel_best_isa();

// The score tier counts as a last level; counts by level are made when
// out.W_level is set.
void kernel_pooled_loop(const subject_table& table, const score_tier& tier,
                        pooled_tallies& out, kernel_isa isa, int threads);
void kernel_tc_loop(const subject_table& table, const treatment_labels& labels,
                    const score_tier& tier, tc_tallies& out, kernel_isa isa, int threads);

}  // namespace pelmora

#endif
