// The log reader of a log source, as far as the task engine touches it.
// (Stand-in: the reading of logs comes with the ingestion subsystem.)
#pragma once

#include "core/mg_task.h"

// LogSourceTaskLink (kind, slot, connection socket) is the first base, so
// the task's data pointer converts back with static_cast.
struct LogReader : LogSourceTaskLink {
    const char* sourceName = "";
};
