// The resume point of a database: its file, its restoring at open and the
// positions its file sources register (mg_log_resume_point.h).
#include "ingest/mg_log_resume_point.h"

#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "core/mg_journal.h"
#include "core/mg_task.h"
#include "core/mg_task_wait_list.h"
#include "core/mg_thread.h"
#include "core/mg_utility.h"
#include "core/mg_xplat.h"
#include "ingest/mg_log_record_fields.h"
#include "logdb/mg_crc32.h"
#include "logdb/mg_logday.h"
#include "logdb/mg_logdb.h"
#include "logdb/mg_logtable.h"
#include "logdb/mg_profile_context.h"

using log_record::Get;
using log_record::GetText;
using log_record::Put;
using log_record::PutText;

// The database's resume state (ProfileContext::resumePoint), owned by the
// database from StartResumePoint to EndResumePoint.
struct ResumePointState {
    // Guards positions.
    Mutex lock;
    // Source handle -> the position its tables' records reach.
    std::map<std::string, ResumePosition> positions;
    // Source tasks waiting for a point.
    TaskWaitList waiters;
    std::atomic<uint32_t> sourcesInFile{0};
    std::atomic<uint64_t> requested{0};
    std::atomic<uint64_t> written{0};
};

namespace {

const char kCheckpointSuffix[] = "_checkpoint.dat";

std::string PathIn(const ProfileContext* context, const char* name) {
    return std::string(context->rootDirectory) + name;
}

struct TableEntry {
    int64_t hour;
    bool video;
    uint64_t records;
};

struct SourceEntry {
    std::string handle;
    ResumePosition position;
};

void EncodeTable(const TableEntry& t, uint8_t out[kResumeTableEntrySize]) {
    memset(out, 0, kResumeTableEntrySize);
    Put<uint32_t>(out, 0, kResumeEntryTable);
    Put<uint32_t>(out, 4, t.video ? 1 : 0);
    Put<int64_t>(out, 8, t.hour);
    Put<uint64_t>(out, 16, t.records);
}

void EncodeSource(const std::string& handle, const ResumePosition& position,
                  uint8_t out[kResumeStampedSourceEntrySize]) {
    memset(out, 0, kResumeStampedSourceEntrySize);
    Put<uint32_t>(out, 0, kResumeEntryStampedSource);
    PutText(out, 8, kResumeHandleSize, handle.c_str());
    Put<int64_t>(out, 8 + kResumeHandleSize, position.fileModifiedNs);
    EncodeLogCheckpoint(position.record, out + 16 + kResumeHandleSize);
}

// The size of an entry of `type`; 0 for an unknown type.
size_t EntrySize(uint32_t type) {
    switch (type) {
        case kResumeEntryTable:
            return kResumeTableEntrySize;
        case kResumeEntrySource:
            return kResumeSourceEntrySize;
        case kResumeEntryStampedSource:
            return kResumeStampedSourceEntrySize;
        default:
            return 0;
    }
}

// The handle and position of a source entry of `type` (read whole).
SourceEntry DecodeSource(const uint8_t* entry, uint32_t type) {
    char handle[kResumeHandleSize];
    GetText(entry, 8, kResumeHandleSize, handle);
    SourceEntry source{handle, {}};
    size_t record = 8 + kResumeHandleSize;
    if (type == kResumeEntryStampedSource) {
        source.position.fileModifiedNs = Get<int64_t>(entry, record);
        record += 8;
    }
    DecodeLogCheckpoint(entry + record, &source.position.record);
    return source;
}

// The size and modification time (ns) of the file at `path`; false
// (errno set) when it cannot be examined.
bool StampOf(const char* path, uint64_t* size, int64_t* modifiedNs) {
    struct stat st;
    if (stat(path, &st) != 0) return false;
    *size = uint64_t(st.st_size);
    *modifiedNs = int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
    return true;
}

// Writes an entry and its check word; false when the write failed.
bool WriteEntry(const uint8_t* bytes, size_t size, FILE* file) {
    uint8_t check[kResumeCheckSize];
    Put<uint32_t>(check, 0, Crc32(bytes, size));
    return fwrite(bytes, 1, size, file) == size &&
           fwrite(check, 1, sizeof check, file) == sizeof check;
}

// Reads the rest of an entry whose first 8 bytes are in `entry`, and its
// check word: kRead, kTorn at the end of the file, or kDamaged.
enum class EntryRead { kRead, kTorn, kDamaged };
EntryRead ReadEntryRest(uint8_t* entry, size_t size, FILE* file) {
    uint8_t check[kResumeCheckSize];
    if (fread(entry + 8, 1, size - 8, file) != size - 8 ||
        fread(check, 1, sizeof check, file) != sizeof check)
        return EntryRead::kTorn;
    return Get<uint32_t>(check, 0) == Crc32(entry, size) ? EntryRead::kRead : EntryRead::kDamaged;
}

// Reads the file: false when there is none. A torn last entry (a kill while
// appending) is ignored; an unknown entry or one that fails its check ends
// the reading, and a table entry of an hour no day directory can name and a
// source entry whose handle is no valid handle are skipped (all journalled).
bool ReadResumeFile(const std::string& path, std::vector<TableEntry>* tables,
                    std::vector<SourceEntry>* sources) {
    FILE* file = MgxFile_Fopen(path.c_str(), "rb");
    if (file == nullptr) return false;
    char magic[sizeof kResumePointMagic];
    if (fread(magic, 1, sizeof magic, file) != sizeof magic ||
        memcmp(magic, kResumePointMagic, sizeof magic) != 0) {
        fclose(file);
        JOURNAL(JL_ALW, JS_ERRO, JC_DBMGR, "Ignoring resume point file '%s' of unknown format",
                path.c_str());
        return false;
    }
    uint8_t entry[kResumeStampedSourceEntrySize];
    for (uint64_t at = sizeof kResumePointMagic; fread(entry, 1, 8, file) == 8;) {
        const uint32_t type = Get<uint32_t>(entry, 0);
        const size_t size = EntrySize(type);
        if (size == 0) {
            JOURNAL(JL_ALW, JS_ERRO, JC_DBMGR,
                    "Ignoring the rest of resume point file '%s' from an entry of unknown type %u",
                    path.c_str(), type);
            break;
        }
        const EntryRead read = ReadEntryRest(entry, size, file);
        if (read == EntryRead::kTorn) break;
        if (read == EntryRead::kDamaged) {
            JOURNAL(JL_ALW, JS_ERRO, JC_DBMGR,
                    "Ignoring the rest of resume point file '%s' from a damaged entry at byte %llu",
                    path.c_str(), static_cast<unsigned long long>(at));
            break;
        }
        at += size + kResumeCheckSize;
        if (type == kResumeEntryTable) {
            const int64_t hour = Get<int64_t>(entry, 8);
            // A day directory is named by its first hour's number in 32 bits:
            // an hour beyond them is none of the database's and would name
            // another hour's files.
            if (hour < 0 || DayOfHour(hour) > int64_t(UINT32_MAX)) {
                JOURNAL(JL_ALW, JS_ERRO, JC_DBMGR,
                        "Ignoring a table entry with an invalid hour %lld in resume point file "
                        "'%s'",
                        static_cast<long long>(hour), path.c_str());
                continue;
            }
            tables->push_back({hour, Get<uint32_t>(entry, 4) != 0, Get<uint64_t>(entry, 16)});
        } else {
            const SourceEntry source = DecodeSource(entry, type);
            const char* handle = source.handle.c_str();
            const LogCheckpoint& record = source.position.record;
            // The handle names the checkpoint file written back: one that is
            // no handle ("../", "/") would write outside the database.
            if (!IsValidDatabaseHandle(handle)) {
                JOURNAL(JL_ALW, JS_ERRO, JC_DBMGR,
                        "Ignoring a source entry with an invalid handle '%s' in resume point "
                        "file '%s'",
                        handle, path.c_str());
                continue;
            }
            // Its source opens the file and post-processes it: one outside
            // the directory the record names is none of the source's.
            if (!PathLiesBelow(record.directory, record.fileName)) {
                JOURNAL(JL_ALW, JS_ERRO, JC_DBMGR,
                        "Ignoring a source entry of '%s' naming file '%s' outside its directory "
                        "'%s' in resume point file '%s'",
                        handle, record.fileName, record.directory, path.c_str());
                continue;
            }
            sources->push_back(source);
        }
    }
    fclose(file);
    return true;
}

// Cuts the record file of one listed table back to `records` and marks the
// hour for the repair. False (journalled) when that failed.
bool RestoreTable(ProfileContext* context, const TableEntry& t) {
    char path[kDatabasePathSize] = "";
    if (OpenDatabaseFile(context, t.hour, DFK_RECORDS, DFM_EXISTS, nullptr, nullptr, path,
                         t.video) != DFR_OPENED)
        return true;  // expired since, or never written
    uint64_t size = 0;
    if (!MgxFile_Stat(path, &size, nullptr, nullptr, nullptr)) return false;
    // Compared in records first: a count beyond the file keeps it whole, and
    // a crafted huge count never wraps round to a small byte count.
    const uint64_t recordSize = context->layout.recordSize;
    const uint64_t keep =
        recordSize != 0 && t.records <= size / recordSize ? t.records * recordSize : size;
    if (size > keep) {
        // Not synced here: the marker made below has the repair rebuild the
        // hour and close it, and the close forces its records to disk
        // (CloseLogTable) before the load writes its first point.
        FILE* file = MgxFile_Fopen(path, "r+b");
        const bool cut = file != nullptr && MgxFile_Truncate(file, keep);
        if (file != nullptr) fclose(file);
        if (!cut) {
            JOURNAL(JL_ALW, JS_ERRO, JC_DBMGR, "Failed to cut log records '%s' back to %llu (%d)",
                    path, static_cast<unsigned long long>(t.records), errno);
            return false;
        }
        JOURNAL(JL_NOR, JS_INFO, JC_DBMGR,
                "Cut log records '%s' back to the resume point (%llu of %llu records)", path,
                static_cast<unsigned long long>(t.records),
                static_cast<unsigned long long>(size / context->layout.recordSize));
    }
    // The repair rebuilds the hour's sums and counters from what remains.
    FILE* marker = nullptr;
    if (OpenDatabaseFile(context, t.hour, DFK_IN_PROGRESS, DFM_WRITE, nullptr, &marker, path,
                         t.video) != DFR_CREATED)
        return false;
    fclose(marker);
    return true;
}

// True (journalled) when the local file a position names was post-processed
// after the point: it is gone, or the name is another file's now. Its lines
// are all in the records, so the position goes; a new file of the name is
// then listed and read from its start.
bool PositionFileFinished(const ProfileContext* context, const SourceEntry& source) {
    const ResumePosition& position = source.position;
    if (position.fileModifiedNs == 0 || position.record.kind != TK_DIRECTORY_SOURCE) return false;
    uint64_t size = 0;
    int64_t modifiedNs = 0;
    if (!StampOf(position.record.fileName, &size, &modifiedNs)) {
        if (errno != ENOENT) return false;  // the source journals what it meets
        JOURNAL(JL_NOR, JS_INFO, JC_DBMGR,
                "Resume point of log source '%s:%s' names file '%s', which was finished since: "
                "its position is dropped",
                context->Label().c_str(), source.handle.c_str(), position.record.fileName);
        return true;
    }
    if (size == position.record.fileSize && modifiedNs == position.fileModifiedNs) return false;
    JOURNAL(JL_NOR, JS_INFO, JC_DBMGR,
            "Resume point of log source '%s:%s' names file '%s', which is another file now: "
            "it is read from its start",
            context->Label().c_str(), source.handle.c_str(), position.record.fileName);
    return true;
}

void WriteCheckpointOf(ProfileContext* context, const SourceEntry& source) {
    char path[kLogPathSize];
    bool created = false;
    if (!MakeCheckpointPath(context->rootDirectory, source.handle.c_str(), path) ||
        WriteCheckpointRecord(path, source.position.record, &created) != 0)
        JOURNAL(JL_ALW, JS_ERRO, JC_DBMGR,
                "Failed to restore the checkpoint of log source '%s:%s' from the resume point",
                context->Label().c_str(), source.handle.c_str());
}

// The checkpoint files of the database directory (read, not removed). A
// local file named gets its modification time now: the point that holds it
// then tells it from a new file of that name after its post action.
void ReadCheckpointFiles(ProfileContext* context, std::map<std::string, ResumePosition>* out) {
    DirIterator* dir = OpenDir(context->rootDirectory);
    if (dir == nullptr) return;
    const size_t suffix = strlen(kCheckpointSuffix);
    while (const char* name = ReadDir(dir)) {
        const size_t length = strlen(name);
        if (length <= suffix || strcmp(name + length - suffix, kCheckpointSuffix) != 0) continue;
        const std::string path = PathIn(context, name);
        FILE* file = MgxFile_Fopen(path.c_str(), "rb");
        if (file == nullptr) continue;
        uint8_t bytes[kLogCheckpointSize];
        const bool whole = fread(bytes, 1, sizeof bytes, file) == sizeof bytes;
        fclose(file);
        if (!whole) continue;
        ResumePosition position;
        DecodeLogCheckpoint(bytes, &position.record);
        uint64_t size = 0;
        if (position.record.kind == TK_DIRECTORY_SOURCE)
            StampOf(position.record.fileName, &size, &position.fileModifiedNs);
        (*out)[std::string(name, length - suffix)] = position;
    }
    CloseDir(dir);
}

// The open tables and their record counts. The caller holds ltcProfileModify.
std::vector<TableEntry> OpenTables(ProfileContext* context) {
    std::vector<TableEntry> tables;
    ScopedMutexLock inner(context->ltcProfileAccess);
    for (LogTableIndex* node = context->openTablesHead; node != nullptr; node = node->next)
        tables.push_back({node->hour, node->video != 0, node->table->recordCount});
    return tables;
}

// Replaces the file. The caller holds ltcProfileModify (no table opens
// meanwhile).
bool ReplaceResumeFile(ProfileContext* context, const std::vector<TableEntry>& tables,
                       const std::map<std::string, ResumePosition>& positions) {
    const std::string path = PathIn(context, kResumePointFileName);
    const std::string temporary = PathIn(context, kResumePointTemporaryName);
    FILE* file = MgxFile_Fopen(temporary.c_str(), "wb", 0600);
    if (file == nullptr) {
        JOURNAL(JL_ALW, JS_ERRO, JC_DBMGR, "Failed to create (%d) resume point file '%s'", errno,
                temporary.c_str());
        return false;
    }
    bool written =
        fwrite(kResumePointMagic, 1, sizeof kResumePointMagic, file) == sizeof kResumePointMagic;
    for (const TableEntry& t : tables) {
        uint8_t bytes[kResumeTableEntrySize];
        EncodeTable(t, bytes);
        written = written && WriteEntry(bytes, sizeof bytes, file);
    }
    for (const auto& [handle, position] : positions) {
        uint8_t bytes[kResumeStampedSourceEntrySize];
        EncodeSource(handle, position, bytes);
        written = written && WriteEntry(bytes, sizeof bytes, file);
    }
    written = written && MgxFile_Sync(file);
    written = fclose(file) == 0 && written;
    // Durable before a source acts on it (post action, history): a power
    // cut must not bring back a point that still names a finished file.
    if (written && MgxFile_RenameDurably(temporary.c_str(), path.c_str(), true)) return true;
    JOURNAL(JL_ALW, JS_ERRO, JC_DBMGR, "Failed to write (%d) resume point file '%s'", errno,
            path.c_str());
    MgxFile_Remove(temporary.c_str());
    return false;
}

}  // namespace

// ---------------------------------------------------------------------------
// The database's side
// ---------------------------------------------------------------------------

void ApplyResumePoint(ProfileContext* context) {
    std::vector<TableEntry> tables;
    std::vector<SourceEntry> sources;
    if (!ReadResumeFile(PathIn(context, kResumePointFileName), &tables, &sources)) return;
    JOURNAL(JL_ALW, JS_WARN, JC_DBMGR,
            "Database '%s' was not closed cleanly: restoring its resume point",
            context->Label().c_str());
    // The first count of a table is its count at the point; later entries
    // of the same table are reopenings after it.
    std::set<std::pair<int64_t, bool>> seen;
    for (const TableEntry& t : tables)
        if (seen.insert({t.hour, t.video}).second) RestoreTable(context, t);
    for (const SourceEntry& source : sources)
        if (!PositionFileFinished(context, source)) WriteCheckpointOf(context, source);
}

bool StartResumePoint(ProfileContext* context) {
    auto* state = new ResumePointState;
    ReadCheckpointFiles(context, &state->positions);
    bool written;
    {
        ScopedMutexLock outer(context->ltcProfileModify);
        written = ReplaceResumeFile(context, OpenTables(context), state->positions);
    }
    if (!written) {
        delete state;
        return false;
    }
    context->resumePoint = state;
    return true;
}

void EndResumePoint(ProfileContext* context, bool closedCleanly) {
    if (context->resumePoint == nullptr) return;
    delete context->resumePoint;
    context->resumePoint = nullptr;
    // Durably: a point back after a power cut would cut away what the clean
    // close saved after it, and name files finished since.
    if (closedCleanly) MgxFile_RemoveDurably(PathIn(context, kResumePointFileName).c_str());
}

// ---------------------------------------------------------------------------
// The log entry processor's side
// ---------------------------------------------------------------------------

bool ResumePointDue(const ProfileContext* context) {
    const ResumePointState* state = context->resumePoint;
    return state != nullptr && state->requested.load() > state->written.load() &&
           state->sourcesInFile.load() == 0;
}

void WriteResumePoint(ProfileContext* context) {
    ResumePointState* state = context->resumePoint;
    if (state == nullptr) return;
    // A source that began a file since the flush was decided may have
    // records in the tables that no position covers: no point then.
    if (state->sourcesInFile.load() != 0) return;
    // Every request up to `target` registered its position before it was
    // counted.
    const uint64_t target = state->requested.load();
    std::map<std::string, ResumePosition> positions;
    {
        ScopedMutexLock lock(&state->lock);
        positions = state->positions;
    }
    {
        ScopedMutexLock outer(context->ltcProfileModify);
        // Never durable before what it names: the records, bag texts and
        // dataset items the listed counts and positions cover.
        if (SyncDataSets(context) != RC_SUCCESS || SyncOpenLogTables(context) != RC_SUCCESS ||
            !ReplaceResumeFile(context, OpenTables(context), positions))
            return;
        state->written.store(target);
    }
    WakeResumePointWaiters(context);
}

void WakeResumePointWaiters(ProfileContext* context) {
    if (ResumePointState* state = context->resumePoint) state->waiters.WakeAll();
}

void NoteLogTableOpened(ProfileContext* context, int64_t hour, bool video, uint32_t records) {
    if (context->resumePoint == nullptr) return;
    const std::string path = PathIn(context, kResumePointFileName);
    FILE* file = MgxFile_Fopen(path.c_str(), "ab", 0600);
    uint8_t bytes[kResumeTableEntrySize];
    EncodeTable({hour, video, records}, bytes);
    // On disk before any record of the table: one that reached the disk
    // without it would be kept, and counted again, after a power cut.
    const bool written =
        file != nullptr && WriteEntry(bytes, sizeof bytes, file) && MgxFile_Sync(file);
    const bool closed = file == nullptr || fclose(file) == 0;
    if (!written || !closed)
        JOURNAL(JL_ALW, JS_ERRO, JC_DBMGR, "Failed to append (%d) to resume point file '%s'", errno,
                path.c_str());
}

// ---------------------------------------------------------------------------
// The log source's side
// ---------------------------------------------------------------------------

void EnterResumeFile(ProfileContext* context) {
    if (context->resumePoint != nullptr) context->resumePoint->sourcesInFile.fetch_add(1);
}

void LeaveResumeFile(ProfileContext* context) {
    if (context->resumePoint != nullptr) context->resumePoint->sourcesInFile.fetch_sub(1);
}

uint64_t RequestResumePoint(ProfileContext* context, const char* handle,
                            const ResumePosition* position) {
    ResumePointState* state = context->resumePoint;
    if (state == nullptr) return 0;
    {
        ScopedMutexLock lock(&state->lock);
        if (position != nullptr)
            state->positions[handle] = *position;
        else
            state->positions.erase(handle);
    }
    return state->requested.fetch_add(1) + 1;
}

bool ResumePointWritten(const ProfileContext* context, uint64_t ticket) {
    const ResumePointState* state = context->resumePoint;
    return state == nullptr || state->written.load() >= ticket;
}

void ListResumePointWaiter(ProfileContext* context, VMTTask* task) {
    if (ResumePointState* state = context->resumePoint) state->waiters.List(task);
}

void UnlistResumePointWaiter(ProfileContext* context, VMTTask* task) {
    if (ResumePointState* state = context->resumePoint) state->waiters.Unlist(task);
}

void ForgetResumePosition(ProfileContext* context, const char* handle) {
    RequestResumePoint(context, handle, nullptr);
}
