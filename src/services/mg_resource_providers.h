// Where the resource manager and the alert settings take their figures from:
// the memory spaces' footprint and limits, the disk and physical memory of
// the machine, the database manager's count of loaded databases, its
// adjustment of their log tables and its sums of database disk use, and
// the number of log entry processor tasks.
//
// The server uses the real sources. A test installs its own before it
// calls anything that reads them (no other thread may use them while they
// change), so that limits and refusals can be reached at their exact bounds
// without filling a disk or the machine's memory.
#pragma once

#include <cstdint>

struct ResourceProviders {
    // Total footprint in bytes of the global memory spaces.
    uint64_t (*footprint)();
    // The memory watcher's soft and hard limits; all ones means none.
    uint64_t (*memorySoftLimit)();
    uint64_t (*memoryHardLimit)();
    // Total and free bytes of the volume holding `directory`; false (both
    // 0) when it cannot be examined.
    bool (*diskSpace)(const char* directory, uint64_t* totalBytes, uint64_t* freeBytes);
    // Total and available physical memory; false (both 0) on failure.
    bool (*physicalMemory)(uint64_t* totalBytes, uint64_t* availableBytes);
    // Databases with a context (loading or loaded).
    int (*loadedDatabaseCount)();
    // Applies new in-memory log-hour limits to every loaded database; true
    // when all succeeded, false when one failed or while all databases are
    // being unloaded.
    bool (*adjustAllLogTables)(int maximum, int target, int minimumAge);
    // On-disk and estimated in-memory data-set bytes of the loading and
    // loaded databases on the volume of `directory`; 0 on success.
    int (*sumDatabaseDiskUsage)(const char* directory, int64_t* dataSetBytes,
                                int64_t* memoryBytes);
    // Log entry processor tasks (1 to 32 once set up, else 0).
    uint32_t (*processorTaskCount)();
};

// The real sources.
ResourceProviders DefaultResourceProviders();
// The sources in use (the real ones until a test installs others).
const ResourceProviders& Resources();
// Installs `providers`; every member must be set.
void SetResourceProviders(const ResourceProviders& providers);
