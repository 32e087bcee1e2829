// The end of a resume from a checkpoint. (Apart from the line cutting: the
// global context's and the database context's headers do not go together.)
#include "core/mg_global_context.h"
#include "core/mg_xplat.h"
#include "ingest/mg_logreader.h"

void EndLogLineResume(LogLineContext* context) {
    context->resumeSkippedMs = int32_t(MgxSystem_GetTickCount() - context->fileOpenTick);
    context->resumeTime = GlobalContext::GetMasterClock();
    context->resumeSkippedLines = int32_t(context->resumeLineCount);
    context->resumePending = 0;
}
