// Local directory log sources: listing, busy files, post-processing.
#include "ingest/mg_log_source_local.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <deque>
#include <string>

#include "core/mg_journal.h"
#include "core/mg_utility.h"
#include "core/mg_xplat.h"
#include "ingest/mg_cloud_download.h"

namespace {

constexpr int64_t kNanosecondsPerSecond = 1000000000;
constexpr int kResultCopyFailed = 1;
constexpr int kResultSourceKept = 33;
// Appended to a move's target for the copy made across file systems.
constexpr char kPartialCopySuffix[] = ".part";

bool EndsWithIgnoringCase(const char* name, size_t length, const char* suffix) {
    size_t n = strlen(suffix);
    return length > n && strcasecmp(name + length - n, suffix) == 0;
}

// Queues one directory entry when it is a log file of the source; appends
// subdirectories to `pending` when they are walked.
void ExamineEntry(const LocalLogSource& src, const std::string& listing, const char* name,
                  std::deque<std::string>* pending, LogFileQueue* queue, int* queued) {
    std::string path = listing + name;
    if (path.size() > kMaxListedPathLength) {
        JOURNAL(JL_NOR, JS_WARN, JC_LOGSO,
                "Skipping log source pathname '%s:%s:%s%s' which exceeds %d byte supported path "
                "length",
                src.databaseLabel, src.sourceLabel, listing.c_str(), name,
                int(kMaxListedPathLength + 1));
        return;
    }
    uint64_t size = 0;
    time_t mtime = 0;
    bool isDirectory = false, isLink = false;
    if (!MgxFile_Lstat(path.c_str(), &size, &mtime, &isDirectory, &isLink) ||
        (isLink && !MgxFile_Stat(path.c_str(), &size, &mtime, &isDirectory, nullptr))) {
        JOURNAL(JL_NOR, JS_WARN, JC_LOGSO,
                "Stat log source filename '%s:%s:%s' failed with errno %d", src.databaseLabel,
                src.sourceLabel, path.c_str(), errno);
        return;
    }
    if (isDirectory) {
        // A link to a directory is never walked: it may lead out of the tree.
        // Nor is the cloud download's working directory: a log there is
        // still being unpacked and moves into the target directory next.
        if (src.processSubdirectories && !isLink && strcmp(name, kCloudTempDirectoryName) != 0)
            pending->push_back(path + "/");
        return;
    }
    size_t length = strlen(name);
    if (EndsWithIgnoringCase(name, length, kDoneSuffix)) return;
    bool compressed = EndsWithIgnoringCase(name, length, kGzipSuffix);
    std::string matched(name, compressed ? length - (sizeof kGzipSuffix - 1) : length);
    if (!WildcardMatch(src.pattern, matched.c_str(), false)) return;

    size_t directoryLength = strlen(src.directory);
    bool tooLong = (src.postAction == LPA_RENAME && path.size() > kMaxRenamePathLength) ||
                   (src.postAction == LPA_MOVE &&
                    path.size() + strlen(src.movePath) - directoryLength > kMaxMovePathLength);
    if (tooLong) {
        JOURNAL(JL_NOR, JS_WARN, JC_LOGSO,
                "Skipping log source filename '%s:%s:%s' which would exceed the configured post "
                "processing pathname length",
                src.databaseLabel, src.sourceLabel, path.c_str());
        return;
    }
    // Compared with the file's at open: a change means a writer is busy.
    int64_t modifiedNs = int64_t(mtime) * kNanosecondsPerSecond;
    if (queue->Insert(src.orderingMethod, path.c_str(), size, compressed, modifiedNs)) ++*queued;
}

// Writes "<targetDirectory>dup%04u_<namePart><suffix>" for the first free
// counter into target; false when none is free.
bool FindAlternateName(const char* namePart, const char* suffix, const char* targetDirectory,
                       char* target, size_t size) {
    for (uint32_t counter = 1; counter <= kMaxAlternateNames; ++counter) {
        int n =
            snprintf(target, size, "%sdup%04u_%s%s", targetDirectory, counter, namePart, suffix);
        if (n < 0 || size_t(n) >= size) return false;
        if (!MgxFile_Exists(target)) return true;
    }
    return false;
}

uint32_t RenameDone(const LocalLogSource& src, const char* fileName) {
    char target[kLogPathSize + 8];
    snprintf(target, sizeof target, "%s%s", fileName, kDoneSuffix);
    if (!MgxFile_Exists(target)) {
        if (MgxFile_RenameDurably(fileName, target, false)) return CS_RENAMED;
        JOURNAL(JL_NOR, JS_ERRO, JC_LOGSO,
                "RENAME log source file '%s:%s:%s' to '%s' failed with errno %d", src.databaseLabel,
                src.sourceLabel, fileName, target, errno);
        return CS_FAILED;
    }
    const char* namePart;
    if (src.processSubdirectories) {
        const char* slash = strrchr(fileName, '/');
        if (slash == nullptr) {
            JOURNAL(
                JL_NOR, JS_ERRO, JC_LOGSO,
                "Alternate RENAME failed to find filename delimiter in log source file '%s:%s:%s'",
                src.databaseLabel, src.sourceLabel, fileName);
            return CS_FAILED;
        }
        namePart = slash + 1;
    } else {
        namePart = fileName + strlen(src.directory);
    }
    std::string directory(fileName, size_t(namePart - fileName));
    if (!FindAlternateName(namePart, kDoneSuffix, directory.c_str(), target, sizeof target)) {
        JOURNAL(JL_NOR, JS_ERRO, JC_LOGSO,
                "Alternate RENAME failed to find available filename for log source file '%s:%s:%s'",
                src.databaseLabel, src.sourceLabel, fileName);
        return CS_FAILED;
    }
    if (MgxFile_RenameDurably(fileName, target, false)) {
        JOURNAL(JL_NOR, JS_INFO, JC_LOGSO, "Alternate RENAME log source file '%s:%s:%s' to '%s'",
                src.databaseLabel, src.sourceLabel, fileName, target);
        return CS_RENAMED;
    }
    JOURNAL(JL_NOR, JS_ERRO, JC_LOGSO,
            "Alternate RENAME log source file '%s:%s:%s' to '%s' failed with errno %d",
            src.databaseLabel, src.sourceLabel, fileName, target, errno);
    return CS_FAILED;
}

uint32_t Remove(const LocalLogSource& src, const char* fileName) {
    if (MgxFile_RemoveDurably(fileName)) return CS_DELETED;
    JOURNAL(JL_NOR, JS_ERRO, JC_LOGSO, "DELETE log source file '%s:%s:%s' failed with errno %d",
            src.databaseLabel, src.sourceLabel, fileName, errno);
    return CS_FAILED;
}

uint32_t Move(const LocalLogSource& src, const char* fileName) {
    // The path below the directory; without subdirectories just the name.
    const char* relative = fileName + strlen(src.directory);
    if (src.processSubdirectories && strchr(fileName, '/') == nullptr) {
        JOURNAL(JL_NOR, JS_ERRO, JC_LOGSO,
                "MOVE failed to find filename delimiter in log source file '%s:%s:%s'",
                src.databaseLabel, src.sourceLabel, fileName);
        return CS_FAILED;
    }
    char target[kLogPathSize + 16];
    snprintf(target, sizeof target, "%s%s", src.movePath, relative);
    if (MgxFile_Exists(target)) {
        char* name = GetLastPathComponent(target);
        std::string directory(target, name);
        std::string namePart(name);
        if (!FindAlternateName(namePart.c_str(), "", directory.c_str(), target, sizeof target)) {
            JOURNAL(
                JL_NOR, JS_ERRO, JC_LOGSO,
                "Alternate MOVE failed to find available filename for log source file '%s:%s:%s'",
                src.databaseLabel, src.sourceLabel, fileName);
            return CS_FAILED;
        }
        if (HFPRenameOrCopyLogFile(true, fileName, target) == 0) {
            JOURNAL(JL_NOR, JS_INFO, JC_LOGSO, "Alternate MOVE log source file '%s:%s:%s' to '%s'",
                    src.databaseLabel, src.sourceLabel, fileName, target);
            return CS_MOVED;
        }
        JOURNAL(JL_NOR, JS_ERRO, JC_LOGSO,
                "Alternate MOVE log source file '%s:%s:%s' to '%s' failed", src.databaseLabel,
                src.sourceLabel, fileName, target);
        return CS_FAILED;
    }
    int rc = HFPRenameOrCopyLogFile(!src.processSubdirectories, fileName, target);
    if (rc != 0 && src.processSubdirectories && rc != kResultSourceKept) {
        const std::string directory(target, GetLastPathComponent(target));
        if (!MgxFile_Exists(directory.c_str())) {
            if (MgxDir_CreatePathDurably(directory.c_str())) {
                JOURNAL(JL_NOR, JS_INFO, JC_LOGSO,
                        "MOVE log source file '%s:%s:%s' created directory tree '%s'",
                        src.databaseLabel, src.sourceLabel, fileName, directory.c_str());
                rc = HFPRenameOrCopyLogFile(true, fileName, target);
            } else {
                JOURNAL(JL_NOR, JS_ERRO, JC_LOGSO,
                        "MOVE log source file '%s:%s:%s' failed to create directory tree '%s' with "
                        "errno %d",
                        src.databaseLabel, src.sourceLabel, fileName, directory.c_str(), errno);
            }
        }
    }
    if (rc == 0) return CS_MOVED;
    JOURNAL(JL_NOR, JS_ERRO, JC_LOGSO, "MOVE log source file '%s:%s:%s' to '%s' failed",
            src.databaseLabel, src.sourceLabel, fileName, target);
    return CS_FAILED;
}

}  // namespace

int HFPGetLogList(const LocalLogSource& src, LogFileQueue* queue) {
    int queued = 0;
    std::deque<std::string> pending;
    std::string listing = src.directory;
    for (;;) {
        DirIterator* it = OpenDir(listing.c_str());
        if (it == nullptr) {
            JOURNAL(JL_NOR, JS_ERRO, JC_LOGSO,
                    "Open log source directory '%s:%s:%s' failed with errno %d", src.databaseLabel,
                    src.sourceLabel, listing.c_str(), errno);
        } else {
            while (const char* name = ReadDir(it)) {
                if (strcmp(name, ".") == 0 || strcmp(name, "..") == 0) continue;
                ExamineEntry(src, listing, name, &pending, queue, &queued);
            }
            CloseDir(it);
        }
        if (pending.empty()) break;
        listing = std::move(pending.front());
        pending.pop_front();
    }
    return queued;
}

bool LogFileLooksBusy(const CacheNode& listed, uint64_t size, int64_t modifiedNs, int64_t nowNs) {
    if (listed.modifiedNs != 0) {
        // The listing keeps whole seconds; compare at that resolution.
        if (size != listed.size ||
            modifiedNs / kNanosecondsPerSecond != listed.modifiedNs / kNanosecondsPerSecond)
            return true;
    }
    return nowNs - modifiedNs < kLogFileQuietSeconds * kNanosecondsPerSecond;
}

uint32_t PostProcessLogFile(const LocalLogSource& src, const char* fileName) {
    // Rename and move cut the directory's length off the name: a name from
    // anywhere else (a checkpoint copied from another installation) is
    // never renamed, deleted or moved.
    if (!PathLiesBelow(src.directory, fileName)) {
        JOURNAL(JL_ALW, JS_ERRO, JC_LOGSO,
                "Refusing to post process log source file '%s:%s:%s' outside the source's "
                "directory '%s'",
                src.databaseLabel, src.sourceLabel, fileName, src.directory);
        return CS_FAILED;
    }
    switch (src.postAction) {
        case LPA_RENAME:
            return RenameDone(src, fileName);
        case LPA_REMOVE:
            return Remove(src, fileName);
        case LPA_MOVE:
            return Move(src, fileName);
        default:
            return CS_CLOSED;
    }
}

int HFPRenameOrCopyLogFile(bool reportCopyErrors, const char* source, const char* target) {
    if (MgxFile_RenameDurably(source, target, false)) return 0;
    // A rename is refused across file systems (and onto an existing name,
    // which the copy refuses in the same way). The copy is made under a
    // name of its own and takes the target's name only once it is whole, so
    // that a kill in the middle leaves no partial log under the log's name;
    // the next move of that name removes a partial copy left so.
    // The source goes only once the copy and its name are on disk, so that
    // a power cut after the delete cannot lose the log altogether. Not
    // MgxFile_CopySynced: it refuses a linked source, and the listing takes
    // links to log files.
    const std::string partial = std::string(target) + kPartialCopySuffix;
    const bool targetExisted = MgxFile_Exists(target);
    // Whatever lies under the copy's name goes first (such a partial copy,
    // or a link the copy would write through).
    if (!targetExisted) MgxFile_Remove(partial.c_str());
    bool named = false;
    if (targetExisted || !MgxFile_Copy(source, partial.c_str()) ||
        !MgxFile_SyncPath(partial.c_str()) || !(named = MgxFile_Rename(partial.c_str(), target)) ||
        !MgxDir_Sync(GetParentDirectory(target).c_str())) {
        int error = errno;
        // A copy cut short must not stay behind as a second, partial log,
        // nor a copy whose name may not be on disk beside the source.
        MgxFile_Remove(named ? target : partial.c_str());
        errno = error;
        if (reportCopyErrors)
            JOURNAL(JL_NOR, JS_ERRO, JC_LOGSO, "Copy file '%s' to '%s' failed with errno %d",
                    source, target, errno);
        return kResultCopyFailed;
    }
    if (MgxFile_RemoveDurably(source)) return 0;
    JOURNAL(JL_NOR, JS_ERRO, JC_LOGSO,
            "Delete file '%s' after successful copy to '%s' failed with errno %d", source, target,
            errno);
    if (!MgxFile_Remove(target))
        JOURNAL(JL_NOR, JS_ERRO, JC_LOGSO,
                "Also delete new file '%s' during clean up failed with errno %d", target, errno);
    return kResultSourceKept;
}
