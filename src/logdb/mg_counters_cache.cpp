// The shared cache of closed counters tables: an index by path with a
// least-recently-used list, and the file identity that keeps it honest.
#include "logdb/mg_counters_cache.h"

#include <sys/stat.h>

#include <list>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/mg_db_spaces.h"
#include "core/mg_seconds_clock.h"
#include "logdb/mg_logdb.h"
#include "logdb/mg_profile_context.h"

namespace {

// What tells one version of a file from the next: a rename puts a new inode
// at the path, and a rewrite in place would change the size or the time.
struct FileIdentity {
    uint64_t device = 0;
    uint64_t inode = 0;
    int64_t size = 0;
    int64_t seconds = 0;
    int64_t nanoseconds = 0;

    bool operator==(const FileIdentity&) const = default;
};

FileIdentity IdentityOf(const struct stat& st) {
    return {uint64_t(st.st_dev), uint64_t(st.st_ino), int64_t(st.st_size),
            int64_t(st.st_mtim.tv_sec), int64_t(st.st_mtim.tv_nsec)};
}

SecondsClock g_clock;

int64_t Now() { return g_clock.Now(); }

struct Entry {
    std::string path;
    const ProfileContext* owner;
    FileIdentity identity;
    uint32_t rowWidth;
    uint64_t bytes;
    SharedCounters tree;
    int64_t usedAt;  // Now() when last kept or served
};

// Most recently used first.
using EntryList = std::list<Entry>;

struct Cache {
    std::mutex lock;
    EntryList entries;
    std::unordered_map<std::string, EntryList::iterator> byPath;
    uint64_t bytes = 0;
    uint64_t budget = kCountersCacheBudget;
    uint64_t hits = 0;
    uint64_t loads = 0;
};

Cache& TheCache() {
    static Cache cache;
    return cache;
}

// Table memory of a loaded tree: its node and row pages.
uint64_t TreeBytes(const CTree& tree) {
    const PagedAvlTree& avl = tree.tree;
    return uint64_t(avl.pageCount) * kAvlPageNodes * sizeof(AvlCountersNode) +
           uint64_t(avl.rows.pageCount) * avl.rows.pageBytes;
}

// Unlinks `at` and moves its table into `released`, to be let go of after
// the mutex is released (the last reference frees the pages). Needs the
// mutex.
void Remove_nolock(Cache& cache, EntryList::iterator at, std::vector<SharedCounters>& released) {
    cache.bytes -= at->bytes;
    released.push_back(std::move(at->tree));
    cache.byPath.erase(at->path);
    cache.entries.erase(at);
}

void EvictToBudget_nolock(Cache& cache, std::vector<SharedCounters>& released) {
    while (cache.bytes > cache.budget && !cache.entries.empty())
        Remove_nolock(cache, std::prev(cache.entries.end()), released);
}

SharedCounters Share(CTree* tree) {
    return SharedCounters(tree, [](CTree* owned) { CTreeFree(&owned); });
}

// The cached table of `path` when the file still is what was read; a stale
// entry is dropped into `released`.
SharedCounters Find(const std::string& path, const ProfileContext* context, uint32_t rowWidth,
                    std::vector<SharedCounters>& released) {
    struct stat st;
    const bool exists = stat(path.c_str(), &st) == 0;
    Cache& cache = TheCache();
    std::lock_guard<std::mutex> hold(cache.lock);
    const auto found = cache.byPath.find(path);
    if (found == cache.byPath.end()) return nullptr;
    const EntryList::iterator at = found->second;
    if (!exists || at->identity != IdentityOf(st) || at->rowWidth != rowWidth ||
        at->owner != context) {
        Remove_nolock(cache, at, released);
        return nullptr;
    }
    cache.entries.splice(cache.entries.begin(), cache.entries, at);
    at->usedAt = Now();
    ++cache.hits;
    return at->tree;
}

// Keeps `tree` read from `path` as `identity`, unless another reader kept
// the same version first: then that one is returned and `tree` released.
SharedCounters Keep(std::string path, const ProfileContext* context, const FileIdentity& identity,
                    SharedCounters tree, std::vector<SharedCounters>& released) {
    const uint64_t bytes = TreeBytes(*tree);
    Cache& cache = TheCache();
    std::lock_guard<std::mutex> hold(cache.lock);
    ++cache.loads;
    const auto found = cache.byPath.find(path);
    if (found != cache.byPath.end()) {
        const EntryList::iterator at = found->second;
        if (at->identity == identity && at->rowWidth == tree->rowWidth && at->owner == context) {
            cache.entries.splice(cache.entries.begin(), cache.entries, at);
            at->usedAt = Now();
            released.push_back(std::move(tree));
            return at->tree;
        }
        Remove_nolock(cache, at, released);
    }
    if (bytes > cache.budget) return tree;
    cache.entries.push_front(
        Entry{std::move(path), context, identity, tree->rowWidth, bytes, tree, Now()});
    cache.byPath.emplace(cache.entries.front().path, cache.entries.begin());
    cache.bytes += bytes;
    EvictToBudget_nolock(cache, released);
    return tree;
}

}  // namespace

SharedCounters LoadCachedCounters(ProfileContext* context, int64_t hour, const DataSet* dataSet,
                                  int kind, bool part, int* result) {
    const uint32_t rowWidth = context->layout.counterBytes;
    // Tables let go of here are freed after the index's mutex is released.
    std::vector<SharedCounters> released;
    char path[kDatabasePathSize] = "";
    if (OpenDatabaseFile(context, hour, kind, DFM_EXISTS, dataSet, nullptr, path, part) ==
        DFR_OPENED) {
        if (SharedCounters cached = Find(path, context, rowWidth, released)) {
            *result = RC_SUCCESS;
            return cached;
        }
    }

    // The identity of what is read, taken from the open file, so that a
    // replacement between the look-up and the open is never mistaken for it.
    struct stat st;
    SharedCounters shared;
    if (CTree* tree =
            LoadExistingCounters(context, hour, dataSet, kind, result, part, false, 0, 0, &st))
        shared = Share(tree);
    if (*result != RC_SUCCESS) {
        if (!shared) CountersCacheDropFile(path);  // not read at all
        return nullptr;
    }
    if (st.st_ino == 0) return shared;
    return Keep(path, context, IdentityOf(st), std::move(shared), released);
}

void CountersCacheDropFile(const char* path) {
    std::vector<SharedCounters> released;
    Cache& cache = TheCache();
    std::lock_guard<std::mutex> hold(cache.lock);
    const auto found = cache.byPath.find(path);
    if (found != cache.byPath.end()) Remove_nolock(cache, found->second, released);
}

void CountersCacheDropDatabase(const ProfileContext* context) {
    std::vector<SharedCounters> released;
    Cache& cache = TheCache();
    std::lock_guard<std::mutex> hold(cache.lock);
    for (auto at = cache.entries.begin(); at != cache.entries.end();) {
        const auto next = std::next(at);
        if (at->owner == context) Remove_nolock(cache, at, released);
        at = next;
    }
}

void CountersCacheEmpty() {
    std::vector<SharedCounters> released;
    Cache& cache = TheCache();
    std::lock_guard<std::mutex> hold(cache.lock);
    while (!cache.entries.empty()) Remove_nolock(cache, cache.entries.begin(), released);
}

void TrimCountersCache() {
    {
        std::vector<SharedCounters> released;
        Cache& cache = TheCache();
        std::lock_guard<std::mutex> hold(cache.lock);
        // Least recently used last: the idle ones are a tail.
        const int64_t idleSince = Now() - kCountersCacheIdleSeconds;
        while (!cache.entries.empty() && cache.entries.back().usedAt <= idleSince)
            Remove_nolock(cache, std::prev(cache.entries.end()), released);
        if (released.empty()) return;
    }
    // The tables went with the block above (unless a report still holds
    // one); their pages lie among the open tables' in the counters spaces,
    // whose free regions and tails go back now.
    TrimCountersMemory();
}

void SetCountersCacheClockForTest(int64_t (*clock)()) {
    g_clock.Set(clock);
}

CountersCacheFigures CountersCacheState() {
    Cache& cache = TheCache();
    std::lock_guard<std::mutex> hold(cache.lock);
    return {cache.entries.size(), cache.bytes, cache.hits, cache.loads};
}

uint64_t SetCountersCacheBudget(uint64_t bytes) {
    std::vector<SharedCounters> released;
    Cache& cache = TheCache();
    std::lock_guard<std::mutex> hold(cache.lock);
    const uint64_t previous = cache.budget;
    cache.budget = bytes;
    EvictToBudget_nolock(cache, released);
    return previous;
}
