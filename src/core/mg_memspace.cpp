// Memory spaces: see mg_memspace.h for the contract.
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
// marked in use and with a cleared footer, so that a second free is caught
// and the hot path is a list push and pop. The lists are merged into the
// coalescing layer before the space grows and when it is trimmed.
#include "core/mg_memspace.h"

#include <sched.h>
#include <sys/mman.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <unordered_set>

#include "core/mg_journal.h"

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

namespace {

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
constexpr size_t kMaxGrowStep = 1 << 20;  // regions grow by at most 1 MiB beyond the request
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

inline void CpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
}

// Recursive spin lock: the owner counts up; others spin and yield the
// processor after every 64 failed attempts.
class SpinLock {
public:
    void Lock() {
        uintptr_t me = ThreadTag();
        if (m_owner.load(std::memory_order_relaxed) == me) {
            ++m_count;
            return;
        }
        unsigned failed = 0;
        while (m_flag.exchange(1, std::memory_order_acquire) != 0) {
            do {
                if (++failed % 64 == 0)
                    sched_yield();
                else
                    CpuRelax();
            } while (m_flag.load(std::memory_order_relaxed) != 0);
        }
        m_owner.store(me, std::memory_order_relaxed);
        m_count = 1;
    }
    void Unlock() {
        if (--m_count == 0) {
            m_owner.store(0, std::memory_order_relaxed);
            m_flag.store(0, std::memory_order_release);
        }
    }

private:
    static uintptr_t ThreadTag() {
        static thread_local char tag;
        return reinterpret_cast<uintptr_t>(&tag);
    }
    std::atomic<int> m_flag{0};
    std::atomic<uintptr_t> m_owner{0};
    unsigned m_count = 0;
};

struct State {
    uintptr_t magic = 0;  // the process's magic value while the space lives
    bool locked = false;
    bool systemHeap = false;
    SpinLock lock;
    std::atomic<size_t> footprint{0};
    Region* regions = nullptr;  // the first region (holding this state) first
    Direct* directs = nullptr;
    SysLink* sysBlocks = nullptr;
    void* sysCapacity = nullptr;  // the capacity asked for, held from the C library heap
    Chunk* top = nullptr;  // free chunk at the end of the newest region, not binned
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

uintptr_t g_magic = 0;
std::atomic<bool> g_paramsReady{false};
std::atomic_flag g_paramsLock = ATOMIC_FLAG_INIT;
std::atomic<bool> g_systemHeap{MG_MEMSPACE_SYSTEM_HEAP != 0};
std::atomic<MsGrowHook> g_growHook{nullptr};
std::atomic<MsTrimHook> g_trimHook{nullptr};

// Live spaces, consulted when a block's footer names a space other than the
// handle it was freed through. Never destroyed: blocks may be freed late.
std::mutex& LiveLock() {
    static std::mutex* lock = new std::mutex;
    return *lock;
}
std::unordered_set<const State*>& LiveSpaces() {
    static auto* spaces = new std::unordered_set<const State*>;
    return *spaces;
}

[[noreturn]] void UsageError(const char* what, const void* block) {
    JOURNAL(JL_ALW, JS_CRIT, JC_UNDEF, "Memory space corruption or usage error: %s (block %p)",
            what, block);
    abort();
}

// Sets the allocator's parameters once, under the global spin lock.
void InitParams() {
    if (g_paramsReady.load(std::memory_order_acquire)) return;
    while (g_paramsLock.test_and_set(std::memory_order_acquire)) sched_yield();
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
        g_paramsReady.store(true, std::memory_order_release);
    }
    g_paramsLock.clear(std::memory_order_release);
}

void* MapMemory(size_t size) {
    void* p = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    return p == MAP_FAILED ? nullptr : p;
}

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
inline size_t RequestSize(size_t n) {
    size_t nb = RoundUp(n + kChunkOverhead, 16);
    return nb < kMinChunk ? kMinChunk : nb;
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

void CallGrowHook(State* m, void* block) {
    if (MsGrowHook hook = g_growHook.load(std::memory_order_acquire)) hook(m, block);
}

// ---- bins ----

int LargeIndex(size_t s) {
    int b = 63 - __builtin_clzll(s);
    return (b - 10) * 4 + int((s >> (b - 2)) & 3);
}

Chunk* BinOf(State* m, size_t s) {
    return s < kFastLimit ? &m->smallBins[s >> 4] : &m->largeBins[LargeIndex(s)];
}

void InsertChunk(State* m, Chunk* p, size_t s) {
    Chunk* bin;
    if (s < kFastLimit) {
        size_t i = s >> 4;
        bin = &m->smallBins[i];
        m->smallMap |= 1ull << i;
    } else {
        int i = LargeIndex(s);
        bin = &m->largeBins[i];
        m->largeMap[i >> 6] |= 1ull << (i & 63);
    }
    p->fd = bin->fd;
    p->bk = bin;
    bin->fd->bk = p;
    bin->fd = p;
}

void UnlinkChunk(State* m, Chunk* p, size_t s) {
    Chunk* f = p->fd;
    Chunk* b = p->bk;
    if (f->bk != p || b->fd != p) UsageError("free list corrupted", ChunkMem(p));
    f->bk = b;
    b->fd = f;
    Chunk* bin = BinOf(m, s);
    if (bin->fd == bin) {
        if (s < kFastLimit) {
            m->smallMap &= ~(1ull << (s >> 4));
        } else {
            int i = LargeIndex(s);
            m->largeMap[i >> 6] &= ~(1ull << (i & 63));
        }
    }
}

int FindLarge(const State* m, int from) {
    for (int w = from >> 6; w < 4; ++w) {
        uint64_t bits = m->largeMap[w];
        if (w == from >> 6) bits &= ~0ull << (from & 63);
        if (bits) return w * 64 + __builtin_ctzll(bits);
    }
    return -1;
}

// Marks p (size s) free: head and boundary tag.
void SetFree(Chunk* p, size_t s) {
    p->head = s;
    ChunkAt(p, s)->prevFoot = s;
}

// Marks p in use with size s and writes its footer.
void SetInUse(State* m, Chunk* p, size_t s) {
    p->head = s | CINUSE;
    ChunkAt(p, s)->prevFoot = FooterOf(m);
}

// Splits in-use p down to nb, giving any remainder back as a free chunk.
void FreeChunk(State* m, Chunk* p);
void ShrinkInUse(State* m, Chunk* p, size_t nb) {
    size_t s = ChunkSize(p);
    if (s - nb < kMinChunk) return;
    p->head = nb | CINUSE;
    Chunk* r = ChunkAt(p, nb);
    r->prevFoot = FooterOf(m);
    r->head = (s - nb) | CINUSE;
    FreeChunk(m, r);
}

// Takes nb bytes from free, unlinked chunk p of size s.
Chunk* Carve(State* m, Chunk* p, size_t s, size_t nb) {
    if (s - nb >= kMinChunk) {
        p->head = nb | CINUSE;
        Chunk* r = ChunkAt(p, nb);
        r->prevFoot = FooterOf(m);
        SetFree(r, s - nb);
        InsertChunk(m, r, s - nb);
    } else {
        SetInUse(m, p, s);
    }
    return p;
}

Chunk* FromTop(State* m, size_t nb) {
    Chunk* p = m->top;
    if (!p) return nullptr;
    size_t s = ChunkSize(p);
    if (s >= nb + kMinChunk) {
        p->head = nb | CINUSE;
        Chunk* r = ChunkAt(p, nb);
        r->prevFoot = FooterOf(m);
        SetFree(r, s - nb);
        m->top = r;
        return p;
    }
    if (s >= nb) {
        SetInUse(m, p, s);
        m->top = nullptr;
        return p;
    }
    return nullptr;
}

Chunk* FromBins(State* m, size_t nb) {
    if (nb < kFastLimit) {
        uint64_t bits = m->smallMap & (~0ull << (nb >> 4));
        if (bits) {
            int i = __builtin_ctzll(bits);
            Chunk* p = m->smallBins[i].fd;
            size_t s = ChunkSize(p);
            UnlinkChunk(m, p, s);
            return Carve(m, p, s, nb);
        }
        int j = FindLarge(m, 0);
        if (j < 0) return nullptr;
        Chunk* p = m->largeBins[j].fd;
        size_t s = ChunkSize(p);
        UnlinkChunk(m, p, s);
        return Carve(m, p, s, nb);
    }
    int i = LargeIndex(nb);
    Chunk* bin = &m->largeBins[i];
    for (Chunk* p = bin->fd; p != bin; p = p->fd) {
        size_t s = ChunkSize(p);
        if (s >= nb) {
            UnlinkChunk(m, p, s);
            return Carve(m, p, s, nb);
        }
    }
    int j = FindLarge(m, i + 1);
    if (j < 0) return nullptr;
    Chunk* p = m->largeBins[j].fd;
    size_t s = ChunkSize(p);
    UnlinkChunk(m, p, s);
    return Carve(m, p, s, nb);
}

// Frees in-use chunk p into the coalescing layer.
void FreeChunk(State* m, Chunk* p) {
    size_t s = ChunkSize(p);
    if (!(p->prevFoot & kInUseTag)) {
        size_t ps = p->prevFoot;
        Chunk* prev = ChunkBefore(p, ps);
        UnlinkChunk(m, prev, ps);
        p = prev;
        s += ps;
    }
    Chunk* n = ChunkAt(p, s);
    if (n == m->top) {
        s += ChunkSize(n);
        SetFree(p, s);
        m->top = p;
        return;
    }
    if (!(n->head & CINUSE)) {
        size_t ns = ChunkSize(n);
        UnlinkChunk(m, n, ns);
        s += ns;
    }
    SetFree(p, s);
    InsertChunk(m, p, s);
}

bool ConsolidateFast(State* m) {
    bool any = false;
    for (int i = 0; i < kSmallBins; ++i) {
        while (Chunk* p = m->fast[i]) {
            m->fast[i] = p->fd;
            FreeChunk(m, p);
            any = true;
        }
    }
    return any;
}

// ---- regions ----

void InitRegion(State* m, Region* r, size_t size, size_t chunkOffset) {
    r->size = size;
    r->chunkOffset = chunkOffset;
    Chunk* fence = FenceOf(r);
    fence->head = CINUSE;
    Chunk* p = ChunkAt(r, chunkOffset);
    p->prevFoot = kInUseTag;
    SetFree(p, size - chunkOffset - kFenceSize);
    m->top = p;
}

bool Grow(State* m, size_t nb) {
    size_t step = m->footprint.load(std::memory_order_relaxed) / 4;
    if (step > kMaxGrowStep) step = kMaxGrowStep;
    size_t need = nb + kRegionHeader + kFenceSize;
    size_t size = RoundUp(need > step ? need : step, kMsGranularity);
    auto* r = static_cast<Region*>(MapMemory(size));
    if (!r) return false;
    if (m->top) InsertChunk(m, m->top, ChunkSize(m->top));
    // Keep the first region first: it holds the state.
    Region* first = m->regions;
    r->prev = first;
    r->next = first->next;
    if (first->next) first->next->prev = r;
    first->next = r;
    InitRegion(m, r, size, kRegionHeader);
    m->footprint.fetch_add(size, std::memory_order_relaxed);
    return true;
}

void* DirectAlloc(State* m, size_t nb) {
    size_t size = RoundUp(nb + kDirectHeader + kFenceSize, kMsGranularity);
    auto* d = static_cast<Direct*>(MapMemory(size));
    if (!d) {
        CallGrowHook(m, nullptr);
        return nullptr;
    }
    d->size = size;
    d->prev = nullptr;
    d->next = m->directs;
    if (m->directs) m->directs->prev = d;
    m->directs = d;
    Chunk* p = ChunkAt(d, kDirectHeader);
    size_t cs = size - kDirectHeader - kFenceSize;
    p->prevFoot = kInUseTag;
    p->head = cs | CINUSE | MMAPPED;
    Chunk* tail = ChunkAt(p, cs);
    tail->prevFoot = FooterOf(m);
    tail->head = CINUSE;
    m->footprint.fetch_add(size, std::memory_order_relaxed);
    void* mem = ChunkMem(p);
    CallGrowHook(m, mem);
    return mem;
}

void DirectFree(State* m, Chunk* p) {
    auto* d = reinterpret_cast<Direct*>(reinterpret_cast<char*>(p) - kDirectHeader);
    if (d->prev)
        d->prev->next = d->next;
    else
        m->directs = d->next;
    if (d->next) d->next->prev = d->prev;
    size_t size = d->size;
    munmap(d, size);
    m->footprint.fetch_sub(size, std::memory_order_relaxed);
}

// Resizes a block that has a region of its own; null when it must move
// into the space's regions, or (with *refused set) the system refused.
void* DirectResize(State* m, Chunk* p, size_t nb, size_t n, bool* refused) {
    if (n < kMsMmapThreshold) return nullptr;
    auto* d = reinterpret_cast<Direct*>(reinterpret_cast<char*>(p) - kDirectHeader);
    size_t oldSize = d->size;
    size_t size = RoundUp(nb + kDirectHeader + kFenceSize, kMsGranularity);
    if (size == oldSize) return ChunkMem(p);
    void* moved = mremap(d, oldSize, size, MREMAP_MAYMOVE);
    if (moved == MAP_FAILED) {
        if (size < oldSize) return ChunkMem(p);  // keeps the larger region
        CallGrowHook(m, nullptr);
        *refused = true;
        return nullptr;
    }
    d = static_cast<Direct*>(moved);
    d->size = size;
    if (d->prev)
        d->prev->next = d;
    else
        m->directs = d;
    if (d->next) d->next->prev = d;
    p = ChunkAt(d, kDirectHeader);
    size_t cs = size - kDirectHeader - kFenceSize;
    p->head = cs | CINUSE | MMAPPED;
    Chunk* tail = ChunkAt(p, cs);
    tail->prevFoot = FooterOf(m);
    tail->head = CINUSE;
    if (size > oldSize) {
        m->footprint.fetch_add(size - oldSize, std::memory_order_relaxed);
        CallGrowHook(m, ChunkMem(p));
    } else {
        m->footprint.fetch_sub(oldSize - size, std::memory_order_relaxed);
    }
    return ChunkMem(p);
}

// Returns free regions and free region tails (beyond pad) to the system.
int ReleaseFree(State* m, size_t pad) {
    int released = 0;
    for (Region* r = m->regions->next; r;) {
        Region* next = r->next;
        Chunk* p = ChunkAt(r, r->chunkOffset);
        if (!(p->head & CINUSE) && NextChunk(p) == FenceOf(r)) {
            if (p == m->top)
                m->top = nullptr;
            else
                UnlinkChunk(m, p, ChunkSize(p));
            r->prev->next = r->next;
            if (r->next) r->next->prev = r->prev;
            size_t size = r->size;
            munmap(r, size);
            m->footprint.fetch_sub(size, std::memory_order_relaxed);
            released = 1;
        }
        r = next;
    }
    size_t keep = (pad > kMaxRequest ? kMaxRequest : pad) + kMinChunk;
    for (Region* r = m->regions; r; r = r->next) {
        Chunk* fence = FenceOf(r);
        if (fence->prevFoot & kInUseTag) continue;
        size_t s = fence->prevFoot;
        if (s <= keep) continue;
        size_t extra = (s - keep) / kMsGranularity * kMsGranularity;
        if (extra == 0) continue;
        Chunk* last = ChunkBefore(fence, s);
        bool isTop = last == m->top;
        if (!isTop) UnlinkChunk(m, last, s);
        char* end = reinterpret_cast<char*>(r) + r->size;
        munmap(end - extra, extra);
        r->size -= extra;
        Chunk* newFence = FenceOf(r);
        newFence->head = CINUSE;
        SetFree(last, s - extra);
        if (!isTop) InsertChunk(m, last, s - extra);
        m->footprint.fetch_sub(extra, std::memory_order_relaxed);
        released = 1;
    }
    return released;
}

int TrimLocked(State* m, size_t pad) {
    int released = 0;
    if (!m->systemHeap) {
        ConsolidateFast(m);
        released = ReleaseFree(m, pad);
    }
    if (MsTrimHook hook = g_trimHook.load(std::memory_order_acquire)) hook(m);
    return released;
}

// ---- blocks from the C library heap ----

void* SysAlloc(State* m, size_t n) {
    size_t cs = RoundUp(n ? n : 1, 16) + kChunkOverhead;
    size_t total = cs + 32;
    auto* link = static_cast<SysLink*>(malloc(total));
    if (!link) {
        CallGrowHook(m, nullptr);
        return nullptr;
    }
    link->prev = nullptr;
    link->next = m->sysBlocks;
    if (m->sysBlocks) m->sysBlocks->prev = link;
    m->sysBlocks = link;
    Chunk* p = ChunkAt(link, sizeof(SysLink));
    p->prevFoot = total;
    p->head = cs | CINUSE | SYSHEAP;
    ChunkAt(p, cs)->prevFoot = FooterOf(m);
    m->footprint.fetch_add(total, std::memory_order_relaxed);
    void* mem = ChunkMem(p);
    CallGrowHook(m, mem);
    return mem;
}

void SysFree(State* m, Chunk* p) {
    auto* link = reinterpret_cast<SysLink*>(reinterpret_cast<char*>(p) - sizeof(SysLink));
    if (link->prev)
        link->prev->next = link->next;
    else
        m->sysBlocks = link->next;
    if (link->next) link->next->prev = link->prev;
    m->footprint.fetch_sub(p->prevFoot, std::memory_order_relaxed);
    ChunkAt(p, ChunkSize(p))->prevFoot = kFastFooter;
    p->head = 0;
    free(link);
}

// ---- allocation and free under the lock ----

void* AllocLocked(State* m, size_t nb, size_t n) {
    if (m->systemHeap) return SysAlloc(m, n);
    if (nb < kFastLimit) {
        if (Chunk* p = m->fast[nb >> 4]) {
            m->fast[nb >> 4] = p->fd;
            ChunkAt(p, nb)->prevFoot = FooterOf(m);
            return ChunkMem(p);
        }
    } else if (n >= kMsMmapThreshold) {
        return DirectAlloc(m, nb);
    }
    for (;;) {
        if (Chunk* p = FromBins(m, nb)) return ChunkMem(p);
        if (Chunk* p = FromTop(m, nb)) return ChunkMem(p);
        if (!ConsolidateFast(m)) break;
    }
    if (!Grow(m, nb)) {
        CallGrowHook(m, nullptr);
        return nullptr;
    }
    void* mem = ChunkMem(FromTop(m, nb));
    CallGrowHook(m, mem);
    return mem;
}

void FreeLocked(State* m, Chunk* p) {
    size_t head = p->head;
    size_t s = head & ~FLAGS;
    if (head & SYSHEAP) {
        SysFree(m, p);
    } else if (head & MMAPPED) {
        DirectFree(m, p);
    } else if (s < kFastLimit) {
        ChunkAt(p, s)->prevFoot = kFastFooter;
        p->fd = m->fast[s >> 4];
        m->fast[s >> 4] = p;
    } else {
        FreeChunk(m, p);
        if (m->top && ChunkSize(m->top) > kMsTrimThreshold && ReleaseFree(m, 0)) {
            if (MsTrimHook hook = g_trimHook.load(std::memory_order_acquire)) hook(m);
        }
    }
}

// Resizes a chunk of the space's regions in place; null when it cannot.
void* ResizeInPlace(State* m, Chunk* p, size_t nb) {
    size_t s = ChunkSize(p);
    if (nb <= s) {
        ShrinkInUse(m, p, nb);
        return ChunkMem(p);
    }
    Chunk* n = ChunkAt(p, s);
    if (n == m->top && s + ChunkSize(n) >= nb + kMinChunk) {
        size_t total = s + ChunkSize(n);
        p->head = nb | CINUSE;
        Chunk* r = ChunkAt(p, nb);
        r->prevFoot = FooterOf(m);
        SetFree(r, total - nb);
        m->top = r;
        return ChunkMem(p);
    }
    if (n != m->top && !(n->head & CINUSE) && s + ChunkSize(n) >= nb) {
        size_t ns = ChunkSize(n);
        UnlinkChunk(m, n, ns);
        SetInUse(m, p, s + ns);
        ShrinkInUse(m, p, nb);
        return ChunkMem(p);
    }
    return nullptr;
}

State* CheckedSpace(mspace msp) {
    auto* m = static_cast<State*>(msp);
    if (m && m->magic != g_magic) UsageError("invalid memory space", msp);
    return m;
}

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
    LiveSpaces().insert(m);
    return m;
}

size_t msdestroy(mspace msp) {
    State* m = CheckedSpace(msp);
    if (!m) return 0;
    {
        std::lock_guard<std::mutex> guard(LiveLock());
        LiveSpaces().erase(m);
    }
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
    SpaceLock lock(m);
    return AllocLocked(m, RequestSize(size), size);
}

void msfree(mspace msp, void* block) {
    if (!block) return;
    State* m = OwnerOf(msp, block);
    SpaceLock lock(m);
    RecheckOwner(m, block);
    FreeLocked(m, MemChunk(block));
}

void* msrealloc(mspace msp, void* block, size_t size) {
    if (!block) return msmalloc(msp, size);
    if (size > kMaxRequest) return nullptr;
    State* m = OwnerOf(msp, block);
    SpaceLock lock(m);
    RecheckOwner(m, block);
    Chunk* p = MemChunk(block);
    size_t nb = RequestSize(size);
    size_t s = ChunkSize(p);
    void* out = nullptr;
    bool refused = false;
    if (p->head & SYSHEAP) {
        if (nb <= s) out = block;
    } else if (p->head & MMAPPED) {
        out = DirectResize(m, p, nb, size, &refused);
    } else if (size < kMsMmapThreshold) {
        out = ResizeInPlace(m, p, nb);
    }
    if (out || refused) return out;
    out = AllocLocked(m, nb, size);
    if (!out) return nullptr;
    size_t keep = s - kChunkOverhead;
    memcpy(out, block, keep < size ? keep : size);
    FreeLocked(m, p);
    return out;
}

int mstrim(mspace msp, size_t pad) {
    State* m = CheckedSpace(msp);
    if (!m) return 0;
    SpaceLock lock(m);
    return TrimLocked(m, pad);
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
