// The log entry: one parsed W3C log line on its way from a log source to the
// log entry processors.
//
// A LogEntry is one block whose size the database's field model fixes
// (FieldLayout, mg_db_fields.h): the fixed header below (kLogEntryHeaderSize
// bytes), then three arrays at the layout's byte positions:
//   values    K char pointers, one per column of a parsed entry (internal and
//             data fields, then the stored counters), NUL-terminated texts;
//             null when the log line has no such column or its value is "-"
//   lengths   K int32 byte lengths of those values
//   counters  C int64 values of the stored counters, in counter order
// Column c is database field c + firstInternalField.
//
// Two kinds of entries exist:
//   - the log source's own reusable buffer (CreateLogEntry): its values point
//     into the source's hold buffer and are valid only until the source reads
//     its next line; it is never queued itself;
//   - copies (CopyLogEntry): the record followed by a copy of the line text,
//     with every value that pointed into the line moved into that copy. Only
//     copies carry the copy flag; they are what the page-view cache keeps and
//     the log entry processors queue, and whoever holds one last frees it
//     (FreeLogEntryCopy).
// A log source's own entry owns its three texts (search term, page host,
// stream name): they are malloc'd and freed at its reset; a copy carries
// them in its own block.
// An entry is used by one thread at a time; nothing here locks.
#pragma once

#include <cstddef>
#include <cstdint>

#include "logdb/mg_db_fields.h"

class ProfileContext;
struct ClientGroup;  // page-view client group of the page-view cache

struct LogEntry {
    int64_t time;        // seconds since 1970 UTC
    uint8_t pageView;    // set by the page-view step
    uint8_t streaming;   // 1 streaming entry; also the part it is queued for (0 main, 1 video)
    int32_t status;      // sc_status, -1 when the column is absent (0 in roamlet databases)
    char* lineStart;     // the line text (inside the hold buffer, or inside a copy)
    char* lineEnd;       // where tokenizing stopped
    LogEntry* previous;  // links of a client group's pending list
    LogEntry* next;
    uint8_t copy;  // 1 in copies, which own their line text
    // In a copy, the bytes of text behind its record: the line with its
    // terminator, then the texts it carries.
    uint32_t textBytes;
    ClientGroup* clientGroup;
    // Texts the tokenizer and the page-view step make for a log source's own
    // entry (malloc'd, freed at its reset); null in copies, which carry them
    // in their block.
    char* searchTerm;
    char* pageHost;
    char* streamName;
};
static_assert(sizeof(LogEntry) == kLogEntryHeaderSize,
              "the field layout places the value arrays right after the header");

// Bytes of one entry of a database with this layout (header and arrays).
inline size_t LogEntrySize(const FieldLayout& layout) {
    return size_t(layout.entryCountersOffset) + layout.counterBytes;
}
inline char** LogEntryValues(LogEntry* entry, const FieldLayout& layout) {
    return reinterpret_cast<char**>(reinterpret_cast<char*>(entry) + layout.entryValuesOffset);
}
inline int32_t* LogEntryLengths(LogEntry* entry, const FieldLayout& layout) {
    return reinterpret_cast<int32_t*>(reinterpret_cast<char*>(entry) + layout.entryLengthsOffset);
}
inline int64_t* LogEntryCounters(LogEntry* entry, const FieldLayout& layout) {
    return reinterpret_cast<int64_t*>(reinterpret_cast<char*>(entry) + layout.entryCountersOffset);
}

// A zeroed entry of the database's size, or null when memory runs out. The
// caller owns it and frees it with DestroyLogEntry.
LogEntry* CreateLogEntry(const ProfileContext* database);
// Frees the entry's owned texts and the entry (copy or not). Null is allowed.
void DestroyLogEntry(LogEntry* entry);
// Frees the three owned texts and zeroes the whole entry (`size` bytes,
// LogEntrySize of its database).
void ResetLogEntry(LogEntry* entry, size_t size);

// A copy of `entry` of `database`'s size, followed by the line text from
// lineStart to lineEnd (NUL-terminated) and the entry's owned texts (of a
// copy, the texts it carries): values pointing into any of them point into
// the new copy, other values (constant texts) are kept; the copy flag is
// set, the pending-list links and the owned-text pointers cleared. The
// entry keeps its owned texts: a copy is freed on another thread, and texts
// freed there went back to the reader's heap under its lock, one at a time.
// Null, `entry` unchanged, when memory runs out.
LogEntry* CopyLogEntry(LogEntry* entry, const ProfileContext* database);
// Frees a copy; an entry without the copy flag (a log source's own buffer)
// is left alone. Null is allowed.
void FreeLogEntryCopy(LogEntry* entry);

// A copy lent by a log source to its entry hook (an entry tokenized ahead,
// mg_tokenize_ahead.h): whatever keeps it takes it (TakeLogEntry, or
// queueing it) instead of copying it again; if nothing does, the lender
// frees it when the hook returns. One loan per thread at a time, from
// LendLogEntry to EndLogEntryLoan, on the lender's thread.
void LendLogEntry(LogEntry* copy);
// Whether `entry` is the copy lent on this thread; if so the caller now
// owns it and the loan ends.
bool TakeLentLogEntry(const LogEntry* entry);
// `entry` as a copy the caller owns: the lent copy itself, else a new copy
// (CopyLogEntry, null when memory runs out).
LogEntry* TakeLogEntry(LogEntry* entry, const ProfileContext* database);
// Ends this thread's loan: the lent copy when nothing took it (the caller
// frees it), else null.
LogEntry* EndLogEntryLoan();
