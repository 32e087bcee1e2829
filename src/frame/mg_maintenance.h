// The maintenance thread: one per database move, so that a move that runs
// for minutes never occupies a task worker. The move itself (space check,
// unload, copy, settings, reload) is the database manager's; the thread
// only carries it and owns its job.
//
// Every started maintenance thread is kept in a process-wide list, so that
// shutdown can cancel the moves in progress and wait for them (JoinAll)
// before the databases are unloaded. The thread does not look at its stop
// flag: the move looks at its job's cancel flag and ends early, putting the
// database back as it was.
#pragma once

#include <cstddef>

#include "core/mg_thread.h"

struct MoveDatabase;

// The class name is spelt so; its thread name is "Maintenance".
class MaintenaceThread : public Thread {
public:
    // Takes ownership of job (freed with the thread object, once its entry
    // in the registry of running moves, if still there, is removed).
    explicit MaintenaceThread(MoveDatabase* job);

    // Creates a thread for job, keeps it in the list and starts it; the
    // creator's reference is released here whether the start succeeded or
    // not. False when it could not be created or started (the job is freed
    // then too).
    static bool Start(MoveDatabase* job);
    // Cancels every listed move (its job's cancel flag), then waits for each
    // thread to end and lets it go. Main thread, at shutdown, before the
    // databases are unloaded. Returns how many it waited for.
    static size_t JoinAll();
    // Lets go of listed threads that have ended (also done by Start).
    static void ReapFinished();
    // Listed threads (running, or ended and not reaped yet).
    static size_t Count();

    // The result of the last run of this thread (0 success).
    int Result() const { return m_nResult; }

    // What a thread runs for its job: the database manager's two steps of
    // the move. Tests put their own here (null restores the steps); set it
    // while no maintenance thread runs.
    typedef int (*MoveFunction)(MoveDatabase* job);
    static void SetMoveFunctionForTest(MoveFunction move);

protected:
    ~MaintenaceThread() override;
    bool Run_Init() override { return true; }
    void Run() override;
    void Run_Fini(bool) override {}

private:
    MoveDatabase* m_pJob;
    int m_nResult = 0;
};
