// The commit protocol of a database optimisation (mg_db_optimize.h): how a
// rebuild that rewrites every dataset, counters, record and user-index file
// of a database is put in place so that a crash at any moment leaves wholly
// the old or wholly the new database, never a mix.
//
//   build    the run marker "optimize.run" is created in the database
//            directory (and made durable) before the first new file. Every
//            new file is written beside the file it replaces as
//            "<file>.opt" and forced to disk; a file that must go instead of
//            being replaced gets an empty "<file>.opt" (a tombstone: no new
//            file of a log database is ever empty, and an empty record file
//            is never rewritten). The old files stay untouched, so the old
//            database is whole throughout.
//   decide   the directories holding new files are made durable, then the
//            commit marker "optimize.commit" is created and made durable:
//            from here on the new database is the one that counts.
//   commit   in every directory, every "<file>.opt" takes the place of its
//            file: a tombstone removes the file; "<h>.main.opt" moves the
//            old "<h>.main" to "<h>.main.back", takes its name and the
//            backup is removed; any other file is replaced by one atomic
//            rename. Each step can be run again after a crash, so an
//            interrupted commit is finished by running it once more. Then
//            the commit marker and the run marker are removed, in that
//            order.
//
// Recovery (RecoverDatabaseOptimization), run when a database is loaded,
// before its datasets are read, and by the optimiser before it starts:
//   commit marker present  the commit is finished (roll forward);
//   run marker alone       every "<file>.opt" is removed (roll back);
//   neither                nothing is done, nothing is listed.
// What it did is journalled (DBMGR).
//
// Renames that must not replace a file use MgxFile_Rename, which refuses an
// existing target; only the atomic replacement of a file by its complete
// new version uses MgxFile_RenameReplace.
//
// The directories walked are the database directory (".set" files), the
// part directories and their day directories (names of digits only). No
// lock is taken: the database is unloaded (or being loaded, before its
// context is shared) and nothing else touches its files.
#pragma once

#include <cstdio>
#include <set>
#include <string>

#include "core/mg_result.h"

// Names on disk.
constexpr const char kOptimizeRunMarker[] = "optimize.run";        // in the database directory
constexpr const char kOptimizeCommitMarker[] = "optimize.commit";  // in the database directory
constexpr const char kOptimizeNewSuffix[] = ".opt";  // a complete new file, or a tombstone
constexpr const char kRecordsSuffix[] = ".main";
constexpr const char kRecordsBackupSuffix[] = ".main.back";

// Named steps of the protocol at which the test seam below is called:
// "run-marker" (created), "built" (one new file complete), "commit-marker"
// (created), "records-backed-up" (an old ".main" moved to ".main.back"),
// "removed" (the file of a tombstone removed), "committed" (one file put
// in place), "finished" (markers removed).
using OptimizeStepHook = void (*)(const char* step);
// Test seam, null in the server: called at every named step. Set it only
// while no optimisation or load runs.
extern OptimizeStepHook g_optimizeStepHook;

// The directories of one database, as its Profile names them (each ending
// in "/"; the part paths may equal the root).
struct OptimizeDirectories {
    std::string root;
    std::string mainPath;
    std::string videoPath;
};

// Finishes or rolls back an interrupted optimisation of the database
// (see above); `label` and `handle` name it in the journal. 0 when nothing
// was left or it was set right; 6 (journalled) when a file could not be
// put in place or removed: the markers stay, so the next recovery tries
// again, and the database must not be used meanwhile.
ResultCode RecoverDatabaseOptimization(const char* label, const char* handle,
                                       const OptimizeDirectories& directories);

// The new files of one optimisation run, written under the protocol.
// Used by one thread; the caller keeps it for the whole run.
class OptimizeCommit {
public:
    explicit OptimizeCommit(const OptimizeDirectories& directories)
        : m_directories(directories) {}
    OptimizeCommit(const OptimizeCommit&) = delete;
    OptimizeCommit& operator=(const OptimizeCommit&) = delete;

    // Creates the run marker. False (errno set) when it cannot be made
    // durable; nothing else was written then.
    bool Begin();
    // Opens "<target>.opt" for writing (made anew); the stream stays owned
    // here until Finish or Abandon. Null (errno set) when it cannot be
    // created or the name does not fit a database path.
    FILE* Open(const char* target);
    // Forces the open file to disk and closes it. False when that failed
    // (the file is then removed).
    bool Finish();
    // Closes and removes the open file; nothing when none is open.
    void Abandon();
    // Writes the tombstone of `target`: it is removed at the commit.
    bool Remove(const char* target);
    // Makes the directories of the new files durable, creates the commit
    // marker and runs the commit. 0; 1 (journalled) when the marker could
    // not be made: everything was rolled back, the old database is whole;
    // 6 (journalled) when the commit could not finish: the markers stay and
    // the next recovery finishes it. Sets *committed when the marker was
    // made.
    ResultCode Commit(const char* label, const char* handle, bool* committed);
    // Removes every new file and the run marker. 0, or 6 when one could
    // not be removed (the marker stays: the next recovery removes them).
    ResultCode RollBack(const char* label, const char* handle);

private:
    OptimizeDirectories m_directories;
    std::set<std::string> m_touched;  // directories holding new files
    std::string m_openPath;
    FILE* m_file = nullptr;
};
