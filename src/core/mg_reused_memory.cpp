// Large blocks kept for reuse: see mg_reused_memory.h.
#include "core/mg_reused_memory.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <mutex>
#include <unordered_map>

#include "core/mg_journal.h"
#include "core/mg_seconds_clock.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
// In AddressSanitizer builds a kept block stays poisoned from give-back until it is taken again or
// unmapped, so a use after give-back is reported.
#define MG_POISON(block, bytes) ASAN_POISON_MEMORY_REGION(block, bytes)
#define MG_UNPOISON(block, bytes) ASAN_UNPOISON_MEMORY_REGION(block, bytes)
#else
#define MG_POISON(block, bytes) ((void)(block), (void)(bytes))
#define MG_UNPOISON(block, bytes) ((void)(block), (void)(bytes))
#endif

namespace {

struct KeptBlock {
    void* block;
    size_t size;     // mapped bytes
    int64_t dropAt;  // Now() from which TrimReusedBlocks drops it
};

// All fields are guarded by `lock`. A mapped block is in `kept` or in `mapped`, not both, and
// keptBytes is the sum of the sizes in `kept`.
struct Pool {
    std::mutex lock;
    std::vector<KeptBlock> kept;  // oldest first
    size_t keptBytes = 0;
    std::unordered_map<void*, size_t> mapped;  // blocks handed out -> mapped bytes
};

// Never destroyed: blocks may be given back while the process exits.
Pool& ThePool() {
    static Pool* pool = new Pool;
    return *pool;
}

SecondsClock g_clock;

int64_t Now() { return g_clock.Now(); }

size_t PageRounded(size_t bytes) {
    const size_t page = size_t(sysconf(_SC_PAGESIZE));
    return (bytes + page - 1) / page * page;
}

// Leaves the entry in pool.kept, so the caller must erase it. The poison is lifted first because
// the system may hand the same addresses to a later mapping.
void Unmap(Pool& pool, const KeptBlock& kept) {
    MG_UNPOISON(kept.block, kept.size);
    munmap(kept.block, kept.size);
    pool.keptBytes -= kept.size;
}

// Unmaps the oldest kept blocks while more than `limit` bytes are kept.
void DropOldest(Pool& pool, size_t limit) {
    size_t drop = 0;
    while (drop < pool.kept.size() && pool.keptBytes > limit) Unmap(pool, pool.kept[drop++]);
    pool.kept.erase(pool.kept.begin(), pool.kept.begin() + std::ptrdiff_t(drop));
}

}  // namespace

void* TakeReusedBlock(size_t bytes) {
    if (bytes < kReusedBlockMinimum) {
        // aligned_alloc wants a multiple of the alignment: 100 bytes become 128.
        void* block = aligned_alloc(64, (bytes + 63) / 64 * 64);
        if (!block) throw std::bad_alloc();
        return block;
    }
    const size_t size = PageRounded(bytes);
    Pool& pool = ThePool();
    std::lock_guard<std::mutex> hold(pool.lock);
    // The smallest kept block that covers the request without doubling it.
    size_t best = pool.kept.size();
    for (size_t k = 0; k < pool.kept.size(); ++k) {
        const size_t kept = pool.kept[k].size;
        // With 10 pages asked for, blocks of 10 to 20 pages qualify. Among equal sizes the strict
        // comparison keeps the oldest.
        if (kept >= size && kept / 2 <= size &&
            (best == pool.kept.size() || kept < pool.kept[best].size))
            best = k;
    }
    KeptBlock taken{nullptr, size, 0};
    if (best < pool.kept.size()) {
        taken = pool.kept[best];
        pool.kept.erase(pool.kept.begin() + std::ptrdiff_t(best));
        pool.keptBytes -= taken.size;
        MG_UNPOISON(taken.block, taken.size);
    } else {
        void* block =
            mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (block == MAP_FAILED) {
            // Kept blocks too small for this one may make room for it.
            DropOldest(pool, 0);
            block = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
            if (block == MAP_FAILED) throw std::bad_alloc();
        }
        taken.block = block;
    }
    try {
        // The real size is recorded, since a reused block may be larger than the request. If
        // recording fails, the block is in neither list and has to be unmapped here.
        pool.mapped.emplace(taken.block, taken.size);
    } catch (const std::bad_alloc&) {
        munmap(taken.block, taken.size);
        throw;
    }
    return taken.block;
}

// `bytes` only decides between free() and the pool, so it must fall on the same side of
// kReusedBlockMinimum as the size passed to TakeReusedBlock.
void GiveReusedBlock(void* block, size_t bytes, int64_t keepSeconds) noexcept {
    if (!block) return;
    if (bytes < kReusedBlockMinimum) {
        free(block);
        return;
    }
    Pool& pool = ThePool();
    std::lock_guard<std::mutex> hold(pool.lock);
    const auto found = pool.mapped.find(block);
    if (found == pool.mapped.end()) {
        JOURNAL(JL_ALW, JS_CRIT, JC_UNDEF, "Reused memory usage error: block %p was not handed out",
                block);
        abort();
    }
    const size_t size = found->second;
    pool.mapped.erase(found);
    // A block above the whole budget would push out every other kept block and then itself.
    if (size > kReusedMemoryKept) {
        munmap(block, size);
        return;
    }
    try {
        // Done before poisoning and counting, so a failed push has nothing to undo but the
        // mapping.
        pool.kept.push_back({block, size, Now() + keepSeconds});
    } catch (const std::bad_alloc&) {
        munmap(block, size);
        return;
    }
    MG_POISON(block, size);
    pool.keptBytes += size;
    // The new block is last in the list and fits the budget alone, so older ones go first and it
    // stays.
    DropOldest(pool, kReusedMemoryKept);
}

void TrimReusedBlocks() noexcept {
    Pool& pool = ThePool();
    std::lock_guard<std::mutex> hold(pool.lock);
    const int64_t now = Now();
    // Deadlines need not follow list order, as each give-back sets its own keepSeconds, so the
    // whole list is scanned. remove_if tests each entry once, so none is unmapped twice, and keeps
    // the rest oldest first.
    const auto end = std::remove_if(pool.kept.begin(), pool.kept.end(), [&](const KeptBlock& kept) {
        if (kept.dropAt > now) return false;
        Unmap(pool, kept);
        return true;
    });
    pool.kept.erase(end, pool.kept.end());
    DropOldest(pool, kReusedMemoryKept);
}

void DropReusedBlocks() noexcept {
    Pool& pool = ThePool();
    std::lock_guard<std::mutex> hold(pool.lock);
    DropOldest(pool, 0);
}

void SetReusedMemoryClockForTest(int64_t (*clock)()) {
    g_clock.Set(clock);
}

// Counts whole mapped pages of kept blocks; blocks handed out are not included.
size_t ReusedBytesKept() noexcept {
    Pool& pool = ThePool();
    std::lock_guard<std::mutex> hold(pool.lock);
    return pool.keptBytes;
}
