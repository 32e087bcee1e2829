// The read cycle of a loaded log source: buffers into lines, lines into log
// entries, entries into the log entry processor's queue, with the pause
// that holds reading back while the processors are behind.
#include "core/mg_global_context.h"
#include "core/mg_journal.h"
#include "core/mg_thread.h"
#include "core/mg_xplat.h"
#include "ingest/mg_log_entry_processor.h"
#include "ingest/mg_log_resume_point.h"
#include "ingest/mg_logreader.h"
#include "ingest/mg_page_view.h"
#include "ingest/mg_profile.h"
#include "ingest/mg_tokenize_ahead.h"
#include "logdb/mg_profile_context.h"

namespace {

constexpr int kGoOn = -1;
// A pause count above this is reset once reading goes on.
constexpr int32_t kPauseCountReset = 10;
// A paused reader looks at the gate again after this many seconds at the
// latest, should no wake reach it.
constexpr int64_t kReadPauseSeconds = 1;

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
    c->tokenizedAhead.Drop();
    c->badLines = 0;
    c->linesRead = 0;
    c->commentLines = 0;
    c->filteredLines = 0;
    c->fileProcessingMs = 0;
    c->fileActiveMs = 0;
}

int GetMoreText(VMTTask* task, LogReaderContext* c) {
    if (c->readPhase != RP_AFTER_LIST && ReadingMustPause(c)) {
        // Listed before the second look, so that a gate that opens after
        // it wakes the task.
        LogEntryProcessor::ListGateWaiter(task);
        if (ReadingMustPause(c)) {
            ++c->pauseCount;
            if (c->waitStartTick == 0) c->waitStartTick = MgxSystem_GetTickCount() | 1;
            task->dueTime.store(GlobalContext::GetMasterClock() + kReadPauseSeconds);
            return PR_TIMED_WAIT;
        }
    }
    LogEntryProcessor::UnlistGateWaiter(task);
    if (c->pauseCount > kPauseCountReset) c->pauseCount = 0;
    if (c->waitStartTick != 0) {
        c->fileWaitMs += MgxSystem_GetTickCount() - c->waitStartTick;
        c->waitStartTick = 0;
    }
    // The buffer is filled anew: lines tokenized ahead in it are gone.
    c->tokenizedAhead.Drop();
    c->getBuffer(c);
    return kGoOn;
}

// Phase 6: one line becomes an entry and goes to the entry hook.
void ProcessEntry(LogReaderContext* c) {
    const int result = HandCurrentLine(c);
    if (result == 0 || result == TR_FILTERED) {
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
                result, c->databaseLabel.c_str(), c->sourceLabel, c->currentFile);
    }
    c->step = 0;
    c->readPhase = RP_CLOSE;
}

// Stages of the wait for a resume point before a file is closed.
enum ResumeWaitStage : uint8_t { RWS_NONE = 0, RWS_WAITING = 1, RWS_DONE = 2 };

// The wait for a resume point ends: the file may be closed.
int EndResumeWait(VMTTask* task, LogReaderContext* c) {
    UnlistResumePointWaiter(c->database, task);
    c->resumeWaitStage = RWS_DONE;
    return kGoOn;
}

// The task sleeps until it is woken (ListResumePointWaiter) or the retry
// interval has passed.
int SleepUntilResumeWake(VMTTask* task) {
    task->dueTime.store(GlobalContext::GetMasterClock() + kResumePointRetry);
    return PR_TIMED_WAIT;
}

// Before a file a source queued entries from is closed (post action,
// checkpoint, history), everything it read is queued, its position
// registered and a resume point written that covers it, so a kill after the
// close never finds records on disk that no position accounts for
// (mg_log_resume_point.h). Returns kGoOn when the file may be closed.
int AwaitResumePoint(VMTTask* task, LogReaderContext* c) {
    ProfileContext* db = c->database;
    const int64_t now = GlobalContext::GetMasterClock();
    if (c->resumeWaitStage == RWS_NONE) {
        c->resumeWaitStage = RWS_DONE;
        if (!c->inResumeFile) return kGoOn;
        // Everything read is queued before the position is taken; the flush
        // markers follow the request, so that the flush they start already
        // finds the point due.
        FlushLogSourceData(c, 2);
        ResumePosition position;
        const bool positioned = CurrentCheckpoint(c, &position.record);
        position.fileModifiedNs = c->fileModifiedNs;
        // No point at shutdown or without processors: the database's clean
        // close saves every table and needs none.
        const bool wait = !TaskEngine_IsShuttingDown() && LogEntryProcessor::BoundTasks() > 0;
        c->resumeTicket =
            wait ? RequestResumePoint(db, c->owner->handle.c_str(), positioned ? &position : nullptr)
                 : 0;
        LeaveResumeFile(db);
        c->inResumeFile = 0;
        FlushLogSourceData(c, 4);
        if (c->resumeTicket == 0) return kGoOn;
        c->resumeWaitStage = RWS_WAITING;
        c->resumeWaitStart = now;
        c->resumeAskedAt = now;
        c->resumeAskedAgain = 0;
    }
    if (c->resumeWaitStage != RWS_WAITING) return kGoOn;
    // Listed before the looks below, so that a point written or a last
    // batch released after them wakes the task.
    ListResumePointWaiter(db, task);
    if (ResumePointWritten(db, c->resumeTicket)) return EndResumeWait(task, c);
    // The point can only come once the processors wrote everything this
    // source queued: the wait counts from then.
    if (c->queue.inFlight.load() > 0) {
        c->resumeWaitStart = now;
        c->resumeAskedAt = now;
        return SleepUntilResumeWake(task);
    }
    if (now - c->resumeWaitStart > kResumePointMaxWait) {
        JOURNAL(JL_ALW, JS_WARN, JC_LOGSO,
                "No resume point was written for log source file '%s:%s:%s'; closing it without",
                c->databaseLabel.c_str(), c->sourceLabel, c->currentFile);
        return EndResumeWait(task, c);
    }
    // A marker that met the database busy (another processor still on a
    // batch of it) flushed nothing: ask again, at once the first time, as
    // the processors have just run dry, then once per retry interval.
    if (!c->resumeAskedAgain || now - c->resumeAskedAt >= kResumePointRetry) {
        FlushLogSourceData(c, 4);
        c->resumeAskedAt = now;
        c->resumeAskedAgain = 1;
    }
    return SleepUntilResumeWake(task);
}

}  // namespace

int QueueLogEntryDirect(LogReaderContext* c, LogEntry* entry) {
    int result = LogEntryProcessor::QueueLogEntry(&c->queue, entry, false);
    if (result == 0) c->dataRead = 1;
    return result;
}

int RunReadCycle(VMTTask* task, LogReaderContext* c) {
    for (;;) {
        switch (c->readPhase) {
            case RP_LIST:
            case RP_AFTER_LIST:
            case RP_OPEN:
            case RP_READ: {
                int result = GetMoreText(task, c);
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
                if (c->currentLine != nullptr && !c->inResumeFile && c->kind != TK_MG_LINK) {
                    EnterResumeFile(c->database);
                    c->inResumeFile = 1;
                }
                c->readPhase = c->currentLine != nullptr ? RP_ENTRY : RP_READ;
                break;
            case RP_ENTRY:
                ProcessEntry(c);
                break;
            case RP_CLOSE: {
                // A repeated post action alone records no session.
                if (c->resumeWaitStage == RWS_NONE) c->closeLeftCheckpoint = 0;
                if (c->resumeWaitStage != RWS_DONE) {
                    int result = AwaitResumePoint(task, c);
                    if (result != kGoOn) return result;
                }
                // Whoever ends a file sets step 0; a close that waits on a
                // socket resumes at its step, the frame serving the wait.
                if (c->closeFile(c) != 0) {
                    if (c->waitSocket != MGX_INVALID_SOCKET) return kGoOn;
                    if (c->closeDueTime != 0) {
                        task->dueTime.store(c->closeDueTime);
                        c->closeDueTime = 0;
                        // A stop that came meanwhile is seen at once.
                        if (c->stop.load()) task->dueTime.store(GlobalContext::GetMasterClock());
                        return PR_TIMED_WAIT;
                    }
                    return PR_WAIT_READABLE;
                }
                c->resumeWaitStage = RWS_NONE;
                // A file left without checkpoint is finished with: its
                // position no longer says where its source stands, and the
                // point that holds it is replaced, by the next file's point
                // or, when none follows in this run, at once. MG link
                // sessions have no position.
                if (c->kind != TK_MG_LINK && c->sessionEndReason != SER_SHUTDOWN &&
                    !c->closeLeftCheckpoint) {
                    ForgetResumePosition(c->database, c->owner->handle.c_str());
                    if (c->files.Empty()) FlushLogSourceData(c, 4);
                }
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

int HandCurrentLine(LogReaderContext* c) {
    LogEntry* entry = c->entry;
    int result;
    if (!c->tokenizedAhead.Take(c, c->tokenizeLine, &result, &entry)) result = c->tokenizeLine(c);
    if (result == kTokenizeAheadOutOfMemory) {
        JOURNAL(JL_ALW, JS_ERRO, JC_LEP, "Failed to allocate new log entry");
        return RC_OUT_OF_MEMORY;
    }
    if (result != TR_ENTRY) return result;
    // Read first: a queued copy may be freed by a processor at once.
    const int64_t time = entry->time;
    if (entry != c->entry) LendLogEntry(entry);
    result = c->handleEntry(c, entry);
    if (entry != c->entry) FreeLogEntryCopy(EndLogEntryLoan());
    // Taken off the entry's time: added to the last sweep's, the window
    // would overflow after a sweep near the largest time.
    if (result == 0 && c->pageViews &&
        time - c->database->pvcMaxWaitTime >= c->pageViews->lastReleaseTime)
        ReleaseAgedPageViews(c, time);
    return result;
}
