// The hourly sweep of the web API's report registry, as the scheduler sees
// it. The registry lives in the web layer, above the services, so the web
// layer installs its sweep here at start-up and the scheduler's
// "cleanup_webapi" event runs whatever is installed.
#pragma once

// Sweeps the registry once; runs on a task worker.
using WebAPICleanupFn = void (*)();

// Installs the sweep (null removes it). Called before the task engine runs.
void SetWebAPICleanup(WebAPICleanupFn sweep);
// Runs the installed sweep; nothing when none is installed.
void RunWebAPICleanup();
