// The memory watcher: measures the database memory (the footprints of the
// database memory spaces and the emergency reserve), compares it with a soft
// and a hard limit and reports crossings in both directions through one
// registered callback. It also keeps the emergency reserve, a memory space
// given back to the system the moment an allocation fails, so that the
// server can still report the failure and shut down in order, and it
// installs the process's new handler.
//
// Its user (the alert event processor) calls InitMemoryReserve at its class
// set-up, SetMemoryLimitCallback whenever it (re)computes its limits and
// with no callback when it stops, and FiniMemoryReserve at its class
// finalisation.
#pragma once

#include <cstdint>

#include "core/mg_memspace.h"

// Kinds of report passed to the callback.
enum MemoryEventKind : int {
    MEK_SOFT_LIMIT = 0,
    MEK_HARD_LIMIT = 1,
    MEK_OUT_OF_MEMORY = 2,
};

// Called with (context, kind, raised): raised 1 when the condition begins, 0
// when it ends. Returning 0 means the callback has taken note; any other
// result makes the watcher report the same change again at the next
// evaluation. Runs on the thread that grew or trimmed a space, inside that
// space's lock: it must neither allocate from a memory space nor block long.
typedef int (*MemoryLimitCallback)(void* context, int kind, int raised);

// A limit with this value (all bits set) is no limit.
constexpr uint64_t kMemoryNoLimit = UINT64_MAX;
// Exit code of the process after a second failed object allocation.
constexpr int kOutOfMemoryExitCode = 71;  // VMT_EXIT_OUT_OF_MEMORY (mg_exit.h)

// Creates the emergency reserve (a locked space of `size` bytes) and installs
// NewHandler as the new handler. Returns 0 when set up, or when it had been
// set up before (then nothing changes); 1 when a reserve already existed;
// 2 on failure.
int InitMemoryReserve(uint64_t size);
// Destroys the reserve and the watcher's lock. Single-threaded use only.
void FiniMemoryReserve();

// Footprint of the reserve; 0 when there is none (any more).
uint64_t GetMemoryReserveFootprint();
// The sum of the footprints of the nine database spaces and the reserve that
// exist, plus that of `space` when it is not null and none of them. Reads
// without a lock.
uint64_t GetAllocatorFootprint(mspace space);

// The current values; a limit is kMemoryNoLimit when none is set.
uint64_t GetMemorySoftResume();
uint64_t GetMemorySoftLimit();
uint64_t GetMemoryHardResume();
uint64_t GetMemoryHardLimit();

// Installs `callback` (null removes it) with its context, limits and resume
// values (a limit of 0 means none); a raised limit is cleared when the
// footprint falls below its resume value. With a callback, evaluates the
// limits once and installs the memory spaces' grow and trim hooks; without
// one, removes the hooks and evaluates once more with the old callback.
// Returns the callback installed before.
MemoryLimitCallback SetMemoryLimitCallback(MemoryLimitCallback callback, void* context,
                                           uint64_t softResume, uint64_t softLimit,
                                           uint64_t hardResume, uint64_t hardLimit);

// The memory spaces' grow hook: CheckMemoryLimits(space, block, true).
int OnMemorySpaceGrown(mspace space, void* block);
// The memory spaces' trim hook: evaluates the limits when a callback is
// installed and returns the result, else 0.
int OnMemorySpaceTrimmed(mspace space);
// After a failed growth (grown set, block null) gives up the reserve and
// reports out of memory once; otherwise evaluates the limits. Returns 2
// while the footprint is above the hard limit, else 0.
int CheckMemoryLimits(mspace space, void* block, bool grown);

// The new handler. The first time it gives up the reserve and reports out of
// memory, and the allocation is retried; the next time it reports again and
// ends the process with kOutOfMemoryExitCode.
void NewHandler();
