// The commit protocol of a database optimisation: new files under temporary
// names, the decision marker, the commit and the recovery at load.
#include "logdb/mg_db_optimize_commit.h"

#include <cerrno>
#include <cstring>
#include <vector>

#include "core/mg_journal.h"
#include "core/mg_xplat.h"
#include "logdb/mg_logdb.h"
#include "settings/mg_cfg_commit.h"

OptimizeStepHook g_optimizeStepHook = nullptr;

namespace {

void Step(const char* step) {
    if (g_optimizeStepHook) g_optimizeStepHook(step);
}

// The strict size test refuses a name that is nothing but the suffix, so CommitFile is not handed
// a bare ".opt", which would leave it an empty file name to replace.
bool EndsWith(const std::string& name, const char* suffix) {
    const size_t n = strlen(suffix);
    return name.size() > n && name.compare(name.size() - n, n, suffix) == 0;
}

bool AllDigits(const char* name) {
    if (!*name) return false;
    for (const char* p = name; *p; ++p)
        if (*p < '0' || *p > '9') return false;
    return true;
}

// The names of the directory's entries (without "." and ".."), split into
// files and subdirectories; false when it cannot be listed.
bool ListDirectory(const std::string& directory, std::vector<std::string>* files,
                   std::vector<std::string>* subdirectories) {
    // The names are gathered completely before the callers rename or remove entries, so no
    // directory is changed while it is being iterated. The path is joined to each name as it
    // stands and therefore has to end in "/". Links are skipped, so a linked directory is not
    // walked.
    DirIterator* it = OpenDir(directory.c_str());
    if (!it) return false;
    while (const char* name = ReadDir(it)) {
        if (!strcmp(name, ".") || !strcmp(name, "..")) continue;
        bool isDirectory = false, isLink = false;
        if (!MgxFile_Lstat((directory + name).c_str(), nullptr, nullptr, &isDirectory, &isLink) ||
            isLink)
            continue;
        (isDirectory ? subdirectories : files)->push_back(name);
    }
    CloseDir(it);
    return true;
}

// The database directory, the part directories and their day directories:
// every directory that may hold files of the database.
std::vector<std::string> DatabaseDirectories(const OptimizeDirectories& d) {
    std::vector<std::string> out{d.root};
    for (const std::string& part : {d.mainPath, d.videoPath}) {
        if (part.empty()) continue;
        // The known test keeps a part path equal to the root from being listed twice. It does not
        // cover the day directories: with equal main and video paths these appear twice, and the
        // second pass lists them afresh and sees what the first one left.
        bool known = false;
        for (const std::string& seen : out) known |= seen == part;
        if (!known) out.push_back(part);
        std::vector<std::string> files, days;
        if (!ListDirectory(part, &files, &days)) continue;
        // A day "20240101" below "/db/" becomes "/db/20240101/", with the closing slash that the
        // callers rely on when they append file names.
        for (const std::string& day : days)
            if (AllDigits(day.c_str())) out.push_back(part + day + "/");
    }
    return out;
}

// Creates an empty file and makes it and its entry durable.
bool CreateDurable(const std::string& directory, const char* name) {
    const std::string path = directory + name;
    FILE* file = MgxFile_Fopen(path.c_str(), "wb");
    if (!file) return false;
    bool ok = MgxFile_Sync(file);
    // The close stands left of the && so that the stream is closed even when the sync failed.
    // After a false result the file may still exist, which is why Commit removes its marker in
    // that case.
    ok = fclose(file) == 0 && ok;
    return ok && SyncCfgDirectory(directory);
}

// Removes a file that may be absent; false only when it is there and stays.
bool RemoveIfThere(const std::string& path) {
    return MgxFile_Remove(path.c_str()) || !MgxFile_Exists(path.c_str());
}

// Puts one new file in place (see the header). False when a step failed.
bool CommitFile(const std::string& directory, const std::string& name) {
    const std::string temporary = directory + name;
    // "/db/5.main.opt" gives "/db/5.main". The name must end in the suffix; both the length cut
    // off here and the caller's filter depend on it.
    const std::string target = temporary.substr(0, temporary.size() - strlen(kOptimizeNewSuffix));
    uint64_t size = 0;
    if (!MgxFile_Stat(temporary.c_str(), &size, nullptr, nullptr, nullptr)) return false;
    if (size == 0) {
        // The target goes before the tombstone. After a crash between the two the tombstone is
        // still listed, and the next run passes over the absent target and removes it. The other
        // order could lose the request and keep the old file.
        if (!RemoveIfThere(target)) return false;
        Step("removed");
        return RemoveIfThere(temporary);
    }
    // Once this rename has happened the ".opt" name is gone, so a repeated commit does not meet
    // the file again.
    if (!EndsWith(target, kRecordsSuffix))
        return MgxFile_RenameReplace(temporary.c_str(), target.c_str());
    // The records keep a backup until the new file has their name.
    const std::string backup = target + (kRecordsBackupSuffix + strlen(kRecordsSuffix));
    // For "5.main" the backup is "5.main.back". If a crash came after the old records were moved,
    // the target is absent here and the block is skipped, which keeps that backup until the new
    // records have the name. If the target is still there, an older backup has to go first,
    // because MgxFile_Rename refuses an existing name.
    if (MgxFile_Exists(target.c_str())) {
        if (!RemoveIfThere(backup) || !MgxFile_Rename(target.c_str(), backup.c_str()))
            return false;
        Step("records-backed-up");
    }
    return MgxFile_Rename(temporary.c_str(), target.c_str()) && RemoveIfThere(backup);
}

// Finishes the commit in every directory, then removes the markers. 0 or
// 6 (journalled; the markers stay).
ResultCode RollForward(const char* label, const char* handle, const OptimizeDirectories& d) {
    uint32_t failures = 0, committed = 0;
    for (const std::string& directory : DatabaseDirectories(d)) {
        std::vector<std::string> files, subdirectories;
        if (!ListDirectory(directory, &files, &subdirectories)) {
            // A failure is counted and the walk goes on, so one bad directory or file does not
            // hold up the others. Any count above zero keeps both markers for another attempt.
            ++failures;
            continue;
        }
        bool changed = false;
        for (const std::string& name : files) {
            if (!EndsWith(name, kOptimizeNewSuffix)) continue;
            changed = true;
            if (!CommitFile(directory, name)) {
                JOURNAL(JL_ALW, JS_ERRO, JC_DBMGR,
                        "Failed to put optimized file '%s%s' in place for '%s:%s' (errno = %d)",
                        directory.c_str(), name.c_str(), label, handle, errno);
                ++failures;
                continue;
            }
            ++committed;
            Step("committed");
        }
        // A backup whose new records are in place.
        for (const std::string& name : files)
            if (EndsWith(name, kRecordsBackupSuffix) && !RemoveIfThere(directory + name)) ++failures;
        // The renames must be on disk before the markers are removed; otherwise a crash could
        // bring back old names with no marker left to finish the work.
        if (changed && !SyncCfgDirectory(directory)) ++failures;
    }
    if (failures != 0) return RC_FILE_FORMAT;
    // The sync between the two removals fixes their order on disk. A crash in between leaves the
    // run marker alone, and the roll back it causes finds no ".opt" files, since all of them were
    // committed by then.
    if (!RemoveIfThere(d.root + kOptimizeCommitMarker) || !SyncCfgDirectory(d.root) ||
        !RemoveIfThere(d.root + kOptimizeRunMarker) || !SyncCfgDirectory(d.root)) {
        JOURNAL(JL_ALW, JS_ERRO, JC_DBMGR,
                "Failed to remove the optimization markers of '%s:%s' (errno = %d)", label, handle,
                errno);
        return RC_FILE_FORMAT;
    }
    Step("finished");
    JOURNAL(JL_DEB, JS_INFO, JC_DBMGR, "Committed %u optimized files of '%s:%s'", committed,
            label, handle);
    return RC_SUCCESS;
}

// Removes every new file, then the run marker. 0 or 6 (the marker stays).
ResultCode RemoveNewFiles(const OptimizeDirectories& d) {
    bool ok = true;
    for (const std::string& directory : DatabaseDirectories(d)) {
        std::vector<std::string> files, subdirectories;
        if (!ListDirectory(directory, &files, &subdirectories)) {
            ok = false;
            continue;
        }
        for (const std::string& name : files)
            if (EndsWith(name, kOptimizeNewSuffix)) ok = RemoveIfThere(directory + name) && ok;
    }
    // The run marker goes last: while a new file may remain, it is what makes the next recovery
    // look for it.
    if (!ok || !RemoveIfThere(d.root + kOptimizeRunMarker)) return RC_FILE_FORMAT;
    SyncCfgDirectory(d.root);
    return RC_SUCCESS;
}

}  // namespace

ResultCode RecoverDatabaseOptimization(const char* label, const char* handle,
                                       const OptimizeDirectories& directories) {
    const bool commit = MgxFile_Exists((directories.root + kOptimizeCommitMarker).c_str());
    const bool run = MgxFile_Exists((directories.root + kOptimizeRunMarker).c_str());
    if (!commit && !run) return RC_SUCCESS;
    // After the decision both markers exist, so the commit marker has to be tested first. Acting
    // on the run marker would delete new files whose old versions may already have been replaced.
    if (commit) {
        JOURNAL(JL_ALW, JS_WARN, JC_DBMGR,
                "Finishing the interrupted optimization of database '%s:%s'", label, handle);
        const ResultCode result = RollForward(label, handle, directories);
        if (result != RC_SUCCESS)
            JOURNAL(JL_ALW, JS_ERRO, JC_DBMGR,
                    "Failed to finish the interrupted optimization of database '%s:%s'", label,
                    handle);
        return result;
    }
    JOURNAL(JL_ALW, JS_WARN, JC_DBMGR,
            "Rolling back the interrupted optimization of database '%s:%s'", label, handle);
    const ResultCode result = RemoveNewFiles(directories);
    if (result != RC_SUCCESS)
        JOURNAL(JL_ALW, JS_ERRO, JC_DBMGR,
                "Failed to roll back the interrupted optimization of database '%s:%s' (errno = %d)",
                label, handle, errno);
    return result;
}

// ---------------------------------------------------------------------------
// OptimizeCommit
// ---------------------------------------------------------------------------

bool OptimizeCommit::Begin() {
    if (!CreateDurable(m_directories.root, kOptimizeRunMarker)) return false;
    Step("run-marker");
    return true;
}

FILE* OptimizeCommit::Open(const char* target) {
    // One file is open at a time: opening another discards an unfinished one, so a caller must
    // call Finish first to keep it.
    Abandon();
    m_openPath = std::string(target) + kOptimizeNewSuffix;
    // The path including ".opt" must be shorter than the limit, which leaves room for the
    // terminating zero.
    if (m_openPath.size() >= kDatabasePathSize) {
        errno = ENAMETOOLONG;
        return nullptr;
    }
    m_file = MgxFile_Fopen(m_openPath.c_str(), "wb");
    // The directory is kept with its closing slash, for instance "/db/20240101/". The set holds it
    // once however many files it receives, and Commit syncs each entry.
    if (m_file) m_touched.insert(m_openPath.substr(0, m_openPath.rfind('/') + 1));
    return m_file;
}

bool OptimizeCommit::Finish() {
    if (!m_file) return false;
    bool ok = MgxFile_Sync(m_file);
    ok = fclose(m_file) == 0 && ok;
    m_file = nullptr;
    if (!ok) {
        MgxFile_Remove(m_openPath.c_str());
        return false;
    }
    Step("built");
    return true;
}

void OptimizeCommit::Abandon() {
    if (!m_file) return;
    fclose(m_file);
    m_file = nullptr;
    MgxFile_Remove(m_openPath.c_str());
}

bool OptimizeCommit::Remove(const char* target) {
    // Nothing is written between the two calls, and the resulting size of zero is what CommitFile
    // recognises.
    return Open(target) && Finish();
}

ResultCode OptimizeCommit::Commit(const char* label, const char* handle, bool* committed) {
    *committed = false;
    Abandon();
    bool durable = true;
    // The new names must be durable before the marker is. A marker that survived a crash without
    // some of them would roll forward an incomplete set and mix old and new ids. The sync stands
    // left of the && so that every directory is tried.
    for (const std::string& directory : m_touched) durable = SyncCfgDirectory(directory) && durable;
    if (!durable || !CreateDurable(m_directories.root, kOptimizeCommitMarker)) {
        JOURNAL(JL_ALW, JS_ERRO, JC_DBMGR,
                "Failed to commit the optimization of database '%s:%s' (errno = %d)", label, handle,
                errno);
        // The marker may exist although making it durable failed. It is removed before the new
        // files, because a recovery that found it would commit whichever of them were left.
        MgxFile_Remove((m_directories.root + kOptimizeCommitMarker).c_str());
        RollBack(label, handle);
        return RC_FAILURE;
    }
    *committed = true;
    Step("commit-marker");
    // From here on a failure must not be rolled back, as old files may already be gone; *committed
    // stays true to tell the caller so.
    const ResultCode result = RollForward(label, handle, m_directories);
    if (result != RC_SUCCESS)
        JOURNAL(JL_ALW, JS_ERRO, JC_DBMGR,
                "Failed to finish the optimization of database '%s:%s': the next load finishes it",
                label, handle);
    return result;
}

ResultCode OptimizeCommit::RollBack(const char* label, const char* handle) {
    // Valid only before the commit marker exists. The open file is closed first, then removed with
    // the finished ones.
    Abandon();
    const ResultCode result = RemoveNewFiles(m_directories);
    if (result != RC_SUCCESS)
        JOURNAL(JL_ALW, JS_ERRO, JC_DBMGR,
                "Failed to remove the new files of the optimization of database '%s:%s'", label,
                handle);
    return result;
}
