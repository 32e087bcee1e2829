// The dashboard export's registry, job life and task (mg_pdf_dashboard.h).
#include "pdf/mg_pdf_dashboard.h"

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <new>

#include "core/mg_journal.h"
#include "core/mg_xplat.h"
#include "pdf/mg_pdf_output.h"
#include "pdf/mg_pdf_result.h"
#include "reports/mg_output.h"
#include "reports/mg_reports.h"

namespace {

// The state shared by all exports. The map holds plain pointers: an entry lives until freeInstance
// erases it and deletes the export.
struct Registry {
    // Null until ClassInit and again after shutdown, so it also serves as the "is set up" flag
    // that the static methods test first.
    MgxCritSec* lock = nullptr;
    std::map<std::string, PDFDashboardManager*> exports;
    // Starts at a value no clock second has, so the first id gets the counter 0.
    int64_t lastIdTime = -1;
    int idCounter = 0;
};
Registry g_registry;

// Export ends, for a shutdown that waits for them.
std::mutex g_endLock;
std::condition_variable g_endSignal;

// Holds the registry lock for a scope. The scopes nest: pollInstance calls findInstance and
// freeInstance while it holds the lock, so the lock has to be re-entrant.
class RegistryLock {
public:
    RegistryLock() { MgxCritSec_Enter(g_registry.lock); }
    ~RegistryLock() { MgxCritSec_Leave(g_registry.lock); }
    RegistryLock(const RegistryLock&) = delete;
    RegistryLock& operator=(const RegistryLock&) = delete;
};

// Frees exports whose end nobody polled for kDashboardExportExpiry seconds.
// Registry lock held.
void ExpireUnpolled(int64_t now) {
    for (auto it = g_registry.exports.begin(); it != g_registry.exports.end();) {
        const DashboardExportStatus s = it->second->status();
        PDFDashboardManager* job = it->second;
        // Moved on before the job is freed, because freeInstance erases the job's entry and would
        // leave `it` invalid.
        ++it;
        // An export that finished at second 1000 is freed from second 4601 on; at 4600 it still
        // stays.
        if (s.finished && job->finishedAt() + kDashboardExportExpiry < now) {
            JOURNAL(JL_NOR, JS_INFO, JC_PDF, "Dashboard export %s was never collected; it is freed.",
                    job->getId().c_str());
            job->freeInstance();
        }
    }
}

}  // namespace

// ------------------------------------------------------------ class set-up

bool PDFDashboardManager::ClassInit() {
    // A repeated call changes nothing and does not replace a lock that may be in use.
    if (g_registry.lock) return true;
    // The report engine makes its PDF writers through the PDF subsystem.
    PdfOutput_Install(true);
    g_registry.lock = MgxCritSec_Create();
    return g_registry.lock != nullptr;
}

void PDFDashboardManager::ClassFini() {
    PdfOutput_Install(false);
    PDFDashboardManagerImpl::classFini();
}

bool PDFDashboardManager::IsInitDone() { return g_registry.lock != nullptr; }

// Each round frees the finished exports and asks the others to stop, so cancelling begins in the
// first round. The registry lock is given up during the wait.
void PDFDashboardManagerImpl::classFini() {
    if (!g_registry.lock) return;
    for (int round = 0; round < kDashboardShutdownWait; ++round) {
        {
            RegistryLock lock;
            if (g_registry.exports.empty()) break;
            JOURNAL(JL_NOR, JS_INFO, JC_PDF, "Waiting for %u tasks to stop.", unsigned(g_registry.exports.size()));
            for (auto it = g_registry.exports.begin(); it != g_registry.exports.end();) {
                PDFDashboardManager* job = it->second;
                ++it;
                if (job->status().finished)
                    job->freeInstance();
                else
                    job->cancel();
            }
            if (g_registry.exports.empty()) break;
        }
        std::unique_lock<std::mutex> wait(g_endLock);
        // A timed wait without a condition: an end signalled between the scan and this line costs
        // at most one second, and an early wake-up only uses up a round. The next round reads the
        // registry again.
        g_endSignal.wait_for(wait, std::chrono::seconds(1));
    }
    {
        // What did not end in time never will (its task is gone with the
        // task engine): cancelled and freed.
        RegistryLock lock;
        // Starts from begin() each time, since freeInstance removes the entry just handled; that
        // is also what ends the loop.
        while (!g_registry.exports.empty()) {
            PDFDashboardManager* job = g_registry.exports.begin()->second;
            job->cancel();
            job->freeInstance();
        }
    }
    // The scope above has closed by now; a RegistryLock still alive here would leave a lock that
    // no longer exists.
    MgxCritSec_Destroy(&g_registry.lock);
    g_registry.lastIdTime = -1;
    g_registry.idCounter = 0;
}

// ------------------------------------------------------------ registry

PDFDashboardManager::PDFDashboardManager() = default;

// The export owns the items of both lists, so an item may be in only one of them, or it would be
// deleted twice.
PDFDashboardManager::~PDFDashboardManager() {
    for (std::list<PDFDashboardItem*>* items : {&pending, &placed})
        for (PDFDashboardItem* item : *items) delete item;
}

// The registry keeps the new export until freeInstance. Old unpolled exports are cleared on this
// occasion, as no timer does it.
PDFDashboardManager* PDFDashboardManager::getInstance() {
    if (!g_registry.lock) return nullptr;
    auto* job = new (std::nothrow) PDFDashboardManagerImpl();
    if (!job) return nullptr;
    // Held from the clock reading to the insertion, so two threads cannot form the same id.
    RegistryLock lock;
    const int64_t now = ReportNow();
    ExpireUnpolled(now);
    // Two exports made in second 1000 become "ovr_1000_0" and "ovr_1000_1"; the first one of
    // another second starts at 0 again.
    if (now == g_registry.lastIdTime)
        ++g_registry.idCounter;
    else
        g_registry.idCounter = 0;
    g_registry.lastIdTime = now;
    char text[64];
    snprintf(text, sizeof text, "ovr_%u_%d", unsigned(uint64_t(now) & 0xFFFFFFFFu), g_registry.idCounter);
    job->id = text;
    try {
        g_registry.exports[job->id] = job;
    } catch (const std::bad_alloc&) {
        // The export did not get into the map, so it is deleted directly; freeInstance would log
        // it as not found.
        delete job;
        return nullptr;
    }
    return job;
}

// The lock ends with this call. A caller that needs the pointer to outlast a poll on another
// thread must hold the registry lock itself, as pollInstance does.
PDFDashboardManager* PDFDashboardManager::findInstance(const std::string& id, const std::string& user) {
    if (!g_registry.lock) return nullptr;
    RegistryLock lock;
    auto it = g_registry.exports.find(id);
    // Ids are easy to guess: another user's export reads as not found.
    if (it == g_registry.exports.end() || it->second->user != user) return nullptr;
    return it->second;
}

DashboardExportStatus PDFDashboardManager::pollInstance(const std::string& id, const std::string& user) {
    DashboardExportStatus result;
    if (!g_registry.lock) return result;
    RegistryLock lock;
    PDFDashboardManager* job = findInstance(id, user);
    if (!job) return result;
    // A copy, so the result is still good after the export is freed below.
    result = job->status();
    result.found = true;
    // Under the registry lock: a second poll of the same id cannot free it
    // in between, and the end is reported once.
    if (result.finished) job->freeInstance();
    return result;
}

size_t PDFDashboardManager::instanceCount() {
    if (!g_registry.lock) return 0;
    RegistryLock lock;
    return g_registry.exports.size();
}

// Takes the entry out only if it points to this very export, then destroys the object. Nobody may
// use the pointer afterwards, and the inner scope ends before the delete.
void PDFDashboardManagerImpl::freeInstance() {
    if (g_registry.lock) {
        RegistryLock lock;
        auto it = g_registry.exports.find(id);
        if (it != g_registry.exports.end() && it->second == this)
            g_registry.exports.erase(it);
        else
            JOURNAL(JL_ALW, JS_WARN, JC_PDF, "Dashboard manager instance not found in object list.");
    }
    delete this;
}

// ------------------------------------------------------------ filling

int PDFDashboardManager::setColumnCount(int count) {
    // Out-of-range counts are bounded, not refused: 0 becomes 1 and 20 becomes 12.
    if (count < 1) count = 1;
    if (count > kDashboardMaxColumns) count = kDashboardMaxColumns;
    // The vector only grows. Going from 3 columns to 2 and back keeps the third width, so code
    // that walks the widths must stop at columnCount, not at the vector's size.
    if (size_t(count) > columnWidths.size()) {
        try {
            columnWidths.resize(size_t(count), 1);
        } catch (const std::bad_alloc&) {
            return PDF_NO_MEMORY;
        }
    }
    columnCount = count;
    return PDF_OK;
}

int PDFDashboardManager::setColumnWidth(int index, uint64_t width) {
    // Checked against columnCount; the vector is never shorter than that, so the index below is
    // valid.
    if (index < 0 || index >= columnCount) return kDashboardColumnOutOfRange;
    columnWidths[size_t(index)] = width;
    return PDF_OK;
}

std::string PDFDashboardManager::getGuid() const {
    std::lock_guard<std::mutex> lock(m_stateLock);
    return guid;
}

// All fields are copied under one lock, so a reader that sees `finished` also sees the guid and
// percentage published with it.
DashboardExportStatus PDFDashboardManager::status() const {
    std::lock_guard<std::mutex> lock(m_stateLock);
    DashboardExportStatus s;
    s.found = true;
    s.percentDone = m_dPercentDone;
    s.cancelled = m_bCancelled;
    s.finished = m_bFinished;
    s.guid = guid;
    return s;
}

int64_t PDFDashboardManager::finishedAt() const {
    std::lock_guard<std::mutex> lock(m_stateLock);
    return m_tFinished;
}

bool PDFDashboardManager::isCancelled() const {
    std::lock_guard<std::mutex> lock(m_stateLock);
    return m_bCancelled;
}

// Only sets the flag. The task notices it at its next check in phasedFunc and ends by itself.
void PDFDashboardManager::cancel() {
    std::lock_guard<std::mutex> lock(m_stateLock);
    m_bCancelled = true;
}

// The item is in `pending` before anything can fail, so the export frees it even when an error is
// returned. The slot stays locked throughout, so configureBaseReport can change the report
// undisturbed.
int PDFDashboardManager::addTask(const char* phaseName, PhaseFunction phase, PDFDashboardItem* item) {
    ReportData* report = item->getReport();
    item->exportJob = this;
    item->takeReport();
    pending.push_back(item);
    report->firstLevelRows = item->rowLimit;
    int result = item->configureBaseReport();
    if (result != PDF_OK) {
        // Nothing runs for it: finished, so the export does not wait.
        SetReportState(report, RS_FINISHED);
        UnlockReportData(report);
        return result;
    }
    report->lastTouched = ReportNow();
    // Set before the slot is unlocked, so updateProgress counts the report as running from its
    // first look and the file is not built too early.
    SetReportState(report, RS_RUNNING);
    if (!CreateReportInitTask(phaseName, phase, report)) {
        SetReportState(report, RS_FINISHED);
        JOURNAL(JL_ALW, JS_ERRO, JC_PDF, "Unable to schedule dashboard manager task.");
        result = kDashboardQueueFailed;
    }
    UnlockReportData(report);
    return result;
}

int PDFDashboardManager::run() {
    // Once this succeeds the task may run on another thread. The item lists, columns and texts
    // have no lock, so they must be complete before.
    if (!CreateReportInitTask(kDashboardTaskName, &PDFDashboardManager::staticPhasedFunc, this)) {
        JOURNAL(JL_ALW, JS_ERRO, JC_PDF, "Unable to schedule dashboard manager task.");
        return kDashboardQueueFailed;
    }
    return PDF_OK;
}

// ------------------------------------------------------------ the task

bool PDFDashboardManager::updateProgress() {
    // An export without items has nothing to wait for and goes straight to building; this also
    // avoids dividing by 0 below.
    if (pending.empty()) return true;
    double sum = 0;
    bool running = false;
    for (PDFDashboardItem* item : pending) {
        ReportData* report = item->getReport();
        if (!report) {
            sum += 100;
            continue;
        }
        LockReportData(report);
        // A slot that no longer holds the item's report counts as ended.
        if (report->reportId == item->getReportId()) {
            if (ReportStateOf(report) == RS_RUNNING) running = true;
            sum += ReportPercentDone(report);
            // Touching the report on each pass keeps the reaper away from it while the other
            // reports are still running.
            report->lastTouched = ReportNow();
        } else {
            sum += 100;
        }
        UnlockReportData(report);
    }
    std::lock_guard<std::mutex> lock(m_stateLock);
    if (!running) {
        // Remembered for later runs of the task, which then skip this check.
        state = 1;
        m_dPercentDone = kDashboardReportsDone;
        return true;
    }
    // The average over the items, scaled to leave room for the layout: items at 50 and 100 give
    // 0.9 * 75 = 67.5.
    m_dPercentDone = kDashboardReportShare * (sum / double(pending.size()));
    return false;
}

PhaseResult PDFDashboardManager::staticPhasedFunc(VMTTask* task) {
    task->dueTime.store(kDashboardTaskDueTime, std::memory_order_relaxed);
    // `data` is the export that run handed over; the task engine calls a plain function, so the
    // object comes this way.
    return static_cast<PDFDashboardManager*>(task->data)->phasedFunc(task);
}

// One run of the task. It asks for another timed wait while reports still run; otherwise it builds
// the file if nobody asked to stop, releases the slots and publishes the end.
PhaseResult PDFDashboardManager::phasedFunc(VMTTask* task) {
    auto stopAsked = [&] { return task->wakeEarly.load() != 0 || TaskEngine_IsShuttingDown() || isCancelled(); };
    PhaseResult result = PR_TIMED_WAIT;
    bool failed = false;
    if (state == 1 || updateProgress()) {
        if (!stopAsked() && buildPdf() != PDF_OK) failed = true;
        result = PR_DONE;
    }
    // Ends the wait when a stop is asked for while reports still run; no file is built then.
    if (stopAsked()) result = PR_DONE;
    if (result == PR_TIMED_WAIT) return result;
    // The item reports still running are asked to stop, and the slots go
    // back before the end is published: after it the export may be freed.
    releaseReports();
    publishEnd(failed, builtGuid);
    return PR_DONE;
}

// Safe to repeat: an item that gave back its slot has a null pointer, so the later call from its
// destructor does nothing.
void PDFDashboardManager::releaseReports() {
    for (std::list<PDFDashboardItem*>* items : {&pending, &placed})
        for (PDFDashboardItem* item : *items) item->releaseReport();
}

// A failed build is shown to the poll as cancelled. `resultGuid` refers to a member of the export,
// so it is read before the lock opens and a poll can free the object.
void PDFDashboardManager::publishEnd(bool failed, const std::string& resultGuid) {
    {
        std::lock_guard<std::mutex> lock(m_stateLock);
        if (failed) m_bCancelled = true;
        guid = resultGuid;
        m_dPercentDone = 100;
        m_tFinished = ReportNow();
        m_bFinished = true;
    }
    // This lock and signal are globals, not members, because a poll may already have deleted the
    // export by now.
    std::lock_guard<std::mutex> lock(g_endLock);
    g_endSignal.notify_all();
}
