// Local directory log sources: their settings at open and the two bound
// operations of the read cycle, HFPGetLogBuffer and HFPCloseLogFile.
#include <cerrno>
#include <cinttypes>
#include <cstring>
#include <ctime>

#include "core/mg_journal.h"
#include "core/mg_result.h"
#include "core/mg_thread.h"
#include "core/mg_utility.h"
#include "core/mg_xplat.h"
#include "ingest/mg_ingest_services.h"
#include "ingest/mg_log_source_local.h"
#include "ingest/mg_log_stream.h"
#include "ingest/mg_logreader.h"
#include "ingest/mg_profile.h"
#include "logdb/mg_profile_context.h"
#include "settings/mg_cfg_node.h"

namespace {

// Longest file-name pattern a source may have.
constexpr size_t kMaxPatternLength = 124;
// Longest directory (its trailing '/' included) and move path.
constexpr size_t kMaxDirectoryLength = 509;
// Counted with the trailing '/'. ExamineEntry takes a file for moving when the move path plus the
// name below the directory is at most 502 characters, so a move path of 498 leaves 4 for that
// name.
constexpr size_t kMaxMoveDirectoryLength = 498;

// Wall clock time, because LogFileLooksBusy subtracts a file's modification time from it. The
// seconds are widened before the multiplication so that a narrow time_t cannot overflow.
int64_t NowNs() {
    struct timespec now {};
    clock_gettime(CLOCK_REALTIME, &now);
    return int64_t(now.tv_sec) * 1000000000 + now.tv_nsec;
}

// The result borrows the context's texts, so it is built afresh for each call and must not outlive
// the context or a change to those fields.
LocalLogSource SourceOf(const LogReaderContext* c) {
    LocalLogSource source;
    source.databaseLabel = c->databaseLabel.c_str();
    source.sourceLabel = c->sourceLabel;
    source.directory = c->directory;
    source.pattern = c->pattern;
    source.processSubdirectories = c->processSubdirectories != 0;
    source.postAction = c->postAction;
    source.movePath = c->movePath;
    source.orderingMethod = c->database != nullptr ? c->database->logOrderingMethod : LOM_PATH;
    return source;
}

// Ends the file at once: no post-processing unless reason says so.
void EndFile(LogReaderContext* c, int32_t reason) {
    // HFPCloseLogFile picks a reason itself when it finds 0 here, so the reason must be set before
    // the close phase runs.
    c->sessionEndReason = reason;
    c->step = 0;
    c->readPhase = RP_CLOSE;
}

// Phase 3: opens the next queued file that is not busy.
void OpenNextFile(LogReaderContext* c) {
    // The wait gathered since the last file belongs to the run, not to the next file. Zeroing it
    // keeps HFPCloseLogFile from adding the same milliseconds again.
    c->runWaitMs += c->fileWaitMs;
    c->fileWaitMs = 0;
    for (;;) {
        // The node now belongs to this function. Its name, size and compression flag are copied
        // out because it is deleted on each path below before a session begins.
        CacheNode* node = c->files.TakeFirst();
        c->filesQueued = c->files.count;
        if (node == nullptr) {
            c->readPhase = RP_END_RUN;
            return;
        }
        snprintf(c->currentFile, sizeof c->currentFile, "%s", node->name);
        c->compressed = uint8_t(node->compressed);
        c->fileSize = node->size;
        const bool resuming = c->pendingCheckpoint != nullptr;
        int error = c->file.Open(c->currentFile, c->compressed != 0);
        uint64_t size = 0;
        int64_t modifiedNs = 0;
        // A failed Examine must not leave error at 0, which would count as success, so EIO stands
        // in when errno says nothing.
        if (error == 0 && !c->file.Examine(&size, &modifiedNs)) error = errno != 0 ? errno : EIO;
        // A resumed file is held to the size in its checkpoint and is not tested for being busy.
        // If the size differs, the saved position may not fit the content.
        if (resuming) {
            if (error != 0) {
                JOURNAL(JL_NOR, JS_ERRO, JC_LOGSO,
                        "Failed to open (%d) checkpoint log source file '%s:%s:%s'", error,
                        c->databaseLabel.c_str(), c->sourceLabel, c->currentFile);
            } else if (size != c->pendingCheckpoint->fileSize) {
                JOURNAL(JL_NOR, JS_WARN, JC_LOGSO,
                        "Ignoring checkpoint for log source file '%s:%s:%s' due to mismatched data",
                        c->databaseLabel.c_str(), c->sourceLabel, c->currentFile);
                error = EINVAL;
            }
            // Unlike a busy file, this one goes through the close phase with its name still set.
            // There, while linesRead is below the checkpoint's count, the file is left in place
            // without post-processing.
            if (error != 0) {
                delete node;
                c->resumedThisRun = 1;
                EndFile(c, SER_END_OF_FILE);
                return;
            }
        } else if (error == 0 && LogFileLooksBusy(*node, size, modifiedNs, NowNs())) {
            error = EBUSY;
        }
        delete node;
        c->fileModifiedNs = error == 0 ? modifiedNs : 0;
        // Any open or examine error lands here, not just EBUSY. The file stays in its directory
        // for a later listing, and clearing the name tells HFPCloseLogFile that no file is open.
        if (error != 0) {
            c->file.Close();
            JOURNAL(JL_NOR, JS_WARN, JC_LOGSO, "Skipping busy (err %d) log source file '%s:%s:%s'",
                    error, c->databaseLabel.c_str(), c->sourceLabel, c->currentFile);
            c->currentFile[0] = '\0';
            continue;
        }
        if (resuming) {
            c->resumedThisRun = 1;
            JOURNAL(JL_NOR, JS_INFO, JC_LOGSO, "Continuing checkpoint log source file '%s:%s:%s'",
                    c->databaseLabel.c_str(), c->sourceLabel, c->currentFile);
        } else {
            JOURNAL(JL_NOR, JS_INFO, JC_LOGSO, "Processing log source file '%s:%s:%s'",
                    c->databaseLabel.c_str(), c->sourceLabel, c->currentFile);
        }
        BeginFileSession(c);
        return;
    }
}

// Phase 4: one read into the free part of the hold buffer.
void ReadMore(LogReaderContext* c) {
    CompactHoldBuffer(c);
    // New bytes go behind the ones still held, so a line cut by the previous read is joined with
    // its rest. The free part is measured after compaction, which may change fill.
    int32_t n = c->file.Read(c->holdBuffer + c->fill, c->holdSize - c->fill);
    if (n > 0) {
        c->bytesRead += uint64_t(n);
        c->fill += n;
        c->readPhase = RP_NEXT_LINE;
        return;
    }
    if (n < 0) {
        JOURNAL(JL_NOR, JS_ERRO, JC_LOGSO, "Failed to read log source file '%s:%s:%s': %s",
                c->databaseLabel.c_str(), c->sourceLabel, c->currentFile, c->file.ErrorText());
        EndFile(c, SER_ERROR);
        return;
    }
    // A last line without its line end is still a line.
    if (c->fill > 0 && c->fill < c->holdSize && c->holdBuffer[c->fill - 1] != '\n') {
        // The added byte is not counted in bytesRead. With "abc" held, fill goes from 3 to 4; when
        // a later read again returns 0, the buffer is empty or ends in '\n', and the file ends.
        c->holdBuffer[c->fill++] = '\n';
        c->readPhase = RP_NEXT_LINE;
        return;
    }
    EndFile(c, SER_END_OF_FILE);
}

}  // namespace

// Orders like strcmp but by length after the common part: "re" against "remove" matches for 2
// bytes and gives -1. A missing node or value also gives -1, so 0 alone is conclusive: present and
// equal, case included.
int CompareChildValueToString(CfgNode* node, const char* path, const char* text) {
    std::string value;
    if (node == nullptr || !node->GetChildValue(value, path, nullptr)) return -1;
    size_t length = strlen(text);
    size_t common = value.size() < length ? value.size() : length;
    int order = memcmp(value.data(), text, common);
    if (order != 0) return order;
    if (value.size() == length) return 0;
    return value.size() > length ? 1 : -1;
}

int OpenLocalLogSource(LogReader* r, CfgNode* node) {
    LogReaderContext* c = r->context;
    const char* db = c->databaseLabel.c_str();
    const char* label = c->sourceLabel;
    const char* handle = r->handle.c_str();
    std::string directory, pattern, post, movePath;
    node->GetChildValue(directory, "dirname", "");
    node->GetChildValue(pattern, "filename", "");
    node->GetChildValue(post, "post", "");
    node->GetChildValue(movePath, "move_pathname", "");
    bool subdirectories = false;
    node->GetChildValue(subdirectories, "process_subdirectories", false);
    c->processSubdirectories = subdirectories ? 1 : 0;
    if (CompareChildValueToString(node, "post", "rename") == 0)
        c->postAction = LPA_RENAME;
    else if (CompareChildValueToString(node, "post", "remove") == 0)
        c->postAction = LPA_REMOVE;
    else if (CompareChildValueToString(node, "post", "move") == 0)
        c->postAction = LPA_MOVE;
    else
        c->postAction = LPA_NONE;
    // A missing or unknown "post" value became LPA_NONE above and is refused here, so a source
    // cannot open without an action that takes finished files out of the listing. The checks for
    // empty texts must come before the back() calls below, which are undefined on an empty string.
    if (c->postAction == LPA_NONE || directory.empty() || pattern.empty() ||
        pattern.size() > kMaxPatternLength || (c->postAction == LPA_MOVE && movePath.empty())) {
        JOURNAL(JL_ALW, JS_ERRO, JC_LOGSO,
                "Failed to validate configuration for log source '%s:%s:%s'", db, label, handle);
        return RC_INVALID_SETTING;
    }
    NormalizePathSeparators(directory.data());
    // Listing appends entry names directly, and post-processing cuts this length off a path:
    // "/logs/" turns "/logs/a.log" into "a.log". The length check follows so that the added '/' is
    // counted.
    if (directory.back() != '/') directory += '/';
    if (directory.size() > kMaxDirectoryLength) {
        JOURNAL(JL_ALW, JS_ERRO, JC_LOGSO, "Invalid directory path length for log source '%s:%s'",
                db, label);
        return RC_INVALID_SETTING;
    }
    if (c->postAction == LPA_MOVE) {
        for (char& ch : movePath)
            if (ch == '\\') ch = '/';
        if (movePath.back() != '/') movePath += '/';
        if (movePath.size() > kMaxMoveDirectoryLength) {
            JOURNAL(JL_ALW, JS_ERRO, JC_LOGSO,
                    "Invalid post processing directory path length %d for log source '%s:%s'",
                    int(movePath.size()), db, label);
            return RC_INVALID_SETTING;
        }
        // Moved files must not be listed again. With subdirectories, "/logs/old/" under "/logs/"
        // is refused, while "/logs-old/" passes because the trailing '/' takes part in the
        // comparison. Without them a move path below the directory is fine, as the listing does
        // not go there.
        bool recursive = c->processSubdirectories
                             ? movePath.compare(0, directory.size(), directory) == 0
                             : movePath == directory;
        if (recursive) {
            JOURNAL(JL_ALW, JS_ERRO, JC_LOGSO,
                    "Recursive post processing directory path detected for log source '%s:%s'", db,
                    label);
            return RC_INVALID_SETTING;
        }
    }
    snprintf(c->directory, sizeof c->directory, "%s", directory.c_str());
    snprintf(c->pattern, sizeof c->pattern, "%s", pattern.c_str());
    // For actions other than a move this text was neither checked nor given its trailing '/', and
    // the listing and post-processing do not read it then.
    snprintf(c->movePath, sizeof c->movePath, "%s", movePath.c_str());
    return RC_SUCCESS;
}

// Does one step of the read cycle per call and leaves the next phase in readPhase, so a stop
// request is noticed between steps. Phases without a case here are left unchanged.
void HFPGetLogBuffer(LogReaderContext* c) {
    if (c->stop.load()) {
        c->step = 0;
        c->readPhase = RP_CLOSE;
        return;
    }
    switch (c->readPhase) {
        case RP_START:
            c->readPhase = RP_LIST;
            break;
        case RP_LIST:
            // A pending checkpoint skips the listing, so OpenNextFile takes what the queue already
            // holds; if that is nothing, the run ends.
            if (c->pendingCheckpoint != nullptr) {
                c->readPhase = RP_OPEN;
                break;
            }
            HFPGetLogList(SourceOf(c), &c->files);
            c->filesQueued = c->files.count;
            c->readPhase = c->files.Empty() ? RP_END_RUN : RP_AFTER_LIST;
            break;
        case RP_AFTER_LIST:
            // A run starts reading: resources are checked again.
            Ingest_WakeAlertProcessor();
            c->readPhase = RP_OPEN;
            break;
        case RP_OPEN:
            OpenNextFile(c);
            break;
        case RP_READ:
            ReadMore(c);
            break;
        default:
            break;
    }
}

// Settles the end reason, post-processes the file if it was finished, records the session and
// clears the per-file state. The order matters: post-processing needs the file's name and yields
// the close status that CloseSession records.
int HFPCloseLogFile(LogReaderContext* c) {
    c->closeStatus = CS_CLOSED;
    if (c->sessionEndReason == 0) {
        if (c->stop.load() || c->unloadCause.load() == UC_REQUESTED)
            c->sessionEndReason = SER_SHUTDOWN;
        else
            c->sessionEndReason = SER_ERROR;
    }
    // A stop can arrive between files, and then there is no session or statistic to close.
    if (c->currentFile[0] == '\0') {
        c->step = 0;
        return 0;
    }
    const char* db = c->databaseLabel.c_str();
    const char* label = c->sourceLabel;
    if (c->sessionEndReason == SER_END_OF_FILE && !c->headerValid && c->columnCount == 0 &&
        c->pendingCheckpoint == nullptr) {
        c->sessionEndReason = SER_NO_HEADERS;
        JOURNAL(JL_NOR, JS_WARN, JC_LOGSO,
                "Failed to find usable ELFF headers in log source file '%s:%s:%s'", db, label,
                c->currentFile);
    }
    c->fileProcessingMs = MgxSystem_GetTickCount() - c->fileOpenTick;
    // Held at 0 when the wait exceeds the total: 900 ms with 200 waiting gives 700, but 150 with
    // 200 gives 0.
    c->fileActiveMs = c->fileProcessingMs > c->fileWaitMs ? c->fileProcessingMs - c->fileWaitMs : 0;
    c->runWaitMs += c->fileWaitMs;
    c->fileWaitMs = 0;
    // Closed before post-processing, so that the file is not renamed, moved or deleted while this
    // reader still has it open.
    c->file.Close();

    const bool checkpointNotReached =
        c->pendingCheckpoint != nullptr && c->linesRead < c->pendingCheckpoint->linesRead;
    // A file cut off by a shutdown stays under its name to be continued or read again. One that
    // ended in an error is post-processed like a finished one.
    if (c->sessionEndReason != SER_SHUTDOWN && !checkpointNotReached) {
        JOURNAL(JL_ALW, JS_INFO, JC_LOGSO,
                "Processed %" PRIu64 " bytes from log source file '%s:%s:%s'", c->bytesRead, db,
                label, c->currentFile);
        JOURNAL(JL_DEB, JS_INFO, JC_LOGSO, "Post processing log source file '%s:%s:%s'", db, label,
                c->currentFile);
        if (c->linesRead == 0)
            JOURNAL(JL_NOR, JS_WARN, JC_LOGSO, "No log lines found in log source file '%s:%s:%s'",
                    db, label, c->currentFile);
        else if (c->badLines > 0)
            JOURNAL(JL_NOR, JS_WARN, JC_LOGSO,
                    "Found %u parse errors in %u log lines of log source file '%s:%s:%s'",
                    c->badLines, c->linesRead, db, label, c->currentFile);
        c->closeStatus = int32_t(PostProcessLogFile(SourceOf(c), c->currentFile));
        if (c->closeStatus == CS_FAILED)
            JOURNAL(JL_NOR, JS_INFO, JC_LOGSO, "Failed to post process log source file '%s:%s:%s'",
                    db, label, c->currentFile);
    }
    {
        // The lock covers the session record and the byte total together. The renaming or copying
        // is already done, so slow disk work does not hold up other users of the lock.
        ScopedMutexLock stats(c->database->logReadersDat);
        CloseSession(c, uint32_t(c->sessionEndReason), uint32_t(c->closeStatus));
        c->bytesAllFiles += c->bytesRead;
    }
    c->fileOpenTick = 0;
    // Bytes left over from this file must not run into the first line of the next one.
    c->fill = 0;
    c->readPosition = c->holdBuffer;
    c->firstEntryTime = c->lastEntryTime = 0;
    // With the name cleared, a second close returns early instead of recording the session twice.
    c->currentFile[0] = '\0';
    c->compressed = 0;
    c->bytesRead = 0;
    c->fileSize = 0;
    c->fileModifiedNs = 0;
    c->step = 0;
    return 0;
}
