// The two records by which the server knows a database.
//
// Profile: the database's entry in the database manager's registry, from
// the moment its definition is added until it is deleted: identity, paths,
// run and configuration states, figures and use counts. The registry owns
// every Profile; the database manager's lock guards its fields, except
// db_requests, which the log entry processors add to.
//
// ProfileContext: the in-memory context of a loaded database, from the start
// of a load to the end of its unload: the field model (mg_db_fields.h), the
// options read from the database's settings, the open hour tables and days,
// the work queue of the log entry processors, and the locks. The Profile
// owns its context while it points to it; the database task frees it. Other
// components borrow it between the database manager's acquire and release.
//
// Locks of a context, in the order in which they may be nested:
//   ltcProfileModify   outer log-table lock: opening, adjusting, flushing,
//                      closing and expiring hour tables, reading hour lists
//   ltcProfileAccess   inner: searching or changing the open-table and day
//                      lists (always taken after ltcProfileModify)
//   reduceDatabase     the expiry job pointer
//   workList           the queue of new work nodes
//   logReadersDat      logsources.dat and the log-source totals
//   step locks         one spin word per processing step: the step's ring and
//                      the datasets and counters the step writes
// The read hold, per-task holds, reading sources, new-data flags and step
// locks are changed with atomic operations.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "core/mg_spin_word.h"
#include "core/mg_result.h"
#include "core/mg_shared_text.h"
#include "logdb/mg_db_fields.h"

class CfgNode;
class Mutex;
class NodeStack;
struct DataSet;
// Records of later subsystems that a context only points to.
struct ExpireDatabaseJob;
struct LogDay;
struct LogTableIndex;
struct ResourceReservation;
struct ResumePointState;
struct WORK_NODE;

// ---------------------------------------------------------------------------
// Constants
// ---------------------------------------------------------------------------

// Heap tags; the first byte becomes '!' when the record is freed.
constexpr const char kProfileTag[8] = "=PROFIL";
constexpr const char kProfileContextTag[8] = "=PROFCX";

// A database handle becomes a directory name: 1 to 47 of A-Z a-z 0-9 _ -.
constexpr size_t kDatabaseHandleMaxLength = 47;

// Log entry processor tasks, each with its own hold on a context.
constexpr uint32_t kMaxLogEntryProcessorTasks = 32;
// Work-node pointers in the ring of each processing step.
constexpr uint32_t kStepRingSize = 64;
// Counters of a log source session (files read, lines and so on).
constexpr uint32_t kLogSourceSessionCounters = 7;

// Option defaults (values below the stated minimum take the default).
constexpr int64_t kDefaultDatabaseSessionTimeout = 420;        // seconds, minimum 1
constexpr int64_t kDefaultPvcMaxWaitTime = 10;         // seconds, minimum 1
constexpr int64_t kDefaultBrowseTimePerPageView = 30;  // seconds

// Settings below databases.<handle>.
constexpr const char kDatabaseTypePath[] = "database.options.database_type";
constexpr const char kDatabaseDirectoryPath[] = "database.options.database_directory";
constexpr const char kMergeCategoryPath[] = "database.options.merge_category";
constexpr const char kUsernameFormatPath[] = "database.options.username_format";
constexpr const char kLogOrderingMethodPath[] = "database.options.log_ordering_method";
constexpr const char kReportTypePath[] = "type";
constexpr const char kStatisticsOptionsPath[] = "statistics.miscellaneous";
constexpr const char kLogProcessingPath[] = "log.processing";
constexpr const char kPersistHandlesPath[] = "log.processing.persist_dataset_file_handles";
// Below the settings root.
constexpr const char kPersistHandlesDefaultPath[] =
    "preferences.log.processing.persist_dataset_file_handles";
// The report type of databases read with the second tokenizer.
constexpr const char kRoamletType[] = "roamlet";
// Part directories of a database of type v9_2.
constexpr const char kMainPartDirectory[] = "main/";
constexpr const char kVideoPartDirectory[] = "video/";

// ---------------------------------------------------------------------------
// States
// ---------------------------------------------------------------------------

// database.options.database_type: "v9_1" one data part, "v9_2" a main and a
// video part, anything else 0 (one part, as v9_1).
enum DatabaseType : uint32_t { DBT_OTHER = 0, DBT_V9_1 = 1, DBT_V9_2 = 2 };

enum ProfileRunState : uint32_t {
    PRS_UNLOADED = 0,
    PRS_LOADING = 1,
    PRS_LOADED = 2,
    PRS_UNLOADING = 3,
    PRS_DELETING = 4,
    PRS_OPTIMIZING = 5,
    PRS_OPTIMIZED = 6,
    PRS_MOVING = 7,
    PRS_MOVED = 8,
    PRS_CALCULATING_SIZE = 9,
};

// The word of databases.<handle>.state.
enum ProfileConfigState : uint32_t {
    PCS_DISABLE = 0,
    PCS_ENABLE = 1,
    PCS_CORRUPT = 2,
    PCS_DELETE = 3,
};

// database.options.username_format.
enum UsernameFormat : uint32_t { UNF_LOGIN = 1, UNF_DOMAIN = 2, UNF_LDAP = 3 };

// "unloaded" ... "calculatingsize"; "unknown" for any other value.
const char* ProfileRunStateWord(uint32_t runState);
// "disable", "enable", "corrupt", "delete"; null for any other value.
const char* ProfileConfigStateWord(uint32_t configState);
// DBT_V9_1 for "v9_1", DBT_V9_2 for "v9_2", else DBT_OTHER (null too).
uint32_t DatabaseTypeFromText(const char* text);
// True for a handle that may become a directory name: 1 to
// kDatabaseHandleMaxLength characters, each a letter, digit, "_" or "-".
// Log-source handles follow the same rule.
bool IsValidDatabaseHandle(const char* handle);
// The position of `method` among the log ordering methods
// ("numeric_pre_ext" 0 ... "complete_string_filename_with_path" 10), 0 when
// it is none of them (null too).
uint32_t LogOrderingMethodFromText(const char* method);

// ---------------------------------------------------------------------------
// Profile
// ---------------------------------------------------------------------------

class ProfileContext;

class Profile {
public:
    // A zeroed record: tag, configuration state 0, run state 0.
    Profile();
    // Frees the deletion job and the texts and marks the tag. The context,
    // if any, is the database task's to free.
    ~Profile();
    Profile(const Profile&) = delete;
    Profile& operator=(const Profile&) = delete;

    bool HasValidTag() const { return tag[0] == kProfileTag[0]; }

    // Sets the root directory from `databaseDirectory` (the value of
    // database.options.database_directory): backslashes become slashes, a
    // final slash is added when missing, then the handle and a slash; and
    // the part paths from the type (set type first): for DBT_V9_2 the root
    // plus "main/" and "video/", otherwise the root twice. 27, no path set,
    // when the handle is not a valid handle (journalled) or the directory is
    // null or empty (the caller journals the missing setting); 2 when memory
    // runs out.
    ResultCode SetDirectories(const char* databaseDirectory);

    char tag[8];
    // 1..63 characters, unique. Replaced by the settings while the
    // database's tasks read it for their messages.
    SharedText label;
    ProfileContext* context = nullptr;
    Profile* nextLoaded = nullptr;    // loaded list
    uint32_t type = DBT_OTHER;        // DatabaseType
    uint32_t runState = PRS_UNLOADED;
    uint64_t changeVersion = 0;       // of the "databases" node at the last status change
    // Figures, written by the database's own tasks (processors, flushes,
    // the open) without the manager lock and read under it: atomic.
    std::atomic<int64_t> dbRequests{0};      // requests of the stored hours
    std::atomic<int64_t> dbMemory{0};        // bytes of the datasets
    std::atomic<int64_t> dbDiskDataSets{0};  // bytes of the ".set" files
    std::atomic<int64_t> dbDisk{0};          // bytes of the main-part tree
    // Optimisation progress.
    int64_t optimizeStepTotal = 0;
    int64_t optimizeStepsDone = 0;
    uint32_t optimizeSubStepTotal = 0;
    uint32_t optimizeSubStepsDone = 0;
    int64_t optimizeStartTime = 0;
    Profile* next = nullptr;          // registry
    Profile* nextWork = nullptr;      // database task's work queue
    ResourceReservation* reservation = nullptr;  // while loaded
    std::string handle;               // the key below "databases"
    std::string rootDirectory;        // ends in "/"
    std::string mainPath;             // ends in "/"
    std::string videoPath;            // ends in "/"
    uint32_t configState = PCS_DISABLE;
    uint32_t reason = RC_SUCCESS;     // of the last load, unload or failure
    uint32_t pendingWork = 0;         // database-task runs queued or running
    uint32_t logSourceCount = 0;
    uint32_t webUses = 0;             // use kind 4
    uint32_t backgroundUses = 0;      // use kind 13
    uint32_t reportUses = 0;          // use kinds 7 to 11
    // Of the database task, 0..10: written by the task, read under the
    // manager lock by others.
    std::atomic<uint32_t> taskPhase{0};
    NodeStack* deletionJob = nullptr;  // owned
    // An unload the log storage asked for (RequestDatabaseUnload): its
    // reason, 0 when none is pending.
    std::atomic<uint32_t> unloadRequest{0};
};

// ---------------------------------------------------------------------------
// Unloads asked for by the log storage
// ---------------------------------------------------------------------------
//
// A failure to write a database's hour tables, day tables or datasets
// unloads the database. The storage code meets such failures while it holds
// the context's locks (ltcProfileModify, ltcProfileAccess, step locks), and
// the database manager takes its own lock before those; so the storage only
// records the request on the Profile, and the layer above (the database
// manager, the log entry processor, the expiry job) acts on it once it has
// released every lock of the context, step locks included:
//   if (uint32_t reason = TakeDatabaseUnloadRequest(profile))
//       DatabaseManager::UnloadDatabase(profile->handle, reason);

// Records an unload of the context's database with `reason` (non-zero). The
// first reason stays until the request is taken; the first request is
// journalled (level 0, WARN, DATAB). Any lock may be held. Nothing for a
// context without owner.
void RequestDatabaseUnload(ProfileContext* context, uint32_t reason);
// The pending request's reason, cleared; 0 when none is pending.
uint32_t TakeDatabaseUnloadRequest(Profile* profile);
// Called once per new request, right after it was recorded, on the
// requesting thread and with its locks held: it may only note the request
// and wake whoever takes it (atomic stores), never lock or block. The
// database manager installs one that wakes its database task.
using DatabaseUnloadRequestListener = void (*)(Profile* profile);
// Installs the listener (null: none). Set it while no database is loaded.
void SetDatabaseUnloadRequestListener(DatabaseUnloadRequestListener listener);

// ---------------------------------------------------------------------------
// ProfileContext
// ---------------------------------------------------------------------------

// Summed session counters of a database's log sources.
struct LogSourceTotals {
    int64_t fileSessions;
    int64_t file[kLogSourceSessionCounters];
    int64_t push[kLogSourceSessionCounters];
};

// Limits of the open hour tables of a database.
struct HourTableLimits {
    uint32_t maximum;
    uint32_t minimum;
    uint32_t target;
    uint32_t minimumIdleAge;  // seconds
};

// The read and write positions of one step's ring of work nodes.
struct StepRing {
    uint32_t pending;
    uint32_t readPosition;
    uint32_t writePosition;
};

class ProfileContext {
public:
    // A zeroed context with its tag and owner; option values at their
    // defaults, the category table the identity, no step of its own.
    explicit ProfileContext(Profile* owner);
    // Frees the datasets it still holds (FreeDataSet) and its locks, and
    // marks the tag. No thread may use the context any more.
    ~ProfileContext();
    ProfileContext(const ProfileContext&) = delete;
    ProfileContext& operator=(const ProfileContext&) = delete;

    bool HasValidTag() const { return tag[0] == kProfileContextTag[0]; }
    // A copy of the owner's label, for messages.
    std::string Label() const;

    // Copies the owner's type, handle, root directory and part paths (the
    // texts stay the owner's).
    void CopyProfileIdentity();
    // Creates the five locks in the order ltcProfileModify, ltcProfileAccess,
    // reduceDatabase, workList, logReadersDat. 2 when one cannot be made,
    // journalled "Failed to create <name> CritSec for database '%s'".
    ResultCode CreateLocks();

    // The step lock of `step` (< kMaxProcessingSteps), a spin word: a
    // waiter spins briefly, then sleeps until it is given back. Not
    // re-entrant. UnlockStep tells the release observer (the log entry
    // processor, which wakes a task when batches wait for the step);
    // UnlockUnusedStep is for a lock taken only for a look that ran
    // nothing, and tells no one, so that tasks never wake each other in
    // turn over a step none of them can run.
    void LockStep(uint32_t step);
    bool TryLockStep(uint32_t step);
    void UnlockStep(uint32_t step);
    void UnlockUnusedStep(uint32_t step);
    typedef void (*StepReleaseObserver)(ProfileContext* context, uint32_t step);
    // Installed by the log entry processor's class set-up; null: none.
    static void SetStepReleaseObserver(StepReleaseObserver observer);

    char tag[8];
    Profile* owner;
    uint32_t databaseType = DBT_OTHER;
    uint8_t mergeCategories = 0;
    const char* handle = "";          // the owner's texts
    const char* rootDirectory = "";
    const char* mainPath = "";
    const char* videoPath = "";
    uint32_t inLoadedList = 0;
    std::atomic<uint32_t> readHold{0};
    std::atomic<uint32_t> taskHolds[kMaxLogEntryProcessorTasks];
    // Open hour tables (a doubly linked list) and their limits.
    LogTableIndex* openTablesHead = nullptr;
    LogTableIndex* openTablesTail = nullptr;
    uint32_t openTableCount = 0;
    HourTableLimits hourTableLimits{};
    LogDay* openDays = nullptr;
    Mutex* ltcProfileModify = nullptr;
    Mutex* ltcProfileAccess = nullptr;
    // Grows by one at every use of an hour table (written without a lock).
    std::atomic<uint64_t> useStamp{0};
    // The newest entry time the log entry processor has counted, and the
    // last hour up to which the tables the log has left behind were saved
    // (SaveLeftHourTables).
    std::atomic<int64_t> newestEntryTime{0};
    std::atomic<int64_t> leftHoursSaved{0};
    Mutex* reduceDatabase = nullptr;
    ExpireDatabaseJob* expireJob = nullptr;
    int64_t sessionTimeout = kDefaultDatabaseSessionTimeout;
    int64_t sessionLastPageTime = 0;
    // Stored hours: start times (hour number x 3600), ascending.
    std::vector<int64_t> mainHours;
    std::vector<int64_t> videoHours;
    // The field model (mg_db_fields.h). Capacities follow the design's
    // initial sizes and growth steps.
    std::vector<LogFieldRow> logFields;
    std::vector<DatabaseFieldRow> fields;
    NamedFieldIndexes named;
    uint32_t searchEngineCount = 0;
    SearchEngineRule searchEngines[kMaxSearchEngineRules];
    uint32_t mimeTypeCount = 0;
    char mimeTypes[kMaxMimeTypes][kMimeTypeSize];
    uint8_t validCategoryFilter = 1;
    uint8_t validWebApplicationFilter = 1;
    // Datasets, owned (single-field: types 0 and 1; multi-field: 2 and 3).
    std::vector<DataSet*> singleDataSets;
    std::vector<DataSet*> multiDataSets;
    int64_t pvcMaxWaitTime = kDefaultPvcMaxWaitTime;
    int64_t defaultBrowseTimePerPageView = kDefaultBrowseTimePerPageView;
    uint8_t usePageViewCache = 1;
    uint8_t countDeniedPageViews = 0;
    uint8_t filterAuthRequests = 1;
    LogSourceTotals logSourceTotals{};
    uint32_t usernameFormat = UNF_LOGIN;
    uint32_t logOrderingMethod = 0;
    SpinWord stepLocks[kMaxProcessingSteps];
    ProcessingStep steps[kMaxProcessingSteps];
    uint32_t stepCount = 0;
    int32_t hostCategoryStep = -1;     // step of the (cs_host, sc_filter_category) pair
    uint32_t firstMultiFieldStep = 0;
    // Work queue of the log entry processors.
    WORK_NODE* workHead = nullptr;
    WORK_NODE* workTail = nullptr;
    uint32_t workQueued = 0;
    uint32_t workNodeSize = 0;         // bytes of one WORK_NODE block
    Mutex* workList = nullptr;
    WORK_NODE* stepRingNodes[kMaxProcessingSteps][kStepRingSize];
    std::atomic<uint32_t> workInProgress{0};
    StepRing stepRings[kMaxProcessingSteps];
    uint32_t stringBagFields[kMaxStringBagFields];
    uint32_t stringBagFieldCount = 0;
    FieldLayout layout{};
    int32_t userIndexField = -1;
    uint32_t roamlet = 0;              // 1 for report type "roamlet"
    Mutex* logReadersDat = nullptr;
    uint8_t saveDetailData = 1;
    // Raised under the database manager's lock; lowered also without it,
    // when a log source's reader context is freed: atomic.
    std::atomic<uint32_t> directorySourceUses{0};  // use kind 17
    std::atomic<uint32_t> ftpSourceUses{0};        // use kind 16
    std::atomic<uint32_t> pushSourceUses{0};       // use kind 15
    std::atomic<uint32_t> readingSources{0};
    std::atomic<uint32_t> newDataFlags{0};  // bit 0 hour tables, bit 1 datasets
    uint8_t categoryTable[kCategoryTableSize];
    // Set once the log entry processor has journalled a category id that
    // does not fit the 8 bits of a stored category (under the step lock of
    // the category field's step).
    uint8_t categoryIdOverflowJournalled = 0;
    uint8_t persistDataSetFileHandles = 1;
    // The resume point's state of a loaded database (the ingestion layer's,
    // mg_log_resume_point.h); null while it runs without exact resume.
    ResumePointState* resumePoint = nullptr;
};

// Holds one step lock for a scope.
class ScopedStepLock {
public:
    ScopedStepLock(ProfileContext* context, uint32_t step) : m_context(context), m_step(step) {
        m_context->LockStep(m_step);
    }
    ~ScopedStepLock() { m_context->UnlockStep(m_step); }
    ScopedStepLock(const ScopedStepLock&) = delete;
    ScopedStepLock& operator=(const ScopedStepLock&) = delete;

private:
    ProfileContext* m_context;
    uint32_t m_step;
};

// Holds step lock `step` for a scope when it is 0 or more; -1 holds none (a
// data set that no processing step writes has step index -1).
class OptionalStepLock {
public:
    OptionalStepLock(ProfileContext* context, int step) : m_context(context), m_step(step) {
        if (m_step >= 0) m_context->LockStep(uint32_t(m_step));
    }
    ~OptionalStepLock() {
        if (m_step >= 0) m_context->UnlockStep(uint32_t(m_step));
    }
    OptionalStepLock(const OptionalStepLock&) = delete;
    OptionalStepLock& operator=(const OptionalStepLock&) = delete;

private:
    ProfileContext* m_context;
    int m_step;
};

// ---------------------------------------------------------------------------
// Options, in load order (see mg_db_fields.h); `database` is the
// databases.<handle> node and the caller holds the settings-tree lock.
// ---------------------------------------------------------------------------

// Merge categories, log ordering method, the roamlet report type and the
// user-name format ("login" 1, "domain" 2, "ldap" 3, anything else 1; the
// words compared with case).
void ReadDatabaseOptions(ProfileContext* context, CfgNode* database);
// statistics.miscellaneous: session timeout and last-page time, page-view
// switches, save_detail_data and the user-index field
// (user_index_id_field, else "cs_username", else "c_ip", else -1; needs the
// field table). 27, not journalled, when the node is missing.
ResultCode ReadStatisticsOptions(ProfileContext* context, CfgNode* database);
// The global persist_dataset_file_handles (true when missing), replaced by
// the database's own when it has one.
void ReadPersistHandlesOption(ProfileContext* context, CfgNode* database);
// log.processing: the page-view window and default browse time; the node's
// "frequency" must exist. 27 when log.processing is missing (not
// journalled) or has no frequency (journalled "Failed to obtain node
// 'log.processing.frequency' for database '%s:%s'").
ResultCode ReadLogProcessingOptions(ProfileContext* context, CfgNode* database);
