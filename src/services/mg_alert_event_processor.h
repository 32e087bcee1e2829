// The alert event processor's system task and its resource manager.
// (Stand-ins: binding, sleeping and waking work; alert events and resource
// checks come with the services, and the resource manager grants every
// reservation without counting it against any budget yet.)
#pragma once

#include <cstdint>

#include "core/mg_task.h"

// Size of the emergency memory reserve, released when memory runs out so
// the server can still journal and shut down.
constexpr uint64_t kAlertMemoryReserveBytes = 8u * 1024 * 1024;
// The process may hold this many open C streams (log files, hour files).
constexpr long kAlertMaxOpenStreams = 2048;

// Memory and file descriptors reserved for one consumer (a loaded database,
// a log source, the cloud download). Owned by the consumer between a granted
// acquire and its release.
struct ResourceReservation {
    uint64_t memory;          // bytes counted against the memory limits
    int32_t fileDescriptors;  // added to the required file descriptors
    uint64_t requestCount;    // database reservations only; else 0
};
// What the cloud download reserves.
constexpr uint64_t kCloudDownloadReservedMemory = 16384;
constexpr int32_t kCloudDownloadReservedDescriptors = 2;

// What a database load reserves beside its datasets' memory (the dataset
// bytes and a quarter more): file descriptors.
constexpr int32_t kDatabaseReservedDescriptors = 4;

// 0 and a new reservation for a database load in *out: memory = dataset-file
// bytes + a quarter of them, kDatabaseReservedDescriptors descriptors and
// the request count; or a refusal with *out null: 2 memory (also when the
// record cannot be allocated), 3 file descriptors.
int AcquireDatabaseReservation(int64_t dataSetBytes, int64_t requests, ResourceReservation** out);
// Gives back a database's reservation, frees it and nulls *holder; nothing
// for a null or empty holder.
void ReleaseDatabaseReservation(ResourceReservation** holder);
// 0 and a new reservation of kCloudDownloadReservedMemory bytes and
// kCloudDownloadReservedDescriptors descriptors in *out, or a refusal with
// *out null: 2 memory (also when the record cannot be allocated), 3 file
// descriptors, 16 disk.
int AcquireCloudDownloadReservation(ResourceReservation** out);
// What a loaded log source reserves: the hold buffer size and 1024 bytes of
// memory (FTP and MG link sources the receive buffer size more) and these
// descriptors (a directory source one more, for its listing).
constexpr int32_t kLogSourceReservedDescriptors = 4;
constexpr uint64_t kLogSourceReplyBufferBytes = 1024;
// 0 and a new reservation for a log source of task kind `kind` in *out, or
// a refusal with *out null: 2 memory (also when the record cannot be
// allocated), 3 file descriptors, 16 disk, 1 while sources are held
// unloaded.
int AcquireLogSourceReservation(int kind, ResourceReservation** out);
// Gives back a log source's or the cloud download's reservation, frees it
// and nulls *holder; nothing for a null or empty holder.
void ReleaseLogSourceReservation(ResourceReservation** holder);
// "Physical Memory Limit Exceeded" (2), "File Descriptor Limit Exceeded"
// (3), "Disk Storage Limit Exceeded" (16), else "Unspecified Error".
const char* ResourceLimitationText(int code);

class AlertEventProcessor {
public:
    // Sets up the memory reserve, raises the open-stream limit and registers
    // the wake-up in the shutdown callbacks; false when the reserve or the
    // lock cannot be set up. A second call returns true.
    static bool ClassInit();
    // Undoes ClassInit (the reserve is freed). Tolerates no ClassInit.
    static void ClassFini();
    // Binds the slot (kind 2, "AlertEventProcessor::Startup").
    static bool AssociateTask(VMTTask* task);
    // True when not bound or its slot has been freed (or, during a failed
    // start, is still bound to it); false while it runs.
    static bool DisassociateTask();
    static void Wake();
    static PhaseResult PhaseFunc_Startup(VMTTask* task);
};
