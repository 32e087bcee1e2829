// logsources.dat: records, appends, totals and the two rewrites.
#include "ingest/mg_log_history.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <vector>

#include "core/mg_journal.h"
#include "core/mg_thread.h"
#include "core/mg_xplat.h"
#include "ingest/mg_log_record_fields.h"
#include "logdb/mg_profile_context.h"

namespace {

using log_record::Get;
using log_record::GetText;
using log_record::Put;
using log_record::PutText;

// Byte offsets of one fixed-size record, shared by the encoder and the decoder; each is the
// previous offset plus that field's width, so 4-byte fields run to 16 and then 8-byte ones start.
// Moving an offset makes history files already on disk unreadable. The texts have 512 bytes each
// for file name and directory and 128 for the pattern, and the sizes passed to PutText and GetText
// must fit those gaps.
constexpr size_t kOffValid = 0;
constexpr size_t kOffKind = 4;
constexpr size_t kOffUtcOffset = 8;
constexpr size_t kOffFileTime = 12;
constexpr size_t kOffStartTime = 16;
constexpr size_t kOffEndTime = 24;
constexpr size_t kOffFirstEntry = 32;
constexpr size_t kOffLastEntry = 40;
constexpr size_t kOffCommentLines = 48;
constexpr size_t kOffFilteredLines = 56;
constexpr size_t kOffLines = 64;
constexpr size_t kOffBytes = 72;
constexpr size_t kOffProcessingMs = 80;
constexpr size_t kOffActiveMs = 88;
constexpr size_t kOffFileSize = 96;
constexpr size_t kOffCloseReason = 104;
constexpr size_t kOffCloseStatus = 108;
constexpr size_t kOffFileName = 112;
constexpr size_t kOffDirectory = 624;
constexpr size_t kOffPattern = 1136;
constexpr size_t kOffHandle = 1264;
// The handle is the last field, so its end must be the record size; the readers step through the
// file in blocks of exactly that size.
static_assert(kOffHandle + kHistoryHandleSize == kLogHistoryRecordSize);

// MG link sessions go into the push sums.
constexpr uint32_t kPushKind = 15;
constexpr int64_t kSecondsPerHour = 3600;

// Joins without a separator, so the directory must already end in one. snprintf returns the length
// it wanted, so a result of kLogPathSize or more means the path was cut; it is refused rather than
// used to open some other file.
bool MakePath(const char* directory, const char* name, char* path) {
    int n = snprintf(path, kLogPathSize, "%s%s", directory, name);
    return n > 0 && size_t(n) < kLogPathSize;
}

// The hours must be in ascending order: on an unsorted list the search can miss a stored hour, and
// the expiry would then drop records it should keep.
bool HourIsStored(const std::vector<int64_t>& hours, int64_t hour) {
    return std::binary_search(hours.begin(), hours.end(), hour);
}

// Copies the history to logsources.tmp without the records `keep` refuses
// (and without a record cut short) and puts the copy in its place when
// anything was dropped. The caller holds the statistics lock.
template <typename Keep>
void RewriteHistory(const char* directory, Keep keep) {
    char path[kLogPathSize], temporary[kLogPathSize];
    if (!MakePath(directory, kLogHistoryFileName, path) ||
        !MakePath(directory, kLogHistoryTempName, temporary))
        return;
    // A database without a history has nothing to rewrite, so this is not journalled.
    if (!MgxFile_Exists(path)) return;
    FILE* in = MgxFile_Fopen(path, "rb");
    if (in == nullptr) {
        JOURNAL(JL_NOR, JS_ERRO, JC_LOGSO, "Failed to open (%d) log source history file '%s'",
                errno, path);
        return;
    }
    // Opening for writing empties a temporary file left by an interrupted rewrite.
    FILE* out = MgxFile_Fopen(temporary, "wb", 0600);
    if (out == nullptr) {
        JOURNAL(JL_NOR, JS_ERRO, JC_LOGSO,
                "Failed to open (%d) temporary log source history file '%s'", errno, temporary);
        fclose(in);
        return;
    }
    bool dropped = false, failed = false;
    uint8_t bytes[kLogHistoryRecordSize];
    LogHistoryRecord record;
    // The number counts every record read from 1, dropped ones included, so the journal names the
    // position in the old file.
    for (int number = 1;; ++number) {
        size_t got = fread(bytes, 1, sizeof bytes, in);
        if (got == 0) break;
        // A short block is not decoded; the record then still holds the previous one's values,
        // which is harmless because the size is tested before IsValid.
        if (got == sizeof bytes) DecodeLogHistoryRecord(bytes, &record);
        if (got != sizeof bytes || !record.IsValid()) {
            JOURNAL(JL_NOR, JS_WARN, JC_LOGSO,
                    "Dropping invalid record %d from log session history file '%s'\n", number,
                    path);
            dropped = true;
            // Only the end of the file can give a short block, so nothing follows it.
            if (got != sizeof bytes) break;
            continue;
        }
        if (!keep(record)) {
            dropped = true;
            continue;
        }
        // The bytes go out as they were read, not encoded again, so a kept record stays identical.
        if (fwrite(bytes, 1, sizeof bytes, out) != sizeof bytes) {
            JOURNAL(JL_NOR, JS_ERRO, JC_LOGSO,
                    "Failed to write (%d) record to log source history file '%s'", errno,
                    temporary);
            failed = true;
            break;
        }
    }
    fclose(in);
    // The copy must be complete on disk before it takes the history's name. Buffered data can
    // still fail to be written here or at the close, so both results count; any failure leaves the
    // old history in place.
    if (!MgxFile_Sync(out)) failed = true;
    if (fclose(out) != 0) failed = true;
    if (dropped && !failed && !MgxFile_RenameDurably(temporary, path, true))
        JOURNAL(JL_NOR, JS_ERRO, JC_LOGSO, "Failed to rename (%d) log source history file '%s'",
                errno, path);
    // Reached on success and failure alike, so an unused or half-written copy does not stay
    // behind.
    MgxFile_Remove(temporary);
}

// A damaged history can hold any count: the database's sums stop at
// INT64_MAX instead of overflowing.
void AddCount(int64_t* sum, uint64_t count) {
    // A negative sum counts as 0 here, which keeps the subtraction in range. With the sum 5 below
    // INT64_MAX the room is 5: a count of 3 is added, a count of 7 gives INT64_MAX. The cast of
    // the count below is only reached when it is less than the room, so it fits.
    const uint64_t room = uint64_t(INT64_MAX) - uint64_t(std::max<int64_t>(*sum, 0));
    *sum = count >= room ? INT64_MAX : *sum + int64_t(count);
}

}  // namespace

// The flag must be exactly 1 and the handle must begin with the assigned prefix; the -1 leaves out
// the terminating null, so longer handles match. Records failing this are skipped by every reader
// here and removed by the rewrites.
bool LogHistoryRecord::IsValid() const {
    return valid == 1 &&
           strncmp(handle, kAssignedHandlePrefix, sizeof kAssignedHandlePrefix - 1) == 0;
}

// Must mirror DecodeLogHistoryRecord field by field. The buffer is zeroed first so that bytes no
// field writes do not carry stale memory to disk.
void EncodeLogHistoryRecord(const LogHistoryRecord& r, uint8_t out[kLogHistoryRecordSize]) {
    memset(out, 0, kLogHistoryRecordSize);
    Put<uint32_t>(out, kOffValid, r.valid);
    Put<uint32_t>(out, kOffKind, r.kind);
    Put<int32_t>(out, kOffUtcOffset, r.utcOffset);
    Put<uint32_t>(out, kOffFileTime, r.fileTime);
    Put<int64_t>(out, kOffStartTime, r.startTime);
    Put<int64_t>(out, kOffEndTime, r.endTime);
    Put<int64_t>(out, kOffFirstEntry, r.firstLogEntry);
    Put<int64_t>(out, kOffLastEntry, r.lastLogEntry);
    Put<uint64_t>(out, kOffCommentLines, r.commentLines);
    Put<uint64_t>(out, kOffFilteredLines, r.filteredLines);
    Put<uint64_t>(out, kOffLines, r.totalLogLines);
    Put<uint64_t>(out, kOffBytes, r.totalBytes);
    Put<uint64_t>(out, kOffProcessingMs, r.totalProcessingTime);
    Put<uint64_t>(out, kOffActiveMs, r.activeTime);
    Put<uint64_t>(out, kOffFileSize, r.fileSize);
    Put<uint32_t>(out, kOffCloseReason, r.closeReason);
    Put<uint32_t>(out, kOffCloseStatus, r.closeStatus);
    PutText(out, kOffFileName, kLogPathSize, r.fileName);
    PutText(out, kOffDirectory, kLogPathSize, r.directory);
    PutText(out, kOffPattern, kCheckpointPatternSize, r.pattern);
    PutText(out, kOffHandle, kHistoryHandleSize, r.handle);
}

// Takes the bytes as they are and checks nothing: callers ask IsValid before they use the record.
void DecodeLogHistoryRecord(const uint8_t in[kLogHistoryRecordSize], LogHistoryRecord* r) {
    r->valid = Get<uint32_t>(in, kOffValid);
    r->kind = Get<uint32_t>(in, kOffKind);
    r->utcOffset = Get<int32_t>(in, kOffUtcOffset);
    r->fileTime = Get<uint32_t>(in, kOffFileTime);
    r->startTime = Get<int64_t>(in, kOffStartTime);
    r->endTime = Get<int64_t>(in, kOffEndTime);
    r->firstLogEntry = Get<int64_t>(in, kOffFirstEntry);
    r->lastLogEntry = Get<int64_t>(in, kOffLastEntry);
    r->commentLines = Get<uint64_t>(in, kOffCommentLines);
    r->filteredLines = Get<uint64_t>(in, kOffFilteredLines);
    r->totalLogLines = Get<uint64_t>(in, kOffLines);
    r->totalBytes = Get<uint64_t>(in, kOffBytes);
    r->totalProcessingTime = Get<uint64_t>(in, kOffProcessingMs);
    r->activeTime = Get<uint64_t>(in, kOffActiveMs);
    r->fileSize = Get<uint64_t>(in, kOffFileSize);
    r->closeReason = Get<uint32_t>(in, kOffCloseReason);
    r->closeStatus = Get<uint32_t>(in, kOffCloseStatus);
    GetText(in, kOffFileName, kLogPathSize, r->fileName);
    GetText(in, kOffDirectory, kLogPathSize, r->directory);
    GetText(in, kOffPattern, kCheckpointPatternSize, r->pattern);
    GetText(in, kOffHandle, kHistoryHandleSize, r->handle);
}

bool MakeLogHistoryPath(const char* databaseDirectory, char* path) {
    return MakePath(databaseDirectory, kLogHistoryFileName, path);
}

// Takes no lock itself. The rewrites replace the file under logReadersDat, so an append must not
// run during one: its record could land in the file being replaced.
bool AppendLogHistoryRecord(const char* databaseDirectory, const LogHistoryRecord& record) {
    char path[kLogPathSize];
    if (!MakeLogHistoryPath(databaseDirectory, path)) {
        JOURNAL(JL_NOR, JS_ERRO, JC_LOGSO,
                "Failed to append (%d) record to log source history file '%s'", ENAMETOOLONG,
                databaseDirectory);
        return false;
    }
    uint8_t bytes[kLogHistoryRecordSize];
    EncodeLogHistoryRecord(record, bytes);
    // On disk before the source reads on: once the next resume point no
    // longer names the file, a record lost in a power cut would be missing
    // for good.
    const bool created = !MgxFile_Exists(path);
    // Append mode creates a missing file, which is why its existence is tested before this line.
    FILE* file = MgxFile_Fopen(path, "ab", 0600);
    // The steps stop at the first failure. Syncing a file does not secure its name, so a newly
    // created one needs its directory synced too; later appends skip that cost.
    bool written = file != nullptr && fwrite(bytes, 1, sizeof bytes, file) == sizeof bytes &&
                   MgxFile_Sync(file) && (!created || MgxDir_Sync(databaseDirectory));
    // Saved before fclose, which may change errno. A failing close replaces it only when
    // everything before went well, so the journal shows the first error.
    int error = errno;
    if (file != nullptr && fclose(file) != 0 && written) {
        written = false;
        error = errno;
    }
    if (!written)
        JOURNAL(JL_NOR, JS_ERRO, JC_LOGSO,
                "Failed to append (%d) record to log source history file '%s'", error, path);
    return written;
}

void AddLogHistoryToTotals(const LogHistoryRecord& r, LogSourceTotals* totals) {
    int64_t* sums = totals->file;
    if (r.kind == kPushKind) {
        sums = totals->push;
    } else {
        // Only sessions of other kinds raise the session count; a push session adds to its sums
        // alone.
        ++totals->fileSessions;
    }
    AddCount(&sums[LSS_COMMENT_LINES], r.commentLines);
    AddCount(&sums[LSS_FILTERED_LINES], r.filteredLines);
    AddCount(&sums[LSS_LINES_READ], r.totalLogLines);
    AddCount(&sums[LSS_FILE_SIZE], r.fileSize);
    AddCount(&sums[LSS_BYTES_READ], r.totalBytes);
    AddCount(&sums[LSS_PROCESSING_MS], r.totalProcessingTime);
    AddCount(&sums[LSS_ACTIVE_MS], r.activeTime);
}

// Makes no split by kind, unlike AddLogHistoryToTotals: push sessions are added to the same sums.
void LogSourceRunningTotals::Add(const LogHistoryRecord& r) {
    commentLines += r.commentLines;
    linesRead += r.totalLogLines;
    filteredLines += r.filteredLines;
    processingMs += r.totalProcessingTime;
    activeMs += r.activeTime;
    bytesAllFiles += r.totalBytes;
}

namespace {

// Calls `visit` with each valid record of the source `handle`, in the order
// written. False when the history cannot be read (a missing one holds none).
bool ForEachSourceRecord(const char* databaseDirectory, const char* handle,
                         const std::function<void(const LogHistoryRecord&)>& visit) {
    char path[kLogPathSize];
    if (!MakeLogHistoryPath(databaseDirectory, path)) return false;
    if (!MgxFile_Exists(path)) return true;
    FILE* file = MgxFile_Fopen(path, "rb");
    if (file == nullptr) return false;
    uint8_t bytes[kLogHistoryRecordSize];
    LogHistoryRecord record;
    // A record cut short at the end fails the size test and ends the loop unseen. One record
    // object is reused for all blocks, so a visitor must copy what it wants to keep.
    while (fread(bytes, 1, sizeof bytes, file) == sizeof bytes) {
        DecodeLogHistoryRecord(bytes, &record);
        if (record.IsValid() && strcmp(record.handle, handle) == 0) visit(record);
    }
    fclose(file);
    return true;
}

}  // namespace

// Adds to the totals without clearing them, so the caller passes them zeroed or with a starting
// value. Records come in the order written, so the last one copied is the source's newest; it
// stays untouched when none is found. A missing history returns true with found false.
bool SumLogSourceHistory(const char* databaseDirectory, const char* handle,
                         LogSourceRunningTotals* totals, LogHistoryRecord* last, bool* found) {
    *found = false;
    return ForEachSourceRecord(databaseDirectory, handle, [&](const LogHistoryRecord& record) {
        totals->Add(record);
        if (last != nullptr) *last = record;
        *found = true;
    });
}

// Replays the source's records so that each file name is judged by its latest one. If "a.log" is
// recorded with CS_FAILED it is listed; a later "a.log" record with another status removes it and
// does not list it again.
bool ListFilesAwaitingPostAction(const char* databaseDirectory, const char* handle,
                                 std::vector<LogHistoryRecord>* files) {
    files->clear();
    return ForEachSourceRecord(databaseDirectory, handle, [&](const LogHistoryRecord& record) {
        // A later record of the same name tells what became of the file.
        files->erase(std::remove_if(files->begin(), files->end(),
                                    [&](const LogHistoryRecord& earlier) {
                                        // Names are compared without their directory, so equal
                                        // names in two directories count as one file.
                                        return strcmp(earlier.fileName, record.fileName) == 0;
                                    }),
                     files->end());
        const bool readWhole =
            record.closeReason == SER_END_OF_FILE || record.closeReason == SER_NO_HEADERS;
        // A session that closed for another reason is not listed, even with a failed status, yet
        // its record has already removed an earlier entry of that name.
        if (readWhole && record.closeStatus == CS_FAILED) files->push_back(record);
    });
}

void LoadLogSourceStatsFromDisk(ProfileContext* context) {
    ScopedMutexLock lock(context->logReadersDat);
    char path[kLogPathSize];
    if (!MakeLogHistoryPath(context->rootDirectory, path)) return;
    FILE* file = MgxFile_Fopen(path, "rb");
    if (file == nullptr) return;
    // Cleared only once the file is open, so a history that cannot be opened leaves the totals as
    // they were. Starting from zero also keeps a repeated load from counting sessions twice.
    context->logSourceTotals = LogSourceTotals{};
    uint8_t bytes[kLogHistoryRecordSize];
    LogHistoryRecord record;
    while (fread(bytes, 1, sizeof bytes, file) == sizeof bytes) {
        DecodeLogHistoryRecord(bytes, &record);
        if (record.IsValid()) AddLogHistoryToTotals(record, &context->logSourceTotals);
    }
    fclose(file);
}

void ValidateLogSourceStatsFromDisk(ProfileContext* context) {
    ScopedMutexLock lock(context->logReadersDat);
    // Accepting every record leaves RewriteHistory to drop just the invalid and cut ones; an
    // intact history is not replaced.
    RewriteHistory(context->rootDirectory, [](const LogHistoryRecord&) { return true; });
}

void ExpireLogSourceStatsFromDisk(ProfileContext* context) {
    ScopedMutexLock lock(context->logReadersDat);
    RewriteHistory(context->rootDirectory, [context](const LogHistoryRecord& record) {
        // Rounds the last entry's time down to its hour: 7265 % 3600 is 65, giving 7200. The
        // record stays while the main or the video part still has that hour; the hours of its
        // earlier entries do not matter.
        int64_t hour = record.lastLogEntry - record.lastLogEntry % kSecondsPerHour;
        return HourIsStored(context->mainHours, hour) || HourIsStored(context->videoHours, hour);
    });
}
