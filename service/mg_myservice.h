// CMyService: the vmtservice service. It runs the server, "vmtally
// --service", from the install directory as a child, watches it, stops it
// on request by running "vmtally --service --shutdown" and waiting until the
// first one has ended, and starts it again when the server ended itself
// because a restart was asked of it (its "shutdown.rsp" begins with
// "restart"). It never starts a server beside one of the same directory
// that already runs.
//
// Files in the install directory:
//   vmtservice.out    this service's log (appended; one "STARTING Logging"
//                     ... "FINISHED Logging" block per service object)
//   vmtally.out       the server's output, vmshutdown.out the shutdown
//                     run's: one separator-framed block per run
//   vmtasklist.out    the servers found running, rewritten by each check
//   vmtservice.status the status value, written on user control 128
//   shutdown.rsp      written by the server; read here, never made or removed
//
// Threads: Run runs on the service main thread; OnStop, OnShutdown and
// OnUserControl on the dispatcher's. They meet only in the stop event (an
// eventfd that OnStop adds to and Run waits on) and the running flag.
//
// Exit code (ExitCode): 0 only when a requested stop ended normally (the
// server ended after the shutdown run, which succeeded); 1 when the service
// stopped for any other reason (a server already running, a failed start,
// a server that ended without asking for a restart, a shutdown run that
// failed), so that systemd shows the unit as failed.
#pragma once

#include <string>
#include <vector>

#include "service/mg_child_process.h"
#include "service/mg_install_directory.h"
#include "service/mg_ntservice.h"

constexpr const char* kServiceName = "vmtservice";
constexpr const char* kServerImageName = "vmtally";
// Bytes of the process list read back, and of the response compared.
constexpr size_t kProcessListReadMax = 2047;
constexpr size_t kResponseCompareBytes = 8;
// While the server shuts down: how often it is looked at, and the wait hint
// reported each time.
constexpr int kStopPollMs = 2000;
constexpr uint32_t kStopWaitHintMs = 10000;
// How long the shutdown run may outlive the server before it is killed.
constexpr int kShutdownRunGraceMs = 10000;
// The exit code of a service that stopped abnormally.
constexpr uint32_t kServiceExitAbnormal = 1;

// True when the response file asks for a restart: its first bytes are
// "restart" followed by anything ("restart", "restart-by-service", ...).
// False for any other text, an empty file, a missing one, or anything that
// is not a regular file.
bool ResponseAsksRestart(const std::string& path);
// The numbers after each "PID:" of a process list, in order.
std::vector<unsigned long> PidsInProcessList(const std::string& listing);

class CMyService : public CNTService {
public:
    explicit CMyService(const char* serviceName);
    ~CMyService() override;

    void Run() override;
    void OnStop() override;
    void OnShutdown() override;
    bool OnUserControl(uint32_t control) override;
    // Writes the status value to vmtservice.status.
    void SaveStatus();

    // True: a server of the install directory already runs (do not start).
    bool CheckNotRunning();
    // True: a server still runs, or the check itself failed.
    bool CheckStillRunning();

    const std::string& InstallDir() const { return m_szInstallDir; }

private:
    enum class Wake { ServerEnded, StopRequested, WaitFailed };

    // Scans for servers into the process list file and reads it back (at
    // most kProcessListReadMax bytes); false after logging why it could not.
    bool ReadProcessList(std::string* listing);
    void LogPids(const std::vector<unsigned long>& pids);
    Wake WaitForServerOrStop();
    // Runs the shutdown run and waits for the server to end; *normal says
    // whether it did, *shutdownRunOk whether the shutdown run succeeded.
    void StopServer(bool* normal, bool* shutdownRunOk);
    // Waits for the shutdown run (killing it after the grace time), reaps it
    // and closes its capture file; true when it ended with 0.
    bool FinishShutdownRun();
    // Runs the shutdown request again when the last run ended refused
    // while the server still runs (one still starting has no semaphore to
    // take it yet).
    void RepeatRefusedShutdownRun();

    int m_hStopEvent = -1;
    InstallDirectorySource m_eInstallDirSource;
    std::string m_szInstallDir;
    std::string m_szImageName;
    std::string m_szServerPath;
    std::string m_szLogPath;
    std::string m_szProcessListPath;
    std::string m_szResponsePath;
    std::string m_szStatusPath;
    // The process check as the log names it.
    std::string m_szProcessListCommand;
    ChildProcessRecord m_Server;
    ChildProcessRecord m_Shutdown;
    int m_nStatusValue = 0;
};
