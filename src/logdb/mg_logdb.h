// The files of a log database: where each lives, the one function through
// which every part of the server opens, creates, tests, renames or deletes
// them (OpenDatabaseFile), and the byte layouts of the two files no other
// component owns, the record file ".main" and the hour-sums file ".sum".
//
// Directory layout ("/" separated, every directory path ends in "/"):
//   <root>/                 the database directory: one "<fields>.set" file
//                           per dataset
//   <root>/main/, video/    the part directories of a v9_2 database; in any
//                           other layout both parts are <root>/ itself
//   <part>/<day>/           one directory per UTC day, named by the day's
//                           first hour number ("%u")
//   <part>/<day>/<h>.main   records of hour h of the day (0..23)
//             <h>.sum       hour sums
//             <h><fields>[_<n>_<id>].cnt   hour counters of a dataset
//             <h>.bag, <h>.uix             string bag, user index
//             <h>.hip       exists while the hour's table is open; found at
//                           load, it means the hour needs repair
//             <h>.main.back copy of the records during optimisation
//             <fields>.dct  day counters of a dataset
// <fields> is "%02d" of the dataset's first field index, then of its second
// and third when used: fields 3 and 12 give "0312".
//
// Hour numbers are whole hours since 1970-01-01 00:00 UTC, carried as int64.
// Every file is a little-endian byte image.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <vector>

#include "core/mg_result.h"

class ProfileContext;
struct DataSet;

// ---------------------------------------------------------------------------
// Hours and days
// ---------------------------------------------------------------------------

constexpr int64_t kSecondsPerHour = 3600;
constexpr int64_t kHoursPerDay = 24;

// The hour number of a time in seconds since 1970 (rounded down).
int64_t HourNumberOfTime(int64_t seconds);
// The start time in seconds of an hour.
inline int64_t HourStartTime(int64_t hour) { return hour * kSecondsPerHour; }
// The day of an hour: the hour number of the day's first hour.
int64_t DayOfHour(int64_t hour);
// The hour of its day, 0..23.
uint32_t HourOfDay(int64_t hour);

// ---------------------------------------------------------------------------
// OpenDatabaseFile
// ---------------------------------------------------------------------------

// Paths of database files are built in (and copied into) buffers of this
// size: at most 511 characters.
constexpr size_t kDatabasePathSize = 512;

// Kinds of database files (`DatabaseFileKind`); kinds 5 and 7 to 11 do not
// exist and are refused.
enum DatabaseFileKind : int {
    DFK_HOUR_SUMS = 0,       // "%u.sum"
    DFK_RECORDS = 1,         // "%u.main"
    DFK_HOUR_COUNTERS = 2,   // "%u<fields>[_%d_%u].cnt" (needs the dataset)
    DFK_DATASET = 3,         // "<fields>.set" in the root (needs the dataset)
    DFK_STRING_BAG = 4,      // "%u.bag"
    DFK_USER_INDEX = 6,      // "%u.uix"
    DFK_DAY_COUNTERS = 12,   // "<fields>.dct" (needs the dataset)
    DFK_IN_PROGRESS = 13,    // "%u.hip"
    DFK_RECORDS_BACKUP = 14, // "%u.main.back"
};

// What OpenDatabaseFile does (`mode`).
enum DatabaseFileMode : int {
    DFM_DELETE = 0,       // remove the file
    DFM_READ = 1,         // "rb"
    DFM_WRITE = 2,        // "wb": create or truncate
    DFM_UPDATE = 3,       // "r+b", or "w+b" when the file does not exist
    DFM_APPEND = 4,       // "ab"
    DFM_EXISTS = 5,       // test only
    DFM_RENAME_BACKUP = 6 // rename to the path + ".back"
};

// Results: positive success, 0 "absent" (DFM_EXISTS), negative failure.
enum DatabaseFileResult : int {
    DFR_ABSENT = 0,
    DFR_OPENED = 1,           // read, existing file updated, or exists
    DFR_CREATED = 2,          // written, or created for update
    DFR_APPENDING = 3,
    DFR_DELETED = 4,
    DFR_RENAMED = 5,
    DFR_NO_DATASET = -1,      // kinds 2, 3, 12 without a dataset
    DFR_NO_DAY_DIRECTORY = -2,// the day directory of a ".hip" create failed
    DFR_WRITE_FAILED = -3,    // DFM_WRITE, DFM_UPDATE
    DFR_READ_FAILED = -4,     // DFM_READ, DFM_APPEND
    DFR_DELETE_FAILED = -5,
    DFR_INVALID = -6,         // unknown kind or mode, or no context
    DFR_RENAME_FAILED = -7,
};

// Builds the path of the file of `kind` for `hour` (the video part when
// `video` is set; kind 3 ignores both), then acts by `mode`. `dataSet` is
// required by kinds 2, 3 and 12. For kind 2, `suffix` puts "_<n>_<id>"
// before ".cnt". `path` (kDatabasePathSize bytes, may be null) receives the
// path as far as it was built, also on failure; `*stream` (may be null)
// receives the opened stream, or null when none was opened; the caller
// fcloses it.
//
// Only a kind-13 create makes a directory (the day directory, made durable:
// its part directory synced); every other create in a missing day directory
// fails. DFM_UPDATE creates a file only
// when none exists: an existing file that cannot be opened for update is
// never truncated. A path that would not fit kDatabasePathSize fails like
// an open that fails (errno ENAMETOOLONG) and touches no file. Failed
// creates, updates and appends and an unknown mode are journalled (level 0,
// ERRO, DATAB) with the path, the kind and errno.
int OpenDatabaseFile(ProfileContext* context, int64_t hour, int kind, int mode,
                     const DataSet* dataSet, FILE** stream, char* path, bool video, int n = 0,
                     bool suffix = false, uint32_t id = 0);

// ---------------------------------------------------------------------------
// The ".main" record and ".sum" layouts
// ---------------------------------------------------------------------------
//
// A ".main" file has no header: it is a run of fixed-size records, numbered
// from 0 in the order written (the user index addresses them so):
//   offset 0              u32  second of the entry's time within the hour
//   offset 4              u32  check word: 0, except the record that fills a
//                              1024-record write buffer, which carries the
//                              CRC-32 of its own bytes from offset 8 on
//                              (never verified when reading)
//   offset 8              S x u32  one value per data field, in field order:
//                              a dataset id, the packed category ids (first
//                              in the lowest byte), a string-bag offset, or 0
//   offset 8 + 4 S        C x int64  the stored counters, in order; the first
//                              is the request count (CI_HITS)
// S = data fields (first data field up to the first counter field), C =
// stored counters (not calculated).
//
// A ".sum" file is exactly C int64 values, the hour's sums of each counter in
// order (the first is its request count); a missing or short file reads as
// zeros.

// The counter that every record and hour sums start with: the request count.
constexpr uint32_t CI_HITS = 0;
// Records per write buffer of the log entry processor; the record that fills
// one carries a check word.
constexpr uint32_t kRecordsPerWriteBuffer = 1024;
// Offset of the data values within a record.
constexpr uint32_t kMainRecordHeaderSize = 8;

// 8 + 4 x dataFields + 8 x storedCounters.
constexpr uint32_t MainRecordSize(uint32_t dataFields, uint32_t storedCounters) {
    return kMainRecordHeaderSize + 4 * dataFields + 8 * storedCounters;
}
// 8 x storedCounters.
constexpr uint32_t HourSumsSize(uint32_t storedCounters) { return 8 * storedCounters; }

// Writes one record of `dataFields` values and `counterCount` counters into
// `record` (MainRecordSize bytes). With `checkWord`, the check word is the
// CRC-32 of the record from offset 8 to its end; otherwise 0.
void EncodeMainRecord(uint8_t* record, uint32_t secondOfHour, const uint32_t* values,
                      uint32_t dataFields, const int64_t* counters, uint32_t counterCount,
                      bool checkWord);
// The value of database field `field` in `record`: the u32 at 8 + 4 x
// (field - first data field); 0 for a field that is not a data field (the
// record holds no value for it).
uint32_t MainRecordValue(const ProfileContext* context, const uint8_t* record, int32_t field);
// The `counterCount` counters of a record of `dataFields` values, copied
// into `counters` (a record's counters need not be 8-byte aligned).
void DecodeMainRecordCounters(const uint8_t* record, uint32_t dataFields, int64_t* counters,
                              uint32_t counterCount);

// Counters of up to this many fields are decoded on the stack.
constexpr uint32_t kStackRecordCounters = 32;

// The counters of one main record of a database, decoded into the object
// itself unless the database has unusually many. Data() stays valid until
// the next Decode or the object's end; not copyable, since it may point
// into the object.
class RecordCounters {
public:
    RecordCounters() = default;
    RecordCounters(const RecordCounters&) = delete;
    RecordCounters& operator=(const RecordCounters&) = delete;

    // Decodes the counters of `record`, laid out as `context`'s main
    // records. RC_SUCCESS, or RC_OUT_OF_MEMORY (nothing decoded).
    int Decode(const ProfileContext* context, const uint8_t* record);
    const int64_t* Data() const { return m_counters; }

private:
    int64_t m_stack[kStackRecordCounters];
    std::vector<int64_t> m_heap;
    int64_t* m_counters = m_stack;
};
// Reads the `counterCount` hour sums from `file` (at its current position;
// null reads nothing) into `sums`; values the file does not hold are 0.
// Returns the number of values read.
uint32_t ReadHourSums(FILE* file, int64_t* sums, uint32_t counterCount);
// Writes the `counterCount` sums at the file's current position; false when
// the write fails.
bool WriteHourSums(FILE* file, const int64_t* sums, uint32_t counterCount);
