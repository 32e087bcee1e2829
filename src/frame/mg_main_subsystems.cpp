// The real entry points of every subsystem, as the start-up and shutdown
// sequence calls them, and the views of the settings tree that the core's
// components read through (global context, task engine).
// First: the audit log's flag names would meet the socket headers' AF_FILE
// macro if those came before.
#include "core/mg_syslog.h"

#include <cstdlib>
#include <new>
#include <string>

#include "core/mg_date_time.h"
#include "core/mg_exit.h"
#include "core/mg_global_context.h"
#include "core/mg_journal.h"
#include "core/mg_master_thread.h"
#include "core/mg_root_paths.h"
#include "core/mg_shutdown.h"
#include "core/mg_task.h"
#include "core/mg_xplat.h"
#include "frame/mg_main.h"
#include "frame/mg_main_ldap.h"
#include "frame/mg_maintenance.h"
#include "frame/mg_startup_files.h"
#include "ingest/mg_log_entry_processor.h"
#include "ingest/mg_profile.h"
#include "logdb/mg_counters_cache.h"
#include "logdb/mg_punycode_url.h"
#include "pdf/mg_pdf_dashboard.h"
#include "reports/mg_reports.h"
#include "services/mg_alert_event_processor.h"
#include "services/mg_schedule.h"
#include "services/mg_smtp.h"
#include "services/mg_update.h"
#include "settings/mg_cfg_node.h"
#include "settings/mg_cfg_store.h"
#include "settings/mg_language_store.h"
#include "settings/mg_ldap.h"
#include "settings/mg_syslog_settings.h"
#include "settings/mg_upgrade.h"
#include "web/mg_db_actions.h"
#include "web/mg_ssl.h"
#include "web/mg_web_file_access.h"
#include "web/mg_webserver.h"

namespace {

// ---------------------------------------------------------------------------
// The settings tree as the global context and the task engine read it
// ---------------------------------------------------------------------------

class SettingsTreeSource : public GlobalContextSource, public TaskSettings {
public:
    // The interfaces have two sets of names for locking; both pairs end in the same tree lock.
    void LockSettings() override { LockTree(); }
    void UnlockSettings() override { UnlockTree(); }
    // Without a tree, lock and unlock do nothing. The tree is looked up again at unlock, so it
    // must not be set or cleared between the two, or they would not match.
    void LockTree() override {
        if (CfgTree::sm_settingsTree) CfgTree::sm_settingsTree->LockTree();
    }
    void UnlockTree() override {
        if (CfgTree::sm_settingsTree) CfgTree::sm_settingsTree->UnlockTree();
    }
    // False covers three cases that the caller cannot tell apart: no tree, no node at the path, or
    // a node whose GetNodeValue fails. No lock is taken here.
    bool ReadUnsigned(const char* path, unsigned* value) override {
        CfgNode* node = Find(path);
        return node && node->GetNodeValue(*value);
    }
    bool ReadInt(const char* path, int* value) override {
        CfgNode* node = Find(path);
        return node && node->GetNodeValue(*value);
    }
    // Adds the node with an empty value only when it is missing, so an existing node stays as it
    // is. Without a tree nothing happens.
    void EnsureTopLevelNode(const char* name) override {
        CfgNode* root = CfgTree::sm_settingsTree;
        if (root && !root->FindChild(name)) root->AddNode(name, "");
    }
    // A node with an empty value gives true and an empty string, while a missing node gives false
    // and leaves *value untouched. The text is copied into the caller's string, so it does not
    // depend on the node afterwards.
    bool FindValue(const char* path, std::string* value) override {
        CfgNode* node = Find(path);
        if (!node) return false;
        *value = node->Value();
        return true;
    }
    bool SetValue(const char* path, const char* value) override {
        CfgNode* node = Find(path);
        return node && node->SetNodeValue(value);
    }

private:
    // Reads the root anew on each call instead of keeping it, so g_settingsSource can exist before
    // there is a tree; callers then get null.
    static CfgNode* Find(const char* path) {
        CfgNode* root = CfgTree::sm_settingsTree;
        return root ? root->FindPath(path, false) : nullptr;
    }
};

// One object serves both seams. It has static lifetime because the global context and the task
// engine are handed its address, which has to stay valid until CfgTreeFini withdraws it.
SettingsTreeSource g_settingsSource;

// ---------------------------------------------------------------------------
// Steps that need more than one call
// ---------------------------------------------------------------------------

bool ShutdownControllerInit() {
    // A null directory is passed over and Init still runs; one that the controller refuses fails
    // the step before Init.
    const char* directory = GetRootPath(RPT_PROGRAM_DIRECTORY);
    if (directory && !ShutdownController::sm_oController.SetProgramDirectory(directory)) return false;
    return ShutdownController::sm_oController.Init(nullptr, false);
}

bool CfgTreeInit() {
    SetCfgStoreDirectories(GetSettingsRootPath(), GetRootPath(RPT_SETTINGS_DEFAULT),
                           GetRootPath(RPT_SYSTEM));
    // The calls below wait for this to succeed, so a failed set-up returns with no source,
    // directory reader or language store installed by this step.
    if (!CfgTree::ClassInit()) return false;
    GlobalContext::SetSource(&g_settingsSource);
    // The global context lists the web root with the web server's filler.
    WebFileAccess_Install();
    TaskEngine_SetSettings(&g_settingsSource);
    // Language directories are read by the store's own reader, so they
    // follow the same file rules as every other settings directory.
    SetLanguageDirectoryReader(&ReadCfgTree_FromDirectory);
    InstallLanguageStore();
    return true;
}

// Withdraws the language store, its reader and the two sources in the reverse of their
// installation, before the tree itself ends. The result is ClassFini's; in Run_Fini a false turns
// VMT_EXIT_OK into VMT_EXIT_SETTINGS_NOT_SAVED.
bool CfgTreeFini(bool normalShutdown, bool save) {
    UninstallLanguageStore();
    SetLanguageDirectoryReader(nullptr);
    TaskEngine_SetSettings(nullptr);
    GlobalContext::SetSource(nullptr);
    return CfgTree::ClassFini(normalShutdown, save);
}

// The source goes in first so that it is in place when ClassInit runs.
bool SyslogInit() {
    InstallSyslogSettingsSource();
    return Syslog::ClassInit();
}

bool DateTimeInit() {
    return DateTime::ClassInit(GetSettingsRootPath(), GetRootPath(RPT_SETTINGS_DEFAULT));
}

// The task engine takes a function, not a flag, so this wraps the atomic that Shutdown and
// Run_Fini set.
bool IsShuttingDown() { return MainThread::sm_bShuttingDown.load(); }

// Registers the hooks before VMTTaskClass::ClassInit, so they are in place by the time the task
// class is set up. The step has no failure of its own and returns true in every case.
bool TaskClassInit() {
    TaskShutdownAccess access;
    access.isShuttingDown = &IsShuttingDown;
    TaskEngine_SetShutdownAccess(access);
    WebServer_RegisterTaskHooks();
    // A database move from the browser runs on a maintenance thread.
    SetMaintenanceThreadStarter(&MaintenaceThread::Start);
    Ingest_RegisterTaskHooks();
    Services_RegisterTaskHooks();
    // The database task cancels a database's reports before it unloads it.
    Reports_RegisterHooks();
    VMTTaskClass::ClassInit();
    return true;
}

void TaskClassFini() {
    // The report hooks stay registered until the task class has ended, the reverse of the order in
    // TaskClassInit.
    VMTTaskClass::ClassFini();
    Reports_UnregisterHooks();
}


void DatabaseManagerFini() { DatabaseManager::ClassFini(); }

// Close is called on an object, which a plain function pointer cannot carry, so the wrapper names
// the one controller.
void ShutdownControllerClose() { ShutdownController::sm_oController.Close(); }

bool CreateServerRunning() { return CreateServerRunningFile() == RC_SUCCESS; }
bool CreatePid() { return CreatePidFile() == RC_SUCCESS; }
void CleanupNetworking() { MgxSocket_CleanupNetworking(); }

// The master thread and the e-mail thread of this process. A failed start
// of the e-mail thread leaves the running master thread to the shutdown
// sequence, which stops it before releasing it.
MasterThread* g_masterThread = nullptr;
// Null means no thread. As with the master thread, the release function clears the pointer and the
// stop function does not, so a stopped thread still counts as existing until it is released.
EmailThread* g_emailThread = nullptr;

// Gives an exit code, not a bool, so Run can store it directly. The hook is set before the thread
// is started, so it is there from the thread's first pass.
int StartMasterThread() {
    const char* function = "MainThread::Run";
    // Closed counters tables kept for reports go once idle, as the core's
    // own pools do.
    SetMasterSecondHook(&TrimCountersCache);
    g_masterThread = MasterThread::GetReferencedToMasterThread();
    if (!g_masterThread) {
        JOURNAL_AT(function, JL_ALW, JS_ERRO, JC_START,
                   "'MasterThread::GetReferencedToMasterThread' failed -- system shutting down");
        return VMT_EXIT_SERVICES;
    }
    if (!g_masterThread->CreateAndStart()) {
        JOURNAL_AT(function, JL_ALW, JS_ERRO, JC_START,
                   "'MasterThread::CreateAndStart' failed -- system shutting down");
        // Drops the reference obtained above and clears the pointer, so MasterThreadExists answers
        // false and Shutdown neither stops nor releases a thread that did not start.
        g_masterThread->Release();
        g_masterThread = nullptr;
        return VMT_EXIT_SERVICES;
    }
    return VMT_EXIT_OK;
}
// No thread counts as stopped, so false means that an actual stop failed. The reference is kept;
// ReleaseMasterThread has to follow.
bool StopMasterThread() { return !g_masterThread || g_masterThread->StopAndDelete(); }
void ReleaseMasterThread() {
    if (g_masterThread) g_masterThread->Release();
    g_masterThread = nullptr;
}
bool MasterThreadExists() { return g_masterThread != nullptr; }

void ReleaseEmailThread() {
    if (g_emailThread) g_emailThread->Release();
    g_emailThread = nullptr;
}
int StartEmailThread() {
    const char* function = "MainThread::Run";
    // The nothrow form gives null instead of throwing, so lack of memory ends as an exit code like
    // the other failures.
    g_emailThread = new (std::nothrow) EmailThread;
    if (!g_emailThread) {
        JOURNAL_AT(function, JL_ALW, JS_CRIT, JC_START,
                   "Out of memory creating email thread -- system shutting down");
        return VMT_EXIT_SERVICES;
    }
    if (!Thread::CreateAndStart(g_emailThread)) {
        JOURNAL_AT(function, JL_ALW, JS_ERRO, JC_START,
                   "'EmailThread::CreateAndStart' failed -- system shutting down");
        // Gives up the creator's reference and clears the pointer, which makes Shutdown skip its
        // e-mail part.
        ReleaseEmailThread();
        return VMT_EXIT_SERVICES;
    }
    return VMT_EXIT_OK;
}
bool StopEmailThread() { return !g_emailThread || Thread::StopAndDelete(g_emailThread); }
bool EmailThreadExists() { return g_emailThread != nullptr; }

int UpdateCheck() { return UpdateVersionCheck::retrieveServerInfo(); }

// The reason travels through the table as a plain int, and Run hands it on unchanged to
// HandleShutdownReason.
int WaitForShutdownRequest() {
    return int(ShutdownController::sm_oController.WaitForAnyShutdownRequest());
}
bool HandleShutdownReason(int reason, bool webOrService, int* exitCode) {
    return ShutdownController::sm_oController.HandleShutdownReason(reason, webOrService, exitCode);
}
void RunShutdownCallbacks() { ShutdownController::sm_cblShutdown.RunAll(); }
void JoinMaintenanceThreads() { MaintenaceThread::JoinAll(); }

uint32_t LogEntryProcessorTaskCount() { return LogEntryProcessor::TaskCount(); }

MainThreadSubsystems MakeDefaults() {
    // The braces set every pointer to null first. An entry added to MainThreadSubsystems needs its
    // line here too, since calling a null function pointer is undefined behaviour.
    MainThreadSubsystems s{};
    s.validatePrimarySettings = &MainThread::ValidatePrimarySettings;
    s.shutdownControllerInit = &ShutdownControllerInit;
    s.addConsoleHandlers = &ShutdownSignalHandler::AddOurOwnConsoleControlEventHandler;
    s.shutdownControllerClassInit = &ShutdownController::ClassInit;
    s.cfgTreeClassInit = &CfgTreeInit;
    s.upgradeSettings = &UpgradeTallyvane;
    s.validateSecondarySettings = &MainThread::ValidateSecondarySettings;
    s.journalMoveAndClean = &JournalMoveAndClean;
    s.syslogClassInit = &SyslogInit;
    s.globalContextClassInit = &GlobalContext::ClassInit;
    s.dateTimeClassInit = &DateTimeInit;
    s.taskClassInit = &TaskClassInit;
    s.masterThreadClassInit = &MasterThread::ClassInit;
    s.logEntryProcessorClassInit = &LogEntryProcessor::ClassInit;
    s.alertEventProcessorClassInit = &AlertEventProcessor::ClassInit;
    s.schedulerClassInit = &Scheduler::ClassInit;
    s.databaseManagerClassInit = &DatabaseManager::ClassInit;
    s.emailThreadClassInit = &EmailThread::ClassInit;
    s.pdfDashboardManagerClassInit = &PDFDashboardManager::ClassInit;
    // This pair also connects and disconnects the login and the report filters, which
    // LdapSubSystem's own ClassInit and ClassFini would leave out.
    s.ldapClassInit = &LdapLoginClassInit;
    s.loadLibIdn = &LoadLibIDNLibrary;

    // Listed in the order in which Run_Fini calls them, for easy comparison; the order of
    // assignment itself has no effect.
    s.ldapClassFini = &LdapLoginClassFini;
    s.pdfDashboardManagerClassFini = &PDFDashboardManager::ClassFini;
    s.emailThreadClassFini = &EmailThread::ClassFini;
    s.databaseManagerClassFini = &DatabaseManagerFini;
    s.schedulerClassFini = &Scheduler::ClassFini;
    s.alertEventProcessorClassFini = &AlertEventProcessor::ClassFini;
    s.logEntryProcessorClassFini = &LogEntryProcessor::ClassFini;
    s.masterThreadClassFini = &MasterThread::ClassFini;
    s.taskClassFini = &TaskClassFini;
    s.dateTimeClassFini = &DateTime::ClassFini;
    s.globalContextClassFini = &GlobalContext::ClassFini;
    s.syslogClassFini = &Syslog::ClassFini;
    s.cfgTreeClassFini = &CfgTreeFini;
    s.shutdownControllerClassFini = &ShutdownController::ClassFini;
    s.removeConsoleHandlers = &ShutdownSignalHandler::RemoveConsoleControlEventHandler;
    s.shutdownControllerClose = &ShutdownControllerClose;

    s.createServerRunningFile = &CreateServerRunning;
    s.createPidFile = &CreatePid;
    s.startupNetworking = &MgxSocket_StartupNetworking;
    s.cleanupNetworking = &CleanupNetworking;
    s.configureSSL = &ConfigureSSL;
    s.cleanupSSL = &CleanupSSL;
    s.logEntryProcessorTaskCount = &LogEntryProcessorTaskCount;
    // These are called without a MasterThread object: SysTasks_Init creates the tasks before
    // StartMasterThread has run.
    s.createAlertEventProcessorTask = &MasterThread::CreateAlertEventProcessorTask;
    s.createLogEntryProcessorTask = &MasterThread::CreateLogEntryProcessorTask;
    s.createSchedulerTask = &MasterThread::CreateSchedulerTask;
    s.deleteSchedulerTask = &MasterThread::DeleteSchedulerTask;
    s.deleteLogEntryProcessorTask = &MasterThread::DeleteLogEntryProcessorTask;
    s.deleteAlertEventProcessorTask = &MasterThread::DeleteAlertEventProcessorTask;
    s.initializeAllDatabases = &DatabaseManager::InitializeAllDatabases;
    s.unloadAllDatabases = &DatabaseManager::UnloadAllDatabases;
    s.startMasterThread = &StartMasterThread;
    s.stopMasterThread = &StopMasterThread;
    s.releaseMasterThread = &ReleaseMasterThread;
    s.masterThreadExists = &MasterThreadExists;
    s.startEmailThread = &StartEmailThread;
    s.stopEmailThread = &StopEmailThread;
    s.releaseEmailThread = &ReleaseEmailThread;
    s.emailThreadExists = &EmailThreadExists;
    s.updateCheck = &UpdateCheck;
    s.waitForShutdownRequest = &WaitForShutdownRequest;
    s.handleShutdownReason = &HandleShutdownReason;
    s.runShutdownCallbacks = &RunShutdownCallbacks;
    s.joinMaintenanceThreads = &JoinMaintenanceThreads;
    s.deletePidFile = &DeletePidFile;
    s.deleteServerRunningFile = &DeleteServerRunningFile;
    return s;
}

}  // namespace

// Built on the first call and shared after that; C++ initialises a local static once even when
// several threads arrive together. The table is const, so a caller that wants a different entry
// point has to work on a copy.
const MainThreadSubsystems& DefaultMainThreadSubsystems() {
    static const MainThreadSubsystems defaults = MakeDefaults();
    return defaults;
}
