// The administration pages' database and log-source actions: load, unload,
// optimise, move (and cancel a move), and the purge preview. Each is a GET
// route handler that is for administrators only and passes one call to the
// database manager, whose refusals show as false in the reply.
#pragma once

#include "core/mg_result.h"
#include "web/mg_http_response.h"

struct MoveDatabase;

// Reason code of every unload the browser asks for: "disabled".
constexpr uint32_t kWebUnloadReason = 29;

// {"loading":true} when DatabaseManager::LoadDatabase returned 0 (and DBM004
// audited), else false.
void LoadDatabase(WebRequest& request, HttpResponse& response);
// {"unloading":...}; DBM005 when requested.
void UnloadDatabase(WebRequest& request, HttpResponse& response);
// Runs the whole optimisation on this worker; {"optimizing":...}; DBM005.
void OptimizeDatabase(WebRequest& request, HttpResponse& response);
// {"loading":...} / {"unloading":...} for a log source; no audit.
void LoadLogSource(WebRequest& request, HttpResponse& response);
void UnloadLogSource(WebRequest& request, HttpResponse& response);
// Validates the move of `database` from `sourcePath` to `destPath` (500
// with the refusal's text), registers it and starts its maintenance thread;
// the default reply.
void ChangeDBDirectory(WebRequest& request, HttpResponse& response);
// Cancels the running move of `database`, if any; the default reply.
void CancelMoveDatabase(WebRequest& request, HttpResponse& response);
// {"databaseInfo":{...}}: what a purge of `purgeDBPercentage` would leave.
void GetPurgeDatabaseInfo(WebRequest& request, HttpResponse& response);

// Starts a maintenance thread that owns `job` (frees it however it ends,
// and removes its entry from the registry of running moves first). False
// when the thread could not be made or started; the job is gone then too.
using MaintenanceThreadStarter = bool (*)(MoveDatabase* job);
// The server frame installs the starter at start-up (the thread class lives
// above the web server). Without one no move starts.
void SetMaintenanceThreadStarter(MaintenanceThreadStarter starter);
// Hands a registered job to a maintenance thread: 0 started; 37 not started
// (journalled; the job is freed and unregistered).
ResultCode CreateMoveDatabaseTask(MoveDatabase* job);
