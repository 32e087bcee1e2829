// Task workers: the thread base of the engine, the worker loop with its scan
// groups, and the worker pool operations of the master thread.
#include <cstdio>
#include <new>

#include "core/mg_journal.h"
#include "core/mg_master_thread.h"
#include "core/mg_task_internal.h"

namespace task_internal {
MgxHandle g_workerEvent = nullptr;
std::atomic<int32_t> g_workersRunning{0};
std::atomic<int32_t> g_workersAwake{0};
}  // namespace task_internal

using task_internal::g_workerEvent;
using task_internal::g_workersAwake;
using task_internal::g_workersRunning;

namespace {

TaskWorker* g_workers[kMaxTaskWorkers];
uint32_t g_workersCreated = 0;  // master mutex

// The scan groups of a pass: their tables, whether they keep a done flag,
// and the flags that entering them clears.
struct ScanGroup {
    int tables[4];
    int tableCount;
    bool hasFlag;
    unsigned clears;  // bit g-1 stands for group g
};
constexpr unsigned G(int group) { return 1u << (group - 1); }
const ScanGroup kGroups[] = {
    {{TT_HIGH_PRIORITY}, 1, true, 0},
    {{TT_WEB_REQUEST}, 1, true, 0},
    {{TT_REPORT_OUTPUT, TT_REPORT_SORT, TT_REPORT_FILTER, TT_UI_REPORT}, 4, true, G(1)},
    {{TT_SCHEDULED_REPORT}, 1, true, G(2) | G(1)},
    {{TT_MPW}, 1, true, G(3) | G(2)},
    {{TT_LOG_ENTRY}, 1, false, G(4) | G(3)},
    {{TT_MG_LINK}, 1, true, G(5) | G(4)},
    {{TT_FTP_SOURCE}, 1, true, G(5)},
    {{TT_DIRECTORY_SOURCE}, 1, true, G(7)},
    {{TT_LOW_PRIORITY}, 1, true, G(8) | G(7)},
};
constexpr int kGroupCount = int(sizeof kGroups / sizeof kGroups[0]);

// Runs one claimed slot's phase. A slot without a phase has nothing to run:
// it is journalled and freed.
int RunPhase(VMTTask* task) {
    if (task->phase == nullptr) {
        JOURNAL(JL_ALW, JS_ERRO, JC_TASK, "Task '%s' (kind %d) has no phase function; freeing it",
                task->phaseName ? task->phaseName : "", task->kind);
        return PR_DONE;
    }
    return task->phase(task);
}

// Scans one table from the slot after the last claimed one, wrapping once.
// True when a phase returned anything but "run again" (the result is
// applied); *sawRunAgain is set when a phase asked to run again.
bool ScanTable(int table, bool* sawRunAgain) {
    const TaskTableInfo& info = TaskTable_Get(table);
    const int size = info.size;
    const int32_t inUse = info.inUse->load(std::memory_order_acquire);
    int start = info.lastClaimed->load(std::memory_order_relaxed) + 1;
    if (start >= size || start < 0) start = 0;
    int seen = 0;
    for (int k = 0; k < size && seen < inUse; ++k) {
        int index = start + k;
        if (index >= size) index -= size;
        VMTTask* task = &info.slots[index];
        int32_t state = task->state.load(std::memory_order_acquire);
        if (state == TS_FREE) continue;
        ++seen;
        if (state != TS_READY) continue;
        int32_t unclaimed = 0;
        if (!task->claim.compare_exchange_strong(unclaimed, 1, std::memory_order_acq_rel))
            continue;
        // The slot may have changed between the look and the claim; only
        // the worker that moves it from ready to running runs it.
        int32_t ready = TS_READY;
        if (!task->state.compare_exchange_strong(ready, TS_RUNNING, std::memory_order_acq_rel)) {
            task->claim.store(0, std::memory_order_release);
            continue;
        }
        info.lastClaimed->store(index, std::memory_order_relaxed);
        // This run sees whatever a wake requested before now was about.
        task->wakeRequested.exchange(0);
        int result = RunPhase(task);
        if (result == PR_RUN_AGAIN) {
            task->state.store(TS_READY, std::memory_order_release);
            task->claim.store(0, std::memory_order_release);
            *sawRunAgain = true;
            continue;
        }
        task->claim.store(0, std::memory_order_release);
        TaskEngine_ApplyResult(task, result);
        return true;
    }
    return false;
}

}  // namespace

// ---------------------------------------------------------------------------
// The worker
// ---------------------------------------------------------------------------

TaskWorker::TaskWorker(const char* baseName) { SetBaseName(baseName); }

// ---------------------------------------------------------------------------
// The worker loop
// ---------------------------------------------------------------------------

void TaskWorker::Run() {
    g_workersRunning.fetch_add(1, std::memory_order_acq_rel);
    g_workersAwake.fetch_add(1, std::memory_order_acq_rel);
    int idlePasses = 0;
    unsigned flags = 0;
    bool sawRunAgain = false;
    for (;;) {
        bool worked = false;
        bool skipped = false;
        for (int g = 0; g < kGroupCount && !worked; ++g) {
            const ScanGroup& group = kGroups[g];
            if (group.hasFlag) {
                if (flags & (1u << g)) {
                    skipped = true;
                    continue;
                }
                flags |= 1u << g;
            }
            flags &= ~group.clears;
            for (int t = 0; t < group.tableCount && !worked; ++t) {
                int table = group.tables[t];
                if (TaskTable_Get(table).inUse->load(std::memory_order_acquire) == 0) continue;
                worked = ScanTable(table, &sawRunAgain);
            }
        }
        if (worked) {
            // Start again at group 1 with the flags kept: groups visited
            // and not cleared since are skipped.
            idlePasses = 0;
            continue;
        }
        flags = 0;
        // A pass that skipped groups has not looked everywhere: the groups
        // it skipped may hold the work, so it is not an idle pass.
        if (skipped) continue;
        if (IsStopRequested()) {
            // The tables ran dry: stop, and hand the stop on to the next
            // sleeping worker, so that all end one after the other at once.
            g_workersAwake.fetch_sub(1, std::memory_order_acq_rel);
            MgxEvent_Set(g_workerEvent);
            g_workersRunning.fetch_sub(1, std::memory_order_acq_rel);
            MgxEvent_Set(task_internal::g_endEvent);
            return;
        }
        ++idlePasses;
        if (idlePasses < kWorkerIdlePasses) {
            // The nap between idle passes is taken on the worker event, so
            // that the master thread's signal for a ready slot ends it.
            g_workersAwake.fetch_sub(1, std::memory_order_acq_rel);
            MgxWaitResult nap = MgxHandle_Wait(g_workerEvent, kIdlePassSleepMs);
            g_workersAwake.fetch_add(1, std::memory_order_acq_rel);
            if (nap == MGX_WAIT_SIGNALED) idlePasses = 0;
            continue;
        }
        g_workersAwake.fetch_sub(1, std::memory_order_acq_rel);
        uint32_t bound = sawRunAgain ? kWorkerRunAgainWaitMs : kWorkerEventWaitMs;
        MgxWaitResult wait = MgxHandle_Wait(g_workerEvent, bound);
        g_workersAwake.fetch_add(1, std::memory_order_acq_rel);
        sawRunAgain = false;
        // Woken by a signal: a full round of passes. Woken by the bound:
        // one pass, then back to the event unless it found work.
        idlePasses = wait == MGX_WAIT_SIGNALED ? 0 : kWorkerIdlePasses - 1;
        if (wait == MGX_WAIT_FAILED) MgxSleep(kIdlePassSleepMs);
    }
}

int32_t TaskEngine_WorkersRunning() { return g_workersRunning.load(std::memory_order_acquire); }
int32_t TaskEngine_WorkersAwake() { return g_workersAwake.load(std::memory_order_acquire); }

void TaskEngine_WakeWorkers(int count) {
    int32_t sleeping = g_workersRunning.load(std::memory_order_acquire) -
                       g_workersAwake.load(std::memory_order_acquire);
    while (count > 0 && sleeping > 0) {
        MgxEvent_Set(g_workerEvent);
        --count;
        --sleeping;
    }
}

// ---------------------------------------------------------------------------
// The worker pool
// ---------------------------------------------------------------------------

bool MasterThread::CreateTaskWorkerThread(uint32_t index) {
    MasterMutexLock lock;
    if (g_workersCreated >= kMaxTaskWorkers) {
        JOURNAL(JL_ALW, JS_ERRO, JC_TASK,
                "MasterThread::CreateTaskWorkerThread cannot create more than %u threads",
                kMaxTaskWorkers);
        return false;
    }
    if (index >= kMaxTaskWorkers) {
        JOURNAL(JL_ALW, JS_ERRO, JC_TASK,
                "MasterThread::CreateTaskWorkerThread cannot create thread with index at or "
                "beyond %u",
                kMaxTaskWorkers);
        return false;
    }
    if (g_workers[index] != nullptr) {
        JOURNAL(JL_ALW, JS_ERRO, JC_TASK,
                "MasterThread::CreateTaskWorkerThread cannot create thread at index %u -- already "
                "in use",
                index);
        return false;
    }
    TaskWorker* worker = new (std::nothrow) TaskWorker();
    if (worker == nullptr) {
        JOURNAL(JL_ALW, JS_ERRO, JC_TASK,
                "MasterThread::CreateTaskWorkerThread failed creating thread object %u", index);
        return false;
    }
    if (!worker->CreateAndStart()) {
        worker->Release();
        JOURNAL(JL_ALW, JS_ERRO, JC_TASK,
                "MasterThread::CreateTaskWorkerThread failed starting thread %u", index);
        return false;
    }
    g_workers[index] = worker;
    ++g_workersCreated;
    GlobalContext::SetWorkerCount(g_workersCreated);
    return true;
}

bool MasterThread::StopTaskWorkerThread(uint32_t index) {
    MasterMutexLock lock;
    if (g_workersCreated == 0) {
        JOURNAL(JL_ALW, JS_WARN, JC_TASK,
                "MasterThread::StopTaskWorkerThread cannot stop -- no threads available");
        return false;
    }
    if (index >= kMaxTaskWorkers) {
        JOURNAL(JL_ALW, JS_ERRO, JC_TASK,
                "MasterThread::StopTaskWorkerThread cannot stop thread with index at or beyond %u",
                kMaxTaskWorkers);
        return false;
    }
    if (g_workers[index] == nullptr) {
        JOURNAL(JL_ALW, JS_ERRO, JC_TASK,
                "MasterThread::StopTaskWorkerThread cannot stop thread at index %u -- not in use",
                index);
        return false;
    }
    g_workers[index]->RequestStop();
    MgxEvent_Set(g_workerEvent);
    return true;
}

bool MasterThread::DeleteTaskWorkerThread(uint32_t index) {
    TaskWorker* worker = nullptr;
    {
        MasterMutexLock lock;
        if (g_workersCreated == 0) {
            JOURNAL(JL_ALW, JS_WARN, JC_TASK,
                    "MasterThread::DeleteTaskWorkerThread cannot delete -- no threads available");
            return false;
        }
        if (index >= kMaxTaskWorkers) {
            JOURNAL(JL_ALW, JS_ERRO, JC_TASK,
                    "MasterThread::DeleteTaskWorkerThread cannot delete thread with index at or "
                    "beyond %u",
                    kMaxTaskWorkers);
            return false;
        }
        worker = g_workers[index];
        if (worker == nullptr) {
            JOURNAL(JL_ALW, JS_ERRO, JC_TASK,
                    "MasterThread::DeleteTaskWorkerThread cannot delete thread at index %u -- not "
                    "in use",
                    index);
            return false;
        }
        g_workers[index] = nullptr;
        --g_workersCreated;
        GlobalContext::SetWorkerCount(g_workersCreated);
    }
    worker->StopAndDelete();
    worker->Release();
    return true;
}
