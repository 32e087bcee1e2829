// The task engine: task slots, the 13 task tables, the phase-result protocol,
// the queue functions through which every component puts work into slots,
// and VMTEvent, the wake-up record of the long-lived system tasks.
//
// A task is one VMTTask slot in a static table. A task worker (see
// mg_master_thread.h) claims a ready slot, calls its phase function and
// applies the PhaseResult it returns; the master thread turns socket waits
// and timed waits back into ready slots.
//
// Ownership of a slot follows its state: the queue functions own free slots
// (under the master mutex), a worker owns a slot from its claim until it has
// applied the result, the master thread owns slots in socket and timed waits.
// Whoever fills a slot writes its state last (release); readers load the
// state first (acquire).
//
// The core reaches the higher subsystems (web server, databases and log
// ingestion, alerts and the scheduler) only through the hook tables below,
// which those subsystems register during start-up.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>

#include "core/mg_xplat.h"

// ---------------------------------------------------------------------------
// Limits
// ---------------------------------------------------------------------------

constexpr int kTaskTableCount = 13;
// Slots per table, in table order (see TaskTable).
constexpr int kHighPrioritySlots = 20;
constexpr int kWebRequestSlots = 50;        // also the limit of web connections
constexpr int kReportOutputSlots = 32;
constexpr int kReportSortSlots = 1024;
constexpr int kReportFilterSlots = 32;
constexpr int kUIReportSlots = 400;
constexpr int kScheduledReportSlots = 400;
constexpr int kMPWSlots = 20;
constexpr int kLogEntrySlots = 32;
constexpr int kMGLinkSlots = 500;
constexpr int kFTPSourceSlots = 500;
constexpr int kDirectorySourceSlots = 500;
constexpr int kLowPrioritySlots = 128;
// MG link connections, FTP and directory sources together (tables 10 to 12).
constexpr int32_t kLogSourceSharedLimit = 500;
// A wake-early task never sleeps longer than this past the master clock.
constexpr int64_t kWakeEarlySeconds = 2;
// Size of a peer address text (dotted IPv4, terminator included).
constexpr size_t kPeerAddressSize = 16;

// ---------------------------------------------------------------------------
// Slots
// ---------------------------------------------------------------------------

enum TaskState : int32_t {
    TS_FREE = 0,
    TS_READY = 1,
    TS_RUNNING = 2,
    TS_WAIT_READABLE = 3,
    TS_WAIT_WRITABLE = 4,
    TS_TIMED_WAIT = 5,
};

enum TaskKind : int32_t {
    TK_NONE = 0,
    TK_HIGH_PRIORITY = 1,
    TK_ALERT_PROCESSOR = 2,
    TK_EXPIRE_DATABASE = 3,
    TK_WEB_REQUEST = 4,
    TK_WAKE_UP = 5,
    TK_LISTENER = 6,
    TK_REPORT_OUTPUT = 7,
    TK_REPORT_SORT = 8,
    TK_REPORT_FILTER = 9,
    TK_UI_REPORT = 10,
    TK_SCHEDULED_REPORT = 11,
    TK_MEDIUM_PRIORITY = 12,
    TK_SCHEDULER = 13,
    TK_LOG_ENTRY_PROCESSOR = 14,
    TK_MG_LINK = 15,
    TK_FTP_SOURCE = 16,
    TK_DIRECTORY_SOURCE = 17,
    TK_LOW_PRIORITY = 18,
};

enum PhaseResult : int {
    PR_DONE = 0,           // the phase closed its socket and freed its data; the slot is freed
    PR_RUN_AGAIN = 1,      // ready again at once; the worker goes on in the same table
    PR_YIELD = 2,          // ready again; the worker restarts its pass
    PR_WAIT_READABLE = 3,  // wait for the slot's socket (deadline in the due time)
    PR_WAIT_WRITABLE = 4,
    PR_TIMED_WAIT = 5,     // wait until the due time
};

struct VMTTask;
typedef PhaseResult (*PhaseFunction)(VMTTask* task);

// One task slot (80 bytes). A running phase may change phase, phaseName,
// data, socket, dueTime, counter and wakeEarly of its own slot; never state,
// claim or wakeRequested.
struct VMTTask {
    std::atomic<int32_t> state;  // TaskState
    std::atomic<int32_t> claim;  // 0 unclaimed, 1 claimed by one worker
    PhaseFunction phase;
    std::atomic<uint8_t> wakeEarly;  // never sleep much longer than kWakeEarlySeconds
    // Set by TaskEngine_MakeReady when it found the task running: the timed
    // wait its phase is about to return ends at once. Cleared when a worker
    // claims the task.
    std::atomic<uint8_t> wakeRequested;
    int32_t kind;                // TaskKind
    MgxSocket socket;            // socket of a wait in state 3 or 4; MGX_INVALID_SOCKET for none
    std::atomic<int64_t> dueTime;  // master-clock seconds: timed-wait end or socket-wait deadline
    int32_t counter;             // free for the phase's own use
    void* data;                  // the task's data, owned by the task
    const char* phaseName;       // the current phase's name, for diagnostics
    char peerAddress[kPeerAddressSize];  // peer of an accepted connection, or ""
};
static_assert(sizeof(VMTTask) == 80, "a task slot is 80 bytes");

// Writes the free values into every field but the state, then the state 0
// (release). The caller owns the slot.
void VMTTask_Free(VMTTask* task);
// Writes the free values into every field including the state (for a slot
// that is about to be filled by its owner, who writes the state last).
void VMTTask_Clear(VMTTask* task);

// The 13 tables, numbered in the order in which workers scan them.
enum TaskTable : int {
    TT_HIGH_PRIORITY = 0,
    TT_WEB_REQUEST,
    TT_REPORT_OUTPUT,
    TT_REPORT_SORT,
    TT_REPORT_FILTER,
    TT_UI_REPORT,
    TT_SCHEDULED_REPORT,
    TT_MPW,
    TT_LOG_ENTRY,
    TT_MG_LINK,
    TT_FTP_SOURCE,
    TT_DIRECTORY_SOURCE,
    TT_LOW_PRIORITY,
};

// A table and its counters; process-wide statics, zero at load.
struct TaskTableInfo {
    const char* name;
    VMTTask* slots;
    int size;
    std::atomic<int32_t>* inUse;        // slots not free
    std::atomic<int32_t>* waiting;      // slots in state 3 or 4 (watched tables only), else null
    std::atomic<int32_t>* lastClaimed;  // where the next worker scan starts
};
const TaskTableInfo& TaskTable_Get(int table);
// The table a kind lives in; -1 for kinds 5, 6 and unknown kinds.
int TaskTable_ForKind(int32_t kind);
// The shared in-use count of tables 10 to 12.
std::atomic<int32_t>& TaskTable_SharedLogSourceCount();
// True when the slot lies in the table's array.
bool TaskTable_Contains(int table, const VMTTask* task);

// Applies a phase result to a slot the caller owns (a worker after the
// phase returned). 0 lowers the in-use counts and frees the slot; 1 and 2
// make it ready; 3 and 4 raise the watched table's waiting count, set the
// wait and wake the master thread; 5 clamps a wake-early due time and sets
// the timed wait, which a wake that came while the phase ran (wakeRequested)
// ends at once. An unknown result is journalled and treated as 5 after one
// second, so a faulty phase cannot spin or vanish.
void TaskEngine_ApplyResult(VMTTask* task, int result);

// ---------------------------------------------------------------------------
// The engine's view of the global context and the shutdown controller
// ---------------------------------------------------------------------------

// The engine reads its figures from the global context: the worker count,
// the listener addresses and ports, the TLS context, and the master clock,
// which the master thread writes (GlobalContext::TickMasterClock) and every
// due time is measured against (GlobalContext::GetMasterClock).

// The shutting-down flag belongs to the main thread; the server frame
// registers a reader of it. Until then it reads false. Shutdown reasons are
// posted to the shutdown controller (TaskEngine_PostShutdown).
struct TaskShutdownAccess {
    bool (*isShuttingDown)() = nullptr;
};
void TaskEngine_SetShutdownAccess(const TaskShutdownAccess& access);
bool TaskEngine_IsShuttingDown();
// Posts reason (SR_ABNORMAL for the engine's own failures) to
// ShutdownController::sm_oController; a controller not initialised
// journals the lost post.
void TaskEngine_PostShutdown(int reason);

// The settings tree as the engine sees it (the settings subsystem
// implements it over its tree). FindValue and SetValue expect the caller to
// hold the tree lock (LockTree / UnlockTree).
class TaskSettings {
public:
    virtual ~TaskSettings() = default;
    virtual void LockTree() = 0;
    virtual void UnlockTree() = 0;
    // True when the node exists (created never); *value receives its text.
    virtual bool FindValue(const char* path, std::string* value) = 0;
    // True when the node exists and now holds value (version and time touched).
    virtual bool SetValue(const char* path, const char* value) = 0;
};
// Registers the settings access (not owned; must outlive the engine's use).
void TaskEngine_SetSettings(TaskSettings* settings);
TaskSettings* TaskEngine_Settings();

// ---------------------------------------------------------------------------
// Hooks of the higher subsystems
// ---------------------------------------------------------------------------

// Web server: the request record and phase of an accepted connection.
enum WebSlotYield : int { WSY_KEEP = 0, WSY_HEAD_PENDING = 1, WSY_SILENT = 2 };
struct TaskWebHooks {
    // A new request record for an accepted socket, or null (journalled by
    // the web server) when memory is short. The task owns the record.
    void* (*createWebRequest)(MgxSocket socket, bool tls) = nullptr;
    // Copies the peer's dotted address into the request record.
    void (*setWebRequestPeer)(void* request, const char* peer) = nullptr;
    PhaseFunction phasedWebRequest = nullptr;
    // When every web slot is busy, a new connection takes the slot of one
    // without a whole request head: of those that have sent nothing at all,
    // else of the others, the one that has waited longest. Both are called
    // by the master thread, only for a slot in a socket wait (no worker
    // touches its record then). How readily the connection gives up its
    // slot: WSY_KEEP once its head has arrived, WSY_HEAD_PENDING while the
    // rest of it is due, WSY_SILENT while the peer has sent nothing.
    int (*webRequestSlotYield)(void* request) = nullptr;
    // Closes the connection and frees its record.
    void (*evictWebRequest)(void* request) = nullptr;
};

// Databases and log ingestion.
struct TaskIngestHooks {
    // A zeroed MG link record with its receive buffer set up, or null.
    void* (*createMgpConfig)() = nullptr;
    size_t mgpConfigSize = 0;
    PhaseFunction phasedMGPInit = nullptr;
    PhaseFunction phasedDatabaseHandler = nullptr;
    PhaseFunction phasedCloudDownloadHandler = nullptr;
    PhaseFunction phasedLogSource = nullptr;
    bool (*logEntryProcessorAssociate)(uint32_t index, VMTTask* task) = nullptr;
    bool (*logEntryProcessorDisassociate)(uint32_t index) = nullptr;
    bool (*expireJobAssociate)(void* profileContext, VMTTask* task) = nullptr;
    bool (*expireJobDisassociate)(void* profileContext) = nullptr;
};

// Alerts and the scheduler.
struct TaskServiceHooks {
    bool (*alertAssociate)(VMTTask* task) = nullptr;
    bool (*alertDisassociate)() = nullptr;
    bool (*schedulerAssociate)(VMTTask* task) = nullptr;
    bool (*schedulerDisassociate)() = nullptr;
};

void TaskEngine_RegisterWebHooks(const TaskWebHooks& hooks);
void TaskEngine_RegisterIngestHooks(const TaskIngestHooks& hooks);
void TaskEngine_RegisterServiceHooks(const TaskServiceHooks& hooks);
const TaskWebHooks& TaskEngine_WebHooks();
const TaskIngestHooks& TaskEngine_IngestHooks();
const TaskServiceHooks& TaskEngine_ServiceHooks();

// The part of a log reader the engine touches (the log reader of the
// ingestion subsystem derives from it, as its first base).
struct LogSourceTaskLink {
    int32_t kind = 0;                         // 15 MG link, 16 FTP, 17 directory
    VMTTask* task = nullptr;                  // its slot; for kind 15 the accepted connection's
    MgxSocket socket = MGX_INVALID_SOCKET;    // the connection (kind 15)
};

// ---------------------------------------------------------------------------
// Class set-up and VMTEvent
// ---------------------------------------------------------------------------

namespace VMTTaskClass {
// Set and clear the class flag; a second call journals and changes nothing.
void ClassInit();
void ClassFini();
bool IsInitialised();
}  // namespace VMTTaskClass

// The wake-up record of a long-lived system task. The component's phases
// set and clear the flags under the lock.
struct VMTEvent {
    MgxCritSec* lock;
    VMTTask* task;
    uint8_t wakePending;
    uint8_t sleeping;

    // Creates the lock; task null, flags clear. False (journalled) when a
    // lock already exists or cannot be created.
    static bool Init(VMTEvent* event);
    // Destroys the lock (journalled when there is none).
    static void Fini(VMTEvent* event);
    // Wakes the task: when it sleeps, clears both flags, makes its due time
    // the master clock and, once it is in its timed wait, makes it ready at
    // once (TaskEngine_MakeReady); otherwise sets wake pending for the phase
    // to find.
    static void Wake(VMTEvent* event);
};

// Makes a task that is in its timed wait ready now, without waiting for the
// master thread's timer pass (once a second), and wakes a worker for it.
// A task still running its phase has seen nothing of what the caller
// changed before the call, or has and goes to sleep regardless: the timed
// wait that phase returns ends at once (its other results are kept). False
// for a task that was not in its timed wait.
bool TaskEngine_MakeReady(VMTTask* task);
// Makes the task due now and, when it sleeps or is about to, ready at once
// (TaskEngine_MakeReady): what a component does to wake its task.
void TaskEngine_WakeNow(VMTTask* task);

// ---------------------------------------------------------------------------
// Queue functions
// ---------------------------------------------------------------------------
// Each takes the master mutex for its whole run, never blocks on anything
// else and returns at once. They store the given phase name (a constant
// text) and data pointer (the task owns it from then on). False when the
// table is full; nothing is changed then. The three that queue a slot ready
// (report output, sort and query) then wake one sleeping worker for it.

bool CreateHighPriorityTask(const char* phaseName, PhaseFunction phase, void* data);
bool CreateMediumPriorityTask(const char* phaseName, PhaseFunction phase, void* data);
bool CreateLowPriorityTask(const char* phaseName, PhaseFunction phase, void* data);
bool CreateReportOutputTask(const char* phaseName, PhaseFunction phase, void* data);
bool CreateReportSortTask(const char* phaseName, PhaseFunction phase, void* data);
bool CreateReportQueryTask(const char* phaseName, PhaseFunction phase, void* data);
// These two also raise the high-water mark settings after the mutex is
// released ("preferences.update.ui_max_reports" / "...scheduled_max_reports").
bool CreateReportInitTask(const char* phaseName, PhaseFunction phase, void* data);
bool CreateScheduledReportInitTask(const char* phaseName, PhaseFunction phase, void* data);
// *task receives the slot or null. Both wake the master thread, even when full.
bool CreateDatabaseHandlerTask(VMTTask** task);
bool CreateCloudDownloadTask(VMTTask** task);
// Puts a log source into a slot (kind 16 FTP, 17 directory: a new slot, the
// shared limit of 500 counted; kind 15: the reader's own connection slot,
// whose socket moves into the reader). False for a null reader, a full
// table, a reached shared limit or another kind.
bool CreateLogSourceTask(LogSourceTaskLink* reader);

const char* const kUIMaxReportsPath = "preferences.update.ui_max_reports";
const char* const kScheduledMaxReportsPath = "preferences.update.scheduled_max_reports";

// The master mutex: queue functions, CreateLogSourceTask, the worker pool
// and the shared MG link limit serialise on it. Created by
// MasterThread::ClassInit; while it does not exist the queue functions
// refuse (false).
MgxCritSec* TaskEngine_MasterMutex();

// Holds the master mutex for a scope.
class MasterMutexLock {
public:
    MasterMutexLock() : m_lock(TaskEngine_MasterMutex()) { MgxCritSec_Enter(m_lock); }
    ~MasterMutexLock() { MgxCritSec_Leave(m_lock); }
    MasterMutexLock(const MasterMutexLock&) = delete;
    MasterMutexLock& operator=(const MasterMutexLock&) = delete;

private:
    MgxCritSec* m_lock;
};
