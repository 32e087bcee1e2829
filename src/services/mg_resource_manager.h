// The resource manager: whether the server may take on one more consumer of
// memory and file descriptors (a database being loaded, a log source being
// started, the cloud download), and how many log hours each loaded database
// may keep in memory.
//
// Every consumer asks for a ResourceReservation before it starts and gives
// it back, exactly once, when it stops. A reservation is refused while the
// alert processor holds a hard limit raised (AlertFlags), when the memory
// watcher's limits would be passed, or when the descriptors left over would
// no longer give every loaded database enough in-memory log hours. The free
// descriptors decide the per-database maximum of log hours, and every change
// of it is pushed into the loaded databases (AdjustAllLogTables).
//
// Locks, in this order:
//   the database manager's lock, then the settings-tree lock (when held),
//   then the resource-manager lock, then the FileDescriptorData lock.
// Acquire and release take the resource-manager lock, then the
// FileDescriptorData lock, and adjust the databases' log tables while they
// hold both; the adjustment takes the database manager's lock. So every
// caller of acquire and release holds the database manager's lock already
// (it is re-entrant), and nothing that holds either lock of this file takes
// the database manager's or the settings-tree lock for the first time.
// The FileDescriptorData getters may be called under the settings-tree lock.
#pragma once

#include <atomic>
#include <cstdint>

// The process's limit of open streams is set to this at start-up; it is the
// whole descriptor budget.
constexpr long kResourceStreamLimit = 2048;
// Descriptors kept back for the server itself, beside one per log entry
// processor task (listeners, journal, settings files, the web requests).
constexpr uint32_t kReservedDescriptorsBase = 43;
// Descriptors a consumer holds while it runs.
constexpr int32_t kDatabaseReservedDescriptors = 4;
constexpr int32_t kLogSourceReservedDescriptors = 4;  // FTP, MG link
constexpr int32_t kDirectorySourceReservedDescriptors = 5;  // one more for its listing
constexpr int32_t kCloudDownloadReservedDescriptors = 2;
// Memory a log source needs beside its hold (and receive) buffers.
constexpr uint64_t kLogSourceReplyBufferBytes = 1024;
// Memory of the cloud download.
constexpr uint64_t kCloudDownloadReservedMemory = 16384;
// A database's memory beside its data sets: per queued work node of the log
// entry processors (the wake threshold), and a fixed part.
constexpr uint64_t kDatabaseBytesPerQueuedNode = 6400;
constexpr uint64_t kDatabaseFixedBytes = 1024;
// A database's in-memory log hours per free descriptor: each open hour
// holds up to three files.
constexpr uint32_t kDescriptorsPerLogHour = 3;
// Attempts at pushing a new per-database maximum into the databases.
constexpr int kAdjustLogTablesAttempts = 3;

// Defaults and names of the log-hours settings, read once at start-up.
constexpr uint32_t kDefaultLogHoursMinAge = 120;  // seconds
constexpr uint32_t kDefaultLogHoursMinCount = 2;
constexpr uint32_t kDefaultLogHoursTargetCount = 8;
constexpr uint32_t kDefaultLogHoursMaxCount = 50;
inline constexpr char kLogHoursSettingsPath[] = "preferences.log.processing.log_hours_in_memory";

// Refusal codes (ResultCode values).
constexpr int kRefusedUnspecified = 1;  // log sources while all are held unloaded
constexpr int kRefusedMemory = 2;
constexpr int kRefusedDescriptors = 3;
constexpr int kRefusedDisk = 16;

// The bits of AlertFlags: the hard limits the alert processor holds raised.
enum AlertFlagBits : uint32_t {
    AF_DISK_STORAGE = 0x1,
    AF_FILE_DESCRIPTORS = 0x2,
    AF_OUT_OF_MEMORY = 0x10,
    AF_PHYSICAL_MEMORY = 0x20,
    AF_DATABASE_MEMORY = 0x40,
    AF_MEMORY_ANY = AF_OUT_OF_MEMORY | AF_PHYSICAL_MEMORY | AF_DATABASE_MEMORY,
    // The alert processor unloaded all log sources and has not let them go.
    AF_LOG_SOURCES_UNLOADED = 0x10000,
};
// Written by the alert processor (with RaiseAlertFlags / ClearAlertFlags,
// atomic or and and), read by the reservations.
extern std::atomic<uint32_t> AlertFlags;
inline void RaiseAlertFlags(uint32_t bits) { AlertFlags.fetch_or(bits); }
inline void ClearAlertFlags(uint32_t bits) { AlertFlags.fetch_and(~bits); }

// Memory and file descriptors reserved for one consumer. Owned by the
// consumer between a granted acquire and its release.
struct ResourceReservation {
    uint64_t memory;          // bytes counted against the memory limits when granted
    int32_t fileDescriptors;  // added to the required file descriptors
    uint64_t requestCount;    // database reservations only; else 0
};

// The descriptor budget and the per-database log hours: one record, guarded
// by its own re-entrant lock (taken after the resource-manager lock).
class FileDescriptorData {
public:
    uint32_t spare = 0;               // always 0 here
    uint32_t maximumDescriptors = 0;  // the open-stream limit in force
    uint32_t reservedDescriptors = 0; // log entry processor tasks + 43
    uint32_t requiredDescriptors = 0; // held by the live reservations
    uint32_t freeDescriptors = 0;     // maximum - reserved - required, as last computed
    uint32_t minLogHoursAge = 0;      // seconds
    uint32_t minLogHoursPerDatabase = 0;
    uint32_t targetLogHoursPerDatabase = 0;
    uint32_t maxLogHoursPerDatabase = 0;     // configured
    uint32_t curMaxLogHoursPerDatabase = 0;  // in force

    // The one record and its lock (created by ResourceManager_Init).
    static FileDescriptorData& Data();
    static void Lock();
    static void Unlock();
    // The fields; the caller holds the lock.
    static uint32_t GetMinLogHoursAge();
    static uint32_t GetMinLogHoursPerDatabase();
    static uint32_t GetTargetLogHoursPerDatabase();
    static uint32_t GetCurMaxLogHoursPerDatabase();
    // A copy taken under the lock.
    static FileDescriptorData Snapshot();
};

// Creates both locks, sets the open-stream limit to kResourceStreamLimit,
// reads the log-hours settings (under the settings-tree lock) and fills
// FileDescriptorData; installs the source from which opening databases copy
// their log-hour limits. False (journalled) when a lock cannot be created.
// Called by the alert processor's class set-up, after the log entry
// processor's and before any database loads. A second call returns true.
bool ResourceManager_Init();
// Destroys the locks after every reservation has been given back.
void ResourceManager_Fini();

// Every acquire refuses with 1 before ResourceManager_Init (and after
// ResourceManager_Fini).
//
// 0 and a new reservation in *out for a database whose data-set files hold
// `setFileBytes` and `requestCount` requests (negative counts as 0): memory = the set-file bytes and
// a quarter more, plus the database's own memory (DatabaseMemoryBytes), and
// kDatabaseReservedDescriptors. Or a refusal with *out null: 16 disk, 3
// descriptors, 2 memory (also when the record cannot be allocated).
int AcquireDatabaseReservation(int64_t setFileBytes, int64_t requestCount,
                               ResourceReservation** out);
// 0 and a new reservation in *out for a log source of task kind `kind` (15
// MG link, 16 FTP, 17 local directory), or a refusal with *out null: 16, 3,
// 2, or 1 while all log sources are held unloaded.
int AcquireLogSourceReservation(int kind, ResourceReservation** out);
// 0 and a new reservation in *out for the cloud download, or a refusal with
// *out null: 16, 3, 2. Not refused while log sources are held unloaded.
int AcquireCloudDownloadReservation(ResourceReservation** out);
// Give a reservation back (its descriptors always leave the budget), free it
// and null *holder; nothing for a null or empty holder.
void ReleaseDatabaseReservation(ResourceReservation** holder);
void ReleaseLogSourceReservation(ResourceReservation** holder);  // also the cloud download's

// Operations of RedistributeMaxLogHours.
constexpr int kRedistributeAcquire = 1;
constexpr int kRedistributeRelease = 2;
// Adds (acquire) or subtracts (release) `count` descriptors and recomputes
// the per-database maximum of log hours from the free descriptors, pushing a
// change into the loaded databases. An acquire fails, changing nothing, when
// the budget cannot hold the descriptors or leaves a database fewer hours
// than there are log entry processor tasks, or when the databases refuse
// the new maximum three times. A release always gives its descriptors back;
// only the new maximum waits for the databases to take it (false then).
// `newDatabase`: the database being loaded is not yet counted as loaded.
// Takes the FileDescriptorData lock (re-entrant).
bool RedistributeMaxLogHours(FileDescriptorData* data, int operation, int32_t count,
                             bool newDatabase);

// The memory of a loaded database beside its data sets: the string bags of
// its in-memory log hours, its share of the queued work nodes and a fixed
// part. Computed in 64 bits.
uint64_t DatabaseMemoryBytes(uint32_t maxLogHours, int64_t stringBagBufferSize,
                             uint32_t processorWakeThreshold);
// 0 when the footprint of the memory spaces plus `bytes` stays within both
// memory limits, else 2.
int MemoryWithinLimits(uint64_t bytes);
// The text of a refusal code.
const char* ResourceLimitationText(int code);
