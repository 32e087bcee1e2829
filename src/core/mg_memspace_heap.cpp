// Regions, chunks and bins of the memory spaces: see mg_memspace_heap.h.
#include "core/mg_memspace_heap.h"

#include <sys/mman.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace mg_memspace {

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

// The top now starts at `r` (null: the region is used up, up to `end`):
// what lies below has been given out, and r's header is written.
void TopMovedUp(State* m, Chunk* r, Chunk* end) {
    m->top = r;
    char* written = r ? static_cast<char*>(ChunkMem(r)) : reinterpret_cast<char*>(end);
    if (written > m->untouched) m->untouched = written;
    if (!r || m->untouched + kPopulateLead <= m->populated) return;
    // The thread that asked last has not taken its step yet: the next move
    // of the top asks again.
    if (m->ahead.load(std::memory_order_relaxed)) return;
    auto page = reinterpret_cast<uintptr_t>(std::max(m->untouched, m->populated));
    char* from = reinterpret_cast<char*>((page + 4095) & ~uintptr_t(4095));
    if (from + kPopulateStep > reinterpret_cast<char*>(NextChunk(r))) return;
    m->populated = from + kPopulateStep;
    if (m->presentEnd && from >= reinterpret_cast<char*>(m->regions) &&
        m->populated <= m->presentNext)
        return;
    m->ahead.store(from, std::memory_order_relaxed);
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
        TopMovedUp(m, r, nullptr);
        return p;
    }
    if (s >= nb) {
        SetInUse(m, p, s);
        TopMovedUp(m, nullptr, ChunkAt(p, s));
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
    m->untouched = static_cast<char*>(ChunkMem(p));
    m->populated = m->untouched;
    m->ahead.store(nullptr, std::memory_order_relaxed);
}

// Bytes the space's next region takes beyond a request: a quarter of the
// footprint, at least kMinGrowStep and at most kMaxGrowStep.
size_t GrowStep(const State* m) {
    return std::clamp(m->footprint.load(std::memory_order_relaxed) / 4, kMinGrowStep, kMaxGrowStep);
}

// The size of a region that holds `bytes`: whole granules, and a granule
// more where they would end on a huge page boundary, so that the fence lies
// on small pages past the last huge page (MapMemory).
size_t RegionSize(size_t bytes) {
    const size_t size = RoundUp(bytes, kMsGranularity);
    return size % kHugePage == 0 ? size + kMsGranularity : size;
}

bool Grow(State* m, size_t nb) {
    size_t need = nb + kRegionHeader + kFenceSize;
    // The spare, when it holds the request, else a region mapped now.
    Region* r = m->spare && m->spare->size >= need ? m->spare : nullptr;
    const bool wasSpare = r != nullptr;
    if (wasSpare) {
        m->spare = nullptr;
    } else {
        size_t step = GrowStep(m);
        size_t size = RegionSize(need > step ? need : step);
        r = static_cast<Region*>(MapMemory(size));
        if (!r) return false;
        r->size = size;
        m->footprint.fetch_add(size, std::memory_order_relaxed);
    }
    if (m->top) InsertChunk(m, m->top, ChunkSize(m->top));
    // Keep the first region first: it holds the state.
    Region* first = m->regions;
    r->prev = first;
    r->next = first->next;
    if (first->next) first->next->prev = r;
    first->next = r;
    InitRegion(m, r, r->size, kRegionHeader);
    if (wasSpare) m->populated = reinterpret_cast<char*>(r) + kPopulateStep;
    // The next region is mapped ahead, outside the lock, once the space
    // grows in large steps (PrepareSpare).
    const size_t next = RegionSize(GrowStep(m));
    if (!m->spare && next >= kSpareMinimum) m->spareWanted.store(next, std::memory_order_relaxed);
    return true;
}

Direct* MapDirect(State* m, size_t nb) {
    size_t size = RoundUp(nb + kDirectHeader + kFenceSize, kMsGranularity);
    auto* d = static_cast<Direct*>(MapMemory(size));
    if (!d) return nullptr;
    // Such a block is asked for to be used whole (a table, an array): one
    // call makes its small pages present for half of what a page fault
    // each costs. On huge pages a fault comes once per 2 MiB.
    if (!OnHugePages(size)) madvise(d, size, MADV_POPULATE_WRITE);
    d->size = size;
    d->prev = d->next = nullptr;
    Chunk* p = ChunkAt(d, kDirectHeader);
    size_t cs = size - kDirectHeader - kFenceSize;
    p->prevFoot = kInUseTag;
    p->head = cs | CINUSE | MMAPPED;
    Chunk* tail = ChunkAt(p, cs);
    tail->prevFoot = FooterOf(m);
    tail->head = CINUSE;
    return d;
}

void* LinkDirect(State* m, Direct* d) {
    if (!d) {
        CallGrowHook(m, nullptr);
        return nullptr;
    }
    d->next = m->directs;
    if (m->directs) m->directs->prev = d;
    m->directs = d;
    m->footprint.fetch_add(d->size, std::memory_order_relaxed);
    void* mem = ChunkMem(ChunkAt(d, kDirectHeader));
    CallGrowHook(m, mem);
    return mem;
}

void* DirectAlloc(State* m, size_t nb) { return LinkDirect(m, MapDirect(m, nb)); }

Direct* UnlinkDirect(State* m, Chunk* p) {
    auto* d = reinterpret_cast<Direct*>(reinterpret_cast<char*>(p) - kDirectHeader);
    if (d->prev)
        d->prev->next = d->next;
    else
        m->directs = d->next;
    if (d->next) d->next->prev = d->prev;
    m->footprint.fetch_sub(d->size, std::memory_order_relaxed);
    // Until the caller unmaps it, a second free of the block finds it not
    // in use (a usage error) instead of unlinking it again.
    p->head &= ~CINUSE;
    return d;
}

void DirectFree(State* m, Chunk* p) {
    Direct* d = UnlinkDirect(m, p);
    munmap(d, d->size);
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

// Under the lock, before memory goes back to the system: no thread is left
// making present memory of a range about to be unmapped (or mapped anew by
// someone else).
void StopPopulating(State* m) {
    m->ahead.store(nullptr, std::memory_order_relaxed);
    m->presentEnd = nullptr;
    while (m->populating.load(std::memory_order_acquire) > 0) CpuRelax();
}

// Returns free regions and free region tails (beyond pad) to the system.
int ReleaseFree(State* m, size_t pad) {
    StopPopulating(m);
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
    // A trim gives back the spare region too; the release that a free
    // makes of a large top keeps it, as the space is still growing.
    if (Region* spare = m->spare) {
        m->spare = nullptr;
        m->footprint.fetch_sub(spare->size, std::memory_order_relaxed);
        munmap(spare, spare->size);
        released = 1;
    }
    CallTrimHook(m);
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

void PushFast(State* m, Chunk* p) {
    size_t s = ChunkSize(p);
    ChunkAt(p, s)->prevFoot = kFastFooter;
    p->fd = m->fast[s >> 4];
    p->bk = nullptr;
    m->fast[s >> 4] = p;
}

Chunk* TakeSmallLocked(State* m, size_t nb) {
    if (Chunk* p = m->fast[nb >> 4]) {
        m->fast[nb >> 4] = p->fd;
        ChunkAt(p, nb)->prevFoot = FooterOf(m);
        return p;
    }
    if (Chunk* p = FromBins(m, nb)) return p;
    return FromTop(m, nb);
}

void* AllocLocked(State* m, size_t nb, size_t n, bool* fresh) {
    bool ignored;
    bool& zero = fresh ? *fresh : ignored;
    zero = false;
    if (m->systemHeap) return SysAlloc(m, n);
    if (nb < kFastLimit) {
        if (Chunk* p = m->fast[nb >> 4]) {
            m->fast[nb >> 4] = p->fd;
            ChunkAt(p, nb)->prevFoot = FooterOf(m);
            return ChunkMem(p);
        }
    } else if (GetsOwnRegion(m, n)) {
        zero = true;
        return DirectAlloc(m, nb);
    }
    for (;;) {
        if (Chunk* p = FromBins(m, nb)) return ChunkMem(p);
        zero = m->top && static_cast<char*>(ChunkMem(m->top)) >= m->untouched;
        if (Chunk* p = FromTop(m, nb)) return ChunkMem(p);
        zero = false;
        if (!ConsolidateFast(m)) break;
    }
    if (!Grow(m, nb)) {
        CallGrowHook(m, nullptr);
        return nullptr;
    }
    zero = true;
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
        PushFast(m, p);
    } else {
        FreeChunk(m, p);
        if (m->top && ChunkSize(m->top) > kMsTrimThreshold && ReleaseFree(m, 0)) CallTrimHook(m);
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
        TopMovedUp(m, r, nullptr);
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

void* ReallocLocked(State* m, Chunk* p, size_t nb, size_t n) {
    size_t s = ChunkSize(p);
    void* block = ChunkMem(p);
    void* out = nullptr;
    bool refused = false;
    if (p->head & SYSHEAP) {
        if (nb <= s) out = block;
    } else if (p->head & MMAPPED) {
        out = DirectResize(m, p, nb, n, &refused);
    } else if (n < kMsMmapThreshold) {
        out = ResizeInPlace(m, p, nb);
    }
    if (out || refused) return out;
    out = AllocLocked(m, nb, n);
    if (!out) return nullptr;
    size_t keep = s - kChunkOverhead;
    memcpy(out, block, keep < n ? keep : n);
    FreeLocked(m, p);
    return out;
}

}  // namespace mg_memspace
