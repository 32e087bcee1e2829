// The read cycle of a loaded log source: buffers into lines, lines into log
// entries, entries into the log entry processor's queue, with the pause
// that holds reading back while the processors are behind.
#include "core/mg_journal.h"
#include "core/mg_thread.h"
#include "core/mg_xplat.h"
#include "ingest/mg_log_entry_processor.h"
#include "ingest/mg_logreader.h"
#include "ingest/mg_page_view.h"
#include "ingest/mg_profile.h"
#include "logdb/mg_profile_context.h"

namespace {

constexpr int kGoOn = -1;
// A pause count above this is reset once reading goes on.
constexpr int32_t kPauseCountReset = 10;

// True while the source must not read: an expiry job or the processors
// hold its database, or too many batches are queued over all databases.
bool ReadingMustPause(const LogReaderContext* c) {
    return c->database->readHold.load() > 0 || LogEntryProcessor::ReadGateClosed(c->database);
}

// The end of one file's session: its counters go into the source's totals
// and the header state is forgotten.
void FinishFile(LogReaderContext* c) {
    {
        ScopedMutexLock stats(c->database->logReadersDat);
        c->totalCommentLines += c->commentLines;
        c->totalFilteredLines += c->filteredLines;
        c->totalLinesRead += c->linesRead;
        c->totalProcessingMs += c->fileProcessingMs;
        c->totalActiveMs += c->fileActiveMs;
    }
    c->ResetHeader();
    c->badLines = 0;
    c->linesRead = 0;
    c->commentLines = 0;
    c->filteredLines = 0;
    c->fileProcessingMs = 0;
    c->fileActiveMs = 0;
}

int GetMoreText(LogReaderContext* c) {
    if (c->readPhase != RP_AFTER_LIST && ReadingMustPause(c)) {
        ++c->pauseCount;
        if (c->waitStartTick == 0) c->waitStartTick = MgxSystem_GetTickCount() | 1;
        return PR_YIELD;
    }
    if (c->pauseCount > kPauseCountReset) c->pauseCount = 0;
    if (c->waitStartTick != 0) {
        c->fileWaitMs += MgxSystem_GetTickCount() - c->waitStartTick;
        c->waitStartTick = 0;
    }
    c->getBuffer(c);
    return kGoOn;
}

// Phase 6: one line becomes an entry and goes to the entry hook.
void ProcessEntry(LogReaderContext* c) {
    int result = c->tokenizeLine(c);
    if (result == TR_ENTRY) {
        result = c->handleEntry(c, c->entry);
        if (result == 0) {
            const int64_t time = c->entry->time;
            if (c->pageViews && time >= c->pageViews->lastReleaseTime + c->database->pvcMaxWaitTime)
                ReleaseAgedPageViews(c, time);
            c->readPhase = RP_NEXT_LINE;
            return;
        }
    } else if (result == TR_FILTERED) {
        c->readPhase = RP_NEXT_LINE;
        return;
    }
    if (c->columnCount > 0 || c->headerValid) {
        if (result == TR_BAD_LINE) {
            ++c->badLines;
            c->readPhase = RP_NEXT_LINE;
            return;
        }
        c->sessionEndReason = SER_ERROR;
        JOURNAL(JL_NOR, JS_ERRO, JC_LOGSO,
                "Fatal log entry processing error '%d' aborted log source session '%s:%s:%s'",
                result, c->owner->database->label.c_str(), c->owner->label.c_str(), c->currentFile);
    }
    c->step = 0;
    c->readPhase = RP_CLOSE;
}

}  // namespace

int QueueLogEntryDirect(LogReaderContext* c, LogEntry* entry) {
    int result = LogEntryProcessor::QueueLogEntry(&c->queue, entry, false);
    if (result == 0) c->dataRead = 1;
    return result;
}

int RunReadCycle(VMTTask* /*task*/, LogReaderContext* c) {
    for (;;) {
        switch (c->readPhase) {
            case RP_LIST:
            case RP_AFTER_LIST:
            case RP_OPEN:
            case RP_READ: {
                int result = GetMoreText(c);
                if (result != kGoOn) return result;
                // A bound operation that waits on a socket leaves it to the frame.
                if (c->waitSocket != MGX_INVALID_SOCKET || c->readPhase == RP_END_RUN) return kGoOn;
                break;
            }
            case RP_NEXT_LINE:
                GetLogLine(c);
                // Past its checkpoint the resumed file needs the record no more.
                if (c->pendingCheckpoint != nullptr && !c->resumePending) {
                    delete c->pendingCheckpoint;
                    c->pendingCheckpoint = nullptr;
                }
                c->readPhase = c->currentLine != nullptr ? RP_ENTRY : RP_READ;
                break;
            case RP_ENTRY:
                ProcessEntry(c);
                break;
            case RP_CLOSE: {
                // Whoever ends a file sets step 0; a close that waits on a
                // socket resumes at its step, the frame serving the wait.
                if (c->closeFile(c) != 0)
                    return c->waitSocket != MGX_INVALID_SOCKET ? kGoOn : PR_WAIT_READABLE;
                c->savedChar = 0;
                ApplyCloseFileOutcome(c);
                ReleaseAgedPageViews(c, c->lastEntryTime);
                const bool resumed = c->resumedThisRun;
                c->resumedThisRun = 0;
                FinishFile(c);
                if (c->stop.load() || c->readPhase == RP_END_RUN)
                    c->readPhase = RP_END_RUN;
                else if (resumed)
                    c->readPhase = RP_LIST;
                else
                    c->readPhase = c->files.Empty() ? RP_END_RUN : RP_OPEN;
                return PR_YIELD;
            }
            default:
                return kGoOn;
        }
    }
}
