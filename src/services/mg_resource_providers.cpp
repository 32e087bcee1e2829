// The real sources of the resource figures, and the test hook that replaces
// them.
#include "services/mg_resource_providers.h"

#include "core/mg_memcallback.h"
#include "core/mg_xplat.h"
#include "ingest/mg_log_entry_processor.h"
#include "ingest/mg_profile.h"

namespace {

// Wraps the call so that it fits the provider's pointer, which takes no argument.
uint64_t Footprint() { return GetAllocatorFootprint(nullptr); }

bool DiskSpace(const char* directory, uint64_t* totalBytes, uint64_t* freeBytes) {
    return MgxDisk_GetSpace(directory, totalBytes, freeBytes);
}

ResourceProviders g_providers = DefaultResourceProviders();

}  // namespace

// The structure has no default values, so every pointer must be assigned here: callers invoke them
// without a null test.
ResourceProviders DefaultResourceProviders() {
    ResourceProviders p;
    p.footprint = &Footprint;
    p.memorySoftLimit = &GetMemorySoftLimit;
    p.memoryHardLimit = &GetMemoryHardLimit;
    p.diskSpace = &DiskSpace;
    p.physicalMemory = &MgxSystem_GetPhysicalMemory;
    p.loadedDatabaseCount = &DatabaseManager::ContextCount;
    p.adjustAllLogTables = &DatabaseManager::AdjustAllLogTables;
    p.sumDatabaseDiskUsage = &DatabaseManager::SumDatabaseDiskUsage;
    p.processorTaskCount = &LogEntryProcessor::TaskCount;
    return p;
}

const ResourceProviders& Resources() { return g_providers; }

// Replaces the whole set by plain assignment, without a lock. References obtained earlier from
// Resources() see the new pointers, since they refer to the same object.
void SetResourceProviders(const ResourceProviders& providers) { g_providers = providers; }
