// The database manager's two steps of a database move (the job and the
// story are in mg_db_move_database.h): unload and check the room, then
// copy, switch the setting, register and load the database from its new
// place and delete the old tree; or put everything back.
//
// The steps never keep a Profile pointer across a release of the manager
// lock: the database is found by its handle at every look, since the move
// itself replaces its Profile.
#include <chrono>
#include <string>
#include <thread>

#include "core/mg_journal.h"
#include "core/mg_result.h"
#include "ingest/mg_db_manager_internal.h"
#include "ingest/mg_db_move_database.h"
#include "ingest/mg_ingest_services.h"
#include "ingest/mg_logreader.h"
#include "settings/mg_cfg_node.h"

using namespace dbmgr;

namespace {

void Pause() { std::this_thread::sleep_for(std::chrono::milliseconds(kMoveDatabasePollMilliseconds)); }

// States in which something else owns the database (being deleted,
// optimised, or moved already): a move would never see it at rest, or
// would take it from under its owner.
bool IsOwnedElsewhere(const Profile* profile) {
    const uint32_t state = profile->runState;
    return profile->configState == PCS_DELETE || state == PRS_DELETING ||
           state == PRS_OPTIMIZING || state == PRS_OPTIMIZED || state == PRS_MOVING ||
           state == PRS_MOVED || state == PRS_CALCULATING_SIZE;
}

// Unloaded, nothing queued for the database task, and no log source of it
// loaded or still ending its task: nothing but the registry and the log
// source records points at the Profile. The caller holds the manager lock.
bool AtRest_nolock(const Profile* profile) {
    if (profile->runState != PRS_UNLOADED || profile->context || profile->pendingWork > 0)
        return false;
    for (const LogReader* r = State().logSources; r; r = r->next)
        if (r->database == profile && (r->runState != LRS_UNLOADED || r->context)) return false;
    return true;
}

// Registers databases.<handle> again from the settings in place of `old`
// (at rest), at its place in the registry: the new Profile takes the log
// source count and every log source of the old one, which is freed. 0 (the
// new Profile in *fresh); otherwise `old` stays registered: 20 when the
// definition is gone or did not register, or AddDatabase's failure. The
// caller holds the manager lock.
int ReplaceProfile_nolock(Profile* old, Profile** fresh) {
    *fresh = nullptr;
    CfgNode* root = CfgTree::sm_settingsTree;
    if (!root) return RC_NOT_FOUND;
    ManagerState& s = State();
    Profile* before = nullptr;
    for (Profile* p = s.registry; p && p != old; p = p->next) before = p;
    const std::string handle = old->handle;
    RemoveFromRegistry_nolock(old);
    int result = RC_NOT_FOUND;
    {
        ScopedTreeLock lock(root);
        if (CfgNode* node = FindDatabaseNode(handle.c_str()))
            result = DatabaseManager::AddDatabase(&node, kAddAtStartup);
    }
    Profile* added = result == RC_SUCCESS ? FindProfile_nolock(handle.c_str()) : nullptr;
    if (added) RemoveFromRegistry_nolock(added);  // AddDatabase put it first
    Profile* keep = added ? added : old;
    if (before) {
        keep->next = before->next;
        before->next = keep;
    } else {
        keep->next = s.registry;
        s.registry = keep;
    }
    if (!added) return result == RC_SUCCESS ? RC_NOT_FOUND : result;
    added->logSourceCount = old->logSourceCount;
    for (LogReader* r = s.logSources; r; r = r->next)
        if (r->database == old) r->database = added;
    Ingest_ReleaseDatabaseReservation(&old->reservation);
    delete old;
    *fresh = added;
    return RC_SUCCESS;
}

// Waits until the database is at rest, asking again for its unload when
// someone loaded it meanwhile. 0 (manager lock taken, held on return, the
// Profile in *out); 20 when the database is gone or another owner took it
// (no lock held).
int WaitUntilAtRest(const char* handle, Profile** out) {
    for (;;) {
        DatabaseManager::Lock();
        Profile* profile = FindProfile_nolock(handle);
        if (!profile || IsOwnedElsewhere(profile)) {
            DatabaseManager::Unlock();
            return RC_NOT_FOUND;
        }
        if (AtRest_nolock(profile)) {
            *out = profile;
            return RC_SUCCESS;
        }
        if (profile->runState == PRS_LOADED || profile->runState == PRS_LOADING)
            UnloadProfile_nolock(profile, RC_DISABLED);
        DatabaseManager::Unlock();
        Pause();
    }
}

// Writes the state word of databases.<handle> back to `word` (the load
// from the new place may have changed it). Takes the settings-tree lock.
void RestoreStateWord(const char* handle, const char* word) {
    CfgNode* root = CfgTree::sm_settingsTree;
    if (!root || !word) return;
    ScopedTreeLock lock(root);
    CfgNode* node = FindDatabaseNode(handle);
    std::string now;
    if (!node || (node->GetChildValue(now, kDatabaseStateKey, "") && now == word)) return;
    if (!node->SetChildValue(kDatabaseStateKey, word) || !node->CommitNode())
        JOURNAL(JL_ALW, JS_ERRO, JC_DBMGR, "Failed to commit node for database '%s'", handle);
}

// Step 6 of a move: the setting back, the database registered again from
// it (with the state word it had) when the moved settings had replaced its
// Profile (`replacedState` non-null), then back to where it was; the job
// out of the registry and the destination tree this job made deleted. 20.
int FailMove(MoveDatabase* job, DatabaseRunState previous, const char* replacedState) {
    const char* handle = job->database;
    bool reverted = !job->configUpdated || job->RevertMoveDatabase();
    if (replacedState && reverted) {
        Profile* profile = nullptr;
        if (WaitUntilAtRest(handle, &profile) == RC_SUCCESS) {
            RestoreStateWord(handle, replacedState);
            Profile* fresh = nullptr;
            if (ReplaceProfile_nolock(profile, &fresh) != RC_SUCCESS)
                JOURNAL(JL_NOR, JS_INFO, JC_DBMGR,
                        "Move Database - Failed to register database %s again from %s", handle,
                        job->sourceRoot);
            DatabaseManager::Unlock();
        }
    }
    {
        DatabaseManagerLock lock;
        if (Profile* profile = FindProfile_nolock(handle)) {
            const uint32_t state = profile->runState;
            if (state == PRS_UNLOADED || state == PRS_CALCULATING_SIZE || state == PRS_MOVING ||
                state == PRS_MOVED) {
                profile->runState = PRS_UNLOADED;
                if (previous == PRS_LOADED)
                    Profile_Load(profile, true);
                else
                    TouchDatabasesVersion(profile);
            }
        }
    }
    UnregisterRunningMove(job);
    if (!reverted) {
        // The settings still name the destination: its copy is the one the
        // next start loads, so it stays (the source stays too).
        JOURNAL(JL_NOR, JS_INFO, JC_DBMGR,
                "Move Database - kept the copy in %s, which the settings still name",
                job->destinationDatabasePath);
    } else if (!job->DeleteDestinationDirectory()) {
        JOURNAL(JL_NOR, JS_INFO, JC_DBMGR, "Move Database failed to delete destination directory: %s",
                job->destinationDatabasePath);
    }
    return RC_NOT_FOUND;
}

}  // namespace

int DatabaseManager::CalculateDiskUsageForMoveDatabase(MoveDatabase* job, DatabaseRunState* previous) {
    if (!job || !previous) {
        JOURNAL(JL_NOR, JS_INFO, JC_DBMGR, "Invalid database handle");
        return RC_INVALID_ARGUMENT;
    }
    const char* handle = job->database;
    std::string label = handle;
    bool refused = false;
    {
        DatabaseManagerLock lock;
        Profile* profile = FindProfile_nolock(handle);
        if (profile) {
            label = profile->label.Get();
            *previous = DatabaseRunState(profile->runState);
            if (IsOwnedElsewhere(profile)) {
                JOURNAL(JL_NOR, JS_INFO, JC_DBMGR,
                        "Move Database - database %s is %s, it is not moved", label.c_str(),
                        profile->configState == PCS_DELETE ? "being deleted"
                                                           : ProfileRunStateWord(profile->runState));
                refused = true;
            } else if (profile->runState != PRS_UNLOADED && profile->runState != PRS_UNLOADING) {
                UnloadProfile_nolock(profile, RC_DISABLED);
            }
        } else {
            refused = true;
        }
    }
    Profile* profile = nullptr;
    if (refused || WaitUntilAtRest(handle, &profile) != RC_SUCCESS) {
        JOURNAL(JL_NOR, JS_INFO, JC_DBMGR, "Move Database is unsuccessful on database %s",
                label.c_str());
        UnregisterRunningMove(job);
        return RC_NOT_FOUND;
    }
    profile->runState = PRS_CALCULATING_SIZE;
    TouchDatabasesVersion(profile);
    DatabaseManager::Unlock();

    if (job->HasEnoughSpace()) return RC_SUCCESS;

    if (job->cancelled.load())
        JOURNAL(JL_NOR, JS_INFO, JC_DBMGR, "Move Database - Cancelled Move Database on %s",
                label.c_str());
    else
        JOURNAL(JL_NOR, JS_INFO, JC_DBMGR,
                "Move Database - Destination %s does not have enough memory to copy %s database",
                job->destinationRoot, handle);
    {
        DatabaseManagerLock lock;
        profile = FindProfile_nolock(handle);
        if (profile && profile->runState == PRS_CALCULATING_SIZE) {
            profile->runState = PRS_UNLOADED;
            if (*previous == PRS_LOADED)
                Profile_Load(profile, true);
            else
                TouchDatabasesVersion(profile);
        }
    }
    UnregisterRunningMove(job);
    return RC_NOT_FOUND;
}

int DatabaseManager::MoveDB(MoveDatabase* job, DatabaseRunState previous) {
    if (!job) {
        JOURNAL(JL_NOR, JS_INFO, JC_DBMGR, "Invalid database handle");
        return RC_INVALID_ARGUMENT;
    }
    const char* handle = job->database;
    std::string label;
    {
        DatabaseManagerLock lock;
        Profile* profile = FindProfile_nolock(handle);
        // Anything but "calculatingsize" means someone else acted on the
        // database since the first step (an unload, a deletion): not ours.
        if (profile && profile->runState == PRS_CALCULATING_SIZE) {
            label = profile->label.Get();
            profile->runState = PRS_MOVING;
            TouchDatabasesVersion(profile);
        }
    }
    if (label.empty()) {
        JOURNAL(JL_NOR, JS_INFO, JC_DBMGR, "Move Database is unsuccessful on database %s", handle);
        UnregisterRunningMove(job);
        return RC_NOT_FOUND;
    }
    if (!job->MoveDB(label.c_str())) return FailMove(job, previous, nullptr);

    // The copy is whole and the setting names it: the database is
    // registered again from the settings and loaded from its new place.
    // (FailMove waits and takes the registry lock: never under the manager
    // lock.)
    bool detached = false, loading = false;
    const char* stateBefore = nullptr;
    {
        DatabaseManagerLock lock;
        Profile* profile = FindProfile_nolock(handle);
        Profile* fresh = nullptr;
        if (profile && profile->runState == PRS_MOVING) {
            profile->runState = PRS_MOVED;
            TouchDatabasesVersion(profile);
            stateBefore = ProfileConfigStateWord(profile->configState);
            detached = ReplaceProfile_nolock(profile, &fresh) == RC_SUCCESS;
        }
        if (detached) loading = Profile_Load(fresh, true) == RC_SUCCESS;
    }
    if (!detached) {
        JOURNAL(JL_NOR, JS_INFO, JC_DBMGR, "Move Database - Failed to detach profile from list");
        return FailMove(job, previous, nullptr);
    }
    if (!loading) {
        JOURNAL(JL_NOR, JS_INFO, JC_DBMGR, "Move Database is unsuccessful on database %s",
                label.c_str());
        return FailMove(job, previous, stateBefore);
    }
    uint32_t state = PRS_LOADING;
    while (state == PRS_LOADING) {
        Pause();
        DatabaseManagerLock lock;
        Profile* profile = FindProfile_nolock(handle);
        state = profile ? profile->runState : PRS_UNLOADED;
    }
    if (state != PRS_LOADED) {
        JOURNAL(JL_NOR, JS_INFO, JC_DBMGR, "Move Database is unsuccessful on database %s",
                label.c_str());
        return FailMove(job, previous, stateBefore);
    }
    JOURNAL(JL_NOR, JS_INFO, JC_DBMGR, "Move Database is finished on database %s", label.c_str());
    UnregisterRunningMove(job);
    if (!job->DeleteSoureDirectory())
        JOURNAL(JL_NOR, JS_INFO, JC_DBMGR, "Move Database failed to delete source directory: %s",
                job->sourceDatabasePath);
    return RC_SUCCESS;
}
