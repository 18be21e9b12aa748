// The group layout of the sort-and-count engine: at each level the subjects
// sorted by their event lists above it, in groups of equal lists, each group
// followed by the lists that extend it.
#ifndef PELMORA_LEVEL_LAYOUT_H
#define PELMORA_LEVEL_LAYOUT_H

#include "ranking.h"
#include "scratch.h"

#include <algorithm>
#include <cstdint>
#include <vector>

namespace pelmora {

// One group of equal lists at a level: positions [lo, hi), the members with
// the event at the level first ([lo, event_end), by event time), then those
// without (by terminal time); [hi, ext_hi) holds the lists that extend it,
// ordered by their next event, code number `len` of their lists.
struct group_info {
    int lo;
    int event_end;
    int hi;
    int ext_hi;
    int len;
};

// Where the subjects stand at one level. Allocated once per call and reused
// from level to level.
struct level_layout {
    // Where a subject stands: its position, its group and its extensions
    // undecided with it above the level, positions [ext_lo, ext_hi), empty
    // when equal. Kept together, as the sweeps visit subjects in time order.
    struct place {
        int pos;
        int group;
        int ext_lo;
        int ext_hi;
    };
    scratch<int> order;  // the subject at each position
    // The value the level sorted on (see level_values), at each position:
    // the counts read it in position order where the subject's own entry
    // would be a miss of the cache at every position.
    scratch<int> value;
    scratch<place> at;   // by subject
    scratch<group_info> groups;
    bool any_extension = false;

    bool has_range(int s) const { return at[s].ext_lo < at[s].ext_hi; }
};

// The event lists above the current level, built up level by level, and the
// sort that orders the subjects by them.
class level_walk {
public:
    level_walk(const ranked_table& r, int threads);

    // Lays out a level and returns it: within groups the subjects with
    // value[s] < event_limit first (those with the level's event), then the
    // rest, each part by value.
    const level_layout& lay_out(const int* value, int event_limit);

    // Adds the events of level k to the lists, for the level below.
    void add_level(int k);

    // Empties the lists, for a walk over another table of the same size
    // (the ranking's table rewritten in place), in the memory of this one.
    void restart();

    // Gives back all the walk's memory, once no level is left to lay out.
    void release();

    int length(int s) const { return length_[s]; }
    // The time rank of s's event after the first len of its list.
    int next_rank(int s, int len) const {
        return static_cast<int>(codes(s)[len] / levels_);
    }

private:
    struct sort_key {
        std::int64_t first;
        std::int64_t second;
        int value;
        int subject;
    };

    const std::int64_t* codes(int s) const { return list_.data() + static_cast<size_t>(s) * cap_; }
    std::int64_t* codes(int s) { return list_.data() + static_cast<size_t>(s) * cap_; }
    bool same_list(const sort_key& a, const sort_key& b) const;
    int extensions_end(int p, int len, int q) const;
    bool extends_at(int q, int p, int len) const;
    bool extends(int s, const std::int64_t* prefix, int len) const {
        return length_[s] > len && std::equal(prefix, prefix + len, codes(s));
    }
    // The steps of lay_out.
    void sort_by_lists(const int* value);
    void find_groups(int event_limit);
    void find_extensions();

    const ranked_table& r_;
    const int n_;
    const int levels_;
    const int threads_;
    const int cap_;  // room for every level: the score tier sorts on complete lists
    // The event list of each subject above the current level, as codes
    // rank * levels + level, ascending: ordered by time, then level.
    scratch<std::int64_t> list_;
    scratch<int> length_;
    int levels_added_ = 0;
    unset_scratch<sort_key> keyed_, key_buffer_;
    // The walk for extensions: at most this many ranges, a cursor per group
    // in each.
    static constexpr int max_walks = 64;
    std::vector<scratch<int>> cursors_;
    level_layout lay_;
};

// Chunks of groups of about equal size, for the threads: runs of whole
// groups [g0, g1), or part `part` of `parts` of one group larger than a
// chunk (a level whose subjects share one list has a single group).
struct group_chunk {
    int g0, g1;
    int part, parts;
};

scratch<group_chunk> group_chunks(const level_layout& lay, int n, int threads);

// The value a level sorts its groups on: the event time, or past every
// time, the terminal time; below nranks exactly for those with the event.
void level_values(const ranked_table& r, int k, int threads, scratch<int>& value);

}  // namespace pelmora

#endif
