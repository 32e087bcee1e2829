// Database manager task phases (stand-ins, but for the cloud download of
// mg_cloud_download.cpp) and their registration.
#include "ingest/mg_profile.h"

#include <atomic>
#include <cstdlib>
#include <new>

#include "core/mg_journal.h"
#include "core/mg_master_thread.h"
#include "core/mg_thread.h"
#include "ingest/mg_cloud_download.h"
#include "ingest/mg_log_entry_processor.h"
#include "ingest/mg_logreader.h"
#include "logdb/mg_profile_context.h"

MGP_CONFIG* CreateMGPConfig() {
    auto* record = static_cast<MGP_CONFIG*>(calloc(1, sizeof(MGP_CONFIG)));
    if (record == nullptr) return nullptr;
    record->receiveBufferSize = kMGPConfigBufferSize;
    record->receiveBuffer = record->buffer;
    return record;
}

PhaseResult DatabaseManager::PhasedMGPInit(VMTTask* task) {
    auto* record = static_cast<MGP_CONFIG*>(task->data);
    bool refuse = TaskEngine_IsShuttingDown();
    while (!refuse) {
        uint32_t room = record->receiveBufferSize - record->received;
        if (room == 0) break;
        ssize_t n = MgxSocket_recv(task->socket, record->receiveBuffer + record->received, room, 0);
        if (n > 0) {
            record->received += uint32_t(n);
            continue;
        }
        if (n < 0 && MgxSocket_IsWouldBlock(MgxSocket_LastError())) {
            if (record->received > 0) break;  // a header arrived
            if (task->counter >= kMGPReadAttempts) {
                refuse = true;
                break;
            }
            ++task->counter;
            task->dueTime.store(GlobalContext::GetMasterClock() + kMGPReadWaitSeconds);
            return PR_WAIT_READABLE;
        }
        refuse = true;  // closed by the peer, or a socket error
    }
    JOURNAL(JL_NOR, JS_INFO, JC_LOGSO,
            "MG link connection from %s refused: no database accepts MG link logs",
            task->peerAddress);
    MasterThread::CloseSocket(task->socket);
    task->socket = MGX_INVALID_SOCKET;
    free(record);
    task->data = nullptr;
    return PR_DONE;
}

static PhaseResult SleepUntilShutdown(VMTTask* task) {
    if (TaskEngine_IsShuttingDown()) return PR_DONE;
    task->dueTime.store(GlobalContext::GetMasterClock() + kIdleTaskSleepSeconds);
    return PR_TIMED_WAIT;
}

PhaseResult DatabaseManager::PhasedDatabaseHandler(VMTTask* task) { return SleepUntilShutdown(task); }

PhaseResult DatabaseManager::PhasedLogSource(VMTTask* task) {
    auto* reader = static_cast<LogReader*>(static_cast<LogSourceTaskLink*>(task->data));
    if (!TaskEngine_IsShuttingDown()) {
        task->dueTime.store(GlobalContext::GetMasterClock() + kIdleTaskSleepSeconds);
        return PR_TIMED_WAIT;
    }
    if (reader->socket != MGX_INVALID_SOCKET) {
        MasterThread::CloseSocket(reader->socket);
        reader->socket = MGX_INVALID_SOCKET;
    }
    reader->task = nullptr;
    return PR_DONE;
}

// ---------------------------------------------------------------------------
// Class set-up
// ---------------------------------------------------------------------------

namespace {
Mutex* g_databaseListLock = nullptr;
Mutex* g_loadedListLock = nullptr;
Profile* g_loadedList = nullptr;
std::atomic<bool> g_unloading{false};
}  // namespace

bool DatabaseManager::ClassInit() {
    if (g_databaseListLock) return true;
    g_databaseListLock = new (std::nothrow) Mutex;
    g_loadedListLock = new (std::nothrow) Mutex;
    if (!g_databaseListLock || !g_loadedListLock || !g_databaseListLock->IsValid() ||
        !g_loadedListLock->IsValid()) {
        ClassFini();
        return false;
    }
    g_unloading = false;
    return true;
}

bool DatabaseManager::ClassFini() {
    CloudDownload_Fini();
    delete g_databaseListLock;
    delete g_loadedListLock;
    g_databaseListLock = nullptr;
    g_loadedListLock = nullptr;
    return true;
}

int DatabaseManager::InitializeAllDatabases() {
    VMTTask* handler = nullptr;
    if (!CreateDatabaseHandlerTask(&handler)) {
        JOURNAL(JL_ALW, JS_ERRO, JC_DBMGR, "Failed to schedule database background tasks");
        return 1;
    }
    LoadCloudDownloadTask();
    return 0;
}

void DatabaseManager::UnloadAllDatabases() { g_unloading = true; }

bool DatabaseManager::IsUnloading() { return g_unloading.load(); }

void DatabaseManager::LockLoadedList() { g_loadedListLock->Lock(); }

void DatabaseManager::UnlockLoadedList() { g_loadedListLock->Unlock(); }

Profile* DatabaseManager::FirstLoaded() { return g_loadedList; }

void DatabaseManager::AddToLoadedList(Profile* profile) {
    ScopedMutexLock lock(g_loadedListLock);
    profile->nextLoaded = g_loadedList;
    g_loadedList = profile;
    if (profile->context) profile->context->inLoadedList = 1;
}

void DatabaseManager::RemoveFromLoadedList(Profile* profile) {
    ScopedMutexLock lock(g_loadedListLock);
    for (Profile** link = &g_loadedList; *link; link = &(*link)->nextLoaded) {
        if (*link != profile) continue;
        *link = profile->nextLoaded;
        profile->nextLoaded = nullptr;
        if (profile->context) profile->context->inLoadedList = 0;
        return;
    }
}

// ---------------------------------------------------------------------------
// Expire jobs
// ---------------------------------------------------------------------------

bool ExpireDatabaseJob::AssociateTask(ExpireDatabaseJob* job, VMTTask* task) {
    if (job->m_pTask != nullptr) {
        JOURNAL(JL_ALW, JS_ERRO, JC_EXPIR,
                "'ExpireDatabaseJob' (%s) cannot setup non-NULL 'm_pTask' (VMTTask)",
                job->databaseName);
        return false;
    }
    task->kind = TK_EXPIRE_DATABASE;
    task->socket = MGX_INVALID_SOCKET;
    task->dueTime.store(GlobalContext::GetMasterClock());
    task->counter = 0;
    task->phaseName = "ExpireDatabaseJob::Startup";
    task->phase = &ExpireDatabaseJob::Startup;
    task->data = job;
    job->m_pTask = task;
    return true;
}

bool ExpireDatabaseJob::DisassociateTask(ExpireDatabaseJob* job) {
    VMTTask* task = job->m_pTask;
    if (task == nullptr) return true;
    // A freed slot belongs to nobody any more; a slot still bound to the job
    // may only be let go while the master thread never got going.
    bool freed = task->state.load() == TS_FREE;
    bool bound = task->kind == TK_EXPIRE_DATABASE && task->phase != nullptr && task->data == job;
    if (!freed && !(MasterThread::IsStartingUp() && bound)) {
        JOURNAL(JL_ALW, JS_ERRO, JC_EXPIR,
                "'ExpireDatabaseJob' (%s) cannot cleanup 'm_pTask' (VMTTask) that does not belong "
                "to it or is in an invalid state",
                job->databaseName);
        return false;
    }
    job->m_pTask = nullptr;
    return true;
}

PhaseResult ExpireDatabaseJob::Startup(VMTTask* /*task*/) { return PR_DONE; }

// ---------------------------------------------------------------------------
// Registration
// ---------------------------------------------------------------------------

namespace {
void* CreateRecord() { return CreateMGPConfig(); }
bool ExpireAssociate(void* context, VMTTask* task) {
    return ExpireDatabaseJob::AssociateTask(static_cast<ExpireDatabaseJob*>(context), task);
}
bool ExpireDisassociate(void* context) {
    return ExpireDatabaseJob::DisassociateTask(static_cast<ExpireDatabaseJob*>(context));
}
}  // namespace

void Ingest_RegisterTaskHooks() {
    TaskIngestHooks hooks;
    hooks.createMgpConfig = &CreateRecord;
    hooks.mgpConfigSize = sizeof(MGP_CONFIG);
    hooks.phasedMGPInit = &DatabaseManager::PhasedMGPInit;
    hooks.phasedDatabaseHandler = &DatabaseManager::PhasedDatabaseHandler;
    hooks.phasedCloudDownloadHandler = &DatabaseManager::PhasedCloudDownloadHandler;
    hooks.phasedLogSource = &DatabaseManager::PhasedLogSource;
    hooks.logEntryProcessorAssociate = &LogEntryProcessor::AssociateTask;
    hooks.logEntryProcessorDisassociate = &LogEntryProcessor::DisassociateTask;
    hooks.expireJobAssociate = &ExpireAssociate;
    hooks.expireJobDisassociate = &ExpireDisassociate;
    TaskEngine_RegisterIngestHooks(hooks);
}
