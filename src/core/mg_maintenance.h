// The maintenance thread: one per database move, so that a move that runs
// for minutes never occupies a task worker. The move itself (space check,
// unload, copy, settings, reload) is the database manager's; the thread
// only carries it and owns its job.
//
// Every started maintenance thread is kept in a process-wide list, so that
// shutdown can wait for the moves in progress (JoinAll) before the database
// manager is finalised. A move, once started, runs to its end: the thread
// does not look at its stop flag.
#pragma once

#include <cstddef>

#include "core/mg_thread.h"

struct MoveDatabase;

// The class name is spelt so; its thread name is "Maintenance".
class MaintenaceThread : public Thread {
public:
    // Takes ownership of job (freed with the thread object).
    explicit MaintenaceThread(MoveDatabase* job);

    // Creates a thread for job, keeps it in the list and starts it; the
    // creator's reference is released here whether the start succeeded or
    // not. False when it could not be created or started (the job is freed
    // then too).
    static bool Start(MoveDatabase* job);
    // Waits for every listed maintenance thread to end and lets it go.
    // Main thread, at shutdown. Returns how many it waited for.
    static size_t JoinAll();
    // Lets go of listed threads that have ended (also done by Start).
    static void ReapFinished();
    // Listed threads (running, or ended and not reaped yet).
    static size_t Count();

    // The result of the last run of this thread (0 success).
    int Result() const { return m_nResult; }

protected:
    ~MaintenaceThread() override;
    bool Run_Init() override { return true; }
    void Run() override;
    void Run_Fini(bool) override {}

private:
    MoveDatabase* m_pJob;
    int m_nResult = 0;
};
