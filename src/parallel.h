// Work split over threads. The threads never touch R: the R API may only be
// used from the thread that made the .Call, so every R object a call returns
// is created before the work starts and written through raw storage, and
// failures inside a worker travel back as exceptions rethrown on the calling
// thread.
#ifndef PELMORA_PARALLEL_H
#define PELMORA_PARALLEL_H

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

namespace pelmora {

// Runs work(worker, chunk) for every chunk 0..chunks-1 on up to `threads`
// workers (the calling thread is worker 0). Chunks are handed out one at a
// time, so uneven chunks (the rows of a triangular pair loop) still balance;
// which worker runs which chunk varies between runs, so results must not
// depend on it: each worker adds into tallies of its own, merged afterwards.
// Pair counts are whole numbers far below 2^53, exact in doubles in any order
// of addition, so merged tallies equal those of one thread to the last count.
template <class Work>
void run_chunks(int threads, std::int64_t chunks, Work&& work) {
    const int workers = static_cast<int>(std::max<std::int64_t>(
        1, std::min<std::int64_t>(threads, chunks)));
    if (workers == 1) {
        for (std::int64_t c = 0; c < chunks; ++c) work(0, c);
        return;
    }
    std::atomic<std::int64_t> next(0);
    std::exception_ptr failure;
    std::mutex failure_lock;
    auto run = [&](int worker) {
        try {
            for (std::int64_t c = next++; c < chunks; c = next++) work(worker, c);
        } catch (...) {
            std::lock_guard<std::mutex> hold(failure_lock);
            if (!failure) failure = std::current_exception();
            next = chunks;
        }
    };
    std::vector<std::thread> pool;
    pool.reserve(static_cast<size_t>(workers - 1));
    for (int w = 1; w < workers; ++w) pool.emplace_back(run, w);
    run(0);
    for (std::thread& t : pool) t.join();
    if (failure) std::rethrow_exception(failure);
}

// Runs body(begin, end) over [0, n) cut into one contiguous range per
// worker, for loops whose iterations each write only elements of their own.
// Below `least` iterations a worker would cost more to start than it saves:
// such loops run on the calling thread alone.
template <class Body>
void run_ranges(int threads, std::int64_t n, Body&& body, std::int64_t least = 1 << 15) {
    const std::int64_t most = n / std::max<std::int64_t>(1, least);
    const std::int64_t parts = std::max<std::int64_t>(1, std::min<std::int64_t>(threads, most));
    run_chunks(static_cast<int>(parts), parts,
               [&](int, std::int64_t p) { body(n * p / parts, n * (p + 1) / parts); });
}

}  // namespace pelmora

#endif
