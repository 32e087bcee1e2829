// Memory spaces: independent heaps, each with its own lock, that take their
// memory from the system's virtual memory in large regions. The log database
// keeps its counters and datasets in them, so that the memory they hold can
// be measured exactly (msfootprint), handed back to the system (mstrim) and
// compared with the configured limits by the memory watcher (mg_memcallback).
//
// Every allocated block carries a footer word holding its owning space
// XOR'ed with the allocator's magic value, so msfree and msrealloc find the
// block's space from the block alone. A block whose footer does not lead
// back to a live space (a double free, a foreign pointer, an overrun of the
// block) is a usage error: it is journalled and the process is aborted.
//
// Small blocks are served from per-size free lists without coalescing, with
// a small per-thread cache in front (a thread keeps up to 32 freed blocks of
// each small size per space, moved to and from the space in batches, so
// that threads sharing a space rarely meet on its lock); larger ones from
// boundary-tagged chunks in size-class bins carved from the space's regions;
// requests of kMsMmapThreshold bytes or more get a region of their own, so
// freeing them returns the memory at once.
//
// Sanitizer builds route spaces to the C library heap by default (same
// interface and accounting; every block is a separate malloc block), so that
// AddressSanitizer sees every block. msUseSystemHeap switches the route for
// spaces created afterwards, which lets the tests run the allocator itself
// under the sanitizers too.
#pragma once

#include <cstddef>
#include <cstdint>

// Unit in which spaces take memory from the system and give it back. A
// fixed 64 KiB (the largest allocation granularity of the supported
// systems), so that spaces grow in the same steps everywhere.
constexpr size_t kMsGranularity = 65536;
// Requests of this size or more get a region of their own.
constexpr size_t kMsMmapThreshold = 262144;
// A free that leaves more than this much free at the top of a region gives
// the excess back to the system at once.
constexpr size_t kMsTrimThreshold = 2097152;
// Pad the program keeps when it trims its database spaces.
constexpr size_t kMsTrimPad = 1024;
// Every block's address is a multiple of this.
constexpr size_t kMsAlignment = 16;

// An opaque handle to a space; the space's state lives at the start of its
// first region.
typedef void* mspace;

// Called after a request that made `space` take more memory from the
// system, with the new block, or null when the system refused. Runs inside
// the space's lock; the result is ignored (a hook observes, it cannot
// refuse). It must not allocate from or trim another space in a way that
// waits for a thread holding a second space's lock.
typedef int (*MsGrowHook)(mspace space, void* block);
// Called after every trim of `space`, inside the space's lock.
typedef int (*MsTrimHook)(mspace space);

// Creates a space holding `capacity` bytes plus the allocator's overhead,
// rounded up to kMsGranularity (0 = one granule). `locked` non-zero makes
// every operation on it take the space's recursive spin lock (the program
// creates every space locked). Returns null when the capacity is too large
// or the system refuses the memory.
mspace mscreate(size_t capacity, int locked);

// Releases every region of the space (and every block in it) to the system;
// returns the bytes released. The handle is invalid afterwards. No other
// thread may use the space while it is destroyed.
size_t msdestroy(mspace space);

// Allocates `size` bytes (aligned to kMsAlignment) from the space. When the
// space had to grow, calls the grow hook with the space and the block (null
// when the system refused) before returning. Returns null on failure or for
// a null space.
void* msmalloc(mspace space, size_t size);

// As msmalloc, with the block's bytes zero. Memory the space takes fresh
// from the system is zero already and is not written again, so a large
// block costs no more than the pages it is later written on.
void* mscalloc(mspace space, size_t size);

// Frees `block` into the space named by its footer (`space` may be any live
// space). A null block does nothing.
void msfree(mspace space, void* block);

// Resizes `block` to `size` bytes, keeping its contents up to the smaller
// size. A null block allocates from `space` as msmalloc; otherwise the
// block's own space (its footer) is used, and the block is resized in place
// when possible, else moved. Returns the block, or null on failure, in which
// case the old block is still valid and unchanged.
void* msrealloc(mspace space, void* block, size_t size);

// Gives free memory at the top of the space's regions beyond `pad` bytes,
// and regions that hold no blocks, back to the system, then calls the trim
// hook with the space. Returns 1 when memory was returned, else 0. Small
// blocks that other threads keep cached count as in use until those threads
// give them back (when they end, or trim the space themselves).
int mstrim(mspace space, size_t pad);

// Makes the first `bytes` of the space's first region present, as writes
// would but without writing (blocks in use keep their contents), a huge
// page at a time, outside the space's lock and on up to `threads` threads
// (the caller's and RunSpread's helpers). For a space about to take much
// fresh memory fast, run on a thread of its own: the first touch of fresh
// memory is dear (on a huge page, the clearing of 2 MiB), and the threads
// taking the blocks would pay it otherwise. The huge pages are taken from
// the range's start on, where those threads take their blocks: one thread
// alone clears memory more slowly than a log reader fills it, several
// together stay ahead. A trim meanwhile waits for the steps under way and
// ends the range. One call at a time per space; the space must stay alive
// meanwhile. Returns the bytes made present; 0 for a space on the C library
// heap.
size_t mspopulate(mspace space, size_t bytes, size_t threads);

// Bytes the space currently holds from the system. Reads without the lock:
// the value may lag behind a concurrent change. 0 for a null space.
size_t msfootprint(mspace space);

// Bytes usable in an allocated block (at least the size asked for).
size_t msusablesize(const void* block);

// Install a process-wide hook (null removes it); return the previous one.
MsGrowHook msSetGrowHook(MsGrowHook hook);
MsTrimHook msSetTrimHook(MsTrimHook hook);

// Chooses where spaces created from now on take their blocks: the C library
// heap (true) or the space's own regions (false). The default is true in
// sanitizer builds and false otherwise. Returns the previous choice.
bool msUseSystemHeap(bool on);
