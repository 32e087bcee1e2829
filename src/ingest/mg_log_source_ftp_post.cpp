// FTP log sources: closing a fetched file (the transfer's "226", a new
// login when a firewall dropped the idle control connection during a long
// transfer), its history record, and post-processing on the server: rename
// to ".done", delete, or move below the move path, creating missing
// directories.
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <string>

#include "core/mg_global_context.h"
#include "core/mg_journal.h"
#include "core/mg_thread.h"
#include "core/mg_xplat.h"
#include "ingest/mg_log_source_ftp.h"
#include "ingest/mg_log_source_local.h"
#include "ingest/mg_logreader.h"
#include "ingest/mg_profile.h"
#include "logdb/mg_profile_context.h"

namespace {

// Stages of the rename and move actions (FtpSession::opStage).
enum FtpOpStage : int32_t {
    FOS_BEGIN = 0,
    FOS_SIZE = 1,       // does the target exist?
    FOS_RENAME = 2,     // RNFR / RNTO
    FOS_NEXT_LEVEL = 3, // directory creation: the next level of the target
    FOS_PROBE = 4,      // CWD to the level
    FOS_MKD = 5,
};

bool SetTarget(FtpSession* f, const std::string& name) {
    if (name.size() >= sizeof f->target) return false;
    memcpy(f->target, name.c_str(), name.size() + 1);
    return true;
}

// The target's name part replaced by "dup%04u_<current name part><suffix>".
bool AlternateTarget(LogReaderContext* c, const char* suffix) {
    FtpSession* f = c->ftp;
    char part[16];
    snprintf(part, sizeof part, "dup%04d_", f->alternateCounter);
    std::string target(f->target, f->targetPart);
    target += part;
    target += c->currentFile + f->currentPart;
    target += suffix;
    return SetTarget(f, target);
}

// Names the socket of a wait code; false when that connection is closed.
bool NameWait(LogReaderContext* c, int result) {
    if ((result == kFtpWaitControl || result == kFtpWaitMultiLine) &&
        c->controlSocket != MGX_INVALID_SOCKET) {
        c->waitSocket = c->controlSocket;
        return true;
    }
    if (result == kFtpWaitData && c->dataSocket != MGX_INVALID_SOCKET) {
        c->waitSocket = c->dataSocket;
        return true;
    }
    return false;
}

// The first call of the close for a file. Returns the stage to go on with.
int32_t BeginClose(LogReaderContext* c) {
    FtpSession* f = c->ftp;
    if (c->waitStartTick != 0) {
        c->fileWaitMs += MgxSystem_GetTickCount() - c->waitStartTick;
        c->waitStartTick = 0;
    }
    c->closeStatus = CS_CLOSED;
    if (c->sessionEndReason == 0)
        c->sessionEndReason =
            (c->stop.load() || c->unloadCause.load() == UC_REQUESTED) ? SER_SHUTDOWN : SER_ERROR;
    if (f->listingInProgress) {
        f->listingInProgress = 0;
        ClearFileLists(c);
        f->names.clear();
        f->pendingDirectories.clear();
        c->currentFile[0] = '\0';
    }
    if (c->currentFile[0] == '\0') return FCS_RECORD;
    if (f->postOnly) {
        JOURNAL(JL_NOR, JS_INFO, JC_LOGSO,
                "Trying the post action (%s) of FTP log source file '%s:%s:%s' again",
                FtpPostActionText(c).c_str(), c->databaseLabel.c_str(), c->sourceLabel,
                c->currentFile);
        c->step = FS_IDLE;
        f->reconnectAttempts = 0;
        // Its lines were counted when it was read: this session has none.
        c->linesRead = c->commentLines = c->filteredLines = c->badLines = 0;
        c->bytesRead = 0;
        c->sessionStartTime = GlobalContext::GetMasterClock();
        return c->controlSocket == MGX_INVALID_SOCKET ? -1 : FCS_POST;
    }
    // Cut without our seeing the data connection end (a time-out, an
    // error): a short transfer all the same.
    if (c->transferPending && c->bytesReceived < c->fileSize &&
        c->sessionEndReason != SER_SHUTDOWN && !f->shortTransfer)
        FtpNoteShortTransfer(c);
    if (c->sessionEndReason == SER_END_OF_FILE && !c->headerValid && c->columnCount == 0 &&
        c->pendingCheckpoint == nullptr) {
        c->sessionEndReason = SER_NO_HEADERS;
        JOURNAL(JL_ALW, JS_ERRO, JC_LOGSO,
                "Failed to find usable ELFF headers in FTP log source file '%s:%s:%s'",
                c->databaseLabel.c_str(), c->sourceLabel, c->currentFile);
    }
    c->fileProcessingMs = MgxSystem_GetTickCount() - c->fileOpenTick;
    c->fileActiveMs = c->fileProcessingMs > c->fileWaitMs ? c->fileProcessingMs - c->fileWaitMs : 0;
    c->runWaitMs += c->fileWaitMs;
    c->fileWaitMs = 0;
    const bool checkpointNotReached =
        c->pendingCheckpoint != nullptr && c->linesRead < c->pendingCheckpoint->linesRead;
    if (f->shortTransfer) {
        if (f->controlTimedOut)
            JOURNAL(JL_ALW, JS_ERRO, JC_LOGSO,
                    "Control socket timeout while post processing FTP log source file "
                    "'%s:%s:%s' most likely caused by the firewall on this host preventing "
                    "large FTP transfers",
                    c->databaseLabel.c_str(), c->sourceLabel, c->currentFile);
        // A failed read: never post-processed. The run ends (the control
        // connection may still hold the transfer's abort) and is tried
        // again after retry_interval, which reads on from the checkpoint.
        FTPSetFailureAlert(c, -1);
        FtpCloseData(c);
        FtpCloseControl(c);
        c->closeStatus = CS_FAILED;
        c->readPhase = RP_END_RUN;
        return FCS_RECORD;
    }
    if (c->sessionEndReason == SER_SHUTDOWN || f->replyState == FRS_UNEXPECTED ||
        checkpointNotReached)
        return FCS_RECORD;
    JOURNAL(JL_ALW, JS_INFO, JC_LOGSO,
            "Processed %" PRIu64 " bytes from FTP log source file '%s:%s:%s'", c->bytesRead,
            c->databaseLabel.c_str(), c->sourceLabel, c->currentFile);
    JOURNAL(JL_DEB, JS_INFO, JC_LOGSO, "Post processing FTP log source file '%s:%s:%s'",
            c->databaseLabel.c_str(), c->sourceLabel, c->currentFile);
    if (c->linesRead == 0)
        JOURNAL(JL_NOR, JS_WARN, JC_LOGSO, "No log lines found in FTP log source file '%s:%s:%s'",
                c->databaseLabel.c_str(), c->sourceLabel, c->currentFile);
    else if (c->badLines > 0)
        JOURNAL(JL_NOR, JS_WARN, JC_LOGSO,
                "Found %u parse errors in %u log lines of FTP log source file '%s:%s:%s'",
                c->badLines, c->linesRead, c->databaseLabel.c_str(), c->sourceLabel,
                c->currentFile);
    c->step = FS_IDLE;
    f->reconnectAttempts = 0;
    if (c->controlSocket == MGX_INVALID_SOCKET) {
        JOURNAL(JL_ALW, JS_ERRO, JC_LOGSO,
                "Control socket already closed. Unable to post process FTP log source file "
                "'%s:%s:%s'",
                c->databaseLabel.c_str(), c->sourceLabel, c->currentFile);
        return -1;
    }
    if (c->replyFill == 0)
        JOURNAL(JL_DUM, JS_INFO, JC_LOGSO,
                "Post processing FTP log source file '%s:%s:%s' waiting for FTP control code 226",
                c->databaseLabel.c_str(), c->sourceLabel, c->currentFile);
    return FCS_WAIT_226;
}

// A post-processing failure: the alert names it and the file stays.
int32_t FailPost(LogReaderContext* c) {
    FTPSetFailureAlert(c, c->step);
    JOURNAL(JL_NOR, JS_INFO, JC_LOGSO, "Failed to post process FTP log source file '%s:%s:%s'",
            c->databaseLabel.c_str(), c->sourceLabel, c->currentFile);
    c->closeStatus = CS_FAILED;
    return FCS_RECORD;
}

// The transfer's "226": FCS_POST, FCS_RECONNECT, the stage after a
// failure, or 0 to wait (the socket named).
int32_t Wait226(LogReaderContext* c, int* wait) {
    FtpSession* f = c->ftp;
    const int r = FTPGetReply(c, "226");
    if (r == 0) {
        JOURNAL(JL_DUM, JS_INFO, JC_LOGSO,
                "Post processing FTP log source file '%s:%s:%s' received FTP control code 226",
                c->databaseLabel.c_str(), c->sourceLabel, c->currentFile);
        return FCS_POST;
    }
    if (c->controlSocket != MGX_INVALID_SOCKET) {
        if (r > 0 && NameWait(c, r)) {
            *wait = r;
            return 0;
        }
        return FailPost(c);
    }
    if (c->transferPending && c->bytesReceived >= c->fileSize) {
        // Only the idle control connection was dropped (a firewall during a
        // long transfer): the file is whole.
        f->reconnect = 1;
        c->transferPending = 0;
        c->ftpFatal.store(0);
        if (c->unloadCause.load() != UC_REQUESTED) {
            c->stop.store(0);
            c->unloadCause.store(UC_NONE);
        }
        c->replyFill = 0;
        f->replyState = FRS_COMPLETE;
        c->step = FS_IDLE;
        JOURNAL(JL_NOR, JS_INFO, JC_LOGSO,
                "Restablishing control connection started for FTP log source '%s:%s'",
                c->databaseLabel.c_str(), c->sourceLabel);
        return FCS_RECONNECT;
    }
    if (f->controlTimedOut)
        JOURNAL(JL_ALW, JS_ERRO, JC_LOGSO,
                "Control socket timeout while post processing FTP log source file '%s:%s:%s' "
                "most likely caused by the firewall on this host preventing large FTP transfers",
                c->databaseLabel.c_str(), c->sourceLabel, c->currentFile);
    else
        JOURNAL(JL_ALW, JS_ERRO, JC_LOGSO,
                "Control connection closed before the transfer of FTP log source file "
                "'%s:%s:%s' was confirmed",
                c->databaseLabel.c_str(), c->sourceLabel, c->currentFile);
    return FailPost(c);
}

// A new login after the transfer: FCS_POST, the failure stage, or 0 to wait.
// The new session is put in binary mode as the listing's was: servers that
// answer SIZE only in binary mode would otherwise refuse it, and a refused
// SIZE reads as "no such target", so a rename or move could replace a file.
int32_t Reconnect(LogReaderContext* c, int* wait) {
    FtpSession* f = c->ftp;
    if (f->reconnectAt != 0) {
        if (GlobalContext::GetMasterClock() < f->reconnectAt && !c->stop.load()) {
            c->closeDueTime = f->reconnectAt;
            *wait = kFtpWaitControl;
            return 0;
        }
        f->reconnectAt = 0;
    }
    int r = 0;
    if (c->step != FS_TYPE + 1) {
        r = FTPGetCtrlConnection(c);
        if (r == 0) r = FtpSendCommand(c, FS_TYPE + 1, false, "TYPE I\r\n");
    } else {
        r = FTPGetReply(c, "200");
        if (r == 0) {
            JOURNAL(JL_NOR, JS_INFO, JC_LOGSO,
                    "Restablishing control connection finished for FTP log source '%s:%s'",
                    c->databaseLabel.c_str(), c->sourceLabel);
            f->reconnect = 0;
            c->step = FS_IDLE;
            return FCS_POST;
        }
    }
    if (r > 0 && NameWait(c, r)) {
        *wait = r;
        return 0;
    }
    FtpCloseControl(c);
    JOURNAL(JL_NOR, JS_ERRO, JC_LOGSO,
            "Restablishing control connection failed for FTP log source '%s:%s'",
            c->databaseLabel.c_str(), c->sourceLabel);
    c->step = FS_IDLE;
    // Spaced by retry_interval and bounded by attempts, by the source's
    // next run and by a stop: then the file, read whole, is recorded
    // with its post action waiting.
    const int32_t limit =
        c->retryAttempts > kFtpMinReconnectAttempts ? c->retryAttempts : kFtpMinReconnectAttempts;
    const int64_t next = GlobalContext::GetMasterClock() + FtpRetrySeconds(c);
    if (++f->reconnectAttempts >= limit || c->stop.load() ||
        (c->nextRunTime != 0 && next >= c->nextRunTime)) {
        f->reconnect = 0;
        f->reconnectAt = 0;
        return FailPost(c);
    }
    f->reconnectAt = next;
    return 0;
}

// The history record and the reset for the next file.
int Record(LogReaderContext* c) {
    FtpSession* f = c->ftp;
    if (f->replyState != FRS_COMPLETE && c->sessionEndReason == SER_ERROR)
        c->closeStatus = CS_FAILED;
    // A checkpoint's file that failed keeps its checkpoint.
    if (c->pendingCheckpoint && c->sessionEndReason == SER_ERROR) c->closeStatus = CS_FAILED;
    if (c->currentFile[0] != '\0') {
        const bool readWhole =
            c->sessionEndReason == SER_END_OF_FILE || c->sessionEndReason == SER_NO_HEADERS;
        const bool postFailed = readWhole && c->closeStatus == CS_FAILED;
        // A repeated post action that failed again records nothing: the
        // file's record says it waits.
        if (!(f->postOnly && postFailed)) {
            // A post action alone read nothing: its record must not count
            // the file's size a second time in the source's totals.
            if (f->postOnly) c->fileSize = 0;
            ScopedMutexLock stats(c->database->logReadersDat);
            CloseSession(c, uint32_t(c->sessionEndReason), uint32_t(c->closeStatus));
            c->bytesAllFiles += c->bytesRead;
        }
        if (postFailed)
            FtpAwaitPostAction(c);
        else if (readWhole && f->awaitingPost.erase(c->currentFile) != 0)
            JOURNAL(JL_NOR, JS_INFO, JC_LOGSO,
                    "Post action (%s) of FTP log source file '%s:%s:%s' done",
                    FtpPostActionText(c).c_str(), c->databaseLabel.c_str(), c->sourceLabel,
                    c->currentFile);
    }
    f->postOnly = 0;
    f->shortTransfer = 0;
    f->reconnectAt = 0;
    c->fileOpenTick = 0;
    c->rawFill = 0;
    c->fill = 0;
    c->readPosition = c->holdBuffer;
    c->firstEntryTime = c->lastEntryTime = 0;
    c->currentFile[0] = '\0';
    f->currentPart = f->targetPart = std::string::npos;
    c->compressed = 0;
    c->transferPending = 0;
    f->listingInProgress = 0;
    c->bytesRead = 0;
    c->fileSize = 0;
    EndGZStream(&f->gz);
    f->closeStage = FCS_NONE;
    f->opStage = FOS_BEGIN;
    if (c->files.Empty() && !c->pendingCheckpoint && c->controlSocket != MGX_INVALID_SOCKET &&
        FtpSendCommand(c, FS_QUIT + 1, false, "QUIT\r\n") == kFtpWaitControl)
        f->quitSent = 1;  // its reply is not read; the run's end closes the connection
    c->step = FS_IDLE;
    return 0;
}

}  // namespace

// ---------------------------------------------------------------------------
// Closing
// ---------------------------------------------------------------------------

void FtpNoteShortTransfer(LogReaderContext* c) {
    c->ftp->shortTransfer = 1;
    c->sessionEndReason = SER_ERROR;
    JOURNAL(JL_ALW, JS_ERRO, JC_LOGSO,
            "Short transfer of FTP log source file '%s:%s:%s': %" PRIu64 " of %" PRIu64
            " bytes received; the next run reads on after the %u lines read",
            c->databaseLabel.c_str(), c->sourceLabel, c->currentFile, c->bytesReceived,
            c->fileSize, c->linesRead);
}

int FTPCloseLogFile(LogReaderContext* c) {
    FtpSession* f = c->ftp;
    if (f->closeStage == FCS_NONE) {
        const int32_t stage = BeginClose(c);
        f->closeStage = stage < 0 ? FailPost(c) : stage;
        f->opStage = FOS_BEGIN;
    }
    for (;;) {
        int wait = 0;
        switch (f->closeStage) {
            case FCS_WAIT_226: {
                const int32_t next = Wait226(c, &wait);
                if (next == 0) return wait;
                f->closeStage = next;
                break;
            }
            case FCS_RECONNECT: {
                const int32_t next = Reconnect(c, &wait);
                if (next == 0 && wait == 0) break;  // the next attempt at once
                if (next == 0) return wait;
                f->closeStage = next;
                break;
            }
            case FCS_POST: {
                c->transferPending = 0;
                int r = 0;
                if (c->postAction == LPA_RENAME)
                    r = FTPRenameLogFile(c);
                else if (c->postAction == LPA_REMOVE)
                    r = FTPDeleteLogFile(c);
                else if (c->postAction == LPA_MOVE)
                    r = FTPMoveLogFile(c);
                if (r > 0 && NameWait(c, r)) return r;
                f->closeStage = r == 0 ? FCS_RECORD : FailPost(c);
                break;
            }
            default:
                return Record(c);
        }
    }
}

// ---------------------------------------------------------------------------
// Post actions
// ---------------------------------------------------------------------------

int FTPRenameFile(LogReaderContext* c) {
    FtpSession* f = c->ftp;
    switch (c->step) {
        case FS_RNFR:
            return FtpSendCommand(c, FS_RNFR + 1, false, "RNFR %s\r\n", c->currentFile);
        case FS_RNFR + 1: {
            const int r = FTPGetReply(c, "350");
            if (r != 0) return r;
            return FtpSendCommand(c, FS_RNTO + 1, false, "RNTO %s\r\n", f->target);
        }
        case FS_RNTO + 1: {
            const int r = FTPGetReply(c, "250,550");
            if (r != 0) return r;
            f->reply250 = strncmp(f->replyLine, "250", 3) == 0 ? 1 : 0;
            c->step = FS_IDLE;
            return 0;
        }
        default:
            return kFtpFailure;
    }
}

int FTPProbeDirectory(LogReaderContext* c) {
    FtpSession* f = c->ftp;
    switch (c->step) {
        case FS_CWD_PROBE:
            return FtpSendCommand(c, FS_CWD_PROBE + 1, false, "CWD %s\r\n", f->target);
        case FS_CWD_PROBE + 1: {
            const int r = FTPGetReply(c, "250,550");
            if (r != 0) return r;
            f->reply250 = strncmp(f->replyLine, "250", 3) == 0 ? 1 : 0;
            return FtpSendCommand(c, FS_CWD_HOME + 1, false, "CWD %s\r\n", c->directory);
        }
        case FS_CWD_HOME + 1: {
            const int r = FTPGetReply(c, "250");
            if (r != 0) return r;
            c->step = FS_IDLE;
            return 0;
        }
        default:
            return kFtpFailure;
    }
}

// ---------------------------------------------------------------------------
// Rename and move: both look for a free target name with SIZE (an existing
// target gets the alternate name "dup%04u_<name>") and place the file with
// RNFR / RNTO.
// ---------------------------------------------------------------------------

namespace {

// Returned by PlaceStage when it set the stage to run next at once.
constexpr int kNextStage = 100;

// What the rename and the move differ in.
struct PlaceAction {
    const char* verb;    // "RENAME" or "MOVE", in the journal texts
    const char* suffix;  // put after an alternate name
    // Called when RNTO failed: true when it set the next stage (the move
    // creates the missing directories of its target), false to fail.
    bool (*renameFailed)(LogReaderContext* c);
};

int SendTargetSize(LogReaderContext* c) {
    c->ftp->opStage = FOS_SIZE;
    return FtpSendCommand(c, FS_SIZE + 1, false, "SIZE %s\r\n", c->ftp->target);
}

// Fixes, on the first alternate name, where the name part starts in the
// current file and in the target. `targetDirectory` is the length of the
// target's prefix that stands where c->directory stands in the current file.
bool FixNameParts(LogReaderContext* c, const PlaceAction& a, size_t targetDirectory) {
    FtpSession* f = c->ftp;
    const size_t directory = strlen(c->directory);
    if (!c->processSubdirectories) {
        f->currentPart = directory;
    } else {
        const char* slash = strrchr(c->currentFile, '/');
        if (!slash) {
            JOURNAL(JL_ALW, JS_ERRO, JC_LOGSO,
                    "Alternate %s failed to find filename delimiter in FTP log source file "
                    "'%s:%s:%s'",
                    a.verb, c->databaseLabel.c_str(), c->sourceLabel, c->currentFile);
            return false;
        }
        f->currentPart = size_t(slash + 1 - c->currentFile);
    }
    f->targetPart = targetDirectory + (f->currentPart - directory);
    return true;
}

// The FOS_SIZE and FOS_RENAME stages of either action: the action's result,
// or kNextStage when the caller's loop goes on with f->opStage.
int PlaceStage(LogReaderContext* c, const PlaceAction& a, size_t targetDirectory) {
    FtpSession* f = c->ftp;
    if (f->opStage == FOS_SIZE) {
        const int r = FTPGetReply(c, "213,550");
        if (r != 0) return r;
        if (strncmp(f->replyLine, "213", 3) != 0) {
            f->opStage = FOS_RENAME;
            c->step = FS_RNFR;
            return kNextStage;
        }
        // The target exists, so its directory does too.
        f->createDirectories = 0;
        if (f->alternateCounter >= kFtpMaxAlternateNames) {
            JOURNAL(JL_ALW, JS_ERRO, JC_LOGSO,
                    "Alternate %s failed to find available filename for FTP log source file "
                    "'%s:%s:%s'",
                    a.verb, c->databaseLabel.c_str(), c->sourceLabel, c->currentFile);
            return kFtpFailure;
        }
        if (f->currentPart == std::string::npos && !FixNameParts(c, a, targetDirectory))
            return kFtpFailure;
        ++f->alternateCounter;
        if (!AlternateTarget(c, a.suffix)) return kFtpFailure;
        return FtpSendCommand(c, FS_SIZE + 1, false, "SIZE %s\r\n", f->target);
    }
    const int r = FTPRenameFile(c);
    if (r != 0) return r;
    const bool alternate = f->alternateCounter > 0;
    if (f->reply250) {
        if (alternate)
            JOURNAL(JL_NOR, JS_INFO, JC_LOGSO,
                    "Alternate %s FTP log source file '%s:%s:%s' to '%s'", a.verb,
                    c->databaseLabel.c_str(), c->sourceLabel, c->currentFile, f->target);
        return 0;
    }
    if (a.renameFailed && a.renameFailed(c)) return kNextStage;
    JOURNAL(JL_ALW, JS_ERRO, JC_LOGSO, "%s%s FTP log source file '%s:%s:%s' to '%s' failed",
            alternate ? "Alternate " : "", a.verb, c->databaseLabel.c_str(), c->sourceLabel,
            c->currentFile, f->target);
    return kFtpFailure;
}

// The move's follow-up to a failed RNTO while its target's directories may
// be missing: the target is cut back to the move path without its final
// '/', then walked level by level.
bool CreateMoveDirectories(LogReaderContext* c) {
    FtpSession* f = c->ftp;
    if (!f->createDirectories) return false;
    f->reply250 = 1;
    f->cut = strlen(c->movePath) - 1;
    f->target[f->cut] = '\0';
    f->opStage = FOS_NEXT_LEVEL;
    return true;
}

}  // namespace

int FTPRenameLogFile(LogReaderContext* c) {
    static const PlaceAction kRename = {"RENAME", kDoneSuffix, nullptr};
    FtpSession* f = c->ftp;
    for (;;) {
        switch (f->opStage) {
            case FOS_BEGIN:
                c->closeStatus = CS_RENAMED;
                f->alternateCounter = 0;
                if (!SetTarget(f, std::string(c->currentFile) + kDoneSuffix)) return kFtpFailure;
                return SendTargetSize(c);
            case FOS_SIZE:
            case FOS_RENAME: {
                const int r = PlaceStage(c, kRename, strlen(c->directory));
                if (r != kNextStage) return r;
                break;
            }
            default:
                return kFtpFailure;
        }
    }
}

int FTPDeleteLogFile(LogReaderContext* c) {
    FtpSession* f = c->ftp;
    if (f->opStage == FOS_BEGIN) {
        c->closeStatus = CS_DELETED;
        f->opStage = FOS_SIZE;
        return FtpSendCommand(c, FS_DELE + 1, false, "DELE %s\r\n", c->currentFile);
    }
    const int r = FTPGetReply(c, "250");
    if (r < 0)
        JOURNAL(JL_ALW, JS_ERRO, JC_LOGSO, "DELETE FTP log source file '%s:%s:%s' failed",
                c->databaseLabel.c_str(), c->sourceLabel, c->currentFile);
    if (r == 0) c->step = FS_IDLE;
    return r;
}

int FTPMoveLogFile(LogReaderContext* c) {
    static const PlaceAction kMove = {"MOVE", "", CreateMoveDirectories};
    FtpSession* f = c->ftp;
    const size_t directory = strlen(c->directory);
    for (;;) {
        switch (f->opStage) {
            case FOS_BEGIN:
                c->closeStatus = CS_MOVED;
                f->alternateCounter = 0;
                f->firstLeg = 1;
                f->createDirectories = c->processSubdirectories;
                if (!SetTarget(f, std::string(c->movePath) + (c->currentFile + directory)))
                    return kFtpFailure;
                return SendTargetSize(c);
            case FOS_SIZE:
            case FOS_RENAME: {
                const int r = PlaceStage(c, kMove, strlen(c->movePath));
                if (r != kNextStage) return r;
                break;
            }
            case FOS_NEXT_LEVEL: {
                f->target[f->cut] = '/';
                char* next = strchr(f->target + f->cut + 1, '/');
                if (next) {
                    f->cut = size_t(next - f->target);
                    *next = '\0';
                    if (f->firstLeg) {
                        f->opStage = FOS_PROBE;
                        c->step = FS_CWD_PROBE;
                    } else {
                        f->opStage = FOS_MKD;
                        return FtpSendCommand(c, FS_MKD + 1, false, "MKD %s\r\n", f->target);
                    }
                    break;
                }
                if (!f->firstLeg) {
                    // Created: the rename once more.
                    f->firstLeg = 1;
                    f->createDirectories = 0;
                    f->opStage = FOS_RENAME;
                    c->step = FS_RNFR;
                    break;
                }
                JOURNAL(JL_ALW, JS_ERRO, JC_LOGSO,
                        "MOVE FTP log source file '%s:%s:%s' to '%s' failed",
                        c->databaseLabel.c_str(), c->sourceLabel, c->currentFile, f->target);
                return kFtpFailure;
            }
            case FOS_PROBE: {
                const int r = FTPProbeDirectory(c);
                if (r != 0) return r;
                if (!f->reply250) {
                    // Missing: this and every deeper level are made.
                    f->firstLeg = 0;
                    f->opStage = FOS_MKD;
                    return FtpSendCommand(c, FS_MKD + 1, false, "MKD %s\r\n", f->target);
                }
                f->opStage = FOS_NEXT_LEVEL;
                break;
            }
            case FOS_MKD: {
                const int r = FTPGetReply(c, "257");
                if (r > 0) return r;
                if (r < 0) {
                    JOURNAL(JL_ALW, JS_ERRO, JC_LOGSO,
                            "MOVE FTP log source file '%s:%s:%s' failed to create directory tree "
                            "'%s'",
                            c->databaseLabel.c_str(), c->sourceLabel, c->currentFile, f->target);
                    return kFtpFailure;
                }
                c->step = FS_IDLE;
                f->opStage = FOS_NEXT_LEVEL;
                break;
            }
            default:
                return kFtpFailure;
        }
    }
}
