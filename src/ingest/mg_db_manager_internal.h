// The database manager's state and the helpers its source files share
// (registry and access, loading and the database task, definitions, info).
// Not for other components: they go through mg_profile.h.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "core/mg_task.h"
#include "ingest/mg_profile.h"

class CfgNode;
class Mutex;
struct LogReader;

namespace dbmgr {

struct ManagerState {
    Mutex* managerLock = nullptr;
    Mutex* loadedListLock = nullptr;
    // Guarded by the manager lock.
    Profile* registry = nullptr;    // newest first
    LogReader* logSources = nullptr;
    Profile* workHead = nullptr;    // the database task's work queue
    Profile* workTail = nullptr;
    int taskCount = 0;              // database tasks alive
    // The main database task (also read without the lock to wake it).
    std::atomic<VMTTask*> mainTask{nullptr};
    // The background checks while they sleep, so that the unload of all
    // databases ends their sleep at once.
    VMTTask* fastCheckTask = nullptr;
    VMTTask* slowCheckTask = nullptr;
    // Changed under the loaded-list lock; the processors' dequeue reads it
    // without (see DatabaseManager::FirstLoaded).
    std::atomic<Profile*> loaded{nullptr};
    std::atomic<bool> unloadingAll{false};
    std::atomic<int> startupLoading{0};
    std::atomic<int> contextCount{0};
    // An unload request of the log storage waits to be taken.
    std::atomic<bool> unloadRequested{false};
    // The slow check's pass (its own task only).
    char** slowList = nullptr;
    size_t slowCursor = 0;
    int slowMeasured = 0;
};

ManagerState& State();

// The first Profile of the registry with exactly this handle, or null. The
// caller holds the manager lock.
Profile* FindProfile_nolock(const char* handle);
// Takes the Profile out of the registry (nothing when absent). The caller
// holds the manager lock.
void RemoveFromRegistry_nolock(Profile* profile);

// Queues the Profile for the database task with `phase`, raises its pending
// work and makes the main database task due now. The caller holds the
// manager lock and has moved the run state to 1 or 3.
void QueueProfile_nolock(Profile* profile, uint32_t phase);
// UnloadDatabase for a registered Profile. The caller holds the manager lock.
void UnloadProfile_nolock(Profile* profile, uint32_t reason);
// Acts on every pending unload request of the log storage. The caller
// holds the manager lock and no lock of a context.
void TakeUnloadRequests_nolock();
// Profile_Load from its step 3 on (no state checks, no enable step).
int LoadProfile_nolock(Profile* profile);

// The context of Profile_Load (or of the definitions only, without
// `loading`): identity, locks, settings, field model, datasets. 0 or the
// first failure, journalled.
int OpenDefinitions(Profile* profile, bool loading);

// Touches the "databases" node's version and keeps it as the Profile's
// change version. Takes the settings-tree lock.
void TouchDatabasesVersion(Profile* profile);
// Touches the version of log_sources.assigned. Takes the settings-tree lock.
void TouchLogSourcesVersion();
// databases.<handle> of the settings tree (exact names), or null. The
// caller holds the settings-tree lock.
CfgNode* FindDatabaseNode(const char* handle);

// Unlinks a log source from the list, lowers its database's source count
// and frees it (after LogReader::Fini answered 0, or its task ended). The
// caller holds the manager lock.
void RemoveLogSource_nolock(LogReader* reader);

// Every secret of the subtree (IsSecretName) shows kSecretValueMask, never
// its stored form.
void MaskSecrets(CfgNode* node);
// A posted secret that is the mask, or missing where the stored one is,
// keeps the stored value. False when memory runs out.
bool RestoreMaskedSecrets(CfgNode* posted, const CfgNode* stored);

// Wakes every log entry processor task.
void WakeAllProcessors();
// Lowers the start-up loading count; its end wakes the log sources whose
// first run waits for it. The caller holds the manager lock.
void EndStartupLoading_nolock();
// Ends the sleep of the background checks, so that they see a shutdown at
// once. The caller holds the manager lock.
void WakeBackgroundChecks_nolock();

// Copies text into a buffer of `size` bytes, cut to fit and terminated.
inline void CopyBounded(char* buffer, size_t size, const char* text) {
    snprintf(buffer, size, "%s", text ? text : "");
}

}  // namespace dbmgr
