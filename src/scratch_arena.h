// Where the engine's large scratch blocks come from on Linux: mappings in
// huge pages, whose freed blocks serve the later blocks of the same call.
//
// A call at ten million subjects asks for about 4.8 GB of blocks in turn
// (sort buffers, each level's layout and counts) while under 2 GB is in use
// at once. Memory fresh from the system is cleared page by page on first
// touch, and on a virtual machine whose host takes back the pages its guest
// frees, that touch costs more again, and by how much moves with the host:
// at 10^7 the same call spent 0.2-3.6 s clearing pages. So within a call a
// freed block is kept and cut into later ones (best fit, joined with free
// neighbours). What is free goes back to the system when no free block fits
// a request (so that free blocks never sit beside a new one), when the
// routine is about to write its results, and when it returns: nothing is
// held between calls.
#ifndef PELMORA_SCRATCH_ARENA_H
#define PELMORA_SCRATCH_ARENA_H

#include <cstddef>

#if defined(__linux__)
#include <sys/mman.h>
#endif

// On Linux the large blocks are mapped and unmapped here rather than taken
// from malloc: freeing a mapped block of up to 32 MB raises malloc's own
// mapping threshold to its size, after which such blocks came from malloc's
// heaps and stayed with the process once freed. At 10^7 subjects a
// win_by_horizon() call left 1.4 GB so held, and in a run of three calls
// the later two peaked at 4.0 GB against 3.4 GB for the first. With a
// sanitizer the blocks stay with malloc, which the sanitizer guards.
#if defined(__linux__) && defined(MADV_HUGEPAGE) && !defined(__SANITIZE_ADDRESS__)
#define PELMORA_MAPPED_SCRATCH 1
#endif

#if defined(PELMORA_MAPPED_SCRATCH)
#include <cstdint>
#include <iterator>
#include <map>
#include <mutex>
#include <new>
#endif

namespace pelmora {

#if defined(PELMORA_MAPPED_SCRATCH)

class scratch_arena {
public:
    static constexpr size_t huge_page = size_t(1) << 21;

    // One per shared object; the threads of a call share it.
    static scratch_arena& the() {
        static scratch_arena arena;
        return arena;
    }

    // `size` bytes, a multiple of the huge page, at a huge-page boundary.
    void* take(size_t size) {
        {
            std::lock_guard<std::mutex> hold(lock_);
            auto fit = by_size_.lower_bound(size);
            if (fit != by_size_.end()) {
                const size_t have = fit->first;
                const std::uintptr_t at = fit->second;
                by_size_.erase(fit);
                at_.erase(at);
                if (have > size) add_free(at + size, have - size);
                return reinterpret_cast<void*>(at);
            }
            unmap_free();
        }
        return map(size);
    }

    // Outside a routine (a finalizer, say) the block goes straight back.
    void give(void* p, size_t size) {
        std::lock_guard<std::mutex> hold(lock_);
        if (!running_) {
            munmap(p, size);
            return;
        }
        std::uintptr_t at = reinterpret_cast<std::uintptr_t>(p);
        auto next = at_.find(at + size);
        if (next != at_.end()) {
            size += next->second;
            drop_free(next);
        }
        auto after = at_.lower_bound(at);
        if (after != at_.begin()) {
            auto before = std::prev(after);
            if (before->first + before->second == at) {
                at = before->first;
                size += before->second;
                drop_free(before);
            }
        }
        add_free(at, size);
    }

    // A routine's run: the blocks freed while it runs are kept for reuse,
    // and handed back when it returns. A flag rather than a count: should
    // a routine be left without its return (an R error jumping past it),
    // what it kept goes back at the end of the next one.
    void enter() {
        std::lock_guard<std::mutex> hold(lock_);
        running_ = true;
    }
    void leave() {
        std::lock_guard<std::mutex> hold(lock_);
        running_ = false;
        unmap_free();
    }

    // The free blocks back now, the routine still running.
    void give_back() {
        std::lock_guard<std::mutex> hold(lock_);
        unmap_free();
    }

private:
    void add_free(std::uintptr_t at, size_t size) {
        at_.emplace(at, size);
        by_size_.emplace(size, at);
    }
    void drop_free(std::map<std::uintptr_t, size_t>::iterator it) {
        auto range = by_size_.equal_range(it->second);
        for (auto s = range.first; s != range.second; ++s)
            if (s->second == it->first) {
                by_size_.erase(s);
                break;
            }
        at_.erase(it);
    }
    // With the lock held.
    void unmap_free() {
        for (const auto& block : at_) munmap(reinterpret_cast<void*>(block.first), block.second);
        at_.clear();
        by_size_.clear();
    }

    // A mapping one huge page longer, cut down to its aligned part.
    static void* map(size_t size) {
        void* raw = mmap(nullptr, size + huge_page, PROT_READ | PROT_WRITE,
                         MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (raw == MAP_FAILED) throw std::bad_alloc();
        const std::uintptr_t start = reinterpret_cast<std::uintptr_t>(raw);
        const std::uintptr_t at = (start + huge_page - 1) & ~(std::uintptr_t(huge_page) - 1);
        if (at > start) munmap(raw, at - start);
        const std::uintptr_t end = start + size + huge_page;
        if (end > at + size) munmap(reinterpret_cast<void*>(at + size), end - (at + size));
        void* p = reinterpret_cast<void*>(at);
        madvise(p, size, MADV_HUGEPAGE);
        return p;
    }

    std::mutex lock_;
    bool running_ = false;
    std::map<std::uintptr_t, size_t> at_;            // free blocks by address
    std::multimap<size_t, std::uintptr_t> by_size_;  // the same by size
};

// Marks a routine's run for the arena, for as long as it lives.
struct scratch_routine {
    scratch_routine() { scratch_arena::the().enter(); }
    ~scratch_routine() { scratch_arena::the().leave(); }
    scratch_routine(const scratch_routine&) = delete;
    scratch_routine& operator=(const scratch_routine&) = delete;
};

// Before a routine writes its results: the free blocks would otherwise stay
// resident beside them, for nothing.
inline void scratch_give_back() { scratch_arena::the().give_back(); }

#else

// Nothing to mark; the constructor and destructor of its own keep a routine's
// unused marker from being warned of.
struct scratch_routine {
    scratch_routine() {}
    ~scratch_routine() {}
    scratch_routine(const scratch_routine&) = delete;
    scratch_routine& operator=(const scratch_routine&) = delete;
};

inline void scratch_give_back() {}

#endif

}  // namespace pelmora

#endif
