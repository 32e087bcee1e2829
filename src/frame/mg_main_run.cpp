// MainThread::Run: the services started, the wait for a shutdown reason, and
// the orderly stop; the system tasks.
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "core/mg_exit.h"
#include "core/mg_journal.h"
#include "core/mg_utility.h"
#include "frame/mg_main.h"
#include "settings/mg_startup.h"

// Writes the zone name and the UTC offset in force now to the journal. An offset of -12600
// seconds, for example, appears as -03:30:00.
void MainThread::JournalTimeZone() {
    // Fills tzname before it is read below; localtime_r is not required to do so.
    tzset();
    time_t now = time(nullptr);
    struct tm local = {};
    struct tm utc = {};
    localtime_r(&now, &local);
    gmtime_r(&now, &utc);
    char zone[kTimeZoneNameMax + 1];
    // A negative tm_isdst means unknown and takes the standard name, as zero does.
    const char* name = local.tm_isdst > 0 ? tzname[1] : tzname[0];
    snprintf(zone, sizeof zone, "%s", name ? name : "");
    // Both broken-down times converted back with daylight saving switched
    // off: their difference is the offset from UTC.
    struct tm a = local;
    struct tm b = utc;
    // mktime reads both as local standard time, so the zone's own shift cancels out and the
    // wall-clock difference is left, summer time included: 14:00 local against 12:00 UTC gives
    // 7200, shown as +02:00:00.
    a.tm_isdst = 0;
    b.tm_isdst = 0;
    time_t ta = mktime(&a);
    time_t tb = mktime(&b);
    // mktime reports failure as -1; the offset is then logged as zero instead of a meaningless
    // difference.
    long offset = (ta == time_t(-1) || tb == time_t(-1)) ? 0 : long(ta - tb);
    unsigned long magnitude = offset < 0 ? (unsigned long)(-offset) : (unsigned long)offset;
    JOURNAL_AT("MainThread::Run", JL_ALW, JS_INFO, JC_START,
               "The time zone is '%s' (%s%02lu:%02lu:%02lu)", zone, offset < 0 ? "-" : "+",
               magnitude / 3600, (magnitude / 60) % 60, magnitude % 60);
}

void MainThread::JournalStartupOptions() {
    // The loop calls the sink directly, so the level is tested here, once for the whole list.
    if (!JournalWants(JL_NOR)) return;
    for (int i = 0; i < g_startupOptions.Count(); ++i) {
        const OptionItem& item = g_startupOptions.GetOption(i);
        if (!item.name) continue;
        // An option flagged as a directory root shows its buffer when it has one; the others, and
        // a flagged one without a buffer, go through ValueForJournal.
        const char* value = (item.flags & OPT_DIRECTORY_ROOT) && item.buffer
                                ? item.buffer
                                : ValueForJournal(item.name, item.value);
        // The credentials left by the start-up options tool are among the
        // items: secret values appear masked.
        JournalSink()(__FILE__, __LINE__, "MainThread::Run", JF_FILE | JF_REPLACE, JL_NOR, JS_INFO,
                      JC_START, "%s=%s", item.name, value ? value : "");
    }
}

// Creates the tasks one after another and gives up at the first failure. Those already created
// stay: Run answers false with Shutdown(true), which reaches SysTasks_Fini.
bool MainThread::SysTasks_Init() {
    if (!m_subsystems.createAlertEventProcessorTask()) {
        JOURNAL_AT("MainThread::SysTasks_Init", JL_ALW, JS_CRIT, JC_START,
                   "'MasterThread::CreateAlertEventProcessorTask' failure");
        return false;
    }
    JOURNAL_AT("MainThread::SysTasks_Init", JL_DEB, JS_INFO, JC_START,
               "'MasterThread::CreateAlertEventProcessorTask' success");
    const uint32_t count = m_subsystems.logEntryProcessorTaskCount();
    // With a count of 3 the messages run from "0 of 0..2" to "2 of 0..2". A count of zero skips
    // the loop, so count - 1 is not evaluated and cannot wrap.
    for (uint32_t i = 0; i < count; ++i) {
        if (!m_subsystems.createLogEntryProcessorTask(i)) {
            JOURNAL_AT("MainThread::SysTasks_Init", JL_ALW, JS_CRIT, JC_START,
                       "'MasterThread::CreateLogEntryProcessorTask' failure (%u of 0..%u)", i,
                       count - 1);
            return false;
        }
        JOURNAL_AT("MainThread::SysTasks_Init", JL_DEB, JS_INFO, JC_START,
                   "'MasterThread::CreateLogEntryProcessorTask' success (%u of 0..%u)", i,
                   count - 1);
    }
    if (!m_subsystems.createSchedulerTask()) {
        JOURNAL_AT("MainThread::SysTasks_Init", JL_ALW, JS_CRIT, JC_START,
                   "'MasterThread::CreateSchedulerTask' failure");
        return false;
    }
    JOURNAL_AT("MainThread::SysTasks_Init", JL_DEB, JS_INFO, JC_START,
               "'MasterThread::CreateSchedulerTask' success");
    return true;
}

// Removes the kinds of task in the opposite order to SysTasks_Init, though the log entry tasks go
// in ascending order here too. A failed removal is journalled and the rest still go ahead, so the
// shutdown reaches its end.
void MainThread::SysTasks_Fini() {
    const char* function = "MainThread::SysTasks_Fini";
    if (m_subsystems.deleteSchedulerTask())
        JOURNAL_AT(function, JL_DEB, JS_INFO, JC_SHUTD, "'MasterThread::DeleteSchedulerTask' success");
    else
        JOURNAL_AT(function, JL_ALW, JS_ERRO, JC_SHUTD, "'MasterThread::DeleteSchedulerTask' failure");
    const uint32_t count = m_subsystems.logEntryProcessorTaskCount();
    for (uint32_t i = 0; i < count; ++i) {
        if (m_subsystems.deleteLogEntryProcessorTask(i))
            JOURNAL_AT(function, JL_DEB, JS_INFO, JC_SHUTD,
                       "'MasterThread::DeleteLogEntryProcessorTask' success (%u of 0..%u)", i,
                       count - 1);
        else
            JOURNAL_AT(function, JL_ALW, JS_ERRO, JC_SHUTD,
                       "'MasterThread::DeleteLogEntryProcessorTask' failure (%u of 0..%u)", i,
                       count - 1);
    }
    if (m_subsystems.deleteAlertEventProcessorTask())
        JOURNAL_AT(function, JL_DEB, JS_INFO, JC_SHUTD,
                   "'MasterThread::DeleteAlertEventProcessorTask' success");
    else
        JOURNAL_AT(function, JL_ALW, JS_ERRO, JC_SHUTD,
                   "'MasterThread::DeleteAlertEventProcessorTask' failure");
}

void MainThread::Run() {
    const char* function = "MainThread::Run";
    // The results of both file calls are ignored: a file that cannot be written does not stop the
    // start.
    m_subsystems.createServerRunningFile();
    m_subsystems.createPidFile();
    JournalTimeZone();
    JournalStartupOptions();
    JOURNAL_AT(function, JL_NOR, JS_INFO, JC_START, "==> %s", kPressCtrlCText);

    // Keeps the first failure. Each later start step tests it, so after one fails the rest are
    // skipped and control falls through to the one failure exit below.
    int failure = VMT_EXIT_OK;
    if (!m_subsystems.startupNetworking()) {
        JOURNAL_AT(function, JL_ALW, JS_ERRO, JC_START,
                   "'MgxSocket_StartupNetworking' failed -- system hsutting down");
        failure = VMT_EXIT_INITIALIZATION;
    }
    if (failure == VMT_EXIT_OK) {
        m_subsystems.configureSSL();
        if (!SysTasks_Init()) {
            JOURNAL_AT(function, JL_ALW, JS_ERRO, JC_START, "'MainThread::SysTasks_Init' failed");
            failure = VMT_EXIT_SYSTEM_TASKS;
        }
    }
    if (failure == VMT_EXIT_OK && m_subsystems.initializeAllDatabases() != 0) {
        JOURNAL_AT(function, JL_ALW, JS_ERRO, JC_START,
                   "'DatabaseManager::InitializeAllDatabases' failed -- system shutting down");
        failure = VMT_EXIT_SERVICES;
    }
    // These two return the exit code itself. By now the system tasks exist and the databases are
    // initialised, so the master thread does not start ahead of them.
    if (failure == VMT_EXIT_OK) failure = m_subsystems.startMasterThread();
    if (failure == VMT_EXIT_OK) failure = m_subsystems.startEmailThread();

    if (failure != VMT_EXIT_OK) {
        m_nExitCode = failure;
        // Shutdown runs however far the start got; its existence checks pass over threads that
        // were not started.
        Shutdown(true);
        return;
    }
    m_subsystems.updateCheck();

    int reason = m_subsystems.waitForShutdownRequest();
    const bool webOrService = sm_bWebContext || sm_bServiceContext;
    int exitCode = VMT_EXIT_OK;
    // A true result asks for a restart; the exit code comes back separately, through the pointer.
    if (m_subsystems.handleShutdownReason(reason, webOrService, &exitCode)) sm_bRestartRequested = true;
    // Set before Shutdown. Run_Fini replaces it only if it is still VMT_EXIT_OK and the settings
    // tree's finalisation reports false.
    m_nExitCode = exitCode;
    Shutdown(false);
}

void MainThread::Shutdown(bool startupFailed) {
    const char* function = "MainThread::Run";
    if (startupFailed)
        JOURNAL_AT(function, JL_ALW, JS_ERRO, JC_SHUTD, "==> %s", kShutdownImmediatelyText);
    // Raised before the callbacks, so they and the task engine, which reads it through
    // IsShuttingDown, see the stop in progress.
    sm_bShuttingDown = true;
    m_subsystems.runShutdownCallbacks();

    if (m_subsystems.emailThreadExists()) {
        JOURNAL_AT(function, JL_NOR, JS_INFO, JC_SHUTD, "Shutdown: stopping email thread");
        if (!m_subsystems.stopEmailThread())
            JOURNAL_AT(function, JL_ALW, JS_ERRO, JC_SHUTD, "'EmailThread::StopAndDelete' failed");
        m_subsystems.releaseEmailThread();
    }
    // A database move works on a database that the unload would take away
    // under it: the moves are cancelled and ended first.
    m_subsystems.joinMaintenanceThreads();
    JOURNAL_AT(function, JL_NOR, JS_INFO, JC_SHUTD, "Shutdown: unloading databases");
    m_subsystems.unloadAllDatabases();

    // Asked once for both the stop and the release. The system tasks are removed between the two,
    // when the thread has been told to stop but the reference to it is still held.
    const bool master = m_subsystems.masterThreadExists();
    if (master) {
        JOURNAL_AT(function, JL_NOR, JS_INFO, JC_SHUTD, "Shutdown: stopping master thread");
        if (!m_subsystems.stopMasterThread())
            JOURNAL_AT(function, JL_ALW, JS_ERRO, JC_SHUTD, "'MasterThread::StopAndDelete' failed");
    }
    JOURNAL_AT(function, JL_NOR, JS_INFO, JC_SHUTD, "Shutdown: removing system tasks");
    SysTasks_Fini();
    if (master) m_subsystems.releaseMasterThread();

    // Undoes the set-up at the head of Run in reverse, so the running file, made first, is removed
    // last.
    m_subsystems.cleanupSSL();
    m_subsystems.cleanupNetworking();
    m_subsystems.deletePidFile();
    m_subsystems.deleteServerRunningFile();
}
