// Shared between the upgrade engine's source files; not for other callers.
#pragma once

// Set by a routine that deleted its own target node; the engine then runs
// no further callfunction entry on that target.
extern bool g_upgradeTargetDeleted;
