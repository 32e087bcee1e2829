// The database memory spaces: the nine process-wide spaces in which the log
// database storage keeps its counters tables and datasets. The core owns
// their handles, so that the memory watcher can sum their footprints without
// linking against the log database storage. Each group is created on first
// use with the default capacity, locked, and never destroyed.
#pragma once

#include "core/mg_memspace.h"

enum DbSpaceId : int {
    // counters tables
    DBS_COUNTERS_NODES = 0,  // tree pages
    DBS_COUNTERS_ROWS,       // data pages
    // datasets
    DBS_PAGE_TABLES,   // page descriptors
    DBS_STRING_BYTES,  // string bytes
    DBS_STRING_NODES,  // node pages of the string datasets
    DBS_IPV4_NODES,
    DBS_SINGLE_NODES,
    DBS_PAIR_NODES,
    DBS_TRIPLET_NODES,
    DBS_COUNT
};

// The space, or null until its group was created. Reads without a lock.
mspace DbSpace(DbSpaceId id);

// Create the group on the first call (thread-safe; later calls do nothing).
// Return false when a space could not be created; a later call tries again
// for the missing ones.
bool CreateCountersSpaces();
bool CreateDataSetSpaces();

// Trim each space of the group that exists with mstrim and kMsTrimPad.
void TrimCountersMemory();
void TrimDataSetMemory();
