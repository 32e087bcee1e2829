// Work spread over a few helper threads for the length of one call: for the
// rare step that must walk or write more memory than one processor moves in
// time (a large report's rows, a set of counters files), where queueing
// tasks would add nothing but hand-over.
//
// The helpers are started on first need and then wait for work, so that a
// spread costs a wake-up rather than a thread's start and end. The caller
// always works too, and does alone whatever no helper takes: a spread
// finishes even when no helper can be started or none is free.
#pragma once

#include <algorithm>
#include <cstddef>
#include <thread>

// Helper threads at most, process-wide (a caller and its helpers make up
// to one more).
constexpr size_t kSpreadHelpersMax = 7;

// The threads worth using for such work: the processors, from 1 to `most`.
inline size_t SpreadThreadCount(size_t most) {
    return std::clamp<size_t>(std::thread::hardware_concurrency(), 1, most);
}

// Runs call(context, i) for every i below `count` on the calling thread and
// up to `threads` - 1 helpers; returns when every call has returned. The
// calls take the next i as they finish, so uneven pieces even out. `call`
// must not throw and must be safe to run on several threads at once for
// different i. Any thread may spread, also several at once.
void RunSpreadCalls(size_t count, size_t threads, void (*call)(void*, size_t), void* context);

// A spread whose caller goes on while the helpers work: OfferSpreadCalls
// offers the calls to up to `threads` - 1 helpers and returns at once; the
// caller must end the spread with EndSpread, which runs the calls no
// helper took and returns once every call has returned. `context` must
// stay valid until then.
struct SpreadInProgress;
SpreadInProgress* OfferSpreadCalls(size_t count, size_t threads, void (*call)(void*, size_t),
                                   void* context);
void EndSpread(SpreadInProgress* spread);

template <class Work>
void RunSpread(size_t count, size_t threads, Work work) {
    RunSpreadCalls(
        count, threads, [](void* context, size_t i) { (*static_cast<Work*>(context))(i); }, &work);
}
