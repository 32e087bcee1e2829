// Log source records and the log source history of a database (stand-ins:
// no source is registered and no history is written before the log sources
// exist).
#include "ingest/mg_logreader.h"

#include "core/mg_thread.h"
#include "ingest/mg_profile.h"
#include "logdb/mg_profile_context.h"

int LogReader::Load(LogReader* /*reader*/, bool /*enable*/) { return 0; }

void LogReader::RequestUnload(LogReader* reader, int reason) {
    if (reader->runState == 0 || reader->runState == 3) return;
    reader->runState = 3;
    reader->reason = reason;
}

int LogReader::Fini(LogReader* /*reader*/) { return 0; }

void LogReader::OnDatabaseFrequencyChanged(LogReader* /*reader*/) {}

int DatabaseManager::AddLogSource(CfgNode* /*node*/, int /*callerKind*/) { return 0; }
