// The database manager: the registry of databases and its access, loading
// and unloading through the database task, the database definitions in the
// settings, and the information of an unloaded database; beside them the
// task phases the task engine hands to ingestion (MG link handshake
// stand-in, log source stand-in, the cloud log download).
//
// Records. Every configured database has a Profile (mg_profile_context.h) in
// the registry from the moment its definition is added until it is deleted;
// its ProfileContext exists from the start of a load to the end of its
// unload. Every user of a loaded database holds the context between
// AcquireDatabaseContext and ReleaseDatabaseContext under the use kind of
// its task; a database is unloaded only when no use is held.
//
// The database task. Everything that moves a database out of the run states
// "loading" (1) and "unloading" (3) runs on the database task
// (PhasedDatabaseHandler), through its work queue: a Profile is queued with
// its task phase (1 load, 2 unload) once the run state says it is being
// loaded or unloaded, so it is never queued twice. The task opens the
// context outside every lock, puts the database into the loaded list,
// unloads it in steps that wait (timed waits of one second) for its users
// to let go, closes and frees the context, writes its figures back into the
// settings and, for a database being deleted, removes its files in slices.
// Up to kMaxDatabaseTasks such tasks run at a time.
//
// Locks, in the order in which they may be nested:
//   the manager lock      guards the registry, every Profile field but the
//                         figures, the work queue, the log-source list and
//                         the use counts; re-entrant
//   the settings-tree lock, or the loaded-list lock (never both)
//   the resource manager's two locks (reservations are acquired and given
//                         back with the manager lock held, and adjust the
//                         log tables through AdjustAllLogTables, which only
//                         re-enters the manager lock)
//   per database: ltcProfileModify, then ltcProfileAccess (mg_logtable.h)
// The manager lock is held only for copies and counts, never across file
// work, except by AdjustAllLogTables, GetDatabaseInfo and
// GetDBStatusAfterPurgePercentage, which take a context's ltcProfileModify
// under it, and GetLogSourceHistory, which reads logsources.dat under it
// and the context's LogReadersDat. No code takes the manager lock while it holds a lock of a
// context: the log storage asks for an unload by a flag on the Profile
// (RequestDatabaseUnload) and the database task acts on it.
// Resource reservations are acquired and released under the manager lock,
// so that the resource manager may adjust every database's hour tables from
// inside them.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/mg_task.h"
#include "ingest/mg_db_expire.h"
#include "logdb/mg_profile_context.h"

class CfgNode;
struct DatabaseStatus;
struct LogReader;
struct LogSourceHistoryRecord;
struct LogSourceInfo;
struct LogSourceStatus;
struct MoveDatabase;
struct MGP_CONFIG;

// ---------------------------------------------------------------------------
// Constants
// ---------------------------------------------------------------------------

// Background tasks without work sleep this long between runs.
constexpr int64_t kIdleTaskSleepSeconds = 60;

// A database's label: 1 to 63 characters, unique among databases.
constexpr size_t kDatabaseLabelMaxLength = 63;
// Database tasks that may run at a time (one main task and helpers).
constexpr int kMaxDatabaseTasks = 4;
// A waiting phase of the database task looks again after this many seconds.
constexpr int64_t kDatabaseTaskWaitSeconds = 1;
// A deletion removes files in runs of at most this many milliseconds.
constexpr uint32_t kDeleteDatabaseMilliseconds = 250;
// The start-up repair progress that hour discovery shares among databases.
constexpr float kRepairProgressShare = 50.0f;
// The fast check refreshes the memory estimates this often; the slow check
// rests this long after a pass that measured a database, and this long
// after one that found none loaded.
constexpr int64_t kFastCheckSeconds = 60;
constexpr int64_t kSlowCheckRestSeconds = 1800;
constexpr int64_t kSlowCheckIdleSeconds = 60;
// OptimizeDatabase looks at the run state this often while it waits for the
// unload.
constexpr int kOptimizeUnloadPollMilliseconds = 100;
// Text sizes of the information record (terminator included).
constexpr size_t kDatabaseInfoLabelSize = 64;
constexpr size_t kDatabaseInfoDirectorySize = 512;
constexpr size_t kDatabaseElapsedTimeSize = 24;

// Callers of AddDatabase (and AddLogSource).
constexpr int kAddAtStartup = 0;  // start-up and the database move: manager lock held
constexpr int kAddFromBrowser = 4;
// AddLogSource at start-up: the node is an obsolete push source, which the
// start-up deletes from the settings.
constexpr int kObsoletePushSource = 17;

// Settings of a database definition (below databases.<handle>).
constexpr const char kDatabasesNode[] = "databases";
constexpr const char kDatabaseLabelKey[] = "label";
constexpr const char kDatabaseStateKey[] = "state";
constexpr const char kDatabaseStatusKey[] = "status";
constexpr const char kDatabaseReasonKey[] = "reason";
constexpr const char kDatabaseFrequencyPath[] = "log.processing.frequency";
constexpr const char kDatabaseExpirationPath[] = "database.options.expiration";
// The database's expiry event (named like the handle).
constexpr const char kDatabaseScheduleDescription[] = "_shared.databaseScheduleLbl";
// Below the settings root.
constexpr const char kLogSourceTemplatesPath[] = "log_sources.templates";
constexpr const char kLogSourcesAssignedPath[] = "log_sources.assigned";

// The database task's phases of a Profile (Profile::taskPhase).
enum DatabaseTaskPhase : uint32_t {
    DTP_START = 0,
    DTP_OPEN = 1,
    DTP_BEGIN_UNLOAD = 2,   // stop log sources, cancel reports and the expiry job
    DTP_WAIT_SOURCES = 3,   // until the log sources let go
    DTP_WAIT_DRAIN = 5,     // expiry job and work queue; suspend the processors
    DTP_LEAVE_LOADED = 6,   // out of the loaded list; resume the processors
    DTP_WAIT_USERS = 7,     // web, background and report uses
    DTP_CLOSE = 8,          // close and free the context; figures to the settings
    DTP_DELETE = 9,         // files, events, templates, sources, definition
    DTP_DONE = 10,
};

// The reason word of a database shown to the browser: 0 "none", 2
// "memory_exceeded", 3 "fds_exceeded", 27 "invalid_setting", 29
// "disabled", any other "error".
const char* DatabaseReasonWord(uint32_t reason);

// ---------------------------------------------------------------------------
// Records
// ---------------------------------------------------------------------------

// The information snapshot of one database (GetDatabaseInfo). Texts longer
// than their room are cut; all terminated.
struct DatabaseInfo {
    uint32_t configState;
    uint32_t runState;
    uint32_t reason;
    int64_t dbRequests;
    int64_t dbMemory;
    int64_t dbDisk;
    uint32_t percentDone;        // of an optimisation
    int64_t firstLogHour;        // seconds since 1970
    int64_t lastLogHour;
    int64_t fileSessions;
    // The seven session counters, file and push sources added up.
    int64_t sessionCounters[kLogSourceSessionCounters];
    char label[kDatabaseInfoLabelSize];
    char rootDirectory[kDatabaseInfoDirectorySize];
    char elapsed[kDatabaseElapsedTimeSize];  // of an optimisation, "%02d:%02d:%02d"
};


// ---------------------------------------------------------------------------
// The manager
// ---------------------------------------------------------------------------

class DatabaseManager {
public:
    // Creates the manager lock, then the loaded-list lock, installs the
    // database status look-up of the roles code and the listener of unload
    // requests. False when a lock cannot be created.
    static bool ClassInit();
    // Frees every log source, every Profile (with a context no task freed,
    // after a start that never ran the database task) and the slow check's
    // list, uninstalls what ClassInit installed and destroys the locks; also
    // frees a cloud download context whose task never ran. True; tolerates a
    // class never set up.
    static bool ClassFini();

    // The manager lock, for the parts of ingestion that keep its records
    // (log source definitions, the database move).
    static void Lock();
    static void Unlock();

    // ---- registry and access ----------------------------------------------
    // Handles are compared exactly (case-sensitive, first match in registry
    // order): 20 when none matches, 28 when the handle or an output is null.

    // Counts a use of `useKind` (the TaskKind of the holder: 4 web, 7..11
    // report, 13 background, 15..17 log sources; any other kind counts
    // nothing) and hands out the loaded database's context. 0; 26 when the
    // run state is not "loaded"; 20; 28. *out is null unless 0.
    static int AcquireDatabaseContext(const char* handle, int useKind, ProfileContext** out);
    // Gives back a use of that kind (nothing for a null context).
    static void ReleaseDatabaseContext(ProfileContext* context, int useKind);
    // As AcquireDatabaseContext for the source's database and kind, the
    // context stored in the source. The caller holds the manager lock.
    static int AcquireLogSourceContext(LogReader* reader);
    // Gives back the source's use without a lock (its reader context is
    // being freed); nothing when it holds none.
    static void ReleaseLogSourceContext(LogReader* reader);
    // Makes every database task that waits in a phase (its users, sources,
    // queued batches or the suspended processors) look again now rather
    // than a timed wait later. Takes no lock but a private one that nothing
    // is taken under: callable from any thread, with any lock held.
    static void WakeWaitingTasks();

    // The status record (zeroed first; texts cut to fit). 0, 20, 28.
    static int GetDatabaseStatus(const char* handle, DatabaseStatus* status);
    // The information snapshot (zeroed first). 0, 20, 28. For a loaded
    // database the log-source totals and the hour range covered by both
    // parts, read under its ltcProfileModify.
    static int GetDatabaseInfo(const char* handle, DatabaseInfo* info);
    // One block, freed by the caller with free(): the handles' text pointers
    // in registry order and a final null, followed by the texts. 0; 20 for
    // an empty registry; 2 ("Failed to allocate list"); 28.
    static int GetDatabaseList(char*** list);
    // The purge preview of a loaded database
    // (GetStartDateAndLogLinesToBeDeleteForGivenPercentage) under the
    // manager lock. Its result; 20 when not found or not loaded; 28
    // ("Failed to get database handle").
    static int GetDBStatusAfterPurgePercentage(const char* handle, int percent, uint64_t* lines,
                                               uint64_t* total, uint64_t* firstDate,
                                               uint64_t* purgeDate);
    // Starts the expiry job (mg_db_expire.h) of the database for the hours
    // before `expireBefore`, under the manager lock: Profile_Expire's
    // result (the job owns `event` only on 0); 20 when no database has the
    // handle; 28 ("Failed to get database handle").
    static int ExpireDatabase(const char* handle, int64_t expireBefore, CfgNode* event,
                              ExpireCompletionCallback callback);
    // The browser's purge: journals "Expiring database older than %s" (the
    // time as a local date) and starts the expiry job without event or
    // callback. 0 started, 1 not started, 26, 20, 28 as ExpireDatabase.
    static int PurgeLogLineBasedOnDate(const char* handle, int64_t expireBefore);
    // AdjustLogTable for every loaded database under the manager lock; an
    // unload request that met is left to the database task, since the
    // resource manager calls this under its locks. True when every adjustment
    // succeeded; false when one failed or a loaded database has no context,
    // and at once while all databases are being unloaded.
    static bool AdjustAllLogTables(int maximum, int target, int minimumAge);
    // Adds up db_disk_datasets and db_memory of every database in run state
    // 1 or 2 whose root directory lies on the same file system (device id)
    // as `directory`; both outputs zeroed first. 0; 1 before ClassInit; 28
    // for a null argument.
    static int SumDatabaseDiskUsage(const char* directory, int64_t* dataSetBytes,
                                    int64_t* memoryBytes);
    // Low-priority background tasks queued at start-up. The fast check
    // refreshes the memory estimate of every loaded database every
    // kFastCheckSeconds; the slow check measures one loaded database's
    // main-part tree per run. Both end (0) at shutdown.
    static PhaseResult PhasedDatabaseFastCheck(VMTTask* task);
    static PhaseResult PhasedDatabaseSlowCheck(VMTTask* task);

    // ---- loading and the database task -------------------------------------

    // Start-up: builds the registry and the log-source list from the
    // settings, starts loading every enabled database, queues the two
    // background checks and starts the cloud download. 0; 1 when a task
    // cannot be queued ("Failed to schedule database background tasks"); or
    // the failure of InitializeLists.
    static int InitializeAllDatabases();
    // Creates the main database task and registers every database and
    // stored log source. 0 or the failing result (nothing stays
    // registered then). The caller holds the manager lock.
    static int InitializeLists();
    // Profile_Load(profile, enable) under the manager lock. 20, 28 ("Failed
    // to get database handle").
    static int LoadDatabase(const char* handle);
    // Starts the unload of a database with `reason` (stored as its reason):
    // loaded databases are queued, loading ones unload once open. 0 when
    // found (also when nothing had to be done); 20; 28.
    static int UnloadDatabase(const char* handle, uint32_t reason);
    // Shutdown: starts the unload of every database (reason 0) and then
    // sets the unloading-all flag, after which no load starts and the
    // database tasks end once their queue is empty. Returns at once.
    static void UnloadAllDatabases();
    static bool IsUnloading();
    // The phase function of the database tasks.
    static PhaseResult PhasedDatabaseHandler(VMTTask* task);
    // Non-zero while the start-up loading of databases runs; log sources do
    // not start reading before it is 0.
    static int StartupLoadingCount();
    // The number of allocated contexts.
    static int ContextCount();

    // ---- definitions --------------------------------------------------------

    // Registers the database node *holder (its name is the handle).
    // kAddAtStartup: the caller holds the manager lock, the node stays in
    // the settings where it is, and an invalid definition is registered as
    // "corrupt" (0; 2 out of memory; 28). kAddFromBrowser: *holder is a
    // detached node; it is validated, attached to "databases" with its
    // expiry event, committed and registered, its directories are made and,
    // when enabled, it is loaded. 0 or the load's result; 27 invalid or
    // duplicate; 2; 28. Once the node is attached and committed *holder is
    // null (the tree owns it), whatever the load gives; before that the
    // caller keeps and frees it (a node attached by a failed add is
    // detached again).
    static int AddDatabase(CfgNode** holder, int callerKind);
    // Replaces databases.<handle> by the posted node *holder (detached,
    // named by the handle): the state word must equal the stored one (or be
    // "corrupt"), the label stays unique, the expiry event follows a
    // changed expiration. Secrets the browser got masked (kSecretValueMask)
    // or left out keep their stored values. 0 (*holder null, the tree owns
    // the node); 20; 27; 2; 28.
    static int UpdateDatabase(CfgNode** holder);
    // Starts the deletion of a database (0, also when under way); 20; 27;
    // 26 while a move owns it; 28 ("No database handle provided").
    static int DeleteDatabase(const char* handle);
    // A detached deep copy of databases.<handle>, or of "databases" for a
    // null handle, owned by the caller. 0 (*out null when the copy failed);
    // 27; 28.
    static int CloneDatabase(const char* handle, CfgNode** out);
    // A detached copy (owned by the caller) of the node at the settings
    // path `path` (the databases node) in which every database changed since
    // `since` carries "status" and "reason" ("state" too when corrupt) and
    // every secret is masked. 0; 20 (no database, no node); 27 (a database
    // missing from the copy); 2. *out null on failure.
    static int CloneDatabasesNodeWithStatus(const char* path, uint64_t since, CfgNode** out);
    // Unloads the database, runs the optimiser on the calling thread until
    // it has finished, then brings the database back to where it was, also
    // when the optimiser refused or rolled back (its files are unchanged);
    // only a run that failed after its commit decision marks the database
    // corrupt (its next load finishes the commit). 0; 20; 26 while another
    // optimisation or a move owns it; 28 ("Failed to get database handle").
    static int OptimizeDatabase(const char* handle, uint32_t reason);
    // ---- database move (mg_db_move_database.h tells the whole story) -----
    // Both run on the job's maintenance thread, take the manager lock only
    // for looks and changes (never while waiting), and remove the job from
    // the registry of running moves whenever they end the move.

    // Unloads the job's database (reason 29; refused, 20, while it is being
    // deleted, optimised or moved), waits until it and its log sources are
    // at rest, marks it "calculatingsize" (9) and checks the destination's
    // room. 0: the move goes on (*previous holds the run state from
    // before). 20: no such database, a refusal, not enough room or
    // cancelled (journalled; the database is back as it was, reloaded when
    // it was loaded). 28 without a job.
    static int CalculateDiskUsageForMoveDatabase(MoveDatabase* job, int* previous);
    // Copies the tree, switches the setting, registers the database again
    // from it (a new Profile; the log sources follow) and loads it; once
    // loaded, deletes the source tree. 0 moved; 20 failed or cancelled (the
    // setting restored, the database back as it was, the destination tree
    // deleted); 28 without a job.
    static int MoveDB(MoveDatabase* job, int previous);

    // Progress of an optimisation (the optimiser calls them while the run
    // state is "optimizing"): 0 or 20.
    static int StartOptimizeProgress(const char* handle, const ProfileContext* rebuilt);
    static int AdvanceOptimizeProgress(const char* handle, int64_t steps, uint32_t subSteps);

    // ---- log sources (mg_log_source.h tells the whole story) ---------------
    // The operations on definitions take the posted node through a holder:
    // when the node is stored in the settings tree or released, *holder
    // becomes null; otherwise (a refusal) the caller keeps and frees it, and
    // nothing of it stays attached. Handles are exact names (1 to 47 of
    // A-Z a-z 0-9 _ -); 28 for a null holder, node or argument.

    // Registers the source node *holder (its name is the handle). Caller
    // kinds: kAddAtStartup (the node stays where it is in the settings;
    // during start-up, before any source runs), kAddFromBrowser (takes the
    // manager lock, stores and commits the node, and an enabled source of a
    // loaded database is loaded), kAddFromMGLink (manager lock held; stores
    // the node; keeps a "template" child as the template handle). 0 (and
    // the record in *out when given); 27 invalid or duplicate, or the
    // settings refused it; 20 database missing or not usable; 2; 17 at
    // start-up an "mgp" source made from a template (the caller deletes it).
    static int AddLogSource(CfgNode** holder, int callerKind, LogReader** out = nullptr);
    // The first child of *holder is a new template: validated, given the
    // next match_order, stored and committed. 0; 27; 20; 28.
    static int AddTemplateLogSource(CfgNode** holder);
    // Replaces an unloaded source's node by the posted one: state, type and
    // database must stay, the label stays unique in its database, secrets
    // posted masked or left out keep their stored values. A failed commit is
    // journalled and the update stands. 0; 20; 26 not unloaded; 27; 2.
    static int UpdateLogSource(CfgNode** holder);
    // One posted template changes that template; all templates posted
    // reorder them (match_order 0..n-1 in posted order). Sources made from
    // a posted template are finished. 0; 27; 28 (counts or handles that do
    // not match).
    static int UpdateTemplateLogSource(CfgNode** holder);
    // Adopts log_sources.unassigned.<name> as the assigned "mgp" source
    // named by the name without its first two characters (AddLogSource,
    // kAddFromMGLink) and deletes the unassigned record. 0; 20; 27; 1 (the
    // rename failed); AddLogSource's results.
    static int UpdateUnassignedLogSource(CfgNode** holder);
    // Deletes the source named by the node: at once when unloaded, by its
    // task when it stops (0 either way). 0; 20; 28; other results of
    // LogReader::Fini. The node is released whenever the source was found.
    static int DeleteLogSource(CfgNode** holder);
    // Deletes the template named by the first child of the node and
    // finishes the sources made from it. 0; 20; 28.
    static int DeleteTemplateLogSource(CfgNode** holder);
    // A detached copy (owned by the caller) of "log_sources" or one of its
    // three children, with every secret masked; in log_sources.assigned
    // every source changed since `since` carries "status" and "reason"
    // ("db_unloaded" twice while its database is not loaded). 0; 20 (no
    // such node, another path, or log_sources.assigned without sources); 27
    // (a source missing from the copy); 2. *out null on failure.
    static int CloneLogSourcesNodeWithStatus(const char* path, uint64_t since, CfgNode** out);

    // LogReader::Load with the enable flag (a disabled source is enabled).
    // Its result; 20; 28 ("Invalid node parameter").
    static int LoadLogSource(const char* handle);
    // LogReader::RequestUnload with `reason` (29 disables the source when
    // its task ends). 0; 20; 28.
    static int UnloadLogSource(const char* handle, int reason);
    // LogReader::RequestUnload for every source.
    static void UnloadAllLogSources(int reason);
    // One block (freed by the caller with free()): the handles of the
    // database's sources as text pointers and a final null, followed by
    // the texts, kLogSourceListEntrySize bytes per source. 0; 20 no such
    // database or no sources (*list null); 2 ("Failed to allocate list"); 28.
    static int GetLogSourceList(const char* databaseHandle, char*** list);
    // 0 (*status filled); 20; 28.
    static int GetLogSourceStatus(const char* handle, LogSourceStatus* status);
    // 0 (*info zeroed and filled; loaded figures read under the database's
    // LogReadersDat); 20; 28.
    static int GetLogSourceInfo(const char* handle, LogSourceInfo* info);
    // Records first .. first+count-1 of the database's logsources.dat
    // (count cut at the end) as one block (freed by the caller with free()):
    // count pointers, then the records; *total the records in the file. 0
    // (also with total 0 when there is no file); 28 null argument, or first
    // at or past the total; 20; 26 loading or moving; 2; 10; 11; 36 (a
    // record not valid). *block null and *total 0 unless 0. Holds the
    // manager lock, and the database's LogReadersDat while it is loaded.
    static int GetLogSourceHistory(const char* databaseHandle, LogSourceHistoryRecord*** block,
                                   uint32_t first, uint32_t count, uint32_t* total);

    // ---- the loaded list: the databases whose load has finished ------------
    // Log entry processors serve only these. Walk it between LockLoadedList
    // and UnlockLoadedList (a re-entrant lock taken after the manager lock
    // and never before it): FirstLoaded, then Profile::nextLoaded. The
    // database task adds a database (front of the list, its context marked
    // a member) when its load has finished and takes it out before it
    // unloads, while every log entry processor is suspended. So a processor
    // looking for work, which is never suspended midway, may walk it
    // without the lock: an addition is published whole, and nothing is
    // taken out under its walk.
    static void LockLoadedList();
    static void UnlockLoadedList();
    static Profile* FirstLoaded();
    static void AddToLoadedList(Profile* profile);
    static void RemoveFromLoadedList(Profile* profile);

    // ---- MG link set-up (mg_mgp.h tells the whole story) --------------------
    // The first phase of an accepted MG link connection (data: its
    // MGP_CONFIG, which it frees): reads the connect message, decides with
    // CheckMGPConfig, loads the source on this same slot and answers accept
    // (2: the slot runs the source's task from now on) or refuse (0: socket
    // closed). 1, 2, 3 while reading.
    static PhaseResult PhasedMGPInit(VMTTask* task);
    // Finds the connection's source (*out; 0), or makes the node of a new one
    // from the first matching template (config->newSourceNode, *out null;
    // 0). 20 no template took it (its unassigned record made or refreshed,
    // within preferences.protocols.mgp.max_unassigned); 29 its source is
    // still loaded (asked to unload now); 4 the TCP peer does not match the
    // source's or template's address (preferences.protocols.mgp.
    // check_peer_address); 27 bad settings; 1 node creation failed. The
    // caller holds the manager lock; takes the settings-tree lock.
    static int CheckMGPConfig(MGP_CONFIG* config, LogReader** out);
    // The scheduler's "delete_expired_mgps" phase (data: its
    // ScheduledEventData): DeleteExpiredMGPRecords with the master clock,
    // then the run is reported completed and its record freed; returns 0.
    static PhaseResult DeleteExpiredMGPs(VMTTask* task);
    // Deletes every unassigned record whose ttl is missing, unreadable or
    // before `now`, and commits; the count. Takes the manager lock and the
    // settings-tree lock.
    static int DeleteExpiredMGPRecords(int64_t now);

    // ---- cloud log download (mg_cloud_download.h tells the whole story) ----
    // Starts the download task (0), or makes the running one read
    // preferences.cloud_download again (0). Otherwise 29 disabled, 27 invalid
    // configuration, 2 out of memory, a reservation refusal (2, 3, 16) or 1
    // when no task slot is free; no context is left behind then. Takes the
    // manager lock, then the settings-tree lock: the caller holds neither,
    // or the manager lock first.
    static int LoadCloudDownloadTask();
    // Creates the context once and (re)reads the settings into it (clearing
    // all but its task slot and reservation): 0 valid, 29 disabled or no
    // settings, 27 invalid, 2 out of memory. Takes the settings-tree lock.
    static int GetCloudDownloadConfig();
    // The task's phase: 5 timed wait, 2 go on at once, 0 the task ended
    // (context freed). A slot without a context ends at once.
    static PhaseResult PhasedCloudDownloadHandler(VMTTask* task);
    // libcurl write callbacks. HourListCB appends to the CloudListText given
    // as context; ZipDownCB writes to the context's archive file and counts
    // its bytes. Both abort (answer other than size x count) at shutdown.
    static size_t HourListCB(char* data, size_t size, size_t count, void* context);
    static size_t ZipDownCB(char* data, size_t size, size_t count, void* context);
    // Tests the portal credentials (user name, password in its stored encoded
    // form) with a one-item list request on the calling thread: 0 valid, 4
    // refused, 21 host not resolved, 36 unexpected answer, 37 any other
    // failure, 28 a missing argument or one longer than 127 characters.
    static int ValidateCloudAuth(const char* username, const char* encodedPassword);
    // The task of a loaded log source (its data the LogReader): socket
    // waits, the schedule, the read cycle (RunReadCycle), the end of a run,
    // idling until the next run, and the unload, after which the slot is
    // freed (0) and a deleted source or one made from a template is gone.
    static PhaseResult PhasedLogSource(VMTTask* task);
};

// Holds the manager lock for a scope.
class DatabaseManagerLock {
public:
    DatabaseManagerLock() { DatabaseManager::Lock(); }
    ~DatabaseManagerLock() { DatabaseManager::Unlock(); }
    DatabaseManagerLock(const DatabaseManagerLock&) = delete;
    DatabaseManagerLock& operator=(const DatabaseManagerLock&) = delete;
};

// ---------------------------------------------------------------------------
// A Profile's own operations (the design's Profile::Load and the like; they
// live here, beside the database task that drives them)
// ---------------------------------------------------------------------------

// Starts a load: 0 (queued for the database task, or already loading or
// loaded), 26 (configuration state "corrupt" or "delete", "disable" without
// `enable`, or run state unloading, optimizing, deleting or one of a move), 2, a refusal of
// the resource reservation (2, 3), or the failure of reading the figures
// from disk (6 marks the database corrupt). With `enable` a disabled
// database is enabled and "enable" written. The caller holds the manager
// lock.
int Profile_Load(Profile* profile, bool enable);
// Opens the context that Profile_Load allocated, from the settings and the
// disk (field model, options, datasets, hour discovery and repair, log-source
// totals, figures). 0; 20 (root directory missing); 27 (settings); 2; or the
// failure of a dataset or of the hour discovery. Run by the database task
// without the manager lock, before the context is shared.
int Profile_OpenProfileContext(Profile* profile);
// Closes every open hour table and day of the context (saving them) and
// frees what the context holds (datasets unless `keepDataSets`, which the
// optimiser then owns; tables; hour lists; locks). The record stays for the
// caller to free. 0 or the last failing close. Nothing without a context.
// No other thread may use the context.
int Profile_CloseProfileContext(Profile* profile, bool keepDataSets);
// Marks a database for deletion ("delete" written) and queues its unload:
// 29 (the database task is on it), 27 (settings), or 0 when called by the
// database task at the end of the deletion, which removes the definition
// from the settings. The caller holds the manager lock.
int Profile_Fini(Profile* profile);
// Starts the expiry job of a loaded database: 0 started (the job owns
// `event`), 1 refused by the job (journalled; the caller keeps `event`), 26
// (journalled) when the configuration state is not "enable", the database
// task has not finished its load or the run state is not "loaded". The
// caller holds the manager lock.
int Profile_Expire(Profile* profile, int64_t expireBefore, CfgNode* event,
                   ExpireCompletionCallback callback);
// Builds a context of the database's definitions without loading its data
// (for the optimiser, on a Profile that is not in the registry's use): the
// field model and options, empty datasets that never touch the ".set"
// files, the hours listed but never repaired, the log-source totals. 0; 20
// (root directory missing, "Failed to find directory '%s:%s'"); 27; 2; a
// dataset's failure; 26 when an hour still has its ".hip" marker (the
// database needs the repair of a load first). The profile's context
// holds what was built, also on failure: the caller closes it
// (Profile_CloseProfileContext) and deletes it.
int Profile_GetDBInfo_WithoutLoadingDB(Profile* profile);

// What the database optimiser (mg_db_optimize.h) needs of the manager:
// Profile_GetDBInfo_WithoutLoadingDB, Profile_CloseProfileContext and the
// optimisation progress.
struct DBOptHooks;
DBOptHooks OptimizerHooks();

// ---------------------------------------------------------------------------
// Settings helpers of the definitions
// ---------------------------------------------------------------------------

// 0 when the child at `path` has equal values under both nodes or exists
// under neither; -1 when only b has it, 1 when only a has it; else the
// byte comparison of a's value with b's (common length, then the shorter
// first).
int CompareChildValues(CfgNode* a, CfgNode* b, const char* path);
// Sets the child at `path` under target to source's value there (`def`
// when source lacks it); the setter's success.
bool CopyChildValue(CfgNode* target, CfgNode* source, const char* path, const char* def);
// The node's own value as a boolean, `def` when it is not one.
bool GetNodeValueOrDefault(const CfgNode* node, bool def);

// Hands the ingestion phases and bindings to the task engine.
void Ingest_RegisterTaskHooks();
