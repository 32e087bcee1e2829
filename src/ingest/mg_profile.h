// The database manager's task phases and the records the task engine hands
// over to them. (Stand-ins: they keep the task protocol but do no database
// work yet; see each function.)
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/mg_task.h"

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
    // yet). ClassFini always returns true and tolerates a class never set up.
    static bool ClassInit();
    static bool ClassFini();
    // Loads every enabled database (none are known yet) and queues the
    // database handler and cloud download tasks. 0 on success; 1 when the
    // background tasks cannot be queued ("Failed to schedule database
    // background tasks").
    static int InitializeAllDatabases();
    // Marks every loaded database as unloading and refuses new loads from
    // now on. Returns at once.
    static void UnloadAllDatabases();
    static bool IsUnloading();

    // Handshake of an accepted MG link connection: reads what the appliance
    // sends (waits of 30 s, at most 5), then refuses it: no database takes
    // MG link pushes yet. Closes the socket and frees the record; returns 0,
    // or 3 while waiting.
    static PhaseResult PhasedMGPInit(VMTTask* task);
    // No queued requests yet: sleeps in timed waits; 0 at shutdown.
    static PhaseResult PhasedDatabaseHandler(VMTTask* task);
    static PhaseResult PhasedCloudDownloadHandler(VMTTask* task);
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
