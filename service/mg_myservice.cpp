// CMyService: set-up, controls, the status file and the process checks. The
// run loop is in mg_myservice_run.cpp.
#include "service/mg_myservice.h"

#include <fcntl.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "service/mg_process_scan.h"
#include "service/mg_whole_file.h"

namespace {

const char kHashLine[] =
    "################################################################################";

}  // namespace

bool ResponseAsksRestart(const std::string& path) {
    // Non-blocking, and a regular file only: a FIFO planted here must not
    // hang the service.
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return false;
    // Zero-filled, so a file shorter than the buffer, an empty one or a failed read still leaves a
    // terminated string to compare.
    char response[kResponseCompareBytes] = {};
    struct stat st;
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
        ssize_t n = read(fd, response, sizeof response);
        (void)n;
    }
    close(fd);
    // The eighth byte is cut, so any response beginning with "restart" matches.
    response[kResponseCompareBytes - 1] = '\0';
    // The compare takes in the terminator: "restar" differs at its seventh byte, while
    // "restart-now" has been cut to "restart" and matches.
    return memcmp(response, "restart", kResponseCompareBytes) == 0;
}

std::vector<unsigned long> PidsInProcessList(const std::string& listing) {
    std::vector<unsigned long> pids;
    // The search resumes behind the four characters of the tag just found. strtoul skips the
    // padding blanks and stops at the line end, so "PID:        412" gives 412.
    for (size_t at = listing.find("PID:"); at != std::string::npos; at = listing.find("PID:", at + 4))
        pids.push_back(strtoul(listing.c_str() + at + 4, nullptr, 10));
    return pids;
}

// Builds all paths from the install directory first, because the log file and both child records
// depend on them. The base constructor has already run by then, so its own log line comes before
// the log file is open and can only reach standard error.
CMyService::CMyService(const char* serviceName) : CNTService(serviceName) {
    const InstallDirectory directory = FindInstallDirectory();
    m_eInstallDirSource = directory.source;
    m_szInstallDir = directory.path;
    m_szImageName = kServerImageName;
    m_szServerPath = m_szInstallDir + m_szImageName;
    m_szLogPath = m_szInstallDir + "vmtservice.out";
    m_szResponsePath = m_szInstallDir + "shutdown.rsp";
    m_szProcessListPath = m_szInstallDir + "vmtasklist.out";
    m_szStatusPath = m_szInstallDir + "vmtservice.status";
    m_szProcessListCommand = "scan /proc for '" + m_szServerPath + "' > '" + m_szProcessListPath + "'";
    m_Server.owner = this;
    m_Server.arguments = {m_szServerPath, "--service"};
    m_Server.capturePath = m_szInstallDir + "vmtally.out";
    m_Shutdown.owner = this;
    m_Shutdown.arguments = {m_szServerPath, "--service", "--shutdown"};
    m_Shutdown.capturePath = m_szInstallDir + "vmshutdown.out";

    int fd = open(m_szLogPath.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, kCaptureFileMode);
    if (fd >= 0) {
        m_pLogFile = fdopen(fd, "a");
        // After a successful fdopen the stream owns the descriptor and fclose releases it; only on
        // failure must it be closed here.
        if (!m_pLogFile) close(fd);
    }
    if (!m_pLogFile) LogMessage("The service output file (%s) failed to open", m_szLogPath.c_str());
    LogMessage("%s", kHashLine);
    LogMessage("STARTING Logging");
    switch (m_eInstallDirSource) {
        case InstallDirectorySource::Environment:
            LogMessage("Found environment-based (%s) install directory: %s",
                       kInstallDirectoryVariable, m_szInstallDir.c_str());
            break;
        case InstallDirectorySource::Configuration:
            LogMessage("Found configuration-based (%s) install directory: %s", kServiceConfigPath,
                       m_szInstallDir.c_str());
            break;
        case InstallDirectorySource::ProgramDirectory:
            LogMessage("Using last-resort install directory (this program's own): %s",
                       m_szInstallDir.c_str());
            break;
    }
    // Non-blocking, so OnStop can never hang the dispatcher thread in its write, nor Run in its
    // read.
    m_hStopEvent = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (m_hStopEvent < 0) LogMessage("Failed creating event to coordinate service shutdown");
    LogMessage("CMyService::CMyService()");
}

// Closes the log last, since the lines before it still need it. The children are not waited for
// here; closing their handles leaves a running one running.
CMyService::~CMyService() {
    LogMessage("CMyService::~CMyService()");
    m_Server.CloseHandles();
    m_Shutdown.CloseHandles();
    LogMessage("FINISHED Logging");
    LogMessage("%s", kHashLine);
    if (m_hStopEvent >= 0) close(m_hStopEvent);
    if (m_pLogFile) fclose(m_pLogFile);
    // The base destructor runs after this one and logs once more; VLogMessage tests this pointer,
    // so it must not keep pointing at the closed stream.
    m_pLogFile = nullptr;
}

// Only asks for the stop and returns; the server is shut down on the service main thread, once
// WaitForServerOrStop wakes up. The event is a counter, so a stop that arrives before Run gets to
// its wait is kept until then.
void CMyService::OnStop() {
    LogMessage("ENTER CMyService::OnStop()");
    SetStatus(SERVICE_STOP_PENDING, 0, 0);
    m_bIsRunning = false;
    if (m_hStopEvent >= 0) {
        uint64_t one = 1;
        ssize_t written = write(m_hStopEvent, &one, sizeof one);
        (void)written;
    }
    LogMessage("LEAVE CMyService::OnStop()");
}

void CMyService::OnShutdown() {
    LogMessage("ENTER CMyService::OnShutdown()");
    // A system shutdown takes the same way as a stop, so Run sees no difference between the two.
    OnStop();
    LogMessage("LEAVE CMyService::OnShutdown()");
}

bool CMyService::OnUserControl(uint32_t control) {
    LogMessage("ENTER CMyService::OnUserControl()");
    // A false result makes Handler log the control as an unsupported request.
    const bool handled = control == kServiceControlSaveStatus;
    if (handled) SaveStatus();
    LogMessage("LEAVE CMyService::OnUserControl()");
    return handled;
}

void CMyService::SaveStatus() {
    LogMessage("ENTER CMyService::SaveStatus");
    bool created = false;
    if (!ReplaceWholeFile(m_szStatusPath, std::to_string(m_nStatusValue) + "\n", kCaptureFileMode,
                          &created)) {
        // The flag tells the two failures apart: still false means the file could not be created,
        // true that its content could not be put in place.
        if (!created)
            LogMessage("Failed creating key (%s) -- %u", m_szStatusPath.c_str(), unsigned(errno));
        else
            LogMessage("Failed setting key (%s) value (%d)", m_szStatusPath.c_str(), m_nStatusValue);
    }
    LogMessage("LEAVE CMyService::SaveStatus");
}

// Scans for servers, writes the result as text to the process list file and hands back what it
// reads from that file. The callers decide by this text alone, through PidsInProcessList, so the
// "PID:" tag written here must stay the one searched for there.
bool CMyService::ReadProcessList(std::string* listing) {
    std::vector<pid_t> running;
    if (!FindProgramProcesses(m_szImageName, m_szServerPath, &running)) {
        LogMessage("The command '%s' failed with errno = %d.", m_szProcessListCommand.c_str(), errno);
        return false;
    }
    // The list keeps the servers found for whoever looks later.
    std::string list;
    for (pid_t pid : running)
        list += "Image Name: " + m_szImageName + "\nPID:        " + std::to_string(pid) +
                "\nProgram:    " + m_szServerPath + "\n\n";
    // This sentence must not contain "PID:", or an empty scan would be counted as a running
    // server.
    if (running.empty()) list = "INFO: No tasks are running which match the specified criteria.\n";
    bool created = false;
    // Stays -1 when the write, the open or the read fails, so the one test below covers all three.
    ssize_t n = -1;
    char buffer[kProcessListReadMax];
    // A list that could not be written must not be read in its old form.
    if (ReplaceWholeFile(m_szProcessListPath, list, kCaptureFileMode, &created)) {
        int fd = open(m_szProcessListPath.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
        if (fd >= 0) {
            n = read(fd, buffer, sizeof buffer);
            close(fd);
        }
    }
    if (n < 0) {
        LogMessage("The command '%s' produced no output file that could be opened for reading.",
                   m_szProcessListCommand.c_str());
        return false;
    }
    // The buffer has no terminator, so the length from read sets the end of the text.
    listing->assign(buffer, size_t(n));
    return true;
}

// Numbers the entries from 1 for the log; the order is that of the list.
void CMyService::LogPids(const std::vector<unsigned long>& pids) {
    LogMessage("==> Each PID is listed below:");
    unsigned number = 0;
    for (unsigned long pid : pids) LogMessage("==> PID#%u: %5lu", ++number, pid);
}

// Keeps Run from starting a second server. A check that fails counts as "not running", so trouble
// with the scan or the list file does not keep the service from starting.
bool CMyService::CheckNotRunning() {
    std::string listing;
    if (!ReadProcessList(&listing)) {
        LogMessage("==> Starting the Tallyvane process anyway. (This presumes that no Tallyvane "
                   "process already exists.)");
        return false;
    }
    const std::vector<unsigned long> pids = PidsInProcessList(listing);
    if (pids.empty()) {
        LogMessage("No pre-existing instance of '%s' is already running.", m_szImageName.c_str());
        LogMessage("==> Now starting the Tallyvane process normally.");
        return false;
    }
    LogMessage("A pre-existing instance of '%s' is already running.", m_szImageName.c_str());
    LogPids(pids);
    LogMessage("==> Please shut the process down manually before attempting to start this service "
               "again.");
    return true;
}

// Asked by StopServer before it sends the shutdown request. Here a failed check counts as "still
// running", the reverse of CheckNotRunning: the shutdown is then tried anyway, rather than a live
// server being left alone on the strength of a scan that told nothing.
bool CMyService::CheckStillRunning() {
    std::string listing;
    if (!ReadProcessList(&listing)) {
        LogMessage("==> Stopping the Tallyvane process anyway. (This presumes that the Tallyvane "
                   "process is alive and well.)");
        return true;
    }
    const std::vector<unsigned long> pids = PidsInProcessList(listing);
    if (pids.empty()) {
        LogMessage("No instance of '%s' is still running.", m_szImageName.c_str());
        LogMessage("==> Tallyvane has apparently been shutdown outside this service (or else "
                   "crashed).");
        LogMessage("Service stopped (abnormally, but successfully)");
        // StopServer returns at once on this and leaves its results untouched, so Run reports an
        // abnormal stop.
        return false;
    }
    LogMessage("An instance of '%s' is still running (as it should be).", m_szImageName.c_str());
    LogPids(pids);
    return true;
}
