// MainThread::Run_Init and MainThread::Run_Fini: every subsystem's class
// set-up in its fixed order, and the finalisation in reverse.
#include <cstdio>

#include "core/mg_build_info.h"
#include "core/mg_exit.h"
#include "core/mg_journal.h"
#include "core/mg_root_paths.h"
#include "frame/mg_main.h"

namespace {

// One row of the start-up table. The entry points to a data member of MainThreadSubsystems, not to
// a function, so the table can be constant while the function to call is looked up in m_subsystems
// at run time.
struct InitStep {
    bool (*MainThreadSubsystems::*entry)();
    const char* message;
    int exitCode;
};

// Steps 2 to 22, each with its failure message and exit code.
const InitStep kInitSteps[] = {
    {&MainThreadSubsystems::validatePrimarySettings,
     "Could not establish primary settings specifications", VMT_EXIT_PRIMARY_SETTINGS},
    {&MainThreadSubsystems::shutdownControllerInit, "'ShutdownController::Init' failed",
     VMT_EXIT_INITIALIZATION},
    {nullptr, nullptr, 0},  // step 4: the console and signal handlers (no result)
    {&MainThreadSubsystems::shutdownControllerClassInit, "'ShutdownController::ClassInit' failed",
     VMT_EXIT_INITIALIZATION},
    {&MainThreadSubsystems::cfgTreeClassInit, "'CfgTree::ClassInit' failed",
     VMT_EXIT_INITIALIZATION},
    {&MainThreadSubsystems::upgradeSettings, "'UpgradeTallyvane' failed", VMT_EXIT_UPGRADE},
    {&MainThreadSubsystems::validateSecondarySettings, "'ValidateSecondarySettings' failed",
     VMT_EXIT_INITIALIZATION},
    {&MainThreadSubsystems::journalMoveAndClean,
     "Failed moving the startup journal file into the journal directory", VMT_EXIT_INITIALIZATION},
    {&MainThreadSubsystems::syslogClassInit,
     "'Syslog::ClassInit' failed -- unable to log audit information", VMT_EXIT_INITIALIZATION},
    {&MainThreadSubsystems::globalContextClassInit, "'GlobalContext::ClassInit' failed",
     VMT_EXIT_INITIALIZATION},
    {&MainThreadSubsystems::dateTimeClassInit, "'DateTime::ClassInit' failed",
     VMT_EXIT_INITIALIZATION},
    {&MainThreadSubsystems::taskClassInit, "'VMTTask::ClassInit' failed", VMT_EXIT_INITIALIZATION},
    {&MainThreadSubsystems::masterThreadClassInit, "'MasterThread::ClassInit' failed",
     VMT_EXIT_INITIALIZATION},
    {&MainThreadSubsystems::logEntryProcessorClassInit, "'LEP::ClassInit' failed",
     VMT_EXIT_INITIALIZATION},
    {&MainThreadSubsystems::alertEventProcessorClassInit, "'AEP::ClassInit' failed",
     VMT_EXIT_INITIALIZATION},
    {&MainThreadSubsystems::schedulerClassInit, "'Scheduler::ClassInit' failed",
     VMT_EXIT_INITIALIZATION},
    {&MainThreadSubsystems::databaseManagerClassInit, "'DatabaseManager::ClassInit' failed",
     VMT_EXIT_INITIALIZATION},
    {&MainThreadSubsystems::emailThreadClassInit, "'EmailThread::ClassInit' failed",
     VMT_EXIT_INITIALIZATION},
    {&MainThreadSubsystems::pdfDashboardManagerClassInit,
     "'PDFDashboardManager::ClassInit' failed", VMT_EXIT_INITIALIZATION},
    {&MainThreadSubsystems::ldapClassInit, "'LdapSubSystem::ClassInit' failed",
     VMT_EXIT_INITIALIZATION},
    {&MainThreadSubsystems::loadLibIdn, "'LIBIDNSubSystem::ClassInit' failed",
     VMT_EXIT_INITIALIZATION},
};

}  // namespace

// Walks the table in order and stops at the first step that reports false, leaving that row's exit
// code in m_nExitCode. Steps already done are not undone here; that belongs to Run_Fini.
bool MainThread::Run_Init() {
    char version[1024];
    FormatVersionLine(version, sizeof version);
    const char* programDirectory = GetRootPath(RPT_PROGRAM_DIRECTORY);
    // A null program directory is printed as an empty string, since %s must not be given a null
    // pointer. Directory and file name are joined with nothing between, so the separator has to
    // come with the path.
    JOURNAL_AT("MainThread::Run_Init", JL_ALW, JS_INFO, JC_START, "Starting...\n%s\n%s\n%s %sLibidnLicenseAgreement.txt",
               version, GetRightsNotice(), GetLibraryNotice(),
               programDirectory ? programDirectory : "");

    for (const InitStep& step : kInitSteps) {
        // The handlers' step gives no result to test. Its row, third in the table, holds a null
        // entry that only keeps its place in the order, and the call is made here by name.
        if (!step.entry) {
            m_subsystems.addConsoleHandlers();
            continue;
        }
        // Two look-ups: step.entry selects the member, and the function pointer stored there is
        // then called. If upgradeSettings returns false, for example, the exit code becomes
        // VMT_EXIT_UPGRADE and validateSecondarySettings and the rows after it do not run.
        if (!(m_subsystems.*step.entry)()) {
            JOURNAL_AT("MainThread::Run_Init", JL_ALW, JS_ERRO, JC_START, "%s", step.message);
            m_nExitCode = step.exitCode;
            return false;
        }
    }
    return true;
}

// The calls are the same whatever initResult is; it only reaches cfgTreeClassFini, as its
// normalShutdown argument. Steps such as the settings upgrade and the libidn load have no
// counterpart here.
void MainThread::Run_Fini(bool initResult) {
    JOURNAL_AT("MainThread::Run_Fini", JL_NOR, JS_INFO, JC_SHUTD,
               "Shutdown: completing class finalization");
    // Shutdown raises this flag too; setting it here covers a finalisation that no Shutdown came
    // before.
    sm_bShuttingDown = true;

    m_subsystems.ldapClassFini();
    m_subsystems.pdfDashboardManagerClassFini();
    m_subsystems.emailThreadClassFini();
    m_subsystems.databaseManagerClassFini();
    m_subsystems.schedulerClassFini();
    m_subsystems.alertEventProcessorClassFini();
    m_subsystems.logEntryProcessorClassFini();
    m_subsystems.masterThreadClassFini();
    m_subsystems.taskClassFini();
    m_subsystems.dateTimeClassFini();
    m_subsystems.globalContextClassFini();
    m_subsystems.syslogClassFini();
    // An orderly stop that lost its settings changes is no orderly stop.
    if (!m_subsystems.cfgTreeClassFini(initResult, true) && m_nExitCode == VMT_EXIT_OK)
        m_nExitCode = VMT_EXIT_SETTINGS_NOT_SAVED;
    // Steps 5, 4 and 3 in reverse: the handlers are taken out while the controller is still open,
    // and the controller closes last.
    m_subsystems.shutdownControllerClassFini();
    m_subsystems.removeConsoleHandlers();
    m_subsystems.shutdownControllerClose();

    char version[1024];
    FormatVersionLine(version, sizeof version);
    JOURNAL_AT("MainThread::Run_Fini", JL_ALW, JS_INFO, JC_SHUTD, "Stopping...\n%s\n%s", version,
               GetRightsNotice());
}
