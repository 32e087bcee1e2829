// The task of a loaded log source: socket waits with their time-outs, the
// schedule of runs, the end of a run, idling until the next run, and the
// unload (alert, automatic disabling, removal of deleted sources); and the
// loading and unloading of sources on request.
#include <atomic>
#include <cstring>
#include <new>
#include <string>

#include "core/mg_global_context.h"
#include "core/mg_journal.h"
#include "core/mg_master_thread.h"
#include "core/mg_result.h"
#include "core/mg_thread.h"
#include "core/mg_xplat.h"
#include "ingest/mg_db_manager_internal.h"
#include "ingest/mg_ingest_services.h"
#include "ingest/mg_log_source.h"
#include "ingest/mg_log_source_ftp.h"
#include "ingest/mg_mgp.h"
#include "ingest/mg_profile.h"
#include "logdb/mg_profile_context.h"
#include "settings/mg_cfg_node.h"

using namespace dbmgr;

namespace {

// Results of the steps below beside a PhaseResult.
constexpr int kGoOn = -1;    // run the phase now in readPhase
constexpr int kUnload = -2;  // end the task

// Set once the repair alert of this process has been sent.
std::atomic<bool> g_repairAlertSent{false};

int64_t Now() {
    return GlobalContext::GetMasterClock();
}
uint32_t Tick() {
    return MgxSystem_GetTickCount();
}

std::string DatabaseLabel(const LogReader* r) {
    return r->database->label.Get();
}

bool IsFileSource(const LogReaderContext* c) {
    return c->kind == TK_DIRECTORY_SOURCE || c->kind == TK_FTP_SOURCE;
}

// Stops the source on a fatal error: the cause becomes "fatal" unless one
// was set already.
void StopFatal(LogReaderContext* c) {
    int32_t none = UC_NONE;
    c->unloadCause.compare_exchange_strong(none, UC_FATAL);
    c->stop.store(1);
}

// A timed wait until `due`; a stop request that arrived meanwhile makes it
// due now (RequestUnload may have set the due time before this store).
PhaseResult SleepUntil(VMTTask* task, LogReaderContext* c, int64_t due) {
    task->dueTime.store(due);
    if (c->stop.load()) task->dueTime.store(Now());
    return PR_TIMED_WAIT;
}

// Closes a socket of the context and empties its buffer. The hold buffer
// keeps its text: lines already received are still read.
void CloseSourceSocket(LogReaderContext* c, MgxSocket socket) {
    if (socket == MGX_INVALID_SOCKET) return;
    MasterThread::CloseSocket(socket);
    if (socket == c->controlSocket) {
        c->controlSocket = MGX_INVALID_SOCKET;
        c->replyFill = 0;
    }
    if (socket == c->dataSocket) {
        c->dataSocket = MGX_INVALID_SOCKET;
        c->rawFill = 0;
        if (c->owner) c->owner->socket = MGX_INVALID_SOCKET;
    }
}

void AddWaitTime(LogReaderContext* c) {
    c->fileWaitMs += Tick() - c->waitStartTick;
    c->waitStartTick = 0;
}

// The next run of the frequency copy from now, stored in its next_run_time
// (the current time when there is none). The caller holds the settings-tree
// lock.
int64_t NextRun(LogReaderContext* c, int64_t now) {
    if (!c->frequency) return 0;
    const int64_t next = Ingest_GetNextRunTime(c->frequency, now);
    c->frequency->AddNode(kNextRunTimeKey, next != 0 ? next : now);
    return next;
}

// ---------------------------------------------------------------------------
// Socket waits
// ---------------------------------------------------------------------------

// Received data (or the time-out reply): the phases go on.
int DataArrived(LogReaderContext* c) {
    c->dataArrived = 1;
    c->waitCounter = 0;
    AddWaitTime(c);
    c->waitSocket = MGX_INVALID_SOCKET;
    return kGoOn;
}

// Closes a connection that stayed silent too long (or while stopping).
int CloseInactive(VMTTask* task, LogReader* r, LogReaderContext* c, MgxSocket socket) {
    {
        DatabaseManagerLock lock;
        if (c->unloadCause.load() == UC_REQUESTED)
            JOURNAL(JL_DEB, JS_INFO, JC_LOGSO,
                    "Shutdown closing inactive socket connection for log source '%s:%s'",
                    DatabaseLabel(r).c_str(), r->label.Get().c_str());
        int32_t none = UC_NONE;
        if (c->unloadCause.compare_exchange_strong(none, UC_FATAL) && !c->stop.load()) {
            if (c->kind == TK_FTP_SOURCE) RecordFtpCommunicationAlert(c);
            c->stop.store(1);
            JOURNAL(JL_NOR, JS_WARN, JC_LOGSO,
                    "Inactive socket timeout closing connection for log source '%s:%s'",
                    DatabaseLabel(r).c_str(), r->label.Get().c_str());
        }
    }
    if (c->readPhase != RP_CLOSE) {
        c->step = 0;
        c->readPhase = RP_CLOSE;
    }
    c->closeStatus = -1;
    task->socket = MGX_INVALID_SOCKET;
    if (c->ftp && socket == c->controlSocket) c->ftp->controlTimedOut = 1;
    CloseSourceSocket(c, socket);
    AddWaitTime(c);
    c->waitSocket = MGX_INVALID_SOCKET;
    return kGoOn;
}

// Serves the socket the context waits on: kGoOn when the phases go on, or
// the PhaseResult of a wait.
int ServeSocketWait(VMTTask* task, LogReader* r, LogReaderContext* c) {
    const MgxSocket socket = c->waitSocket;
    task->socket = MGX_INVALID_SOCKET;
    c->dataArrived = 0;
    char* buffer;
    int32_t* fill;
    int32_t room;
    if (socket == c->controlSocket) {
        buffer = c->replyBuffer;
        fill = &c->replyFill;
        room = c->replySize - c->replyFill;
    } else if (c->kind == TK_MG_LINK) {
        MGPReceiveTarget(c, &buffer, &fill, &room);
    } else if (c->compressed) {
        buffer = c->rawBuffer;
        fill = &c->rawFill;
        room = c->rawSize - c->rawFill;
    } else {
        // Unread text moves to the front first.
        if (c->readPosition && c->readPosition != c->holdBuffer && c->fill > 0)
            memmove(c->holdBuffer, c->readPosition, size_t(c->fill));
        c->readPosition = c->holdBuffer;
        buffer = c->holdBuffer;
        fill = &c->fill;
        room = c->holdSize - c->fill;
    }
    // A full buffer is read before more is received.
    if (!buffer || room <= 0) return DataArrived(c);
    const ssize_t n = MgxSocket_recv(socket, buffer + *fill, size_t(room), 0);
    if (n > 0) {
        *fill += int32_t(n);
        buffer[*fill] = '\0';
        if (socket == c->dataSocket) c->bytesReceived += uint64_t(n);
        return DataArrived(c);
    }
    const int error = n < 0 ? MgxSocket_LastError() : 0;
    const bool wouldBlock = n < 0 && (MgxSocket_IsWouldBlock(error) ||
                                      error == MGX_WSAEINPROGRESS || error == MGX_WSAENOTCONN);
    if (!wouldBlock) {
        if (n < 0) c->closeStatus = -1;
        CloseSourceSocket(c, socket);
        AddWaitTime(c);
        c->waitSocket = MGX_INVALID_SOCKET;
        return kGoOn;
    }
    const int64_t now = Now();
    if (now < task->dueTime.load() || c->waitCounter == 0) {
        if (c->waitStartTick == 0) c->waitStartTick = Tick();
        task->socket = socket;
        if (c->waitCounter < kQuickReceiveAttempts) {
            if (++c->waitCounter == 1) {
                task->dueTime.store(now + kSourceSocketWaitSeconds);
                return PR_YIELD;
            }
            return PR_RUN_AGAIN;
        }
        return PR_WAIT_READABLE;
    }
    if (c->stop.load()) return CloseInactive(task, r, c, socket);
    if (c->kind == TK_MG_LINK) {
        // Pushed connections do not time out here.
        task->socket = socket;
        task->dueTime.store(now + kSourceSocketWaitSeconds);
        return PR_WAIT_READABLE;
    }
    if (c->kind == TK_FTP_SOURCE && c->ftpServerType == kFtpServerUnix && c->transferPending &&
        socket == c->controlSocket && c->dataSocket != MGX_INVALID_SOCKET) {
        if (++c->waitCounter - kQuickReceiveAttempts < kUnixTransferWaits) {
            task->socket = socket;
            task->dueTime.store(now + kSourceSocketWaitSeconds);
            return PR_WAIT_READABLE;
        }
        // Given up as if the server had said so; the FTP client ends the
        // transfer as for any 421 reply.
        FtpTakeTimeoutReply(c);
        return DataArrived(c);
    }
    return CloseInactive(task, r, c, socket);
}

// ---------------------------------------------------------------------------
// Phases
// ---------------------------------------------------------------------------

void SendRepairAlertOnce() {
    if (!GlobalContext::sm_bRepairNeeded.load() || g_repairAlertSent.exchange(true)) return;
    const bool failed = GlobalContext::sm_bRepairFailed.load();
    const char* body = failed ? kRepairFailedBody : kRepairDoneBody;
    if (Ingest_SendAlertEmail(body, kRepairSubject, failed ? "With Failure" : "Successfully") != 0)
        JOURNAL(JL_ALW, JS_ERRO, JC_LOGSO,
                "Alert is NOT configured correctly -- could not send Alert email: '%s'", body);
    JOURNAL(JL_NOR, JS_INFO, JC_LOGSO, "%s", body);
    // The browser's poll reports the end of the repair from here on.
    GlobalContext::sm_bRepairDone.store(true);
}

// Takes the private copy of the source's frequency (its own, else its
// database's). False when there is none (journalled). The caller holds the
// settings-tree lock.
bool TakeFrequency(LogReader* r, LogReaderContext* c) {
    CfgNode* root = CfgTree::sm_settingsTree;
    CfgNode* assigned = root ? root->FindPath(kLogSourcesAssignedPath, false) : nullptr;
    CfgNode* node = assigned ? assigned->FindChild(r->handle) : nullptr;
    CfgNode* source = node ? node->FindChild(kSourceFrequencyKey) : nullptr;
    c->ownFrequency.store(source ? 1 : 0);
    if (!source) {
        CfgNode* database = FindDatabaseNode(r->database->handle.c_str());
        source = database ? database->FindPath(kDatabaseFrequencyPath, false) : nullptr;
    }
    if (!source) {
        JOURNAL(JL_ALW, JS_ERRO, JC_LOGSO,
                "Failed to find the default 'databases.%s.log.processing.frequency' node for log "
                "source '%s:%s'",
                r->database->handle.c_str(), DatabaseLabel(r).c_str(), r->label.Get().c_str());
        return false;
    }
    CfgNode* copy = new (std::nothrow) CfgNode(kScheduleRootName, "");
    if (!copy || !source->CloneNodeIntoTree(copy, kSourceFrequencyKey)) {
        delete copy;
        JOURNAL(JL_ALW, JS_ERRO, JC_LOGSO,
                "Failed to create local frequency for log source '%s:%s'", DatabaseLabel(r).c_str(),
                r->label.Get().c_str());
        return false;
    }
    c->frequency = copy;
    return true;
}

// The schedule of a file source at the start of a run: true when the run
// starts now; false with phase 9 set (to sleep until the next run, or to
// stop).
bool Schedule(LogReader* r, LogReaderContext* c) {
    ScopedTreeLock tree(CfgTree::sm_settingsTree);
    const int64_t now = Now();
    if (c->frequencyChanged.exchange(0)) {
        c->ownFrequency.store(0);
        c->every = 0;
        c->nextRunTime = 0;
        delete c->frequency;
        c->frequency = nullptr;
    }
    if (!c->frequency) {
        if (!TakeFrequency(r, c)) {
            StopFatal(c);
            c->readPhase = RP_IDLE;
            return false;
        }
        if (c->frequency->FindPath("frequency.every", false)) {
            c->every = 1;
        } else {
            int64_t next = NextRun(c, now);
            std::string type;
            c->frequency->GetChildValue(type, "frequency.type", "");
            if (type == "once" && next < now) next = 0;
            c->nextRunTime = next;
            if (next == 0) {
                c->stop.store(1);
                c->readPhase = RP_IDLE;
                return false;
            }
        }
    }
    if (now < c->nextRunTime) {
        c->readPhase = RP_IDLE;  // sleeps until then
        return false;
    }
    c->nextRunTime = NextRun(c, now);
    return true;
}

// Phase 0.
int StartRun(VMTTask* task, LogReader* r, LogReaderContext* c) {
    // Set before the look: the end of the loading either comes after it and
    // finds the flag, or before it and is seen.
    c->startupWait.store(1);
    if (DatabaseManager::StartupLoadingCount() != 0 && !c->stop.load()) {
        task->dueTime.store(Now() + kStartupLoadingWaitSeconds);
        return PR_TIMED_WAIT;
    }
    c->startupWait.store(0);
    SendRepairAlertOnce();
    {
        // GetLogSourceInfo reads the run's wait under the same lock.
        ScopedMutexLock stats(r->databaseContext->logReadersDat);
        c->runStartTick = Tick();
        c->runTotalsDue = 1;
        c->runMs = 0;
        c->runWaitMs = 0;
        c->fileWaitMs = 0;
    }
    c->replyFill = 0;
    if (c->kind != TK_MG_LINK) {
        c->fill = 0;
        c->readPosition = c->holdBuffer;
    }
    c->step = 0;
    if (IsFileSource(c) && !c->stop.load() && !Schedule(r, c)) return kGoOn;
    c->processing.store(1);
    if (IsFileSource(c)) r->databaseContext->readingSources.fetch_add(1);
    LogReader::TouchStatusVersion(r);
    JOURNAL(JL_DEB, JS_INFO, JC_LOGSO, "Checking new files for log source '%s:%s'",
            DatabaseLabel(r).c_str(), r->label.Get().c_str());
    c->readPhase = RP_LIST;
    return kGoOn;
}

// Phase 8.
void EndRun(LogReader* r, LogReaderContext* c) {
    c->processing.store(0);
    if (IsFileSource(c)) r->databaseContext->readingSources.fetch_sub(1);
    if (c->dataRead) FlushLogSourceData(c, 6);
    CloseSourceSocket(c, c->dataSocket);
    CloseSourceSocket(c, c->controlSocket);
    c->waitCounter = 0;
    c->readPhase = RP_IDLE;
}

// The run's wait and run times go to the source's totals, once: a source
// that ends after a run may come back to its idle phase while its batches
// drain.
void TakeRunTotals(LogReader* r, LogReaderContext* c) {
    ScopedMutexLock stats(r->databaseContext->logReadersDat);
    if (!c->runTotalsDue) return;
    c->runTotalsDue = 0;
    c->runWaitMs += c->fileWaitMs;
    c->fileWaitMs = 0;
    c->runMs = Tick() - c->runStartTick;
    c->totalWaitMs += c->runWaitMs;
    c->totalRunMs += c->runMs;
}

// Phase 9.
int Idle(VMTTask* task, LogReader* r, LogReaderContext* c) {
    // One look at the stop decides. A stop that comes after it finds the
    // task sleeping until its next run, which then starts at once, ends and
    // comes back here.
    if (!c->stop.load()) {
        TakeRunTotals(r, c);
        ScopedTreeLock tree(CfgTree::sm_settingsTree);
        const int64_t now = Now();
        if (c->frequencyChanged.load() || (c->every && now >= c->nextRunTime)) {
            c->readPhase = RP_START;  // a late "every" source runs again at once
            c->step = 0;
            return kGoOn;
        }
        // Missed runs are skipped.
        if (!c->every && now >= c->nextRunTime) c->nextRunTime = NextRun(c, now);
        if (c->nextRunTime != 0) {
            LogReader::TouchStatusVersion(r);
            c->readPhase = RP_START;
            c->step = 0;
            return SleepUntil(task, c, c->nextRunTime);
        }
    }
    // Stopped, or no next run: the source ends once the processors wrote
    // what it queued, since its batches count down in this context's queue.
    c->stop.store(1);
    if (c->queue.inFlight.load() > 0) {
        if (c->waitCounter++ == 0) WakeAllProcessors();
        task->dueTime.store(Now() + kDrainWaitSeconds);
        return PR_TIMED_WAIT;
    }
    TakeRunTotals(r, c);
    return kUnload;
}

// The end of the task: alert, disabling, removal. Returns 0 (slot freed).
PhaseResult Unload(VMTTask* task, LogReader* r) {
    LogReaderContext* c = r->context;
    // The slot may serve another task next: it leaves no wake behind.
    LogEntryProcessor::UnlistGateWaiter(task);
    ClearFileLists(c);
    LogReader::WriteCheckpointFile(r);
    const std::string database = DatabaseLabel(r);
    const std::string label = r->label.Get();
    if (c->unloadCause.load() == UC_FATAL) {
        JOURNAL(JL_NOR, JS_INFO, JC_LOGSO, "Unloaded log source '%s:%s' due to fatal error",
                database.c_str(), label.c_str());
        std::string text;
        {
            DatabaseManagerLock lock;
            if (c->ftpFatal.exchange(0)) {
                text.swap(c->alertText);
                if (r->reason == 0) r->reason = RC_DISABLED;
            }
        }
        if (text.empty()) text = "Unloaded log source due to fatal error " + database + ":" + label;
        if (Ingest_SendAlertMessage(text.c_str()) == 0)
            JOURNAL(JL_ALW, JS_ERRO, JC_LOGSO, "%s", text.c_str());
        else
            JOURNAL(JL_ALW, JS_ERRO, JC_LOGSO,
                    "Alert is not configured correctly, so it cound not sent Alert message for "
                    "failure and will unload log source : %s",
                    text.c_str());
    } else {
        if (c->frequency && c->nextRunTime == 0)
            JOURNAL(JL_NOR, JS_INFO, JC_LOGSO, "File check scheduler stopped log source '%s:%s'",
                    database.c_str(), label.c_str());
        JOURNAL(JL_NOR, JS_INFO, JC_LOGSO, "Unloaded log source '%s:%s'", database.c_str(),
                label.c_str());
    }
    task->socket = MGX_INVALID_SOCKET;
    task->data = nullptr;
    DatabaseManagerLock lock;
    LogReader::CloseLogReaderContext(r);
    r->runState = LRS_UNLOADED;
    Ingest_ReleaseLogSourceReservation(&r->reservation);
    const bool deleted = r->configState == LCS_DELETED;
    if (!deleted && r->templateHandle.empty()) {
        if (r->configState == LCS_ENABLED &&
            (r->reason == RC_DISABLED || r->reason == RC_INVALID_SETTING)) {
            // Not loaded again until an administrator loads it.
            r->configState = LCS_DISABLED;
            const char* handle = r->handle.c_str();
            ScopedTreeLock tree(CfgTree::sm_settingsTree);
            CfgNode* root = CfgTree::sm_settingsTree;
            CfgNode* assigned = root ? root->FindPath(kLogSourcesAssignedPath, false) : nullptr;
            CfgNode* node = assigned ? assigned->FindChild(r->handle) : nullptr;
            if (!node)
                JOURNAL(JL_ALW, JS_ERRO, JC_LOGSO, "Failed to find node for log source '%s:%s:%s'",
                        database.c_str(), label.c_str(), handle);
            else if (!node->AddNode("state", "disable"))
                JOURNAL(JL_ALW, JS_ERRO, JC_LOGSO,
                        "Failed to modify node for log source '%s:%s:%s'", database.c_str(),
                        label.c_str(), handle);
            else if (!node->CommitNode())
                JOURNAL(JL_ALW, JS_ERRO, JC_LOGSO,
                        "Failed to commit node for log source '%s:%s:%s'", database.c_str(),
                        label.c_str(), handle);
        }
        LogReader::TouchStatusVersion(r);
        return PR_DONE;
    }
    if (deleted)
        JOURNAL(JL_NOR, JS_INFO, JC_LOGSO, "Deleted log source '%s:%s:%s'", database.c_str(),
                label.c_str(), r->handle.c_str());
    LogReader::Fini(r);
    RemoveLogSource_nolock(r);
    return PR_DONE;
}

}  // namespace

// ---------------------------------------------------------------------------
// The task frame's part of phase 7
// ---------------------------------------------------------------------------

void ApplyCloseFileOutcome(LogReaderContext* c) {
    if (c->ftpFatal.load()) {
        if (c->controlSocket == MGX_INVALID_SOCKET) {
            if (!c->retryableError || !c->retryEnabled) {
                c->retryCount = 0;
            } else if (c->retryCount < c->retryAttempts) {
                c->stop.store(0);
                // An unload requested meanwhile keeps its stop.
                if (c->unloadCause.load() == UC_REQUESTED) c->stop.store(1);
                ++c->retryCount;
                c->errorState = CES_FTP_RETRY;
                c->nextRunTime = Now() + c->retryInterval;
            } else {
                c->stop.store(1);
                c->retryCount = 0;
            }
        } else {
            c->retryCount = 0;
            c->ftpFatal.store(0);
            c->alertText.clear();
            int32_t fatal = UC_FATAL;
            c->unloadCause.compare_exchange_strong(fatal, UC_NONE);
        }
    }
    if (c->errorState == CES_FATAL) {
        DatabaseManagerLock lock;
        StopFatal(c);
        JOURNAL(JL_ALW, JS_ERRO, JC_LOGSO, "Fatal log processing error stopped log source '%s:%s'",
                DatabaseLabel(c->owner).c_str(), c->owner->label.Get().c_str());
    } else {
        c->sessionEndReason = 0;
        c->errorState = CES_NONE;
    }
}

// ---------------------------------------------------------------------------
// The phase function
// ---------------------------------------------------------------------------

PhaseResult DatabaseManager::PhasedLogSource(VMTTask* task) {
    auto* r = static_cast<LogReader*>(static_cast<LogSourceTaskLink*>(task->data));
    LogReaderContext* c = r ? r->context : nullptr;
    if (!c) {
        task->data = nullptr;
        return PR_DONE;
    }
    for (;;) {
        int result = kGoOn;
        if (c->waitSocket != MGX_INVALID_SOCKET) result = ServeSocketWait(task, r, c);
        if (result == kGoOn) {
            switch (c->readPhase) {
                case RP_START:
                    result = StartRun(task, r, c);
                    break;
                case RP_LIST:
                case RP_AFTER_LIST:
                case RP_OPEN:
                case RP_READ:
                case RP_NEXT_LINE:
                case RP_ENTRY:
                case RP_CLOSE:
                    result = RunReadCycle(task, c);
                    break;
                case RP_END_RUN:
                    EndRun(r, c);
                    break;
                case RP_IDLE:
                    result = Idle(task, r, c);
                    break;
                default:  // a phase no step knows: the source ends
                    result = kUnload;
                    break;
            }
        }
        if (result == kUnload) return Unload(task, r);
        if (result != kGoOn) return PhaseResult(result);
    }
}

// ---------------------------------------------------------------------------
// Loading and unloading on request
// ---------------------------------------------------------------------------

int DatabaseManager::LoadLogSource(const char* handle) {
    if (!handle) {
        JOURNAL(JL_ALW, JS_ERRO, JC_DBMGR, "Invalid node parameter");
        return RC_INVALID_ARGUMENT;
    }
    DatabaseManagerLock lock;
    for (LogReader* r = State().logSources; r; r = r->next)
        if (r->handle == handle) return LogReader::Load(r, true);
    return RC_NOT_FOUND;
}

int DatabaseManager::UnloadLogSource(const char* handle, int reason) {
    if (!handle) {
        JOURNAL(JL_ALW, JS_ERRO, JC_DBMGR, "Invalid node parameter");
        return RC_INVALID_ARGUMENT;
    }
    DatabaseManagerLock lock;
    for (LogReader* r = State().logSources; r; r = r->next) {
        if (r->handle != handle) continue;
        LogReader::RequestUnload(r, reason);
        return RC_SUCCESS;
    }
    return RC_NOT_FOUND;
}

void DatabaseManager::UnloadAllLogSources(int reason) {
    DatabaseManagerLock lock;
    for (LogReader* r = State().logSources; r; r = r->next) LogReader::RequestUnload(r, reason);
}
