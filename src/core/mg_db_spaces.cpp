/*
 * Holds the handles of the process-wide memory spaces and creates or trims them in two groups,
 * each a contiguous range of DbSpaceId. Creation is serialised by one mutex, while readers load
 * the atomic handles without it. The release store pairs with their acquire loads, so a handle
 * that a reader sees refers to a finished space.
 */
#include "core/mg_db_spaces.h"

#include <atomic>
#include <mutex>

#include "core/mg_journal.h"

namespace {

std::atomic<mspace> g_spaces[DBS_COUNT];
std::mutex g_createLock;

const char* const kSpaceNames[DBS_COUNT] = {
    "counters nodes", "counters rows", "page tables", "string bytes", "string nodes",
    "IPv4 nodes",     "single nodes",  "pair nodes",  "triplet nodes",
};

bool CreateGroup(int first, int last) {
    // Spaces are created in ascending order and the loop stops at the first failure, so a set last
    // handle proves that the whole group exists.
    if (g_spaces[last].load(std::memory_order_acquire)) return true;
    std::lock_guard<std::mutex> guard(g_createLock);
    bool ok = true;
    for (int i = first; i <= last; ++i) {
        if (g_spaces[i].load(std::memory_order_relaxed)) continue;
        mspace space = mscreate(0, 1);
        if (!space) {
            JOURNAL(JL_ALW, JS_ERRO, JC_UNDEF, "Cannot create the %s memory space",
                    kSpaceNames[i]);
            ok = false;
            break;
        }
        g_spaces[i].store(space, std::memory_order_release);
    }
    return ok;
}

void TrimGroup(int first, int last) {
    for (int i = first; i <= last; ++i)
        if (mspace space = g_spaces[i].load(std::memory_order_acquire)) mstrim(space, kMsTrimPad);
}

}  // namespace

mspace DbSpace(DbSpaceId id) {
    if (id < 0 || id >= DBS_COUNT) return nullptr;
    return g_spaces[id].load(std::memory_order_acquire);
}

bool CreateCountersSpaces() { return CreateGroup(DBS_COUNTERS_NODES, DBS_COUNTERS_ROWS); }
bool CreateDataSetSpaces() { return CreateGroup(DBS_PAGE_TABLES, DBS_TRIPLET_NODES); }

void TrimCountersMemory() { TrimGroup(DBS_COUNTERS_NODES, DBS_COUNTERS_ROWS); }
void TrimDataSetMemory() { TrimGroup(DBS_PAGE_TABLES, DBS_TRIPLET_NODES); }
