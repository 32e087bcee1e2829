// Local directory log sources (type "hfp"): listing the log files of a
// directory tree, telling busy files, and post-processing a finished file
// (rename to ".done", remove, or move), so that no file is read twice.
//
// A file is busy, and skipped for this run (never half-read), when another
// process holds an exclusive lock on it, when its size or modification time
// changed since it was listed, or when it was modified in the last
// kLogFileQuietSeconds: a writer may still be appending to it.
//
// Listings are sorted (mg_xplat's OpenDir), so files of equal ordering key
// are read in a fixed order. Subdirectories are walked first in, first out;
// symbolic links are followed for files but never into directories, so the
// walk never leaves the tree.
#pragma once

#include <cstdint>
#include <ctime>

#include "ingest/mg_log_checkpoint.h"
#include "ingest/mg_log_history.h"  // CloseStatus

// Post-processing actions of a finished file (setting "post").
enum LogPostAction : int32_t { LPA_NONE = 0, LPA_RENAME = 1, LPA_REMOVE = 2, LPA_MOVE = 3 };

// A listed path (listing path + entry name) is at most this long.
constexpr size_t kMaxListedPathLength = 510;
// A file whose post-processed name would not fit the 512-byte name fields
// is skipped: renaming needs at most this path length ...
constexpr size_t kMaxRenamePathLength = 497;
// ... and moving at most this for path + move path - directory.
constexpr size_t kMaxMovePathLength = 502;
// Suffix of a renamed file; files ending so are never listed.
constexpr char kDoneSuffix[] = ".done";
// Suffix of a gzip-compressed log file.
constexpr char kGzipSuffix[] = ".gz";
// Alternate names when the target exists: "dup%04u_" with 1 to this.
constexpr uint32_t kMaxAlternateNames = 9999;
// A file modified less than this many seconds ago is still being written.
constexpr int64_t kLogFileQuietSeconds = 2;

// The settings and names of one local directory source. Texts are the
// caller's and must stay live during a call.
struct LocalLogSource {
    const char* databaseLabel = "";
    const char* sourceLabel = "";
    const char* directory = "";  // ends in '/'
    const char* pattern = "";    // wildcard, matched without case
    bool processSubdirectories = false;
    int32_t postAction = LPA_RENAME;
    const char* movePath = "";  // ends in '/'; for LPA_MOVE
    uint32_t orderingMethod = LOM_NUMERIC;
};

// Lists every file of the source's directory (and, when set, its
// subdirectories) whose name matches the pattern into `queue`
// (HFPGetLogList). Names ending ".done" are never listed; a name ending
// ".gz" is a compressed file and is matched without that suffix. Directories
// that cannot be opened and entries that cannot be examined are journalled
// and passed over. Returns the number of files queued.
int HFPGetLogList(const LocalLogSource& source, LogFileQueue* queue);

// True when the file just opened through `stream`-like figures is busy:
// its size or modification time (ns) differ from the listed ones, or it was
// modified less than kLogFileQuietSeconds before `nowNs`. A listed
// modification time of 0 skips the comparison with the listing.
bool LogFileLooksBusy(const CacheNode& listed, uint64_t size, int64_t modifiedNs, int64_t nowNs);

// Post-processes the finished file `fileName` by the source's action and
// returns its close status (CS_RENAMED, CS_DELETED, CS_MOVED, CS_CLOSED for
// no action, CS_FAILED when the action failed: the file stays and is read
// again on a later run). Everything is journalled. A rename, removal or move
// is made durable (its directories synced) before this returns: the resume
// point written after it no longer names the file, so after a power cut the
// file must not come back under its old name to be read a second time.
uint32_t PostProcessLogFile(const LocalLogSource& source, const char* fileName);

// Moves `source` to `target`, copying it where a rename is refused (another
// file system): 0 done; 1 the copy failed (journalled when `reportCopyErrors`);
// 33 the copy was made but the source could not be deleted, and the copy was
// deleted again.
int HFPRenameOrCopyLogFile(bool reportCopyErrors, const char* source, const char* target);
