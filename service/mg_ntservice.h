// CNTService: everything vmtservice needs to live as a system service apart
// from its actual work. It keeps the service's name, version and status,
// turns controls into virtual operations, reports events to syslog from its
// own message table, installs and removes the systemd unit, parses the
// program's standard options and keeps a timestamped log of its own
// activity (a file the derived class opens, and standard error, which the
// systemd journal keeps).
//
// The process is a foreground supervisor under systemd (Type=simple):
//   StartService (main thread) is the control dispatcher. It opens the
//     control channel, runs ServiceMain on a thread of its own and turns
//     every control that arrives into a call of Handler, until ServiceMain
//     has ended.
//   Signals are the controls: SIGTERM and SIGINT stop (1), SIGPWR shuts
//     down (5), SIGUSR1 is user control 128. The signal handlers only add to
//     the control channel, an eventfd whose 64-bit counter holds one 16-bit
//     count per control (kControlShift*), so no control is lost and the
//     handler stays async-signal-safe.
//   ServiceMain reports START_PENDING, runs OnInit and then Run, and reports
//     STOPPED when Run returns.
// Handler and ServiceMain meet only in the running flag and in whatever the
// derived class shares (its stop event); the status is kept under a lock.
//
// Exactly one service object exists per process (Instance()).
#pragma once

#include <atomic>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>

// Longest service name; longer names are cut.
constexpr size_t kServiceNameMax = 255;
// Longest line sent to standard error, without its line end.
constexpr size_t kServiceDebugLineMax = 2046;
// The environment variable that asks for the log's debug copy on standard
// error (any value but empty or "0").
constexpr const char* kServiceDebugVariable = "VMTSERVICE_DEBUG";
// Longest program path the unit file may name (longer: install fails).
constexpr size_t kServiceModulePathMax = 259;

constexpr int kServiceMajorVersion = 9;
constexpr int kServiceMinorVersion = 100;

// Service states, as reported.
constexpr uint32_t SERVICE_STOPPED = 1;
constexpr uint32_t SERVICE_START_PENDING = 2;
constexpr uint32_t SERVICE_STOP_PENDING = 3;
constexpr uint32_t SERVICE_RUNNING = 4;

// Control codes.
constexpr uint32_t SERVICE_CONTROL_STOP = 1;
constexpr uint32_t SERVICE_CONTROL_PAUSE = 2;
constexpr uint32_t SERVICE_CONTROL_CONTINUE = 3;
constexpr uint32_t SERVICE_CONTROL_INTERROGATE = 4;
constexpr uint32_t SERVICE_CONTROL_SHUTDOWN = 5;
// Codes from here up are the service's own (OnUserControl).
constexpr uint32_t SERVICE_CONTROL_USER_FIRST = 128;
// The one user control a signal sends (SIGUSR1).
constexpr uint32_t kServiceControlSaveStatus = 128;

// Event types a caller reports with (the syslog priority comes from the
// message's own severity, see EventPriority).
constexpr uint16_t EVENTLOG_ERROR_TYPE = 1;
constexpr uint16_t EVENTLOG_INFORMATION_TYPE = 4;

// The event message table; the top two bits of an id are its severity
// (0 success, 1 informational, 2 warning, 3 error).
constexpr uint32_t EVMSG_INSTALLED = 0x1000064;
constexpr uint32_t EVMSG_REMOVED = 0x1000065;
constexpr uint32_t EVMSG_NOTREMOVED = 0x81000066;
constexpr uint32_t EVMSG_CTRLHANDLERNOTINSTALLED = 0xC1000067;
constexpr uint32_t EVMSG_FAILEDINIT = 0xC1000068;
constexpr uint32_t EVMSG_STARTED = 0x41000069;
constexpr uint32_t EVMSG_STOPPED = 0x4100006A;
constexpr uint32_t EVMSG_BADREQUEST = 0x8100006B;
constexpr uint32_t EVMSG_DEBUG = 0x4100006C;

// The control channel's counter: one 16-bit count per control.
constexpr unsigned kControlShiftStop = 0;
constexpr unsigned kControlShiftShutdown = 16;
constexpr unsigned kControlShiftSaveStatus = 32;
// Added by ServiceMain when it has ended, so the dispatcher wakes.
constexpr unsigned kControlShiftEnded = 48;

// The systemd unit the service installs, and the directory it goes to
// (VMTSERVICE_UNIT_DIR overrides it, for tests and staged installs).
constexpr const char* kServiceUnitDirectory = "/etc/systemd/system";
constexpr const char* kServiceUnitDirectoryVariable = "VMTSERVICE_UNIT_DIR";
constexpr const char* kServiceDescription =
    "Velmora Tallyvane: Provides processing and reporting of access-log information from one or "
    "more Marlgate boxes.";

struct SERVICE_STATUS {
    uint32_t dwServiceType = 16;  // a process of its own
    uint32_t dwCurrentState = SERVICE_STOPPED;
    uint32_t dwControlsAccepted = 5;  // stop, shutdown
    uint32_t dwWin32ExitCode = 0;     // becomes the program's exit code
    uint32_t dwServiceSpecificExitCode = 0;
    uint32_t dwCheckPoint = 0;
    uint32_t dwWaitHint = 0;
};

// The text of an event: the message of `id` with "%1" replaced by `insert`
// (may be null), without its line end; "" for an id not in the table.
std::string EventText(uint32_t id, const char* insert);
// The syslog priority of an event: LOG_INFO for success and informational
// messages, LOG_WARNING for warnings, LOG_ERR for errors.
int EventPriority(uint32_t id);

// The system's text for an errno value, or "<Error message not found for
// error number = N>" when it has none.
std::string FormatSystemErrorText(unsigned long code);
// True when kServiceDebugVariable asks for the debug copy on standard error.
bool DebugLinesAsked();

class CNTService {
public:
    // Receives every event (priority, text); syslog unless a test sets its own.
    using EventSink = void (*)(int priority, const char* text);

    explicit CNTService(const char* serviceName);
    virtual ~CNTService();
    CNTService(const CNTService&) = delete;
    CNTService& operator=(const CNTService&) = delete;

    // One log line: to the log file when open (under the log lock) as
    // "<name> (<thread id, width 4>) <local time> <message>", and always to
    // standard error as "<name> (<thread id>): <message>".
    void LogMessage(const char* format, ...) __attribute__((format(printf, 2, 3)));
    // Stores check point and wait hint; a non-zero state becomes the current
    // state. Logged.
    void SetStatus(uint32_t state, uint32_t checkPoint, uint32_t waitHint);
    // Reports event `id` with up to three inserts (each may be null; only
    // the first is placed, as "%1").
    void LogEvent(uint16_t eventType, uint32_t id, const char* s1 = nullptr,
                  const char* s2 = nullptr, const char* s3 = nullptr);

    // The unit file exists.
    bool IsInstalled();
    // Writes the unit file naming this program; false (errno set) on failure.
    bool Install();
    // Removes the unit file; false (errno set) on failure.
    bool Uninstall();
    // Handles -v/--version, -i/--install, -u/--uninstall (any case) and
    // prints the usage for any other first argument: true when the command
    // line was handled and the program is to end (with ParsedExitCode()),
    // false when there is no argument and the program runs as the service.
    bool ParseStandardArgs(int argc, char** argv);
    // 0, or 1 when the handled command line asked for an install or removal
    // that failed: a script must not go on as if the unit were in place.
    int ParsedExitCode() const { return m_nParsedExitCode; }

    // Runs the control dispatcher until the service has ended; false when
    // the dispatcher could not start.
    bool StartService();
    // The service's work and the dispatch of one control (see the top).
    static void ServiceMain();
    static void Handler(uint32_t control);

    // The program's exit code: the status's exit code, cut to 8 bits but
    // never 0 when it was not 0.
    int ExitCode() const;

    // The unit file's path, and its text for the program `modulePath`
    // (false, errno EINVAL, when systemd could not run a program of that
    // name: a relative path, or one with a quote, a backslash or a control
    // character).
    static std::string UnitFilePath(const char* serviceName);
    static bool UnitFileText(const char* modulePath, std::string* text);

    static CNTService* Instance() { return sm_pThis; }
    static void SetEventSink(EventSink sink) { sm_pEventSink = sink; }

    const char* Name() const { return m_szServiceName; }
    uint32_t CurrentState();
    bool IsRunning() const { return m_bIsRunning.load(); }

    // Virtual defaults.
    virtual void Run();
    virtual bool OnInit();
    virtual void OnStop();
    virtual void OnInterrogate();
    virtual void OnPause();
    virtual void OnContinue();
    virtual void OnShutdown();
    virtual bool OnUserControl(uint32_t control);

protected:
    // Logs "<call> - GetLastError() = <errno>" and "==> <text>".
    void LogSystemError(const char* call, int error);
    // The status check point (under the status lock).
    uint32_t CheckPoint();
    // Sets the status's exit code (under the status lock).
    void SetExitCode(uint32_t code);

    char m_szServiceName[kServiceNameMax + 1];
    int m_iMajorVersion = kServiceMajorVersion;
    int m_iMinorVersion = kServiceMinorVersion;
    // The control channel (an eventfd); -1 until StartService opens it.
    int m_hServiceStatus = -1;
    std::atomic<bool> m_bIsRunning{false};
    std::atomic<bool> m_bServiceMainEnded{false};
    // Log file, opened by the derived class; null when there is none.
    FILE* m_pLogFile = nullptr;

private:
    void VLogMessage(const char* format, va_list args);
    void DispatchControls(uint64_t counts);

    SERVICE_STATUS m_Status;
    mutable std::mutex m_StatusLock;
    std::mutex m_LogLock;
    int m_nParsedExitCode = 0;

    static CNTService* sm_pThis;
    static EventSink sm_pEventSink;
};
