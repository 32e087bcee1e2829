// FTP log sources: which listed files are taken. The busy rule (a file is
// taken once its size and time stood still across two listings), the files
// read whole whose post action waits (only that action is tried again),
// and the checkpoint a run left for the next one.
#include <algorithm>
#include <cinttypes>
#include <string>
#include <vector>

#include "core/mg_global_context.h"
#include "core/mg_journal.h"
#include "core/mg_thread.h"
#include "core/mg_xplat.h"
#include "ingest/mg_log_history.h"
#include "ingest/mg_log_resume_point.h"
#include "ingest/mg_log_source_ftp.h"
#include "ingest/mg_log_source_local.h"
#include "ingest/mg_logreader.h"
#include "ingest/mg_profile.h"
#include "logdb/mg_profile_context.h"

namespace {

// Once per context: the files its history says were read whole and wait
// for their post action.
void LoadAwaitingPostActions(LogReaderContext* c) {
    FtpSession* f = c->ftp;
    if (f->awaitingLoaded || !c->database || !c->owner) return;
    f->awaitingLoaded = 1;
    std::vector<LogHistoryRecord> records;
    {
        ScopedMutexLock stats(c->database->logReadersDat);
        ListFilesAwaitingPostAction(c->database->rootDirectory, c->owner->handle.c_str(),
                                    &records);
    }
    for (const LogHistoryRecord& r : records) {
        FtpSession::AwaitingPost& w = f->awaitingPost[r.fileName];
        w.size = r.fileSize;
        w.time = r.fileTime;
        JOURNAL(JL_NOR, JS_INFO, JC_LOGSO,
                "FTP log source file '%s:%s:%s' was read whole and waits for its post action "
                "(%s)",
                c->databaseLabel.c_str(), c->sourceLabel, r.fileName,
                FtpPostActionText(c).c_str());
    }
}

// A file the last run could not finish (a short transfer, or a resumed
// file it could not fetch) left its checkpoint: this run reads on from it
// instead of reading the file again from its first line.
// A run that failed before it fetched the file (the server down) emptied
// the queue but kept the checkpoint: its file goes first again, or every
// later run would log in and find nothing to do.
void TakeLeftCheckpoint(LogReaderContext* c) {
    if (!c->database || !c->owner) return;
    if (c->pendingCheckpoint) {
        if (c->files.Empty() && !QueueCheckpointFile(c, *c->pendingCheckpoint))
            JOURNAL(JL_ALW, JS_ERRO, JC_LOGSO,
                    "Failed to malloc CACHE_NODE for log source checkpoint '%s:%s'",
                    c->databaseLabel.c_str(), c->sourceLabel);
        return;
    }
    ScopedMutexLock stats(c->database->logReadersDat);
    LogReader::ReadCheckpointFile(c->owner);
}

// A kill soon after a file was read whole and its post action failed can
// leave a checkpoint of it at its last line (the resume point restores the
// position it held until then): its history record, written once every
// line was in the records, is the later word, so only the post action is
// tried again and the file is not fetched anew.
void DropCheckpointOfAWaitingFile(LogReaderContext* c) {
    const LogCheckpoint* left = c->pendingCheckpoint;
    if (left == nullptr || !c->database || !c->owner) return;
    const auto waiting = c->ftp->awaitingPost.find(left->fileName);
    if (waiting == c->ftp->awaitingPost.end() || waiting->second.size != left->fileSize) return;
    JOURNAL(JL_NOR, JS_INFO, JC_LOGSO,
            "Ignoring the checkpoint of FTP log source file '%s:%s:%s': it was read whole and "
            "waits for its post action",
            c->databaseLabel.c_str(), c->sourceLabel, left->fileName);
    DropPendingCheckpoint(c);
    ForgetResumePosition(c->database, c->owner->handle.c_str());
}

void QueueListedFile(LogReaderContext* c, uint32_t time) {
    FtpSession* f = c->ftp;
    const uint32_t method = c->database ? c->database->logOrderingMethod : LOM_PATH;
    c->files.Insert(method, c->currentFile, f->listedSize, f->listedCompressed != 0,
                    int64_t(time) * kFtpNanosecondsPerSecond);
    c->filesQueued = c->files.count;
}

// True when the file's size and time have stood still across two listings
// at least stableMs apart (the busy rule, kFtpStableMs); the listing under
// way remembers what it saw either way.
bool ListedFileIsStable(LogReaderContext* c, uint32_t time) {
    FtpSession* f = c->ftp;
    const std::string name = c->currentFile;
    const uint32_t now = MgxSystem_GetTickCount();
    FtpSession::Sighting seen{f->listedSize, time, now};
    const auto earlier = f->sightings.find(name);
    const bool unchanged = earlier != f->sightings.end() &&
                           earlier->second.size == seen.size && earlier->second.time == seen.time;
    if (unchanged) seen.tick = earlier->second.tick;
    f->sightingsNow[name] = seen;
    if (f->stableMs == 0 || (unchanged && now - seen.tick >= f->stableMs)) return true;
    f->busyFiles = 1;
    if (earlier != f->sightings.end() && !unchanged)
        JOURNAL(JL_NOR, JS_INFO, JC_LOGSO,
                "FTP log source file '%s:%s:%s' is still being written (size %" PRIu64
                ", was %" PRIu64 "); it waits for a later run",
                c->databaseLabel.c_str(), c->sourceLabel, c->currentFile, seen.size,
                earlier->second.size);
    else
        JOURNAL(JL_DEB, JS_INFO, JC_LOGSO,
                "FTP log source file '%s:%s:%s' waits until it is unchanged for %u ms",
                c->databaseLabel.c_str(), c->sourceLabel, c->currentFile, f->stableMs);
    return false;
}

}  // namespace

void FtpBeginListing(LogReaderContext* c) {
    FtpSession* f = c->ftp;
    LoadAwaitingPostActions(c);
    TakeLeftCheckpoint(c);
    DropCheckpointOfAWaitingFile(c);
    // A walk that failed half-way leaves no marks behind.
    for (auto& [name, w] : f->awaitingPost) w.listed = 0;
    f->sightingsNow.clear();
    f->busyFiles = 0;
}

void FtpTakeListedFile(LogReaderContext* c, uint32_t time) {
    FtpSession* f = c->ftp;
    const bool stable = ListedFileIsStable(c, time);
    const auto waiting = f->awaitingPost.find(c->currentFile);
    if (waiting != f->awaitingPost.end()) {
        FtpSession::AwaitingPost& w = waiting->second;
        const bool same =
            w.size == f->listedSize && (w.time == 0 || time == 0 || w.time == time);
        if (same) {
            w.listed = 1;
            if (w.nextTry <= GlobalContext::GetMasterClock()) QueueListedFile(c, time);
            return;
        }
        JOURNAL(JL_NOR, JS_INFO, JC_LOGSO,
                "FTP log source file '%s:%s:%s' changed since it was read (size %" PRIu64
                ", was %" PRIu64 "); it is read as a new file",
                c->databaseLabel.c_str(), c->sourceLabel, c->currentFile, f->listedSize, w.size);
        f->awaitingPost.erase(waiting);
    }
    if (stable) QueueListedFile(c, time);
}

void FtpEndListing(LogReaderContext* c) {
    FtpSession* f = c->ftp;
    const int64_t now = GlobalContext::GetMasterClock();
    if (f->listingCut) {
        // The names past the cut were not seen: what was seen is kept.
        for (auto& [name, seen] : f->sightingsNow) f->sightings[name] = seen;
    } else {
        f->sightings.swap(f->sightingsNow);
        for (auto it = f->awaitingPost.begin(); it != f->awaitingPost.end();) {
            if (it->second.listed) {
                it->second.listed = 0;
                ++it;
                continue;
            }
            JOURNAL(JL_NOR, JS_INFO, JC_LOGSO,
                    "FTP log source file '%s:%s:%s' that waited for its post action is no "
                    "longer listed",
                    c->databaseLabel.c_str(), c->sourceLabel, it->first.c_str());
            it = f->awaitingPost.erase(it);
        }
    }
    f->sightingsNow.clear();
    // A busy file is looked at again soon, then less and less often while
    // it keeps changing (a log written all day must not cost a login every
    // few seconds); the source's own schedule bounds the wait.
    const int64_t firstLook = (f->stableMs + 999) / 1000 + 1;
    if (f->busyFiles) {
        if (f->busyRecheckSeconds < firstLook) f->busyRecheckSeconds = firstLook;
        FtpRunAgainBy(c, now + f->busyRecheckSeconds);
        f->busyRecheckSeconds = std::min<int64_t>(f->busyRecheckSeconds * 2, kFtpMaxBusyRecheck);
    } else {
        f->busyRecheckSeconds = firstLook;
    }
    f->busyFiles = 0;
    // Waiting post actions bring the next run forward only where a retry
    // interval is set; otherwise they are tried at the source's runs.
    if (c->retryInterval > 0)
        for (const auto& [name, w] : f->awaitingPost)
            FtpRunAgainBy(c, w.nextTry > now ? w.nextTry : now + FtpRetrySeconds(c));
}

void FtpAwaitPostAction(LogReaderContext* c) {
    FtpSession* f = c->ftp;
    const int64_t seconds = FtpRetrySeconds(c);
    FtpSession::AwaitingPost& w = f->awaitingPost[c->currentFile];
    w.size = c->fileSize;
    w.time = f->fileTime;
    w.nextTry = GlobalContext::GetMasterClock() + seconds;
    if (c->retryInterval > 0) FtpRunAgainBy(c, w.nextTry);
    JOURNAL(JL_NOR, JS_WARN, JC_LOGSO,
            "FTP log source file '%s:%s:%s' was read whole and waits for its post action (%s); "
            "it is tried again every %d s",
            c->databaseLabel.c_str(), c->sourceLabel, c->currentFile,
            FtpPostActionText(c).c_str(), int(seconds));
}
