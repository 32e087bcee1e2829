// The task phase of ingestion that is still a stand-in (MG link handshake)
// and the registration of ingestion's phases and
// bindings with the task engine. The database manager itself lives in
// mg_db_*.cpp, the cloud download in mg_cloud_download*.cpp.
#include "ingest/mg_profile.h"

#include <cstdlib>

#include "core/mg_journal.h"
#include "core/mg_master_thread.h"
#include "core/mg_thread.h"
#include "ingest/mg_log_entry_processor.h"
#include "ingest/mg_logreader.h"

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

// ---------------------------------------------------------------------------
// Registration
// ---------------------------------------------------------------------------

namespace {
void* CreateRecord() { return CreateMGPConfig(); }
bool ExpireAssociate(void* context, VMTTask* task) {
    return ExpireDatabaseJob::AssociateTask(static_cast<ProfileContext*>(context), task);
}
bool ExpireDisassociate(void* context) {
    return ExpireDatabaseJob::DisassociateTask(static_cast<ProfileContext*>(context));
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
    ExpireDatabase_RegisterStorageHooks();
}
