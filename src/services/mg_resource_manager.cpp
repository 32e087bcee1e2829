// Resource manager: admission of databases, log sources and the cloud
// download against the descriptor budget, the memory limits and the raised
// hard limits, and the per-database log hours that follow the budget.
#include "services/mg_resource_manager.h"

#include <cinttypes>
#include <new>

#include "core/mg_db_spaces.h"
#include "core/mg_global_context.h"
#include "core/mg_journal.h"
#include "core/mg_memcallback.h"
#include "core/mg_task.h"
#include "core/mg_xplat.h"
#include "ingest/mg_log_entry_processor.h"
#include "logdb/mg_logtable.h"
#include "services/mg_resource_providers.h"
#include "settings/mg_cfg_node.h"
#include "settings/mg_cfg_store.h"

// Starts with no limit raised. Each acquire loads it once, before Grant runs, so a bit raised
// after that load affects later requests and not the one being granted.
std::atomic<uint32_t> AlertFlags{0};

namespace {

// Null before ResourceManager_Init and after ResourceManager_Fini; Initialised() tests this
// pointer and g_dataLock to tell whether the manager may be used.
MgxCritSec* g_managerLock = nullptr;  // the resource-manager lock
MgxCritSec* g_dataLock = nullptr;     // the FileDescriptorData lock
FileDescriptorData g_data;

// Holds the lock for a scope, so that every early return of a refusal leaves it. The pointer is
// entered untested: check Initialised() before making one.
class ManagerLock {
public:
    ManagerLock() { MgxCritSec_Enter(g_managerLock); }
    ~ManagerLock() { MgxCritSec_Leave(g_managerLock); }
    ManagerLock(const ManagerLock&) = delete;
    ManagerLock& operator=(const ManagerLock&) = delete;
};

// The same for the FileDescriptorData lock. It may be nested on one thread:
// AcquireDatabaseReservation holds it while RedistributeMaxLogHours takes it again.
class DataLock {
public:
    DataLock() { FileDescriptorData::Lock(); }
    ~DataLock() { FileDescriptorData::Unlock(); }
    DataLock(const DataLock&) = delete;
    DataLock& operator=(const DataLock&) = delete;
};

// The budget a database context copies when it opens.
void CopyBudget(LogHourBudget* budget) {
    // One hold covers all four getters, so an opening database cannot get a maximum from before a
    // redistribution together with other figures from after it.
    DataLock lock;
    *budget = {FileDescriptorData::GetCurMaxLogHoursPerDatabase(),
               FileDescriptorData::GetTargetLogHoursPerDatabase(),
               FileDescriptorData::GetMinLogHoursPerDatabase(),
               FileDescriptorData::GetMinLogHoursAge()};
}

// The open-stream limit, set to kResourceStreamLimit (or the hard limit
// when that is lower): the limit in force afterwards.
uint32_t SetStreamLimit() {
    const long original = MgxSystem_GetMaxOpenFiles();
    const long result = MgxSystem_SetOpenFilesLimit(kResourceStreamLimit);
    // Anything but the exact limit asked for is journalled as an error, yet start-up goes on: the
    // limit is read again below and becomes the budget, whatever it is.
    const bool ok = result == kResourceStreamLimit;
    if (!ok)
        JOURNAL(JL_ALW, JS_ERRO, JC_ALERT, "'_setmaxstdio' failed setting stdio file count from %d to %d",
                int(original), int(kResourceStreamLimit));
    const long current = MgxSystem_GetMaxOpenFiles();
    if (ok)
        JOURNAL(JL_DEB, JS_INFO, JC_ALERT, "max stdio files (original:%d current:%d)", int(original),
                int(current));
    else
        JOURNAL(JL_ALW, JS_ERRO, JC_ALERT, "max stdio files (original:%d current:%d)", int(original),
                int(current));
    // A budget of 0 is below the reserved descriptors, which are at least 43, so
    // RedistributeMaxLogHours then turns down every acquire that reaches it.
    if (current <= 0) return 0;
    return current > long(UINT32_MAX) ? UINT32_MAX : uint32_t(current);
}

// The member defaults are what ReadLogHoursSettings returns when the settings tree or the node of
// these settings is absent.
struct LogHoursSettings {
    unsigned minAge = kDefaultLogHoursMinAge;
    unsigned minCount = kDefaultLogHoursMinCount;
    unsigned targetCount = kDefaultLogHoursTargetCount;
    unsigned maxCount = kDefaultLogHoursMaxCount;
};

// preferences.log.processing.log_hours_in_memory.*, with the defaults for
// what is missing and the repairs of what does not fit together.
LogHoursSettings ReadLogHoursSettings() {
    LogHoursSettings s;
    if (CfgNode* root = CfgTree::sm_settingsTree) {
        ScopedTreeLock lock(root);
        if (CfgNode* node = root->FindPath(kLogHoursSettingsPath, false)) {
            node->GetChildValue(s.minAge, "log_table_min_age", kDefaultLogHoursMinAge);
            node->GetChildValue(s.minCount, "log_table_min_count", kDefaultLogHoursMinCount);
            node->GetChildValue(s.targetCount, "log_table_target_count", kDefaultLogHoursTargetCount);
            node->GetChildValue(s.maxCount, "log_table_max_count", kDefaultLogHoursMaxCount);
        }
    }
    // The value is unsigned, so this catches only 0. The age is repaired alone, because it has no
    // relation to the three counts that must hold.
    if (s.minAge < 1) s.minAge = kDefaultLogHoursMinAge;
    // Required is 1 <= minimum <= target <= maximum. One misfit resets all three, since a single
    // replaced value could still clash with the other two: 2, 60, 50 becomes 2, 8, 50.
    if (s.minCount < 1 || s.minCount > s.targetCount || s.targetCount > s.maxCount) {
        s.minCount = kDefaultLogHoursMinCount;
        s.targetCount = kDefaultLogHoursTargetCount;
        s.maxCount = kDefaultLogHoursMaxCount;
    }
    return s;
}

// The refusal that the raised hard limits give, first match wins; 0 when
// none refuses. `sourcesHeld`: the unload of all log sources refuses too.
int RefusalByAlertFlags(bool sourcesHeld) {
    // Read once, so that all the tests below judge the same set of flags even if the alert
    // processor changes them meanwhile.
    const uint32_t flags = AlertFlags.load();
    // The order decides the code reported when several limits are raised: with disk and physical
    // memory (0x21) the answer is 16 for disk, not 2 for memory.
    if (flags & AF_DISK_STORAGE) return kRefusedDisk;
    if (flags & AF_FILE_DESCRIPTORS) return kRefusedDescriptors;
    if (flags & AF_MEMORY_ANY) return kRefusedMemory;
    if (sourcesHeld && (flags & AF_LOG_SOURCES_UNLOADED)) return kRefusedUnspecified;
    return 0;
}

// A record refused after it was allocated holds no descriptors yet: the
// budget is as it was, only the memory spaces are trimmed.
void UndoRefused(ResourceReservation* reservation) {
    TrimDataSetMemory();
    TrimCountersMemory();
    delete reservation;
}

// The common tail of every acquire, under the resource-manager lock: the
// record, the memory check and the descriptors.
int Grant(uint64_t memory, int32_t descriptors, bool newDatabase, uint64_t requests,
          ResourceReservation** out) {
    // Allocated before the budget is touched, so that running out of memory here is a plain
    // refusal with nothing to give back.
    auto* reservation = new (std::nothrow) ResourceReservation{0, 0, 0};
    if (!reservation) return kRefusedMemory;
    int result = MemoryWithinLimits(memory);
    if (result == 0) {
        // Recorded only. Release does not subtract it, because MemoryWithinLimits measures the
        // live footprint and does not add up reservations.
        reservation->memory = memory;
        // Last of the checks because it commits the descriptors when it succeeds. Any new check
        // that can fail belongs before it, or its failure path must release them again.
        if (!RedistributeMaxLogHours(&g_data, kRedistributeAcquire, descriptors, newDatabase))
            result = kRefusedDescriptors;
    }
    if (result != 0) {
        UndoRefused(reservation);
        return result;
    }
    // Filled in only once granted; Release later takes exactly this number out of the budget.
    reservation->fileDescriptors = descriptors;
    reservation->requestCount = requests;
    *out = reservation;
    return 0;
}

// Both are tested because ResourceManager_Init creates the locks one after the other and can fail
// in between.
bool Initialised() { return g_managerLock != nullptr && g_dataLock != nullptr; }

// Common to both public releases. `database` goes on as newDatabase, which RedistributeMaxLogHours
// regards only for an acquire, so a release works with the loaded count as it is reported.
void Release(ResourceReservation** holder, bool database) {
    if (!holder || !*holder) return;
    // After ResourceManager_Fini there is no lock and no budget left to correct; the record is
    // still freed and the holder nulled below.
    if (Initialised()) {
        ManagerLock lock;
        // The result is ignored on purpose: false means that the maximum of log hours was not
        // changed, while the descriptors have left the budget on every release path.
        RedistributeMaxLogHours(&g_data, kRedistributeRelease, (*holder)->fileDescriptors, database);
        TrimDataSetMemory();
        TrimCountersMemory();
    }
    delete *holder;
    *holder = nullptr;
}

}  // namespace

// ---------------------------------------------------------------------------
// FileDescriptorData
// ---------------------------------------------------------------------------

FileDescriptorData& FileDescriptorData::Data() { return g_data; }
void FileDescriptorData::Lock() { MgxCritSec_Enter(g_dataLock); }
void FileDescriptorData::Unlock() { MgxCritSec_Leave(g_dataLock); }
uint32_t FileDescriptorData::GetMinLogHoursAge() { return g_data.minLogHoursAge; }
uint32_t FileDescriptorData::GetMinLogHoursPerDatabase() { return g_data.minLogHoursPerDatabase; }
uint32_t FileDescriptorData::GetTargetLogHoursPerDatabase() {
    return g_data.targetLogHoursPerDatabase;
}
uint32_t FileDescriptorData::GetCurMaxLogHoursPerDatabase() {
    return g_data.curMaxLogHoursPerDatabase;
}
// The copy is made before the lock's destructor runs, so the caller gets figures that belong
// together and may read them unlocked.
FileDescriptorData FileDescriptorData::Snapshot() {
    DataLock lock;
    return g_data;
}

// ---------------------------------------------------------------------------
// Set-up
// ---------------------------------------------------------------------------

bool ResourceManager_Init() {
    // A repeated call must not run the set-up again: it would put requiredDescriptors back to 0
    // while reservations are still held.
    if (Initialised()) return true;
    g_managerLock = MgxCritSec_Create();
    if (!g_managerLock) {
        JOURNAL(JL_ALW, JS_INFO, JC_UNDEF,
                "Failed creating critical section for resource manager via alert singleton");
        return false;
    }
    g_data = FileDescriptorData{};
    g_dataLock = MgxCritSec_Create();
    if (!g_dataLock) {
        JOURNAL_AT("FileDescriptorData::Init", JL_ALW, JS_INFO, JC_UNDEF,
                   "Failed creating critical section for required fds and current log hours per "
                   "database");
        // Undoes the first lock, so that Initialised() stays false and a later call can start
        // afresh.
        MgxCritSec_Destroy(&g_managerLock);
        return false;
    }
    // Both calls come before the data lock is taken. ReadLogHoursSettings takes the settings-tree
    // lock, which stands earlier in the lock order.
    const uint32_t maximum = SetStreamLimit();
    const LogHoursSettings s = ReadLogHoursSettings();
    {
        DataLock lock;
        g_data.maximumDescriptors = maximum;
        // The task count is read once here, so the log entry processor must be set up already.
        // With 8 tasks, 8 + 43 = 51 are reserved, and a limit of 2048 leaves 1997 for consumers.
        g_data.reservedDescriptors = Resources().processorTaskCount() + kReservedDescriptorsBase;
        g_data.requiredDescriptors = 0;
        g_data.freeDescriptors = 0;
        g_data.minLogHoursAge = s.minAge;
        g_data.minLogHoursPerDatabase = s.minCount;
        g_data.targetLogHoursPerDatabase = s.targetCount;
        g_data.maxLogHoursPerDatabase = s.maxCount;
        // Begins at the configured maximum; the first acquire lowers it if the free descriptors do
        // not stretch that far.
        g_data.curMaxLogHoursPerDatabase = s.maxCount;
    }
    JOURNAL(JL_DEB, JS_INFO, JC_ALERT,
            "Established maximum file descriptors (%u), minimum log hours age (%u seconds), and "
            "minimum, target, & maximum log hours per database (%u <= %u <= %u)",
            maximum, s.minAge, s.minCount, s.targetCount, s.maxCount);
    // Installed last, since CopyBudget needs the lock and a filled record from its first call on.
    SetLogHourBudgetSource(&CopyBudget);
    return true;
}

void ResourceManager_Fini() {
    if (!Initialised()) return;
    // Taken out before the locks go, because CopyBudget enters the data lock.
    SetLogHourBudgetSource(nullptr);
    MgxCritSec_Destroy(&g_dataLock);
    MgxCritSec_Destroy(&g_managerLock);
    g_data = FileDescriptorData{};
}

// ---------------------------------------------------------------------------
// Figures
// ---------------------------------------------------------------------------

bool RedistributeMaxLogHours(FileDescriptorData* data, int operation, int32_t count,
                             bool newDatabase) {
    DataLock lock;
    // All arithmetic is done on a copy. An acquire that fails returns without writing it back,
    // which is how it changes nothing.
    FileDescriptorData next = *data;
    const ResourceProviders& r = Resources();
    int databases = r.loadedDatabaseCount();
    const bool acquire = operation == kRedistributeAcquire;
    if (acquire && newDatabase) ++databases;
    // A negative count is taken as 0; converted directly, it would become a huge unsigned number.
    const uint32_t n = count > 0 ? uint32_t(count) : 0;
    if (acquire) {
        next.requiredDescriptors += n;
    } else {
        // Stops at 0, as an unsigned subtraction below it would wrap and make the budget look
        // exhausted.
        next.requiredDescriptors = next.requiredDescriptors > n ? next.requiredDescriptors - n : 0;
    }
    const uint64_t used = uint64_t(next.reservedDescriptors) + next.requiredDescriptors;
    if (used > next.maximumDescriptors) {
        if (acquire) return false;
        // Budget already overdrawn (the limit fell under what was held): the
        // release still gives its descriptors back.
        next.freeDescriptors = 0;
        *data = next;
        return false;
    }
    next.freeDescriptors = uint32_t(next.maximumDescriptors - used);
    // Example with limit 2048, 51 reserved and 20 databases holding 4 each: 2048 - 131 = 1917
    // free, / 3 = 639 hours, / 20 = 31 per database. A count of 0 is divided as 1.
    uint32_t hours = next.freeDescriptors / kDescriptorsPerLogHour / uint32_t(databases > 0 ? databases : 1);
    // Tested before the configured maximum is applied, so a low setting alone does not refuse
    // anything. With the figures above and 8 tasks, the 71st database still gets 8 hours, while
    // the 72nd would leave 7 and is refused.
    if (hours < r.processorTaskCount()) {
        if (acquire) return false;
        *data = next;  // the descriptors leave the budget; the maximum stays
        return false;
    }
    if (hours > next.maxLogHoursPerDatabase) hours = next.maxLogHoursPerDatabase;
    const uint32_t old = data->curMaxLogHoursPerDatabase;
    // An unchanged maximum needs no push into the databases, so the loop is skipped and only the
    // descriptor figures are stored.
    bool adjusted = hours == old;
    for (int attempt = 0; !adjusted && attempt < kAdjustLogTablesAttempts; ++attempt) {
        adjusted = r.adjustAllLogTables(int(hours), 0, 0);
        if (adjusted)
            JOURNAL(JL_NOR, JS_INFO, JC_ALERT,
                    "Newly-calculated fds (%u/%u) %s log hours per database from %u to %u/%u",
                    uint32_t(next.reservedDescriptors + next.freeDescriptors +
                             next.requiredDescriptors),
                    next.maximumDescriptors, hours > old ? "increased" : "decreased", old, hours,
                    next.maxLogHoursPerDatabase);
    }
    if (adjusted) {
        // Stored only after the databases accepted the new maximum, so the figure in force is one
        // they have taken.
        next.curMaxLogHoursPerDatabase = hours;
        *data = next;
        return true;
    }
    if (acquire) return false;
    // A release during an unload of all databases (or a failed adjustment)
    // still gives its descriptors back, or they would stay counted and
    // refuse every later load; the old maximum stays in force.
    *data = next;
    return false;
}

uint64_t DatabaseMemoryBytes(uint32_t maxLogHours, int64_t stringBagBufferSize,
                             uint32_t processorWakeThreshold) {
    const uint64_t bag = stringBagBufferSize > 0 ? uint64_t(stringBagBufferSize) : 0;
    // Example with 50 hours, bags of 1,000,000 bytes and a threshold of 100: 50,000,000 + 640,000
    // + 1,024 = 50,641,024 bytes.
    return uint64_t(maxLogHours) * bag +
           kDatabaseBytesPerQueuedNode * uint64_t(processorWakeThreshold) + kDatabaseFixedBytes;
}

int MemoryWithinLimits(uint64_t bytes) {
    const ResourceProviders& r = Resources();
    const uint64_t footprint = r.footprint();
    // A sum smaller than one of its parts has wrapped round; it is replaced by the largest value
    // so that it cannot slip under a limit.
    const uint64_t total = footprint + bytes < footprint ? UINT64_MAX : footprint + bytes;
    const uint64_t soft = r.memorySoftLimit();
    const uint64_t hard = r.memoryHardLimit();
    // A total exactly at a limit is still accepted, and passing either limit is enough to refuse.
    if ((soft != kMemoryNoLimit && total > soft) || (hard != kMemoryNoLimit && total > hard))
        return kRefusedMemory;
    return 0;
}

const char* ResourceLimitationText(int code) {
    switch (code) {
    case kRefusedMemory:
        return "Physical Memory Limit Exceeded";
    case kRefusedDescriptors:
        return "File Descriptor Limit Exceeded";
    case kRefusedDisk:
        return "Disk Storage Limit Exceeded";
    default:
        return "Unspecified Error";
    }
}

// ---------------------------------------------------------------------------
// Reservations
// ---------------------------------------------------------------------------

int AcquireDatabaseReservation(int64_t setFileBytes, int64_t requestCount,
                               ResourceReservation** out) {
    *out = nullptr;
    if (!Initialised()) return kRefusedUnspecified;
    ManagerLock manager;
    // Held from reading the current maximum until Grant has finished, so the memory estimate and
    // the redistribution start from the same figure.
    DataLock data;
    const uint64_t bytes = setFileBytes > 0 ? uint64_t(setFileBytes) : 0;
    const uint32_t threshold =
        Resources().processorTaskCount() * kQueueThresholdPerTask;
    // Set files of 4,000,000 bytes count as 5,000,000 here. The log-hour part uses the maximum as
    // it stands before this acquire changes it.
    const uint64_t memory =
        bytes + bytes / 4 +
        DatabaseMemoryBytes(g_data.curMaxLogHoursPerDatabase,
                            GlobalContext::GetStringBagBufferSize(), threshold);
    if (int refusal = RefusalByAlertFlags(false)) return refusal;
    return Grant(memory, kDatabaseReservedDescriptors, true,
                 requestCount > 0 ? uint64_t(requestCount) : 0, out);
}

int AcquireLogSourceReservation(int kind, ResourceReservation** out) {
    *out = nullptr;
    if (!Initialised()) return kRefusedUnspecified;
    const int32_t descriptors =
        kind == TK_DIRECTORY_SOURCE ? kDirectorySourceReservedDescriptors : kLogSourceReservedDescriptors;
    const int hold = GlobalContext::GetHoldBufferSize();
    uint64_t memory = uint64_t(hold > 0 ? hold : 0) + kLogSourceReplyBufferBytes;
    // Only the two network kinds need a receive buffer. With a hold buffer of 4096 and a receive
    // buffer of 8192, FTP asks for 13,312 bytes and a directory source for 5,120.
    if (kind == TK_MG_LINK || kind == TK_FTP_SOURCE) {
        const int receive = GlobalContext::GetReceiveBufferSize();
        memory += uint64_t(receive > 0 ? receive : 0);
    }
    // The data lock is not needed here, as no budget field is read; RedistributeMaxLogHours takes
    // it for itself.
    ManagerLock manager;
    if (int refusal = RefusalByAlertFlags(true)) return refusal;
    return Grant(memory, descriptors, false, 0, out);
}

int AcquireCloudDownloadReservation(ResourceReservation** out) {
    *out = nullptr;
    if (!Initialised()) return kRefusedUnspecified;
    ManagerLock manager;
    if (int refusal = RefusalByAlertFlags(false)) return refusal;
    return Grant(kCloudDownloadReservedMemory, kCloudDownloadReservedDescriptors, false, 0, out);
}

void ReleaseDatabaseReservation(ResourceReservation** holder) { Release(holder, true); }

void ReleaseLogSourceReservation(ResourceReservation** holder) { Release(holder, false); }
