// Small blocks that one thread makes and others give back.
#include "core/mg_handoff_pool.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <system_error>
#include <thread>

#include "core/mg_memspace.h"
#include "core/mg_prefetch.h"
#include "core/mg_run_spread.h"
#include "core/mg_seconds_clock.h"

namespace {

// Each block starts with a header naming its size class; the caller's part
// follows, 16-byte aligned like malloc's.
constexpr size_t kHeaderBytes = 16;
constexpr int kClassCount = 7;
constexpr size_t kClassBytes[kClassCount] = {1024,  2048,  4096, 8192,
                                             16384, 32768, 65536};  // header included
constexpr uint32_t kFromHeap = UINT32_MAX;

// How much of a reused block is fetched ahead of its taking, a cache line
// at a time.
constexpr size_t kPrefetchBytes = 1024;

struct FreeBlock {
    FreeBlock* next;
};

// Given-back blocks of each class. Any thread pushes; a taker empties a
// list at once and keeps the blocks on its own, so no block is ever popped
// singly from a shared list (no ABA). Each list's bytes are counted from
// its last taking on; a taker clears the count before it takes the list,
// so blocks pushed in between are counted once too often until the next
// taking, never too seldom. Signed: a giver over the limit takes its
// bytes back after a taker may have cleared them.
struct SharedLists {
    std::atomic<FreeBlock*> heads[kClassCount] = {};
    std::atomic<int64_t> keptBytes[kClassCount] = {};
};

// Lives as long as the process: threads give blocks back until its end.
SharedLists& Shared() {
    static SharedLists* lists = new SharedLists;
    return *lists;
}

void Push(int sizeClass, FreeBlock* block) {
    std::atomic<FreeBlock*>& head = Shared().heads[sizeClass];
    block->next = head.load(std::memory_order_relaxed);
    while (!head.compare_exchange_weak(block->next, block, std::memory_order_release,
                                       std::memory_order_relaxed)) {
    }
}

// The blocks a thread took from the shared lists; given back to them when
// the thread ends.
struct LocalLists {
    FreeBlock* heads[kClassCount] = {};
    ~LocalLists() {
        for (int c = 0; c < kClassCount; ++c)
            while (FreeBlock* block = heads[c]) {
                heads[c] = block->next;
                Shared().keptBytes[c].fetch_add(int64_t(kClassBytes[c]),
                                                std::memory_order_relaxed);
                Push(c, block);
            }
    }
};
thread_local LocalLists t_local;

int ClassOf(size_t bytes) {
    for (int c = 0; c < kClassCount; ++c)
        if (bytes <= kClassBytes[c] - kHeaderBytes) return c;
    return -1;
}

void* UserPart(void* base, uint32_t sizeClass) {
    *static_cast<uint32_t*>(base) = sizeClass;
    return static_cast<std::byte*>(base) + kHeaderBytes;
}

// Threads that make the reserve present together, at most one per
// processor: one alone clears memory more slowly than a reader fills it.
constexpr size_t kReserveThreads = 4;

// Whether the reserve is being made present: a trim then waits, as it
// would give back memory the populating threads are about to touch.
std::atomic<bool> g_populating{false};

// The space with its reserve, made present on threads of their own.
mspace CreateSpace() {
    mspace space = mscreate(kHandoffPoolReserve, 1);
    if (!space) return mscreate(0, 1);
    g_populating.store(true);
    try {
        std::thread([space] {
            mspopulate(space, kHandoffPoolReserve, SpreadThreadCount(kReserveThreads));
            g_populating.store(false);
        }).detach();
    } catch (const std::system_error&) {
        // The takers of the blocks make the memory present themselves.
        g_populating.store(false);
    }
    return space;
}

// New blocks of the size classes, and those given back beyond the kept
// bytes: while a reader runs ahead of the processors it takes a new block
// for nearly every entry, and this space grows for them in large steps on
// huge pages where the C heap grew a few pages at a time. It lives as long
// as the process, like the thread that makes its reserve present.
mspace Space() {
    static mspace space = CreateSpace();
    return space;
}

SecondsClock g_clock;
// When a block was last taken from a shared list or made anew (the takes
// from a thread's own list are not noted: they are the many), and whether
// the pool was trimmed since.
std::atomic<int64_t> g_lastTake{0};
std::atomic<bool> g_trimmed{false};

void NoteTake() {
    // Never 0, which means "never used".
    g_lastTake.store(std::max<int64_t>(1, g_clock.Now()), std::memory_order_relaxed);
    if (g_trimmed.load(std::memory_order_relaxed)) g_trimmed.store(false, std::memory_order_relaxed);
}

}  // namespace

void* TakeHandoffBlock(size_t bytes) noexcept {
    const int sizeClass = ClassOf(bytes);
    if (sizeClass < 0) {
        if (bytes > SIZE_MAX - kHeaderBytes) return nullptr;
        void* base = malloc(bytes + kHeaderBytes);
        return base ? UserPart(base, kFromHeap) : nullptr;
    }
    FreeBlock*& local = t_local.heads[sizeClass];
    if (!local) {
        SharedLists& shared = Shared();
        if (shared.heads[sizeClass].load(std::memory_order_relaxed)) {
            NoteTake();
            shared.keptBytes[sizeClass].store(0, std::memory_order_relaxed);
            local = shared.heads[sizeClass].exchange(nullptr, std::memory_order_acquire);
        }
    }
    if (FreeBlock* block = local) {
        local = block->next;
        // The next block was last written and read on the threads that
        // used and gave it back: its first kilobyte (a whole entry copy) is
        // fetched for writing now, while the caller fills this one.
        if (local) {
            const auto* next = reinterpret_cast<const std::byte*>(local);
            const size_t bytes = std::min(kClassBytes[sizeClass], kPrefetchBytes);
            for (size_t line = 0; line < bytes; line += kCacheLineBytes)
                PrefetchLineForWriting(next + line);
        }
        return UserPart(block, uint32_t(sizeClass));
    }
    NoteTake();
    void* base = msmalloc(Space(), kClassBytes[sizeClass]);
    return base ? UserPart(base, uint32_t(sizeClass)) : nullptr;
}

void GiveHandoffBlock(void* block) noexcept {
    if (!block) return;
    void* base = static_cast<std::byte*>(block) - kHeaderBytes;
    const uint32_t sizeClass = *static_cast<const uint32_t*>(base);
    if (sizeClass == kFromHeap) {
        free(base);
        return;
    }
    std::atomic<int64_t>& kept = Shared().keptBytes[sizeClass];
    const auto bytes = int64_t(kClassBytes[sizeClass]);
    if (kept.fetch_add(bytes, std::memory_order_relaxed) + bytes > int64_t(kHandoffPoolKept)) {
        kept.fetch_sub(bytes, std::memory_order_relaxed);
        msfree(Space(), base);
        return;
    }
    Push(int(sizeClass), static_cast<FreeBlock*>(base));
}

size_t HandoffBytesKept(size_t bytes) noexcept {
    const int sizeClass = ClassOf(bytes);
    if (sizeClass < 0) return 0;
    const int64_t kept = Shared().keptBytes[sizeClass].load(std::memory_order_relaxed);
    return size_t(std::max<int64_t>(kept, 0));
}

void TrimHandoffPool() noexcept {
    // Never used (no space made yet), trimmed already, or still filling.
    const int64_t last = g_lastTake.load(std::memory_order_relaxed);
    if (last == 0 || g_trimmed.load(std::memory_order_relaxed) || g_populating.load()) return;
    if (g_clock.Now() - last < kHandoffIdleSeconds) return;
    g_trimmed.store(true, std::memory_order_relaxed);
    // Each list is taken whole, as a taker takes it.
    SharedLists& shared = Shared();
    for (int c = 0; c < kClassCount; ++c) {
        shared.keptBytes[c].store(0, std::memory_order_relaxed);
        FreeBlock* block = shared.heads[c].exchange(nullptr, std::memory_order_acquire);
        while (block) {
            FreeBlock* next = block->next;
            msfree(Space(), block);
            block = next;
        }
    }
    mstrim(Space(), 0);
}

size_t HandoffPoolFootprint() noexcept {
    return msfootprint(Space());
}

void SetHandoffPoolClockForTest(int64_t (*clock)()) {
    g_clock.Set(clock);
}
