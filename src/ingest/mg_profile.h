// The database manager's task phases and the records the task engine hands
// over to them. (Stand-ins, but for the cloud log download: they keep the
// task protocol but do no database work yet; see each function.)
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/mg_task.h"

struct Profile;

// An MG link connection's handshake waits this long per read, this often.
constexpr int64_t kMGPReadWaitSeconds = 30;
constexpr int32_t kMGPReadAttempts = 5;
constexpr uint32_t kMGPConfigBufferSize = 8192;
// Background tasks without work sleep this long between runs.
constexpr int64_t kIdleTaskSleepSeconds = 60;

// The record of an accepted MG link connection.
struct MGP_CONFIG {
    uint32_t receiveBufferSize;   // kMGPConfigBufferSize
    char* receiveBuffer;          // points at buffer
    uint32_t received;
    char buffer[kMGPConfigBufferSize];
};

// A new zeroed record with its buffer set up, or null.
MGP_CONFIG* CreateMGPConfig();

class DatabaseManager {
public:
    // Class set-up (stand-in: the manager's two locks; no database registry
    // yet). ClassFini also frees a cloud download context whose task never
    // ran; it always returns true and tolerates a class never set up.
    static bool ClassInit();
    static bool ClassFini();
    // Loads every enabled database (none are known yet), queues the
    // database handler task and starts the cloud download (whose own
    // failures are journalled and do not fail the start). 0 on success; 1
    // when the background task cannot be queued ("Failed to schedule
    // database background tasks").
    static int InitializeAllDatabases();
    // Marks every loaded database as unloading and refuses new loads from
    // now on. Returns at once.
    static void UnloadAllDatabases();
    static bool IsUnloading();

    // ---- the loaded list: the databases whose load has finished ----
    // Log entry processors serve only these. Walk it between LockLoadedList
    // and UnlockLoadedList (a re-entrant lock taken after the manager lock
    // and never before it): FirstLoaded, then Profile::nextLoaded. The
    // database task adds a database (front of the list, its context marked
    // a member) when its load has finished and takes it out before it
    // unloads.
    static void LockLoadedList();
    static void UnlockLoadedList();
    static Profile* FirstLoaded();
    static void AddToLoadedList(Profile* profile);
    static void RemoveFromLoadedList(Profile* profile);

    // Handshake of an accepted MG link connection: reads what the appliance
    // sends (waits of 30 s, at most 5), then refuses it: no database takes
    // MG link pushes yet. Closes the socket and frees the record; returns 0,
    // or 3 while waiting.
    static PhaseResult PhasedMGPInit(VMTTask* task);
    // No queued requests yet: sleeps in timed waits; 0 at shutdown.
    static PhaseResult PhasedDatabaseHandler(VMTTask* task);

    // ---- cloud log download (mg_cloud_download.h tells the whole story) ----
    // Starts the download task (0), or makes the running one read
    // preferences.cloud_download again (0). Otherwise 29 disabled, 27 invalid
    // configuration, 2 out of memory, a reservation refusal (2, 3, 16) or 1
    // when no task slot is free; no context is left behind then. Takes the
    // settings-tree lock.
    static int LoadCloudDownloadTask();
    // Creates the context once and (re)reads the settings into it (clearing
    // all but its task slot and reservation): 0 valid, 29 disabled or no
    // settings, 27 invalid, 2 out of memory. Takes the settings-tree lock.
    static int GetCloudDownloadConfig();
    // The task's phase: 5 timed wait, 2 go on at once, 0 the task ended
    // (context freed). A slot without a context ends at once.
    static PhaseResult PhasedCloudDownloadHandler(VMTTask* task);
    // libcurl write callbacks. HourListCB appends to the CloudListText given
    // as context; ZipDownCB writes to the context's archive file and counts
    // its bytes. Both abort (answer other than size x count) at shutdown.
    static size_t HourListCB(char* data, size_t size, size_t count, void* context);
    static size_t ZipDownCB(char* data, size_t size, size_t count, void* context);
    // Tests the portal credentials (user name, password in its stored encoded
    // form) with a one-item list request on the calling thread: 0 valid, 4
    // refused, 21 host not resolved, 36 unexpected answer, 37 any other
    // failure, 28 a missing argument or one longer than 127 characters.
    static int ValidateCloudAuth(const char* username, const char* encodedPassword);
    // A log source with nothing to read yet: sleeps until shutdown, then
    // closes its connection (MG link) and returns 0.
    static PhaseResult PhasedLogSource(VMTTask* task);
};

// An expire job of one database (profile context).
struct ExpireDatabaseJob {
    const char* databaseName = "";
    VMTTask* m_pTask = nullptr;

    static bool AssociateTask(ExpireDatabaseJob* job, VMTTask* task);
    static bool DisassociateTask(ExpireDatabaseJob* job);
    // First phase: nothing to expire yet, so the job ends at once.
    static PhaseResult Startup(VMTTask* task);
};

// Hands the ingestion phases and bindings to the task engine.
void Ingest_RegisterTaskHooks();
