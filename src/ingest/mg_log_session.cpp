// A log source's sessions: its checkpoint file at stop and load, the history
// record of every closed file, its running totals, its file lists and the
// flush request it sends to the log entry processor.
#include <cerrno>
#include <cstring>
#include <new>

#include "core/mg_global_context.h"
#include "core/mg_journal.h"
#include "core/mg_result.h"
#include "core/mg_thread.h"
#include "core/mg_utility.h"
#include "core/mg_xplat.h"
#include "ingest/mg_log_checkpoint.h"
#include "ingest/mg_log_entry_processor.h"
#include "ingest/mg_log_history.h"
#include "ingest/mg_log_source_ftp.h"
#include "ingest/mg_logreader.h"
#include "ingest/mg_page_view.h"
#include "ingest/mg_profile.h"
#include "logdb/mg_profile_context.h"

namespace {

// False covers two cases, a source without a database and a name that does not fit, and both
// callers journal them with the same message. `path` needs room for kLogPathSize bytes.
bool CheckpointPathOf(const LogReader* r, char* path) {
    return r->databaseContext != nullptr &&
           MakeCheckpointPath(r->databaseContext->rootDirectory, r->handle.c_str(), path);
}

// The pointer is nulled because the rest of the code tests it as a state: non-null means a
// checkpoint was loaded and its lines are not passed yet. Calling this with nothing pending does
// nothing.
void FreePendingCheckpoint(LogReaderContext* c) {
    delete c->pendingCheckpoint;
    c->pendingCheckpoint = nullptr;
}

// Text that does not fit is cut to size - 1 characters, and the result always ends in a null.
// `from` must not be null.
void CopyText(char* to, size_t size, const char* from) {
    snprintf(to, size, "%s", from);
}

// The history page keeps the record as its file image.
void KeepAsLast(LogReaderContext* c, const LogHistoryRecord& record) {
    // The memcpy below fills the struct straight from the encoded bytes, so a size that drifts
    // from the file image has to stop the build.
    static_assert(sizeof c->lastHistory == kLogHistoryRecordSize, "the file image of a record");
    uint8_t bytes[kLogHistoryRecordSize];
    EncodeLogHistoryRecord(record, bytes);
    memcpy(&c->lastHistory, bytes, sizeof bytes);
    c->hasLastHistory = 1;
}

}  // namespace

// ---------------------------------------------------------------------------
// Checkpoints
// ---------------------------------------------------------------------------

bool CurrentCheckpoint(const LogReaderContext* c, LogCheckpoint* record) {
    if (c->kind == TK_MG_LINK) return false;
    // A pending record wins over the live counters: until the resume has passed its lines,
    // linesRead may still be below the stored position, and saving that would move the source
    // back.
    if (c->pendingCheckpoint != nullptr) {
        *record = *c->pendingCheckpoint;
        return true;
    }
    // Without a line read or a file name there is no position to save. Callers take false as
    // "write nothing", not as an error.
    if (c->linesRead == 0 || c->currentFile[0] == '\0') return false;
    *record = LogCheckpoint{};
    record->kind = uint16_t(c->kind);
    record->compressed = c->compressed;
    record->processSubdirectories = c->processSubdirectories;
    record->linesRead = c->linesRead;
    record->fileSize = c->fileSize;
    CopyText(record->pattern, sizeof record->pattern, c->pattern);
    CopyText(record->directory, sizeof record->directory, c->directory);
    CopyText(record->fileName, sizeof record->fileName, c->currentFile);
    // For a local source the port stays 0 and host and user stay empty from the reset above.
    // ReadCheckpointFile relies on this, as it expects port 0 when the source has no FTP session.
    if (c->ftp != nullptr) {
        record->port = uint32_t(c->ftp->port);
        CopyText(record->host, sizeof record->host, c->ftp->host);
        CopyText(record->user, sizeof record->user, c->ftp->user);
    }
    return true;
}

// Saves whatever CurrentCheckpoint yields, either the pending record or the live position. It
// returns nothing: failures end in the journal. The record is a copy, so the pending one can be
// freed before the file is written.
void LogReader::WriteCheckpointFile(LogReader* r) {
    LogReaderContext* c = r->context;
    if (c == nullptr) return;
    LogCheckpoint record;
    if (!CurrentCheckpoint(c, &record)) return;
    if (c->pendingCheckpoint != nullptr) {
        // Not read yet: it goes back as it came.
        FreePendingCheckpoint(c);
        // With the counters at zero and the pending record gone, a second call finds no position
        // and writes nothing, until new lines are read.
        c->resumePending = 0;
        c->linesRead = 0;
        c->filteredLines = 0;
    } else {
        JOURNAL(JL_NOR, JS_INFO, JC_LOGSO, "Checkpoint while processing log source file '%s:%s:%s'",
                c->databaseLabel.c_str(), c->sourceLabel, c->currentFile);
    }
    char path[kLogPathSize];
    if (!CheckpointPathOf(r, path)) {
        JOURNAL(
            JL_ALW, JS_ERRO, JC_LOGSO,
            "Insufficient internal buffer to hold name for checkpoint file '%s%s_checkpoint.dat'",
            r->databaseContext ? r->databaseContext->rootDirectory : "", r->handle.c_str());
        return;
    }
    bool created = false;
    int error = WriteCheckpointRecord(path, record, &created);
    if (error == 0) return;
    if (!created)
        JOURNAL(JL_ALW, JS_ERRO, JC_LOGSO,
                "Failed to create (%d) log source checkpoint file '%s:%s:%s'", error,
                c->databaseLabel.c_str(), c->sourceLabel, path);
    else
        JOURNAL(JL_ALW, JS_ERRO, JC_LOGSO,
                "Failed to write (%d) log source checkpoint file '%s:%s:%s'", error,
                c->databaseLabel.c_str(), c->sourceLabel, path);
}

// RC_SUCCESS does not mean that a checkpoint was found: a missing file and a record ignored for
// its version, source data or file path return it too, and the source then starts without a
// resume. RC_FAILURE is kept for a name, memory, file or queue error. Each early return after the
// allocation frees the record.
int LogReader::ReadCheckpointFile(LogReader* r) {
    LogReaderContext* c = r->context;
    const char* db = c->databaseLabel.c_str();
    const char* label = c->sourceLabel;
    char path[kLogPathSize];
    if (!CheckpointPathOf(r, path)) {
        JOURNAL(JL_ALW, JS_ERRO, JC_LOGSO,
                "Insufficient internal buffer to hold log source checkpoint name "
                "'%s:%s:%s%s_checkpoint.dat'",
                db, label, r->databaseContext ? r->databaseContext->rootDirectory : "",
                r->handle.c_str());
        return RC_FAILURE;
    }
    auto* record = new (std::nothrow) LogCheckpoint;
    if (record == nullptr) {
        JOURNAL(JL_ALW, JS_ERRO, JC_LOGSO,
                "Failed to malloc LOG_CHECKPOINT for log source checkpoint '%s:%s%s'", db, label,
                path);
        return RC_FAILURE;
    }
    // Tells which stage failed. An error with the step still at CRS_NONE means there was no file
    // to read. A removal that fails counts as a failure too, so its record is not queued.
    CheckpointReadStep step = CRS_NONE;
    int error = ReadCheckpointRecord(path, record, &step);
    if (error != 0) {
        delete record;
        if (step == CRS_NONE) return RC_SUCCESS;  // no checkpoint
        if (step == CRS_OPEN)
            JOURNAL(JL_ALW, JS_ERRO, JC_LOGSO,
                    "Failed to open (%d) log source checkpoint '%s:%s:%s'", error, db, label, path);
        else if (step == CRS_READ)
            JOURNAL(JL_ALW, JS_ERRO, JC_LOGSO,
                    "Failed to read (%d) log source checkpoint '%s:%s:%s'", error, db, label, path);
        else
            JOURNAL(JL_ALW, JS_ERRO, JC_LOGSO,
                    "Failed to remove (%d) log source checkpoint '%s:%s:%s'", error, db, label,
                    path);
        return RC_FAILURE;
    }
    if (record->version != kLogCheckpointVersion) {
        JOURNAL(JL_NOR, JS_WARN, JC_LOGSO,
                "Ignoring checkpoint for log source '%s:%s' due to improper version '%d'", db,
                label, int(record->version));
        delete record;
        return RC_SUCCESS;
    }
    // An FTP checkpoint belongs to the same server and account.
    const FtpSession* ftp = c->ftp;
    // All parts must agree with the source as it is configured now. For example, a local source
    // expects port 0, so a record holding port 21 is ignored even if its directory and pattern
    // match.
    bool matches = record->kind == uint16_t(c->kind) &&
                   record->processSubdirectories == c->processSubdirectories &&
                   record->port == (ftp ? uint32_t(ftp->port) : 0u);
    if (ftp != nullptr)
        matches =
            matches && strcmp(record->host, ftp->host) == 0 && strcmp(record->user, ftp->user) == 0;
    // An MG link is not compared by directory or pattern, and it also passes by the path check and
    // the file queueing below.
    if (c->kind != TK_MG_LINK)
        matches = matches && strcmp(record->directory, c->directory) == 0 &&
                  strcmp(record->pattern, c->pattern) == 0;
    if (!matches) {
        JOURNAL(JL_NOR, JS_WARN, JC_LOGSO,
                "Ignoring log source checkpoint '%s:%s:%s' due to mismatched data", db, label,
                path);
        delete record;
        return RC_SUCCESS;
    }
    // The file is opened, then renamed, deleted or moved: a record copied
    // from elsewhere or edited by hand must not name one outside the
    // source's directory.
    if (c->kind != TK_MG_LINK && !PathLiesBelow(c->directory, record->fileName)) {
        JOURNAL(JL_ALW, JS_WARN, JC_LOGSO,
                "Ignoring log source checkpoint '%s:%s:%s' naming file '%s' outside the source's "
                "directory '%s'",
                db, label, path, record->fileName, c->directory);
        delete record;
        return RC_SUCCESS;
    }
    if (c->kind != TK_MG_LINK && !QueueCheckpointFile(c, *record)) {
        JOURNAL(JL_ALW, JS_ERRO, JC_LOGSO,
                "Failed to malloc CACHE_NODE for log source checkpoint '%s:%s%s'", db, label, path);
        delete record;
        return RC_FAILURE;
    }
    // The context owns the record from here. It is set only after the file was queued, so for a
    // file source a pending record always starts out with its file in the list.
    c->pendingCheckpoint = record;
    return RC_SUCCESS;
}

// ---------------------------------------------------------------------------
// History
// ---------------------------------------------------------------------------

void BeginFileSession(LogReaderContext* c) {
    // Stays set until FlushLogSourceData clears it.
    c->dataRead = 1;
    LogReader::TouchStatusVersion(c->owner);
    c->sessionStartTime = GlobalContext::GetMasterClock();
    c->fileOpenTick = MgxSystem_GetTickCount();
    // Zero lines is what CurrentCheckpoint and CloseSession read as "nothing to save". A pending
    // checkpoint is left alone on purpose: while it exists, the stored position counts and not
    // this fresh zero.
    c->linesRead = c->commentLines = c->filteredLines = c->badLines = 0;
    c->bytesRead = 0;
    // Fill and read position are reset together, so that no bytes of the previous file are taken
    // for the start of this one.
    c->fill = 0;
    c->readPosition = c->holdBuffer;
    c->readPhase = RP_READ;
}

bool QueueCheckpointFile(LogReaderContext* c, const LogCheckpoint& record) {
    // The list is emptied first, so the checkpoint's file is its only entry and filesQueued counts
    // nothing else.
    c->files.Clear();
    if (!c->files.Insert(LOM_PATH, record.fileName, record.fileSize, record.compressed != 0))
        return false;
    c->filesQueued = c->files.count;
    // Set only once the insert worked, so a resume is never announced without its file. The
    // position is a line count: a record with linesRead 500 gives resumeLineCount 500.
    c->resumePending = 1;
    c->resumeLineCount = record.linesRead;
    return true;
}

bool FtpFileWaitsForPostActionOnly(const LogReaderContext* c, uint32_t reason, uint32_t status) {
    // A file that ended without headers counts as read whole too. With such a reason, a failed
    // status can only be about what follows the reading.
    const bool readWhole = reason == SER_END_OF_FILE || reason == SER_NO_HEADERS;
    return c->ftp != nullptr && readWhole && status == CS_FAILED;
}

void DropPendingCheckpoint(LogReaderContext* c) {
    // Undoes QueueCheckpointFile and frees the record without writing it back, so the position is
    // given up. Use WriteCheckpointFile where it must survive.
    c->files.Clear();
    c->filesQueued = 0;
    c->resumePending = 0;
    c->resumeLineCount = 0;
    FreePendingCheckpoint(c);
}

void CloseSession(LogReaderContext* c, uint32_t reason, uint32_t status) {
    LogReader* r = c->owner;
    ProfileContext* db = r->databaseContext;
    c->closeLeftCheckpoint = 0;
    const auto leaveCheckpoint = [c, r] {
        LogReader::WriteCheckpointFile(r);
        c->closeLeftCheckpoint = 1;
    };
    // 1. A checkpoint that was not read yet.
    if (c->pendingCheckpoint != nullptr) {
        // Nothing new was read, so the record goes back unchanged and no history record is written
        // for this session.
        if (reason == SER_SHUTDOWN) {
            leaveCheckpoint();
            return;
        }
        // The file ended exactly at its checkpoint: a resume with nothing
        // new. An FTP file whose post action then failed was read whole
        // all the same; kept, its checkpoint would have every run fetch it
        // again at once instead of trying the action on its interval.
        if (c->pendingCheckpoint->linesRead == c->linesRead &&
            (status != CS_FAILED || FtpFileWaitsForPostActionOnly(c, reason, status))) {
            EndLogLineResume(c);
            FreePendingCheckpoint(c);
        }
    }
    // 2. Lines and time before the resume point belong to an earlier session.
    uint64_t lines = c->linesRead;
    int64_t startTime = c->sessionStartTime;
    uint64_t processingMs = c->fileProcessingMs;
    // A resume time of 0 means the file was read from its start. Otherwise 1200 lines with 1000
    // skipped are recorded as 200. The comparisons keep the unsigned subtraction from wrapping
    // when less was read than was to be skipped.
    if (c->resumeTime != 0) {
        lines =
            lines >= uint64_t(c->resumeSkippedLines) ? lines - uint64_t(c->resumeSkippedLines) : 0;
        startTime = c->resumeTime;
        processingMs = processingMs >= uint64_t(c->resumeSkippedMs)
                           ? processingMs - uint64_t(c->resumeSkippedMs)
                           : 0;
        // Cleared so that the next file's lines and time are not reduced by this resume.
        c->resumeTime = 0;
        c->resumeSkippedMs = 0;
        c->resumeSkippedLines = 0;
    }
    // 3. A stop in the middle of a file leaves its checkpoint.
    if (reason == SER_SHUTDOWN) {
        // A stop before the first line leaves neither a checkpoint nor a history record. After at
        // least one line it leaves both, as the code goes on to step 4.
        if (c->linesRead == 0) return;
        leaveCheckpoint();
    } else if (status == CS_FAILED && c->pendingCheckpoint == nullptr) {
        // No file was open, so there is nothing to record. A failed file that has a name but no
        // lines still gets its history record, only without a checkpoint.
        if (c->linesRead == 0 && c->currentFile[0] == '\0') return;
        // An FTP file read whole whose post action failed needs no
        // checkpoint: its record says so, and only the post action is
        // tried again.
        if (c->linesRead > 0 && !FtpFileWaitsForPostActionOnly(c, reason, status))
            leaveCheckpoint();
    }
    // 4. The record.
    LogHistoryRecord record;
    record.startTime = startTime;
    record.endTime = GlobalContext::GetMasterClock();
    // The condition is the whole `||` expression: a valid header or known columns make the offset
    // meaningful, otherwise the marker value is stored.
    record.utcOffset = c->headerValid || c->columnCount > 0 ? c->utcOffset : kNoHeaderUtcOffset;
    record.closeReason = reason;
    record.closeStatus = status;
    if (c->ftp != nullptr) record.fileTime = c->ftp->fileTime;
    record.totalProcessingTime = processingMs;
    // The processing time may have lost its part before the resume point, so the active time is
    // capped by it: 800 ms active against 600 ms left is stored as 600.
    record.activeTime = c->fileActiveMs < processingMs ? c->fileActiveMs : processingMs;
    CopyText(record.fileName, sizeof record.fileName, c->currentFile);
    CopyText(record.directory, sizeof record.directory, c->directory);
    CopyText(record.pattern, sizeof record.pattern, c->pattern);
    CopyText(record.handle, sizeof record.handle, r->handle.c_str());
    if (c->pendingCheckpoint != nullptr) {
        // Taken before leaveCheckpoint, which frees the pending record. Line counts and entry
        // times keep their defaults, since the session never got past its checkpoint.
        record.kind = c->pendingCheckpoint->kind;
        record.closeReason = SER_CHECKPOINT;
        record.closeStatus = CS_FAILED;
        if (status == CS_FAILED)
            leaveCheckpoint();
        else
            FreePendingCheckpoint(c);
        c->resumePending = 0;
    } else {
        record.kind = uint32_t(c->kind);
        record.firstLogEntry = c->firstEntryTime;
        record.lastLogEntry = c->lastEntryTime;
        record.totalLogLines = lines;
        record.totalBytes = c->bytesRead;
        record.commentLines = c->commentLines;
        record.filteredLines = c->filteredLines;
        record.fileSize = c->fileSize;
    }
    // 5. Appended, kept as the last record and counted.
    AppendLogHistoryRecord(db->rootDirectory, record);
    KeepAsLast(c, record);
    // Adds to the database's totals, so a session must be closed only once; the source's own
    // totals are not touched here.
    AddLogHistoryToTotals(record, &db->logSourceTotals);
}

void LoadLogSourceTotals(LogReader* r) {
    LogReaderContext* c = r->context;
    LogSourceRunningTotals totals;
    bool found = false;
    LogHistoryRecord last;
    if (!SumLogSourceHistory(r->databaseContext->rootDirectory, r->handle.c_str(), &totals, &last,
                             &found))
        return;
    // The sums are added, not assigned, so this must run once per context: a second call would
    // count the same history twice.
    c->totalCommentLines += totals.commentLines;
    c->totalLinesRead += totals.linesRead;
    c->totalFilteredLines += totals.filteredLines;
    c->totalProcessingMs += totals.processingMs;
    c->totalActiveMs += totals.activeMs;
    c->bytesAllFiles += totals.bytesAllFiles;
    // The sum can succeed without any record of this source; the last record is then left as it
    // was.
    if (found) KeepAsLast(c, last);
}

// ---------------------------------------------------------------------------
// File lists and flushes
// ---------------------------------------------------------------------------

void ClearFileLists(LogReaderContext* c) {
    // Unlike DropPendingCheckpoint, this leaves a pending checkpoint and its resume fields in
    // place.
    c->files.Clear();
    c->filesQueued = 0;
}

// The flags combine: 1 releases page views aged against the last entry's time, 2 releases all of
// them, 4 queues the table flush markers. With 0 only dataRead is cleared. Failures are journalled
// and do not stop the later steps.
void FlushLogSourceData(LogReaderContext* c, uint32_t flags) {
    const char* db = c->databaseLabel.c_str();
    const char* label = c->sourceLabel;
    // 1 only tells of a context without a cache: nothing was pending.
    if ((flags & 1) && ReleaseAgedPageViews(c, c->lastEntryTime) > RC_FAILURE)
        JOURNAL(JL_NOR, JS_ERRO, JC_LOGSO, "Failed to queue pvc flush for log source '%s:%s'", db,
                label);
    if ((flags & 2) && ReleaseAgedPageViews(c, kReleaseAllPageViews) > RC_FAILURE)
        JOURNAL(JL_NOR, JS_ERRO, JC_LOGSO, "Failed to queue pvc flush for log source '%s:%s'", db,
                label);
    if (flags & 4) {
        // Two markers are needed, one for each value of the last argument. If the first cannot be
        // queued the second is not tried, and one message covers both.
        if (LogEntryProcessor::QueueLogEntry(&c->queue, MarkerEntry(LEM_ALL), false) != 0 ||
            LogEntryProcessor::QueueLogEntry(&c->queue, MarkerEntry(LEM_ALL), true) != 0)
            JOURNAL(JL_NOR, JS_ERRO, JC_LOGSO,
                    "Failed to queue log table flush for log source '%s:%s'", db, label);
    }
    // Comes last, so that one call covers whatever the steps above queued.
    if (flags != 0) LogEntryProcessor::FlushLogEntry(&c->queue);
    c->dataRead = 0;
}
