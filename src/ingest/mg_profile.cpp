// The registration of ingestion's phases and bindings with the task
// engine. The database manager itself lives in
// mg_db_*.cpp, the cloud download in mg_cloud_download*.cpp.
#include "ingest/mg_profile.h"

#include <cstdlib>

#include "core/mg_journal.h"
#include "core/mg_master_thread.h"
#include "core/mg_thread.h"
#include "ingest/mg_log_entry_processor.h"
#include "ingest/mg_logreader.h"
#include "ingest/mg_mgp.h"

// ---------------------------------------------------------------------------
// Registration
// ---------------------------------------------------------------------------

namespace {
// Returns the record as a plain void pointer, so the hook's signature does not depend on the
// MGP_CONFIG type.
void* CreateRecord() { return CreateMGPConfig(); }
// The cast from void is unchecked: the pointer passed to this hook must really be a
// ProfileContext.
bool ExpireAssociate(void* context, VMTTask* task) {
    return ExpireDatabaseJob::AssociateTask(static_cast<ProfileContext*>(context), task);
}
// Gets no task, so the job to detach has to be found from the context alone.
bool ExpireDisassociate(void* context) {
    return ExpireDatabaseJob::DisassociateTask(static_cast<ProfileContext*>(context));
}
}  // namespace

void Ingest_RegisterTaskHooks() {
    TaskIngestHooks hooks;
    hooks.createMgpConfig = &CreateRecord;
    // Must be the size of the type that CreateRecord makes; sizeof needs the full definition,
    // which the forward declaration in mg_profile.h does not give.
    hooks.mgpConfigSize = sizeof(MGP_CONFIG);
    hooks.phasedMGPInit = &DatabaseManager::PhasedMGPInit;
    hooks.phasedDatabaseHandler = &DatabaseManager::PhasedDatabaseHandler;
    hooks.phasedCloudDownloadHandler = &DatabaseManager::PhasedCloudDownloadHandler;
    hooks.phasedLogSource = &DatabaseManager::PhasedLogSource;
    hooks.logEntryProcessorAssociate = &LogEntryProcessor::AssociateTask;
    hooks.logEntryProcessorDisassociate = &LogEntryProcessor::DisassociateTask;
    hooks.expireJobAssociate = &ExpireAssociate;
    hooks.expireJobDisassociate = &ExpireDisassociate;
    // Hooks are assigned before this call, while the local struct is still being filled; a new one
    // belongs above it.
    TaskEngine_RegisterIngestHooks(hooks);
    ExpireDatabase_RegisterStorageHooks();
}
