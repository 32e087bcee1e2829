// A database move: an administrator moves a database's directory tree to
// another root directory while the server runs (the first disk filled up).
//
// The job. The web request that starts a move builds a MoveDatabase (the
// constructor validates the request and throws MoveDatabaseException when it
// refuses it), enters it in the registry of running moves and hands it to a
// maintenance thread, which owns it from then on and runs the database
// manager's two steps:
//   1. DatabaseManager::CalculateDiskUsageForMoveDatabase unloads the
//      database (reason 29), waits until it is at rest, marks it
//      "calculatingsize" (9) and checks that the destination has room;
//   2. DatabaseManager::MoveDB marks it "moving" (7), copies the tree,
//      switches databases.<handle>.database.options.database_directory to
//      the destination root, registers the database again from the settings
//      (a new Profile that keeps its log sources), loads it from there and,
//      once it is loaded, deletes the source tree.
// Nothing of the source is touched before the copy is whole, on disk
// (every file and directory synced) and the database loaded from it. Any
// failure or a cancel puts the setting back, brings the database back as it
// was before (loaded again when it was loaded) and deletes the destination
// tree this job made; the source stays whole.
//
// Locks: the registry of running moves has its own lock, never taken while
// the database manager lock is held. The job's fixed fields are written by
// the constructor only; the cancel flag is the one field other threads
// write (a cancel from the web, or shutdown).
#pragma once

#include <atomic>
#include <cstddef>
#include <exception>

// ---------------------------------------------------------------------------
// Constants
// ---------------------------------------------------------------------------

// Every text of a job (the two roots, the handle and the two database
// paths) fits this many bytes with its terminator; longer input is refused.
constexpr size_t kMoveDatabaseTextSize = 512;
// The destination volume must have at least this many times the size of
// the database free (compared as floating-point numbers).
constexpr double kMoveDatabaseSpaceFactor = 1.25;
// The waits for the unload and for the load look at the database this
// often, never holding the manager lock between looks.
constexpr int kMoveDatabasePollMilliseconds = 20;

// The texts of MoveDatabaseException.
constexpr const char kMoveInvalidPaths[] = "Invalid paths";
constexpr const char kMoveInvalidDatabaseDirectory[] = "Invalid database directory";
constexpr const char kMoveDestinationExists[] = "Destination database folder already exists";

// ---------------------------------------------------------------------------
// The job
// ---------------------------------------------------------------------------

// The refusal of a move request; what() is one of the three texts above
// (static, never freed).
class MoveDatabaseException : public std::exception {
public:
    explicit MoveDatabaseException(const char* text) : m_text(text) {}
    const char* what() const noexcept override { return m_text; }

private:
    const char* m_text;
};

// The run state of a database before its move (a ProfileRunState), restored
// afterwards.
typedef int DatabaseRunState;

struct MoveDatabase {
    // Validates the request and builds the job; throws MoveDatabaseException
    // (journalled) when:
    //   a text does not fit kMoveDatabaseTextSize, either root is missing, or
    //   the source root is not the database's stored database_directory:
    //   "Invalid paths";
    //   the handle is not a database handle, names no configured database,
    //   or <source root>/<handle> is not a directory:
    //   "Invalid database directory";
    //   <destination root>/<handle> exists:
    //   "Destination database folder already exists";
    //   the destination lies inside the source database's tree (the copy
    //   would never end): "Invalid paths".
    // Roots lose their final slashes and have "\" turned into "/". Reads the
    // settings under the settings-tree lock; no manager lock is needed.
    MoveDatabase(const char* sourceRoot, const char* destinationRoot, const char* database);
    virtual ~MoveDatabase();
    MoveDatabase(const MoveDatabase&) = delete;
    MoveDatabase& operator=(const MoveDatabase&) = delete;

    // True when the destination root's volume (its nearest existing
    // directory) has kMoveDatabaseSpaceFactor times the size of the source
    // database tree free; false when cancelled or the space is unknown.
    bool HasEnoughSpace();
    // Copies the tree below `from` into the existing directory `to`, entry
    // by entry, each file and directory synced to disk. Stops with false at
    // the first entry after a cancel, at a symbolic link, device or FIFO
    // (never followed or copied), and at the first entry that cannot be
    // copied (journalled at debug level).
    bool CopyDirectory(const char* from, const char* to);
    // Makes the destination database directory (it must be new; its parents
    // are made as needed), copies the tree into it and switches the setting
    // to the destination root. `label` names the database in messages. True
    // when all of that succeeded; what was done is recorded below.
    bool MoveDB(const char* label);
    // Sets databases.<handle>.database.options.database_directory to `root`
    // and commits it; a failed commit puts the old value back. Takes the
    // settings-tree lock.
    bool UpdateConfig(const char* root);
    // UpdateConfig with the source root, journalled. True when done.
    bool RevertMoveDatabase();
    // Delete the source, or the destination tree this job made (nothing
    // when it made none). True when the tree was walked (DeleteDirectory).
    bool DeleteSoureDirectory();
    bool DeleteDestinationDirectory();

    char sourceRoot[kMoveDatabaseTextSize];
    char destinationRoot[kMoveDatabaseTextSize];
    char sourceDatabasePath[kMoveDatabaseTextSize];       // "<source root>/<handle>"
    char destinationDatabasePath[kMoveDatabaseTextSize];  // "<destination root>/<handle>"
    char database[kMoveDatabaseTextSize];                 // the handle, also the directory name
    // Set by a cancel (web) or by shutdown on another thread; the size
    // calculation and the copy look at it between entries and the move
    // ends early, the database put back as it was.
    std::atomic<bool> cancelled{false};
    // What this job has done so far (its maintenance thread only), so that
    // a failure undoes exactly that.
    bool createdDestination = false;
    bool configUpdated = false;

protected:
    // An empty job, for tests of the thread that carries a move.
    MoveDatabase();
};

// ---------------------------------------------------------------------------
// The registry of running moves (keyed by database handle)
// ---------------------------------------------------------------------------

// Enters the job under its handle. False (journalled) when that database
// already has a running move: the caller refuses the request and frees the
// job.
bool RegisterRunningMove(MoveDatabase* job);
// Removes the job's entry when it is this job (nothing otherwise, so a job
// that was cancelled never removes the entry of a later move).
void UnregisterRunningMove(MoveDatabase* job);
// The registered job of the database, or null. The pointer is valid only
// while the caller holds MoveRegistryLock.
MoveDatabase* FindRunningMove(const char* database);
// The cancel of the web: under the registry lock finds the database's move,
// sets its cancel flag and removes its entry. False when none runs.
bool CancelRunningMove(const char* database);

// Holds the registry lock (re-entrant) for a scope.
class MoveRegistryLock {
public:
    MoveRegistryLock();
    ~MoveRegistryLock();
    MoveRegistryLock(const MoveRegistryLock&) = delete;
    MoveRegistryLock& operator=(const MoveRegistryLock&) = delete;
};

// ---------------------------------------------------------------------------
// Test hook
// ---------------------------------------------------------------------------

enum class MoveTestPoint {
    Copying,  // before each entry is copied (path: the source entry)
    Copied,   // the whole tree copied and synced, the setting not yet
              // switched, nothing deleted (path: the destination path)
};
// Called on the maintenance thread at each point. Set while no move runs;
// null removes it.
using MoveTestHook = void (*)(MoveDatabase* job, MoveTestPoint point, const char* path);
void MoveDatabase_SetTestHook(MoveTestHook hook);
