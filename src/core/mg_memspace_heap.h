// Internals of the memory spaces, shared by mg_memspace.cpp (the interface,
// validation, thread caches and the process-wide parameters) and
// mg_memspace_heap.cpp (regions, chunks and bins). Not for other users.
//
// Layout of a space. Its memory is a list of regions mapped from the system;
// the first region starts with the region header and the space's state, the
// others with a region header only. The rest of a region is a sequence of
// chunks ended by a fence (a zero-sized chunk marked in use):
//
//   chunk:  [prevFoot][head][payload ...........][next chunk's prevFoot]
//
// `head` holds the chunk size (a multiple of 16) and flags: CINUSE (this
// chunk is in use), MMAPPED (a block with a region of its own) and SYSHEAP
// (a block from the C library heap). The word after an in-use chunk (the
// next chunk's prevFoot) is the footer: the owning state XOR'ed with the
// magic value, which always has bit 3 (kInUseTag) set. After a free chunk
// that word holds the free chunk's size instead (bit 3 clear), so neighbours
// can coalesce. A chunk's head is thus written only by operations on that
// chunk, and its owner can read it without the space's lock.
//
// Small chunks (below kFastLimit) go on per-size lists when freed, still
// marked in use and with a footer that names no space, so that a second free
// is caught and the hot path is a list push and pop. The lists are merged
// into the coalescing layer before the space grows and when it is trimmed.
// In front of them, each thread caches a few freed small blocks per space
// (mg_memspace.cpp), touching only the blocks' payload.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "core/mg_spin_word.h"
#include "core/mg_memspace.h"
#include "core/mg_xplat.h"

namespace mg_memspace {

constexpr size_t CINUSE = 2, MMAPPED = 4, SYSHEAP = 8, FLAGS = 15;
// A prevFoot word with this bit set is a footer: the previous chunk is in use.
constexpr size_t kInUseTag = 8;
constexpr size_t kMinChunk = 32;        // room for the free-list links
constexpr size_t kChunkOverhead = 16;   // head word + footer word
constexpr size_t kFastLimit = 1024;     // chunks below are "small"
constexpr int kSmallBins = 64;          // one exact size per 16 bytes
constexpr int kLargeBins = 216;         // four per power of two from 1024
constexpr size_t kMaxRequest = SIZE_MAX / 4;
constexpr size_t kFenceSize = 16;
// Mappings of a huge page and more are placed on huge page boundaries and
// offered for huge pages (MapMemory): a space that grows by hundreds of
// megabytes while a log is read then takes one page fault per 2 MiB instead
// of one per 4 KiB. Where the system keeps huge pages off, the advice does
// nothing.
constexpr size_t kHugePage = size_t(2) << 20;
// Regions grow by at most this beyond the request (a quarter of the
// footprint below it): large enough for huge pages, small enough that the
// footprint overstates the memory in use by little.
constexpr size_t kMaxGrowStep = 16 << 20;
// ... and by at least a huge page: growing by a quarter from its first
// granule, a space took some twenty regions on small pages on its way to
// its first megabytes, each mapping waiting for the process's memory-map
// lock and each page costing a fault of its own.
constexpr size_t kMinGrowStep = kHugePage;
// Memory ahead of the top made present outside the space's lock, a huge page
// at a time, once the top comes within kPopulateLead of what is present.
// The lead covers the time a step takes (the clearing of a huge page, some
// milliseconds where the host backs memory lazily) at the rate that several
// threads take blocks from one space: with a lead of less than a step, the
// top overtook the step being made present, and the thread that then wrote
// a chunk header there waited for that page under the lock, while every
// other thread of the space spun on it.
constexpr size_t kPopulateStep = kHugePage;
constexpr size_t kPopulateLead = 4 * kPopulateStep;
// The next region of a growing space is mapped ahead as its spare when it
// is this large, on huge pages (MapMemory), from a 16 MiB footprint on: a
// region mapped at the growth itself takes its first touch (the clearing of
// a huge page) under the space's lock, which every other thread of the
// space then waits for. A spare holds its first huge page present until
// the space grows into it; the small spaces (a database's texts and
// addresses, a few megabytes a day) grow too seldom for that to pay.
constexpr size_t kSpareMinimum = 2 * kPopulateStep;
constexpr uintptr_t kFastFooter = kInUseTag;  // names no space

struct Chunk {
    size_t prevFoot;
    size_t head;
    Chunk* fd;
    Chunk* bk;
};

struct Region {
    Region* next;
    Region* prev;
    size_t size;
    size_t chunkOffset;  // where the first chunk starts
};

struct Direct {  // header of a block with a region of its own
    Direct* next;
    Direct* prev;
    size_t size;
    size_t spare;
};

struct SysLink {  // header of a block from the C library heap
    SysLink* next;
    SysLink* prev;
};

// Recursive spin lock: the owner counts up; others wait on the spin word
// (a brief spin, then a sleep until it is given back).
class SpinLock {
public:
    void Lock() {
        uintptr_t me = ThreadTag();
        if (m_owner.load(std::memory_order_relaxed) == me) {
            ++m_count;
            return;
        }
        m_word.Lock();
        m_owner.store(me, std::memory_order_relaxed);
        m_count = 1;
    }
    void Unlock() {
        if (--m_count == 0) {
            m_owner.store(0, std::memory_order_relaxed);
            m_word.Unlock();
        }
    }

private:
    static uintptr_t ThreadTag() {
        static thread_local char tag;
        return reinterpret_cast<uintptr_t>(&tag);
    }
    SpinWord m_word;
    std::atomic<uintptr_t> m_owner{0};
    unsigned m_count = 0;
};

struct State {
    uintptr_t magic = 0;  // the process's magic value while the space lives
    uint64_t id = 0;      // unique in the process, never reused
    bool locked = false;
    bool systemHeap = false;
    SpinLock lock;
    std::atomic<size_t> footprint{0};
    Region* regions = nullptr;  // the first region (holding this state) first
    Direct* directs = nullptr;
    SysLink* sysBlocks = nullptr;
    void* sysCapacity = nullptr;  // the capacity asked for, held from the C library heap
    Chunk* top = nullptr;  // free chunk at the end of the newest region, not binned
    // In the newest region, memory from here on has never been given out
    // nor held a chunk header: it is as the system mapped it, all zero.
    char* untouched = nullptr;
    // In the newest region, memory up to here has been asked to be made
    // present; `ahead` holds the start of the next kPopulateStep bytes to
    // make present outside the lock (null when none is asked; one ask waits
    // at a time, so that none replaces another before its thread took it), and
    // `populating` counts the threads that may be doing so (a trim waits
    // for them before it gives memory back).
    char* populated = nullptr;
    std::atomic<char*> ahead{nullptr};
    std::atomic<int> populating{0};
    // The range of the first region mspopulate makes present, and the end
    // of the steps it has taken so far: [region start, presentNext) is
    // present or being made so, and is not asked to be made present again
    // (each ask waits for the process's memory-map lock). presentEnd is null
    // while none is made present; a trim forgets the range.
    char* presentNext = nullptr;
    char* presentEnd = nullptr;
    // The region the space grows into next, mapped outside the lock with
    // its first and last huge page present (null when none; counted in the
    // footprint), and the size a thread leaving the lock is asked to map
    // for it (0 when none is asked). The first touch of a fresh huge page
    // can take milliseconds, which under the lock every other thread of
    // the space would wait for.
    Region* spare = nullptr;
    std::atomic<size_t> spareWanted{0};
    uint64_t smallMap = 0;
    uint64_t largeMap[4] = {};
    Chunk* fast[kSmallBins] = {};
    Chunk smallBins[kSmallBins];
    Chunk largeBins[kLargeBins];
};

constexpr size_t RoundUp(size_t n, size_t unit) { return (n + unit - 1) & ~(unit - 1); }
constexpr size_t kRegionHeader = RoundUp(sizeof(Region), 16);
constexpr size_t kFirstHeader = kRegionHeader + RoundUp(sizeof(State), 16);
constexpr size_t kDirectHeader = RoundUp(sizeof(Direct), 16);
static_assert(kFirstHeader + kFenceSize + kMinChunk < kMsGranularity);

extern uintptr_t g_magic;

inline size_t ChunkSize(const Chunk* p) { return p->head & ~FLAGS; }
inline Chunk* ChunkAt(void* base, size_t offset) {
    return reinterpret_cast<Chunk*>(static_cast<char*>(base) + offset);
}
inline Chunk* ChunkBefore(void* base, size_t offset) {
    return reinterpret_cast<Chunk*>(static_cast<char*>(base) - offset);
}
inline Chunk* NextChunk(Chunk* p) { return ChunkAt(p, ChunkSize(p)); }
inline void* ChunkMem(Chunk* p) { return reinterpret_cast<char*>(p) + 16; }
inline Chunk* MemChunk(const void* mem) {
    return reinterpret_cast<Chunk*>(const_cast<char*>(static_cast<const char*>(mem)) - 16);
}
inline uintptr_t FooterOf(const State* m) { return reinterpret_cast<uintptr_t>(m) ^ g_magic; }
inline Chunk* FenceOf(Region* r) { return ChunkAt(r, r->size - kFenceSize); }
// Whether a request of `n` bytes gets a region of its own.
inline bool GetsOwnRegion(const State* m, size_t n) {
    return !m->systemHeap && n >= kMsMmapThreshold;
}
inline size_t RequestSize(size_t n) {
    size_t nb = RoundUp(n + kChunkOverhead, 16);
    return nb < kMinChunk ? kMinChunk : nb;
}


[[noreturn]] void UsageError(const char* what, const void* block);
void CallGrowHook(State* m, void* block);
void CallTrimHook(State* m);
// Makes the range present as writes would, without changing its content.
// Huge pages are first touched, which clears them under the mapping's own
// lock; madvise(MADV_POPULATE_WRITE) then makes present whatever is left
// (the small pages of a system without huge pages), and on its own would
// hold the process's memory-map lock while it clears each huge page, which
// every mmap of another thread, and every later madvise behind that mmap,
// would wait for. False when the madvise failed.
bool MakePresent(char* from, size_t bytes);

// Whether MapMemory offers a mapping of `size` bytes for huge pages.
inline bool OnHugePages(size_t size) { return size >= kHugePage; }
// Maps `size` bytes of fresh memory; null when the system refuses.
void* MapMemory(size_t size);

// Heap operations; the caller holds the space's lock.
void InitRegion(State* m, Region* r, size_t size, size_t chunkOffset);
// nb is RequestSize(n). `fresh`, when given, tells whether the block is
// memory the system mapped and nothing has written since (all zero).
void* AllocLocked(State* m, size_t nb, size_t n, bool* fresh = nullptr);
void FreeLocked(State* m, Chunk* p);
// Blocks with a region of their own, in two halves so that the system
// calls and the first touch of the fresh memory happen outside the lock:
// MapDirect maps the region, makes it present unless it is offered for
// huge pages, and writes the block's header and tail (null when the system
// refuses), LinkDirect adds it to the space under the lock
// (null, after telling the grow hook, for a null region); UnlinkDirect
// takes it out under the lock, and the caller unmaps it after.
Direct* MapDirect(State* m, size_t nb);
void* LinkDirect(State* m, Direct* d);
Direct* UnlinkDirect(State* m, Chunk* p);
// Resizes in place or moves; null (the block unchanged) on failure.
void* ReallocLocked(State* m, Chunk* p, size_t nb, size_t n);
// Puts a small chunk (below kFastLimit) on the space's per-size list.
void PushFast(State* m, Chunk* p);
// A small chunk of at least nb bytes (more only when the rest was too small
// to split off) from memory the space holds, without growing it or merging
// its per-size lists; null when there is none.
Chunk* TakeSmallLocked(State* m, size_t nb);
int TrimLocked(State* m, size_t pad);

}  // namespace mg_memspace
