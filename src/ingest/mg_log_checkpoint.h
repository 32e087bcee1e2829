// Where a log source continues: its checkpoint file and its queue of files.
//
// Checkpoint: when a file source stops in the middle of a file it writes
// one LOG_CHECKPOINT record to "<database directory><handle>_checkpoint.dat":
// the file, its size when listed and the number of lines read. The next load
// reads the record and deletes the file at once, queues that file alone and
// skips its first lines, so no line is read twice and none is lost. The
// record is written to "<name>.tmp" and renamed into place, so a crash while
// writing leaves either no checkpoint or a whole one, never a short file
// that would keep the source from loading.
//
// File queue: the files a run will read, as CACHE_NODE records in the order
// of the database's log ordering method. The queue belongs to one source's
// task; nothing here locks.
#pragma once

#include <cstddef>
#include <cstdint>

// ---------------------------------------------------------------------------
// Constants
// ---------------------------------------------------------------------------

// Bytes of a LOG_CHECKPOINT record on disk.
constexpr size_t kLogCheckpointSize = 1952;
// The only record version read.
constexpr uint16_t kLogCheckpointVersion = 2;
// Appended to the database directory and the source handle.
constexpr char kCheckpointFileSuffix[] = "_checkpoint.dat";
// Room for a path of the checkpoint, history and log files (511 characters
// and a NUL).
constexpr size_t kLogPathSize = 512;
// Field widths of the checkpoint record (with their NUL).
constexpr size_t kCheckpointHostSize = 512;
constexpr size_t kCheckpointPatternSize = 128;
constexpr size_t kCheckpointUserSize = 256;

// ---------------------------------------------------------------------------
// The checkpoint record
// ---------------------------------------------------------------------------

// A LOG_CHECKPOINT record. On disk, little-endian:
//   0 u16 version (2)          2 u16 kind (16 FTP, 17 local directory)
//   4 u8 compressed            5 u8 process subdirectories
//   6 u16 MG link ack id       8 u64 lines read (comments included)
//  16 u64 size when listed    24 u32 FTP port
//  28 char[512] FTP host     540 char[128] pattern
// 668 char[256] FTP user     924 char[512] directory (ends in '/')
// 1436 char[512] file (full path)   1948 4 zero bytes
// Texts are NUL-terminated and zero-padded; a decoded text always ends
// inside its field.
struct LogCheckpoint {
    uint16_t version = kLogCheckpointVersion;
    uint16_t kind = 0;
    uint8_t compressed = 0;
    uint8_t processSubdirectories = 0;
    uint16_t acknowledgementId = 0;
    uint64_t linesRead = 0;
    uint64_t fileSize = 0;
    uint32_t port = 0;
    char host[kCheckpointHostSize] = "";
    char pattern[kCheckpointPatternSize] = "";
    char user[kCheckpointUserSize] = "";
    char directory[kLogPathSize] = "";
    char fileName[kLogPathSize] = "";
};

void EncodeLogCheckpoint(const LogCheckpoint& record, uint8_t out[kLogCheckpointSize]);
void DecodeLogCheckpoint(const uint8_t in[kLogCheckpointSize], LogCheckpoint* record);

// "<directory><handle>_checkpoint.dat" into path (kLogPathSize bytes);
// false when it would not fit.
bool MakeCheckpointPath(const char* databaseDirectory, const char* handle, char* path);

// Writes the record to `path` (through "<path>.tmp", forced to disk and
// renamed durably: MgxFile_RenameDurably). 0, or the errno of
// the failing step; *created tells whether the file could be created at
// all (else the write failed).
int WriteCheckpointRecord(const char* path, const LogCheckpoint& record, bool* created);

// Steps of ReadCheckpointRecord that can fail.
enum CheckpointReadStep : int { CRS_NONE = 0, CRS_OPEN = 1, CRS_READ = 2, CRS_REMOVE = 3 };
// Reads the record at `path` and deletes the file (its directory synced).
// 0 with *record filled;
// ENOENT when there is no checkpoint (*step CRS_NONE); otherwise the errno
// of the failing step (*step says which; a short file is EIO at CRS_READ).
int ReadCheckpointRecord(const char* path, LogCheckpoint* record, CheckpointReadStep* step);

// ---------------------------------------------------------------------------
// The file queue
// ---------------------------------------------------------------------------

// Log ordering methods (database.options.log_ordering_method): how many
// trailing digits of the number before the extension count, or which text
// is compared.
enum LogOrderingMethod : uint32_t {
    LOM_NUMERIC = 0,
    LOM_MG_DEFAULT = 1,            // last 13 digits
    LOM_MG_DEFAULT_IGNORE_IP = 2,  // last 10
    LOM_JULIAN_YYYYJJJHHMMSS = 3,  // last 13
    LOM_JULIAN_YYJJJHHMMSS = 4,    // last 11
    LOM_JULIAN_JJJHHMMSS = 5,      // last 9
    LOM_DATE_YYYYMMDDHHMMSS = 6,   // last 14
    LOM_DATE_YYMMDDHHMMSS = 7,     // last 12
    LOM_DATE_MMDDHHMMSS = 8,       // last 10
    LOM_FILENAME = 9,              // the text from the last '/'
    LOM_PATH = 10,                 // the whole path
};

// One file waiting to be read.
struct CacheNode {
    CacheNode* next = nullptr;
    int32_t compressed = 0;
    uint64_t size = 0;               // when listed
    int64_t modifiedNs = 0;          // modification time when listed (0: unknown)
    int64_t key = 0;                 // numeric methods
    const char* sortText = nullptr;  // string methods: points into `name`
    char name[kLogPathSize] = "";    // full path
};

// The numeric sort key of `name` under `method` (0 to 8; any other value
// but 9 and 10 counts as 0). The number is the run of digits that ends at
// the extension of the name's last path component: the first ".log.gz", else
// the first ".log", else the last '.', else the end. Methods 1 to 8 keep only
// its last digits. No digits, or an extension at the start, give 0; a run
// too large for 63 bits saturates at INT64_MAX.
int64_t LogOrderingKey(uint32_t method, const char* name);

// The files of one run, in reading order. Owns its nodes.
struct LogFileQueue {
    LogFileQueue() = default;
    ~LogFileQueue() { Clear(); }
    LogFileQueue(const LogFileQueue&) = delete;
    LogFileQueue& operator=(const LogFileQueue&) = delete;

    // Queues a file (InsertCacheNode): a smaller key goes before a greater;
    // equal keys keep the order of arrival. False when memory runs out or
    // the name does not fit kLogPathSize.
    bool Insert(uint32_t method, const char* name, uint64_t size, bool compressed,
                int64_t modifiedNs = 0);
    // Takes the first node off the queue (the caller deletes it); null when
    // empty. The queued count and bytes shrink.
    CacheNode* TakeFirst();
    // Frees every node; count and bytes 0.
    void Clear();
    bool Empty() const { return head == nullptr; }

    CacheNode* head = nullptr;
    CacheNode* tail = nullptr;
    int32_t count = 0;
    int64_t bytes = 0;
    // The node queued last, where the next insertion looks first.
    CacheNode* lastInserted = nullptr;
};
