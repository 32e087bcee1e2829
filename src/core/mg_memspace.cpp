// Memory spaces: see mg_memspace.h for the contract and mg_memspace_heap.h
// for the layout. This file holds the interface, the validation of blocks,
// the per-thread caches and the process-wide parameters.
#include "core/mg_memspace.h"

#include <sys/mman.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <unordered_map>

#include "core/mg_journal.h"
#include "core/mg_memspace_heap.h"
#include "core/mg_run_spread.h"

#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define MG_MS_SANITIZED 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define MG_MS_SANITIZED 1
#endif

// MG_MEMSPACE_SYSTEM_HEAP=0/1 forces the default route at compile time.
#ifndef MG_MEMSPACE_SYSTEM_HEAP
#ifdef MG_MS_SANITIZED
#define MG_MEMSPACE_SYSTEM_HEAP 1
#else
#define MG_MEMSPACE_SYSTEM_HEAP 0
#endif
#endif

namespace mg_memspace {

uintptr_t g_magic = 0;

std::atomic<MsGrowHook> g_growHook{nullptr};
std::atomic<MsTrimHook> g_trimHook{nullptr};

[[noreturn]] void UsageError(const char* what, const void* block) {
    JOURNAL(JL_ALW, JS_CRIT, JC_UNDEF, "Memory space corruption or usage error: %s (block %p)",
            what, block);
    abort();
}

void CallGrowHook(State* m, void* block) {
    if (MsGrowHook hook = g_growHook.load(std::memory_order_acquire)) hook(m, block);
}

void CallTrimHook(State* m) {
    if (MsTrimHook hook = g_trimHook.load(std::memory_order_acquire)) hook(m);
}

void* MapMemory(size_t size) {
    const int protection = PROT_READ | PROT_WRITE, flags = MAP_PRIVATE | MAP_ANONYMOUS;
    if (!OnHugePages(size)) {
        void* p = mmap(nullptr, size, protection, flags, -1, 0);
        return p == MAP_FAILED ? nullptr : p;
    }
    // Mapped with a huge page to spare, then cut to the aligned part.
    void* p = mmap(nullptr, size + kHugePage, protection, flags, -1, 0);
    if (p == MAP_FAILED) return nullptr;
    const auto mapped = reinterpret_cast<uintptr_t>(p);
    const uintptr_t start = (mapped + kHugePage - 1) & ~(kHugePage - 1);
    const uintptr_t end = mapped + size + kHugePage;
    if (start > mapped) munmap(p, start - mapped);
    if (end > start + size) munmap(reinterpret_cast<void*>(start + size), end - start - size);
    // The last page holds the fence (or a block's tail), written when the
    // mapping is taken up: on a huge page that write would make 2 MiB
    // present long before the space's top gets there, in every space's
    // newest region and in its spare.
    madvise(reinterpret_cast<void*>(start), (size - 1) & ~(kHugePage - 1), MADV_HUGEPAGE);
    return reinterpret_cast<void*>(start);
}

// The first write to each huge page of the range, as an atomic addition of
// 0: the content stays as it is, even where another thread writes the same
// byte meanwhile (memory ahead of a space's top may be handed out at any
// moment). Not instrumented for the thread sanitizer: that other thread's
// plain write is no race on the processor.
__attribute__((no_sanitize("thread"))) void TouchHugePages(char* from, size_t bytes) {
    const auto start = reinterpret_cast<uintptr_t>(from);
    const uintptr_t end = start + bytes;
    for (uintptr_t page = (start + kHugePage - 1) & ~(kHugePage - 1); page < end;
         page += kHugePage)
        __atomic_fetch_add(reinterpret_cast<volatile char*>(page), 0, __ATOMIC_RELAXED);
}

bool MakePresent(char* from, size_t bytes) {
    TouchHugePages(from, bytes);
    return madvise(from, bytes, MADV_POPULATE_WRITE) == 0;
}

}  // namespace mg_memspace

using namespace mg_memspace;

namespace {

std::atomic<bool> g_systemHeap{MG_MEMSPACE_SYSTEM_HEAP != 0};
std::atomic<bool> g_paramsReady{false};
std::atomic_flag g_paramsLock = ATOMIC_FLAG_INIT;

// Live spaces, consulted when a block's footer names a space other than the
// handle it was freed through. Never destroyed: blocks may be freed late.
std::mutex& LiveLock() {
    static std::mutex* lock = new std::mutex;
    return *lock;
}
std::unordered_map<const State*, uint64_t>& LiveSpaces() {
    static auto* spaces = new std::unordered_map<const State*, uint64_t>;
    return *spaces;
}
uint64_t g_nextId = 1;  // under LiveLock
uintptr_t g_cacheKey = 0;

bool SpaceIsLive(const State* m, uint64_t id) {
    std::lock_guard<std::mutex> guard(LiveLock());
    auto found = LiveSpaces().find(m);
    return found != LiveSpaces().end() && found->second == id;
}


// Sets the allocator's parameters once, under the global spin lock.
void InitParams() {
    if (g_paramsReady.load(std::memory_order_acquire)) return;
    while (g_paramsLock.test_and_set(std::memory_order_acquire)) MgxThread_Yield();
    if (!g_paramsReady.load(std::memory_order_relaxed)) {
        long page = sysconf(_SC_PAGESIZE);
        if (page <= 0 || (page & (page - 1)) != 0 || kMsGranularity % size_t(page) != 0)
            UsageError("page size is not a power of two dividing the granularity", nullptr);
        timespec ts;
        clock_gettime(CLOCK_MONOTONIC, &ts);
        uintptr_t ticks = uintptr_t(ts.tv_sec) * 1000u + uintptr_t(ts.tv_nsec / 1000000);
        uintptr_t magic = ticks ^ uintptr_t(0x55555555u);
        magic |= 8;
        magic &= ~uintptr_t(7);
        g_magic = magic;
        // Marks blocks in a thread cache; unlike the magic it is not derived
        // from the clock alone, so user data is unlikely to hold it.
        g_cacheKey = (uintptr_t(ts.tv_nsec) * 0x9E3779B97F4A7C15ull) ^
                     reinterpret_cast<uintptr_t>(&g_cacheKey) ^ (magic << 20);
        g_paramsReady.store(true, std::memory_order_release);
    }
    g_paramsLock.clear(std::memory_order_release);
}


class SpaceLock {
public:
    explicit SpaceLock(State* m) : m_state(m) {
        if (m_state->locked) m_state->lock.Lock();
    }
    ~SpaceLock() {
        if (m_state->locked) m_state->lock.Unlock();
    }
    SpaceLock(const SpaceLock&) = delete;
    SpaceLock& operator=(const SpaceLock&) = delete;

private:
    State* m_state;
};

State* CheckedSpace(mspace msp) {
    auto* m = static_cast<State*>(msp);
    if (m && m->magic != g_magic) UsageError("invalid memory space", msp);
    return m;
}

// Makes present, outside the lock, the memory ahead of the top that an
// allocation asked for: its first touch (on a huge page, the clearing of
// 2 MiB) would otherwise come with a later allocation, under the lock that
// every other thread of the space waits for. Only page tables change: the
// memory is free and zero either way.
void PopulateAhead(State* m) {
    if (!m->ahead.load(std::memory_order_relaxed)) return;
    // Counted before the range is taken: a trim that clears the request
    // and then finds no thread counted knows none holds the range.
    m->populating.fetch_add(1, std::memory_order_acq_rel);
    if (char* from = m->ahead.exchange(nullptr, std::memory_order_acq_rel))
        MakePresent(from, kPopulateStep);
    m->populating.fetch_sub(1, std::memory_order_release);
}

// Maps, outside the lock, the spare region a growth asked for (Grow),
// with its first huge page and its last page present: they take the region
// header and first chunk, and the fence.
void PrepareSpare(State* m) {
    if (!m->spareWanted.load(std::memory_order_relaxed)) return;
    const size_t size = m->spareWanted.exchange(0, std::memory_order_acq_rel);
    if (size == 0) return;
    auto* r = static_cast<Region*>(MapMemory(size));
    if (!r) return;  // the growth maps its own region when the time comes
    // Its first huge page takes the region header and first chunk, its
    // last (small) page the fence.
    char* start = reinterpret_cast<char*>(r);
    MakePresent(start, kPopulateStep);
    MakePresent(start + size - kMsGranularity, kMsGranularity);
    r->size = size;
    {
        SpaceLock lock(m);
        if (!m->spare) {
            m->spare = r;
            m->footprint.fetch_add(size, std::memory_order_relaxed);
            r = nullptr;
        }
    }
    if (r) munmap(r, size);
}

// The lock of an allocation, which may move the space's top or grow the
// space: once the lock is released, the memory that the move asked for
// ahead of the top is made present (PopulateAhead), and the spare region
// that the growth asked for is mapped (PrepareSpare).
class AllocationLock {
public:
    explicit AllocationLock(State* m) : m_populate{m}, m_lock(m) {}

private:
    struct PopulateOnExit {
        State* state;
        ~PopulateOnExit() {
            PopulateAhead(state);
            PrepareSpare(state);
        }
    };
    // Members end in reverse order: the lock is released first.
    PopulateOnExit m_populate;
    SpaceLock m_lock;
};

// The live space named by the block's footer; ends the process when there
// is none (double free, foreign pointer, overwritten footer).
State* OwnerOf(mspace msp, const void* mem) {
    if (reinterpret_cast<uintptr_t>(mem) & (kMsAlignment - 1)) UsageError("misaligned block", mem);
    Chunk* p = MemChunk(mem);
    size_t head = p->head;
    size_t s = head & ~FLAGS;
    if (!(head & CINUSE) || s < kMinChunk || s > kMaxRequest) UsageError("block not in use", mem);
    auto* owner = reinterpret_cast<State*>(ChunkAt(p, s)->prevFoot ^ g_magic);
    if (owner == msp && owner->magic == g_magic) return owner;
    {
        std::lock_guard<std::mutex> guard(LiveLock());
        if (LiveSpaces().count(owner)) return owner;
    }
    UsageError("block does not belong to a live memory space", mem);
}

// Under the owner's lock: the block must still be in use and its own.
void RecheckOwner(State* m, const void* mem) {
    Chunk* p = MemChunk(mem);
    size_t head = p->head;
    if (!(head & CINUSE) || ChunkAt(p, head & ~FLAGS)->prevFoot != FooterOf(m))
        UsageError("block freed twice", mem);
}


// ---- per-thread caches of small blocks ----
//
// A thread keeps up to kCacheDepth freed small blocks of each size for each
// of up to kCacheSpaces locked spaces, and serves its next requests of that
// size from them without taking the space's lock. A cached block stays
// marked in use with its footer intact (its neighbours are read under the
// lock, so nothing outside the payload may change); its second payload word
// holds the cache key, so that a second free by the same thread is caught.
// Blocks move between a cache and its space in batches, so that threads
// sharing a space take its lock once per batch. The trim of a space leaves
// cached blocks (and their regions) alone; a thread gives its blocks back
// when it ends, when it needs the slot for another space, when a list is
// full (half of it), and when it trims the space itself.
constexpr int kCacheSpaces = 12;
constexpr uint8_t kCacheDepth = 32;
// Blocks moved between a cache and its space under one taking of the lock.
constexpr uint8_t kCacheBatch = 16;

struct CacheSlot {
    State* space = nullptr;
    uint64_t id = 0;
    Chunk* lists[kSmallBins] = {};
    uint8_t counts[kSmallBins] = {};
};

inline uintptr_t& CacheMark(Chunk* p) { return reinterpret_cast<uintptr_t*>(ChunkMem(p))[1]; }

// Gives the slot's blocks back to its space; the caller holds its lock.
void DrainSlot(CacheSlot& slot) {
    for (int i = 0; i < kSmallBins; ++i) {
        while (Chunk* p = slot.lists[i]) {
            slot.lists[i] = p->fd;
            CacheMark(p) = 0;
            PushFast(slot.space, p);
        }
        slot.counts[i] = 0;
    }
}

// Empties the slot, giving its blocks back when its space still lives.
// The caller holds no space lock.
void ReleaseSlot(CacheSlot& slot) {
    if (slot.space && SpaceIsLive(slot.space, slot.id)) {
        SpaceLock lock(slot.space);
        DrainSlot(slot);
    }
    slot = CacheSlot{};
}

inline void CachePush(CacheSlot* slot, size_t i, Chunk* p) {
    CacheMark(p) = g_cacheKey;
    p->fd = slot->lists[i];
    slot->lists[i] = p;
    ++slot->counts[i];
}

inline Chunk* CachePop(CacheSlot* slot, size_t i) {
    Chunk* p = slot->lists[i];
    if (p) {
        slot->lists[i] = p->fd;
        --slot->counts[i];
        CacheMark(p) = 0;
    }
    return p;
}

void ArmThreadCacheRelease();

// Constant-initialised and trivially destructible, so that reaching it is
// a plain thread-local access; a separate object gives the blocks back when
// the thread ends.
struct ThreadCache {
    CacheSlot slots[kCacheSpaces];
    unsigned victim = 0;
    bool armed = false;
    CacheSlot* Find(const State* m) {
        for (CacheSlot& slot : slots)
            if (slot.space == m && slot.id == m->id) return &slot;
        return nullptr;
    }
    CacheSlot* Claim(State* m) {
        CacheSlot* empty = nullptr;
        for (CacheSlot& slot : slots) {
            if (slot.space == m) {
                if (slot.id == m->id) return &slot;
                slot = CacheSlot{};  // an earlier space at the same address, now gone
            }
            if (!slot.space && !empty) empty = &slot;
        }
        if (!empty) {
            empty = &slots[victim++ % kCacheSpaces];
            ReleaseSlot(*empty);
        }
        empty->space = m;
        empty->id = m->id;
        if (!armed) ArmThreadCacheRelease();
        return empty;
    }
    void Forget(const State* m) {
        for (CacheSlot& slot : slots)
            if (slot.space == m) slot = CacheSlot{};
    }
};

thread_local ThreadCache t_cache;

struct ThreadCacheReleaser {
    ~ThreadCacheReleaser() {
        for (CacheSlot& slot : t_cache.slots) ReleaseSlot(slot);
    }
};

// Registers the release at thread end (on the first claimed slot).
void ArmThreadCacheRelease() {
    static thread_local ThreadCacheReleaser releaser;
    (void)releaser;
    t_cache.armed = true;
}

inline bool Cached(const State* m) { return m->locked && !m->systemHeap; }

// A block with a region of its own: mapped and first touched outside the
// lock, linked into the space under it. Fresh from the system, so zero.
void* AllocDirect(State* m, size_t nb) {
    Direct* d = MapDirect(m, nb);
    SpaceLock lock(m);
    return LinkDirect(m, d);
}

}  // namespace

mspace mscreate(size_t capacity, int locked) {
    InitParams();
    if (capacity > kMaxRequest) return nullptr;
    size_t size = RoundUp(capacity + kFirstHeader + kFenceSize + kMinChunk, kMsGranularity);
    State* m;
    bool systemHeap = g_systemHeap.load(std::memory_order_relaxed);
    if (systemHeap) {
        void* held = capacity ? malloc(capacity) : nullptr;
        if (capacity && !held) return nullptr;
        m = new (std::nothrow) State;
        if (!m) {
            free(held);
            return nullptr;
        }
        m->sysCapacity = held;
        m->footprint.store(size, std::memory_order_relaxed);
    } else {
        auto* r = static_cast<Region*>(MapMemory(size));
        if (!r) return nullptr;
        r->next = r->prev = nullptr;
        m = new (reinterpret_cast<char*>(r) + kRegionHeader) State;
        m->regions = r;
        InitRegion(m, r, size, kFirstHeader);
        m->footprint.store(size, std::memory_order_relaxed);
    }
    for (auto& bin : m->smallBins) bin.fd = bin.bk = &bin;
    for (auto& bin : m->largeBins) bin.fd = bin.bk = &bin;
    m->locked = locked != 0;
    m->systemHeap = systemHeap;
    m->magic = g_magic;
    std::lock_guard<std::mutex> guard(LiveLock());
    m->id = g_nextId++;
    LiveSpaces().emplace(m, m->id);
    return m;
}

size_t msdestroy(mspace msp) {
    State* m = CheckedSpace(msp);
    if (!m) return 0;
    {
        std::lock_guard<std::mutex> guard(LiveLock());
        LiveSpaces().erase(m);
    }
    t_cache.Forget(m);
    m->magic = 0;
    size_t total = m->footprint.load(std::memory_order_relaxed);
    if (m->systemHeap) {
        for (SysLink* link = m->sysBlocks; link;) {
            SysLink* next = link->next;
            free(link);
            link = next;
        }
        free(m->sysCapacity);
        delete m;
        return total;
    }
    for (Direct* d = m->directs; d;) {
        Direct* next = d->next;
        munmap(d, d->size);
        d = next;
    }
    if (m->spare) munmap(m->spare, m->spare->size);
    Region* first = m->regions;
    for (Region* r = first->next; r;) {
        Region* next = r->next;
        munmap(r, r->size);
        r = next;
    }
    size_t firstSize = first->size;
    m->~State();
    munmap(first, firstSize);
    return total;
}

void* msmalloc(mspace msp, size_t size) {
    State* m = CheckedSpace(msp);
    if (!m || size > kMaxRequest) return nullptr;
    size_t nb = RequestSize(size);
    if (GetsOwnRegion(m, size)) return AllocDirect(m, nb);
    if (nb < kFastLimit && Cached(m)) {
        size_t i = nb >> 4;
        CacheSlot* slot = t_cache.Find(m);
        if (slot) {
            if (Chunk* p = CachePop(slot, i)) return ChunkMem(p);
        }
        AllocationLock lock(m);
        void* block = AllocLocked(m, nb, size);
        // Refill from memory the space already holds (no growth).
        if (block && slot) {
            while (slot->counts[i] < kCacheBatch) {
                Chunk* p = TakeSmallLocked(m, nb);
                if (!p) break;
                if (ChunkSize(p) != nb) {  // a remainder too small to split off
                    FreeLocked(m, p);
                    break;
                }
                CachePush(slot, i, p);
            }
        }
        return block;
    }
    AllocationLock lock(m);
    return AllocLocked(m, nb, size);
}

void* mscalloc(mspace msp, size_t size) {
    State* m = CheckedSpace(msp);
    if (!m || size > kMaxRequest) return nullptr;
    if (GetsOwnRegion(m, size)) return AllocDirect(m, RequestSize(size));
    bool fresh = false;
    void* block;
    {
        AllocationLock lock(m);
        block = AllocLocked(m, RequestSize(size), size, &fresh);
    }
    if (block && !fresh) std::memset(block, 0, size);
    return block;
}

void msfree(mspace msp, void* block) {
    if (!block) return;
    State* m = OwnerOf(msp, block);
    Chunk* p = MemChunk(block);
    size_t head = p->head;
    size_t s = head & ~FLAGS;
    if (s < kFastLimit && !(head & (MMAPPED | SYSHEAP)) && Cached(m)) {
        CacheSlot* slot = t_cache.Claim(m);
        size_t i = s >> 4;
        if (CacheMark(p) == g_cacheKey) {
            for (Chunk* q = slot->lists[i]; q; q = q->fd)
                if (q == p) UsageError("block freed twice", block);
        }
        if (slot->counts[i] < kCacheDepth) {
            CachePush(slot, i, p);
            return;
        }
        SpaceLock lock(m);
        RecheckOwner(m, block);
        while (slot->counts[i] > kCacheDepth - kCacheBatch) PushFast(m, CachePop(slot, i));
        PushFast(m, p);
        return;
    }
    if (head & MMAPPED) {
        Direct* d;
        {
            SpaceLock lock(m);
            RecheckOwner(m, block);
            d = UnlinkDirect(m, p);
        }
        munmap(d, d->size);
        return;
    }
    SpaceLock lock(m);
    RecheckOwner(m, block);
    FreeLocked(m, p);
}

void* msrealloc(mspace msp, void* block, size_t size) {
    if (!block) return msmalloc(msp, size);
    if (size > kMaxRequest) return nullptr;
    State* m = OwnerOf(msp, block);
    AllocationLock lock(m);
    RecheckOwner(m, block);
    return ReallocLocked(m, MemChunk(block), RequestSize(size), size);
}

int mstrim(mspace msp, size_t pad) {
    State* m = CheckedSpace(msp);
    if (!m) return 0;
    SpaceLock lock(m);
    if (CacheSlot* slot = t_cache.Find(m)) DrainSlot(*slot);
    return TrimLocked(m, pad);
}

size_t mspopulate(mspace msp, size_t bytes, size_t threads) {
    State* m = CheckedSpace(msp);
    if (!m || m->systemHeap) return 0;
    char* const start = reinterpret_cast<char*>(m->regions);
    size_t steps;
    {
        SpaceLock lock(m);
        const size_t at = std::min(bytes, m->regions->size);
        m->presentNext = start;
        m->presentEnd = start + at;
        steps = (at + kPopulateStep - 1) / kPopulateStep;
    }
    // The steps are taken from the range's start on, so that the threads
    // stay ahead of those taking blocks from there, each step once.
    std::atomic<size_t> done{0};
    std::atomic<bool> failed{false};
    RunSpread(steps, threads, [&](size_t i) {
        char* const from = start + i * kPopulateStep;
        size_t step;
        {
            // Within the region as it stands now, and counted among the
            // threads making memory present, whom a trim waits for before
            // it gives memory back; a trim also ends the range.
            SpaceLock lock(m);
            if (!m->presentEnd || failed.load(std::memory_order_relaxed)) return;
            char* const end = std::min(m->presentEnd, start + m->regions->size);
            if (from >= end) return;
            step = std::min(kPopulateStep, size_t(end - from));
            m->presentNext = std::max(m->presentNext, from + step);
            m->populating.fetch_add(1, std::memory_order_acq_rel);
        }
        if (MakePresent(from, step))
            done.fetch_add(step, std::memory_order_relaxed);
        else
            failed.store(true, std::memory_order_relaxed);
        m->populating.fetch_sub(1, std::memory_order_release);
    });
    return done.load();
}

size_t msfootprint(mspace msp) {
    auto* m = static_cast<State*>(msp);
    return m ? m->footprint.load(std::memory_order_relaxed) : 0;
}

size_t msusablesize(const void* block) {
    return block ? ChunkSize(MemChunk(block)) - kChunkOverhead : 0;
}

MsGrowHook msSetGrowHook(MsGrowHook hook) { return g_growHook.exchange(hook); }
MsTrimHook msSetTrimHook(MsTrimHook hook) { return g_trimHook.exchange(hook); }

bool msUseSystemHeap(bool on) { return g_systemHeap.exchange(on); }
