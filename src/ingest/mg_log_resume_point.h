// Exact resume after a kill: the resume point of a database.
//
// Why. Hour tables reach their files whenever a record write buffer fills
// or a table is closed for room, while a log source says how far it read
// only when it stops cleanly. After a kill the record files held entries of
// lines that no checkpoint covered, the file was read again from its start
// and those entries were counted twice. The resume point ties the record
// files and the sources' positions together.
//
// The point. A log entry processor task takes it while it holds the
// database for a flush and no file source has entries of an unfinished file
// in the tables: the datasets and every open hour table are saved, and
// "<database directory>logresume.dat" is replaced (through
// "logresume.tmp", synced, renamed) by a file that names
//   - every open hour table with its record count, and
//   - every source position registered with the database: the checkpoint
//     record of a source that read a file up to a line and has not yet
//     finished with it (a stop in the middle of a file, or an end of file
//     whose post action is still to come).
// An hour table opened after the point appends its record count at open to
// the file before any record goes in. So every record on disk lies within
// a listed table's count, or belongs to a line after the listed positions
// (or to a file no position names, which is read again from its start).
//
// Power cuts. What the system has not forced to disk may be lost, and a
// rename may be undone, so the point is never durable before what it names:
// before the file is replaced, the records and string-bag texts of every
// open table and the items of every dataset file are synced (a table whose
// files are on disk already is not synced again; the hours the log has left
// were synced when they were saved ahead, SaveLeftHourTables), and the new
// file is synced and renamed durably (its directory synced) before any
// source acts on it. An appended table entry is synced before the table's
// first record can be. A closed table's files are on disk before its
// marker goes (CloseLogTable), a source's post action and history record
// before it reads on, and the clean close's removal of the file is durable.
// At a restore, the records cut away stay cut: the repair closes each cut
// hour, forcing its records to disk, before the load writes its first point.
//
// Restoring. A database that opens and finds the file was not closed
// cleanly. Before its hours are discovered, every listed record file is cut
// back to its first listed count and gets its ".hip" marker, so the repair
// rebuilds its sums, counters and index from the records that remain; every
// listed position is written back as its source's checkpoint file. The
// sources then read on from exactly those lines.
//
// Finished files. A source's post action (rename, delete, move) comes after
// the point that holds its position and before the next point, which no
// longer does: a kill in between leaves a point naming a file that was
// post-processed, whose name a new file may take meanwhile. So a position
// records the modification time of a local file beside its size, and one
// whose file is gone, or is another file now (size or time differ), is
// dropped when restoring (journalled): the lines it names are all in the
// records, and a new file of that name is read from its start. A kill
// before the post action finds the same file and post-processes it without
// reading a line again.
//
// Sources. A file source counts in the database's sources-in-file from its
// first line of a file until, at the close of that file, it has queued
// everything it read, registered its position and asked for a point
// (RequestResumePoint); it closes the file (post action, checkpoint,
// history) only once a point at or after its request is written. A
// position is forgotten once its file's post action is done, and a point
// without it asked for.
//
// Lifetime. StartResumePoint writes the first point when the database
// opens (positions: the checkpoint files found then); EndResumePoint
// deletes the file when the database closed cleanly. While the file exists
// it is the truth about what the database holds.
//
// File layout, little-endian, after the 8-byte magic "VMTRSP2\0":
//   table entry:  u32 1, u32 video, i64 hour number, u64 record count
//   source entry: u32 3, u32 0, char[48] source handle, i64 modification
//                 time of its local file in ns (0: unknown), LOG_CHECKPOINT
//                 record (kLogCheckpointSize bytes)
//   source entry without the time (written before it was kept; still
//   read): u32 2, u32 0, char[48] source handle, LOG_CHECKPOINT record
// each followed by the CRC-32 of its bytes. The file tells the open which
// records to cut away, so an entry that fails its check is never applied:
// the reading ends there (journalled), as it does at an unknown entry.
//
// Exactness needs the record files (save_detail_data on, the default).
// MG link sources keep their own acknowledgements and take no part.
#pragma once

#include <cstdint>

#include "ingest/mg_log_checkpoint.h"

class ProfileContext;
struct VMTTask;

// ---------------------------------------------------------------------------
// Constants
// ---------------------------------------------------------------------------

// The file and its temporary, in the database directory.
constexpr char kResumePointFileName[] = "logresume.dat";
constexpr char kResumePointTemporaryName[] = "logresume.tmp";
constexpr char kResumePointMagic[8] = {'V', 'M', 'T', 'R', 'S', 'P', '2', '\0'};
constexpr uint32_t kResumeEntryTable = 1;
constexpr uint32_t kResumeEntrySource = 2;
constexpr uint32_t kResumeEntryStampedSource = 3;
constexpr size_t kResumeTableEntrySize = 24;
constexpr size_t kResumeHandleSize = 48;
constexpr size_t kResumeSourceEntrySize = 8 + kResumeHandleSize + kLogCheckpointSize;
constexpr size_t kResumeStampedSourceEntrySize = kResumeSourceEntrySize + 8;
// The CRC-32 that follows each entry.
constexpr size_t kResumeCheckSize = 4;
// A source waiting for a point, once the processors wrote all it queued,
// queues a fresh flush marker at once and then this often (seconds), in
// case its marker met the database busy; it gives up and closes its file anyway after
// kResumePointMaxWait seconds more (journalled).
constexpr int64_t kResumePointRetry = 1;
constexpr int64_t kResumePointMaxWait = 60;

// A source's position: the checkpoint record of its file and, for a local
// file, the file's modification time (ns) when it was opened (or, for a
// checkpoint file found at the start, then); 0 unknown (an FTP file, a
// file that could not be examined, a point of an earlier version).
struct ResumePosition {
    LogCheckpoint record;
    int64_t fileModifiedNs = 0;
};

// ---------------------------------------------------------------------------
// The database's side (the database loader)
// ---------------------------------------------------------------------------

// Restores the point a database left when it was not closed cleanly (see
// the top of this file); a position of a finished file is dropped. Call
// after the field model is read and before the hours are discovered.
// Failures are journalled; what could not be restored stays as it was.
void ApplyResumePoint(ProfileContext* context);
// Creates the database's resume state and writes its first point: the
// open hour tables and, as positions, the checkpoint files found. Call
// once the database is open, before any source loads. False (journalled)
// when the point cannot be written: the database then runs without exact
// resume.
bool StartResumePoint(ProfileContext* context);
// Frees the resume state; with `closedCleanly` (every table saved) the
// file is deleted too.
void EndResumePoint(ProfileContext* context, bool closedCleanly);

// ---------------------------------------------------------------------------
// The log entry processor's side
// ---------------------------------------------------------------------------

// True when a source waits for a point and none is blocked by a source in
// the middle of a file.
bool ResumePointDue(const ProfileContext* context);
// Writes the point. Only right after the datasets and every hour table were
// saved, while every processor task holds the database. Takes
// ltcProfileModify. A failure is journalled and leaves the waiters waiting.
void WriteResumePoint(ProfileContext* context);
// Makes the tasks waiting for a point ready (ListResumePointWaiter): called
// once a source's last batch in flight is released, while the database is
// still in use.
void WakeResumePointWaiters(ProfileContext* context);
// Installed as the hour tables' open observer: appends the table's record
// count at open to the file. Called under ltcProfileModify.
void NoteLogTableOpened(ProfileContext* context, int64_t hour, bool video, uint32_t records);

// ---------------------------------------------------------------------------
// The log source's side (its own task)
// ---------------------------------------------------------------------------

// A file source begins to queue entries of a file (once per file) / has
// queued all of them.
void EnterResumeFile(ProfileContext* context);
void LeaveResumeFile(ProfileContext* context);
// Registers `position` (null: the source has no position) for `handle` and
// asks for a point. Returns the ticket to wait for; 0 when the database
// runs without exact resume (nothing to wait for).
uint64_t RequestResumePoint(ProfileContext* context, const char* handle,
                            const ResumePosition* position);
// True once a point covering `ticket` is written.
bool ResumePointWritten(const ProfileContext* context, uint64_t ticket);
// A source's task that waits for a point sleeps in a timed wait instead of
// running again and again: it is listed from before it looks at the point
// and its batches until it goes on, and the listed tasks are made ready
// when a point is written and when a source's last batch in flight is
// written (WakeResumePointWaiters).
void ListResumePointWaiter(ProfileContext* context, VMTTask* task);
void UnlistResumePointWaiter(ProfileContext* context, VMTTask* task);
// Forgets the position of `handle` (its file's post action is done) and
// asks for a point without it, written at the next flush marker; nothing
// waits for it.
void ForgetResumePosition(ProfileContext* context, const char* handle);
