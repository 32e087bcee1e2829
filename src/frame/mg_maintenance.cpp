#include "frame/mg_maintenance.h"

#include <algorithm>
#include <mutex>
#include <new>
#include <vector>

#include "core/mg_journal.h"
#include "ingest/mg_db_move_database.h"
#include "ingest/mg_profile.h"

namespace {

// The list holds one reference to each started thread.
std::mutex& ListLock() {
    static auto* lock = new std::mutex;
    return *lock;
}
std::vector<MaintenaceThread*>& List() {
    static auto* list = new std::vector<MaintenaceThread*>;
    return *list;
}

int MoveSteps(MoveDatabase* job) {
    DatabaseRunState previous = 0;
    int result = DatabaseManager::CalculateDiskUsageForMoveDatabase(job, &previous);
    if (result == 0) result = DatabaseManager::MoveDB(job, previous);
    return result;
}

MaintenaceThread::MoveFunction g_move = &MoveSteps;

}  // namespace

MaintenaceThread::MaintenaceThread(MoveDatabase* job) : m_pJob(job) { SetBaseName("Maintenance"); }

MaintenaceThread::~MaintenaceThread() {
    // A job is in the registry of running moves only while it exists,
    // whatever ended it (also a thread that never started).
    UnregisterRunningMove(m_pJob);
    delete m_pJob;
}

void MaintenaceThread::SetMoveFunctionForTest(MoveFunction move) { g_move = move ? move : &MoveSteps; }

void MaintenaceThread::Run() {
    int result = g_move(m_pJob);
    m_nResult = result;
    m_nExitCode = result;
}

bool MaintenaceThread::Start(MoveDatabase* job) {
    ReapFinished();
    MaintenaceThread* thread = new (std::nothrow) MaintenaceThread(job);
    if (!thread) {
        JOURNAL(JL_ALW, JS_CRIT, JC_DBMGR, "Out of memory creating maintenance thread");
        // As the thread's destructor would: a job is registered only while it exists.
        UnregisterRunningMove(job);
        delete job;
        return false;
    }
    thread->Acquire();  // the list's reference
    {
        std::lock_guard<std::mutex> guard(ListLock());
        List().push_back(thread);
    }
    bool started = Thread::CreateAndStart(thread);
    if (!started) {
        JOURNAL(JL_ALW, JS_ERRO, JC_DBMGR, "Failed starting the maintenance thread");
        std::lock_guard<std::mutex> guard(ListLock());
        List().erase(std::remove(List().begin(), List().end(), thread), List().end());
        thread->Release();
    }
    thread->Release();  // the creator's reference
    return started;
}

void MaintenaceThread::ReapFinished() {
    std::vector<MaintenaceThread*> ended;
    {
        std::lock_guard<std::mutex> guard(ListLock());
        auto& list = List();
        for (auto it = list.begin(); it != list.end();) {
            if ((*it)->IsStopped()) {
                ended.push_back(*it);
                it = list.erase(it);
            } else {
                ++it;
            }
        }
    }
    for (MaintenaceThread* thread : ended) {
        Thread::StopAndDelete(thread);  // joins the OS thread
        thread->Release();
    }
}

size_t MaintenaceThread::JoinAll() {
    std::vector<MaintenaceThread*> all;
    {
        std::lock_guard<std::mutex> guard(ListLock());
        all.swap(List());
    }
    if (!all.empty())
        JOURNAL(JL_NOR, JS_INFO, JC_SHUTD, "Shutdown: cancelling and waiting for %u maintenance threads",
                unsigned(all.size()));
    // Every move is told first, so they all wind down together.
    for (MaintenaceThread* thread : all)
        if (thread->m_pJob) thread->m_pJob->cancelled.store(true);
    for (MaintenaceThread* thread : all) {
        Thread::StopAndDelete(thread);
        thread->Release();
    }
    return all.size();
}

size_t MaintenaceThread::Count() {
    std::lock_guard<std::mutex> guard(ListLock());
    return List().size();
}
