// The diagnostics tools this server started, kept so that only they are
// polled, and whether each has ended. They are started and reaped through
// the platform layer (MgxProcess_Spawn, MgxProcess_Reap), which waits for
// one pid at a time, so the server's other children keep their statuses.
#pragma once

#include <sys/types.h>

enum DiagChildState : int {
    DIAG_CHILD_UNKNOWN,  // not a tool this server started (or already finished)
    DIAG_CHILD_RUNNING,
    DIAG_CHILD_ENDED,    // reaped
};

// Records a started tool; reaps the ended ones of the table meanwhile.
void DiagChildren_Add(pid_t pid);
// Looks at a recorded tool, reaping it when it has ended.
DiagChildState DiagChildren_Poll(pid_t pid);
// Drops an ended tool whose result was read.
void DiagChildren_Forget(pid_t pid);
