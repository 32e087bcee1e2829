// Log entry processor system tasks (stand-in: bind, sleep, wake, end).
#include "ingest/mg_log_entry_processor.h"

#include <atomic>
#include <cstdlib>
#include <string>

#include "core/mg_global_context.h"
#include "core/mg_journal.h"
#include "core/mg_master_thread.h"
#include "logdb/mg_profile_context.h"

namespace {

// Each processor's record: its wake-up record and its number.
struct ProcessorRecord {
    VMTEvent event;
    uint32_t index;
};
ProcessorRecord g_records[kMaxLogEntryProcessors];
std::atomic<uint32_t> g_activeTasks{0};
std::atomic<uint32_t> g_suspenderPlace{0};
std::atomic<uint32_t> g_suspendRequests{0};
std::atomic<uint32_t> g_heldDatabases{0};
bool g_classInitDone = false;
uint32_t g_taskCount = 1;
// A processor with nothing queued sleeps at most this long.
constexpr int64_t kProcessorSleepSeconds = 3600;

}  // namespace

bool LogEntryProcessor::ClassInit() {
    if (g_classInitDone) {
        JOURNAL(JL_NOR, JS_WARN, JC_LEP, "'sm_bClassInitDone' is already true");
        return true;
    }
    for (uint32_t i = 0; i < kMaxLogEntryProcessors; ++i) {
        g_records[i].index = i;
        if (!VMTEvent::Init(&g_records[i].event)) return false;
    }
    int configured = 0;
    if (TaskSettings* settings = TaskEngine_Settings()) {
        std::string value;
        settings->LockTree();
        if (settings->FindValue(kSettingLogEntryProcessorTaskCount, &value))
            configured = atoi(value.c_str());
        settings->UnlockTree();
    }
    g_taskCount = TaskCountRule(configured, GlobalContext::GetProcessorCount());
    g_classInitDone = true;
    return true;
}

uint32_t LogEntryProcessor::TaskCountRule(int configured, unsigned processors) {
    long count = configured > 0 ? configured : long(processors);
    if (count < 1) count = 1;
    if (count > long(kMaxLogEntryProcessors)) count = kMaxLogEntryProcessors;
    return uint32_t(count);
}

uint32_t LogEntryProcessor::TaskCount() { return g_taskCount; }

void LogEntryProcessor::ClassFini() {
    if (!g_classInitDone) return;
    for (ProcessorRecord& record : g_records) VMTEvent::Fini(&record.event);
    g_classInitDone = false;
}

bool LogEntryProcessor::AssociateTask(uint32_t index, VMTTask* task) {
    if (index >= kMaxLogEntryProcessors) return false;
    ProcessorRecord& record = g_records[index];
    if (record.event.task != nullptr) {
        JOURNAL(JL_ALW, JS_ERRO, JC_LEP, "'LogEntryProcessor' (%u) cannot setup non-NULL 'VMTTask'",
                index);
        return false;
    }
    task->claim.store(0);
    task->wakeEarly = 0;
    task->kind = TK_LOG_ENTRY_PROCESSOR;
    task->socket = MGX_INVALID_SOCKET;
    task->dueTime.store(GlobalContext::GetMasterClock());
    task->counter = 0;
    task->phaseName = "PhasedLogEntryProcessor";
    task->phase = &LogEntryProcessor::PhasedLogEntryProcessor;
    task->data = &record;
    MgxCritSec_Enter(record.event.lock);
    record.event.task = task;
    MgxCritSec_Leave(record.event.lock);
    g_activeTasks.fetch_add(1);
    return true;
}

bool LogEntryProcessor::DisassociateTask(uint32_t index) {
    if (index >= kMaxLogEntryProcessors) return true;
    ProcessorRecord& record = g_records[index];
    VMTTask* task = record.event.task;
    if (task == nullptr) return true;
    // A freed slot belongs to nobody; one still bound may only be let go
    // while the master thread never got going.
    bool freed = task->state.load() == TS_FREE;
    bool bound = task->kind == TK_LOG_ENTRY_PROCESSOR && task->phase != nullptr &&
                 task->data == &record;
    if (!freed && !(MasterThread::IsStartingUp() && bound)) {
        JOURNAL(JL_ALW, JS_ERRO, JC_LEP,
                "'LogEntryProcessor' (%u) cannot cleanup 'VMTTask' that does not belong to it or "
                "is in an invalid state",
                index);
        return false;
    }
    MgxCritSec_Enter(record.event.lock);
    record.event.task = nullptr;
    MgxCritSec_Leave(record.event.lock);
    g_activeTasks.fetch_sub(1);
    return true;
}

void LogEntryProcessor::Wake(uint32_t index) {
    if (index < kMaxLogEntryProcessors && g_records[index].event.lock != nullptr)
        VMTEvent::Wake(&g_records[index].event);
}

PhaseResult LogEntryProcessor::PhasedLogEntryProcessor(VMTTask* task) {
    auto* record = static_cast<ProcessorRecord*>(task->data);
    if (TaskEngine_IsShuttingDown()) return PR_DONE;
    MgxCritSec_Enter(record->event.lock);
    // Nothing is queued to process yet: sleep until woken.
    record->event.wakePending = 0;
    record->event.sleeping = 1;
    task->dueTime.store(GlobalContext::GetMasterClock() + kProcessorSleepSeconds);
    MgxCritSec_Leave(record->event.lock);
    return PR_TIMED_WAIT;
}

uint32_t LogEntryProcessor::ActiveTasks() { return g_activeTasks.load(); }

// Suspending and holding. (Stand-in: no processor takes work yet, so a
// suspension is complete as soon as it is asked for.)

bool LogEntryProcessor::TakeSuspenderPlace() {
    uint32_t free = 0;
    return g_suspenderPlace.compare_exchange_strong(free, 1);
}

void LogEntryProcessor::RaiseSuspendRequest() {
    g_suspendRequests.fetch_add(1);
    for (uint32_t i = 0; i < kMaxLogEntryProcessors; ++i) Wake(i);
}

bool LogEntryProcessor::AllSuspended() { return true; }

void LogEntryProcessor::ClearCurrentDatabase(const ProfileContext*) {}

void LogEntryProcessor::HoldDatabase(ProfileContext* context) {
    context->readHold.fetch_add(1);
    for (auto& hold : context->taskHolds) hold.fetch_add(1);
    g_heldDatabases.fetch_add(1);
}

void LogEntryProcessor::ResumeAfterSuspend() {
    g_suspendRequests.fetch_sub(1);
    g_suspenderPlace.store(0);
    for (uint32_t i = 0; i < kMaxLogEntryProcessors; ++i) Wake(i);
}

void LogEntryProcessor::ReleaseDatabaseHold(ProfileContext* context) {
    g_heldDatabases.fetch_sub(1);
    context->readHold.fetch_sub(1);
    for (auto& hold : context->taskHolds) hold.fetch_sub(1);
    for (uint32_t i = 0; i < kMaxLogEntryProcessors; ++i) Wake(i);
}
