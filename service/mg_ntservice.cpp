// CNTService: log, status, events, controls, the service main function and
// the dispatcher. Installing and the command line are in
// mg_ntservice_install.cpp.
#include "service/mg_ntservice.h"

#include <signal.h>
#include <sys/eventfd.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <system_error>
#include <thread>

// ServiceMain and Handler have no object passed to them and find the service here. The object
// constructed last is the one they serve.
CNTService* CNTService::sm_pThis = nullptr;

namespace {

// The fixed "%s" keeps a percent sign in the event text from being read as a format.
void SyslogSink(int priority, const char* text) { syslog(priority, "%s", text); }

struct EventMessage {
    uint32_t id;
    const char* text;
};
// "%1" marks the place where EventText puts its insert, such as the service name.
const EventMessage kEventMessages[] = {
    {EVMSG_INSTALLED, "The %1 service was installed."},
    {EVMSG_REMOVED, "The %1 service was removed."},
    {EVMSG_NOTREMOVED, "The %1 service could not be removed."},
    {EVMSG_CTRLHANDLERNOTINSTALLED, "The control handler could not be installed."},
    {EVMSG_FAILEDINIT, "The initialization process failed."},
    {EVMSG_STARTED, "The service has started. No user action is required."},
    {EVMSG_STOPPED, "The service has stopped. No user action is required."},
    {EVMSG_BADREQUEST, "The service received an unsupported request."},
    {EVMSG_DEBUG, "Debug: %1"},
};

// The signals that are controls, and where each one counts in the control
// channel.
struct ControlSignal {
    int signal;
    unsigned shift;
};
// One table serves the handler, the installing, the unblocking and the restoring, so a new signal
// needs only a row here, plus a field in DispatchControls if its shift is new. SIGTERM and SIGINT
// share a shift and so arrive as the same control.
const ControlSignal kControlSignals[] = {
    {SIGTERM, kControlShiftStop},
    {SIGINT, kControlShiftStop},
    {SIGPWR, kControlShiftShutdown},
    {SIGUSR1, kControlShiftSaveStatus},
};
constexpr size_t kControlSignalCount = sizeof kControlSignals / sizeof kControlSignals[0];

// The control channel the signal handler writes to (-1: none), and the
// dispositions the handlers replaced.
std::atomic<int> g_controlChannel{-1};
// Same index as kControlSignals: entry i holds what signal i had before.
struct sigaction g_previousActions[kControlSignalCount];

static_assert(std::atomic<int>::is_always_lock_free, "the signal handler needs a lock-free channel");

// Turns a signal into an addition to the eventfd and leaves the real work to the dispatcher
// thread. A handler may interrupt any code, so it does no more than an atomic load and a write,
// both allowed there; logging or locking here could deadlock. Two SIGTERMs before the next read
// add up to 2 in the stop field.
void ControlSignalHandler(int signal) {
    // The interrupted code may be about to look at errno, which the write can change.
    const int saved = errno;
    const int channel = g_controlChannel.load();
    for (const ControlSignal& row : kControlSignals)
        if (row.signal == signal && channel >= 0) {
            uint64_t one = uint64_t(1) << row.shift;
            ssize_t written = write(channel, &one, sizeof one);
            (void)written;
        }
    errno = saved;
}

// The control handler's registration: every control signal adds to
// `channel` from now on.
bool InstallControlSignals(int channel) {
    // Set before the first handler is in place, so a signal arriving at once already finds its
    // channel.
    g_controlChannel.store(channel);
    struct sigaction action;
    memset(&action, 0, sizeof action);
    action.sa_handler = &ControlSignalHandler;
    sigemptyset(&action.sa_mask);
    // Lets system calls that can be restarted go on after the handler, instead of failing with
    // EINTR in unrelated code.
    action.sa_flags = SA_RESTART;
    for (size_t i = 0; i < kControlSignalCount; ++i)
        if (sigaction(kControlSignals[i].signal, &action, &g_previousActions[i]) != 0) return false;
    // A parent may have started us with them blocked.
    sigset_t ours;
    sigemptyset(&ours);
    for (const ControlSignal& row : kControlSignals) sigaddset(&ours, row.signal);
    // Changes the mask of the calling thread alone, which is the service main thread. That is
    // enough, as a signal sent to the process goes to a thread that does not block it.
    return pthread_sigmask(SIG_UNBLOCK, &ours, nullptr) == 0;
}

// Gives the signals back before the channel closes, so no late signal
// writes into a descriptor that has been reused.
void RemoveControlSignals() {
    // From here a handler that still runs finds -1 and writes nothing, even before its old
    // disposition is back.
    g_controlChannel.store(-1);
    for (size_t i = 0; i < kControlSignalCount; ++i)
        sigaction(kControlSignals[i].signal, &g_previousActions[i], nullptr);
}

unsigned long ThreadId() { return static_cast<unsigned long>(gettid()); }

const char kHashLine[] =
    "################################################################################";

}  // namespace

CNTService::EventSink CNTService::sm_pEventSink = &SyslogSink;

// Replaces the first "%1" only; a null insert becomes empty text, and an unknown id gives an empty
// string.
std::string EventText(uint32_t id, const char* insert) {
    for (const EventMessage& message : kEventMessages) {
        if (message.id != id) continue;
        std::string text = message.text;
        size_t at = text.find("%1");
        if (at != std::string::npos) text.replace(at, 2, insert ? insert : "");
        return text;
    }
    return "";
}

int EventPriority(uint32_t id) {
    // The top two bits of an event id are its severity: 0xC0000001 >> 30 is 3, an error, and
    // 0x80000001 >> 30 is 2, a warning; 0 and 1 are both informational.
    switch (id >> 30) {
        case 2: return LOG_WARNING;
        case 3: return LOG_ERR;
        default: return LOG_INFO;
    }
}

// Unset, empty and exactly "0" mean no; any other value, even "00", means yes.
bool DebugLinesAsked() {
    const char* value = getenv(kServiceDebugVariable);
    return value != nullptr && value[0] != '\0' && strcmp(value, "0") != 0;
}

std::string FormatSystemErrorText(unsigned long code) {
    char buffer[256];
    // Codes the system has no text for come back as "Unknown error N".
    const char* text = strerror_r(int(code), buffer, sizeof buffer);
    // Code 0 would read as success, and a code above 0x7fffffff does not fit the int passed to
    // strerror_r. Both get the "not found" text, like a code the system does not know.
    if (code == 0 || code > 0x7fffffffUL || !text || strncmp(text, "Unknown error", 13) == 0) {
        char missing[80];
        snprintf(missing, sizeof missing, "<Error message not found for error number = %lu>", code);
        return missing;
    }
    return text;
}

CNTService::CNTService(const char* serviceName) {
    // A name too long for the array is cut, and a null one becomes empty.
    snprintf(m_szServiceName, sizeof m_szServiceName, "%s", serviceName ? serviceName : "");
    // The event source: syslog keeps the ident pointer, which lives as long
    // as this object.
    openlog(m_szServiceName, LOG_PID, LOG_DAEMON);
    sm_pThis = this;
    LogMessage("CNTService::CNTService()");
}

CNTService::~CNTService() {
    LogMessage("CNTService::~CNTService()");
    closelog();
    // Cleared only if it still points here, so that destroying an older object does not detach a
    // newer one.
    if (sm_pThis == this) sm_pThis = nullptr;
}

void CNTService::LogMessage(const char* format, ...) {
    va_list args;
    va_start(args, format);
    VLogMessage(format, args);
    va_end(args);
}

// Writes one message to up to two places: the log file if it is open, and standard error if debug
// lines are asked for. Both the service main thread and the dispatcher come through here.
// SetStatus calls it while holding the status lock, so nothing here may take that lock.
void CNTService::VLogMessage(const char* format, va_list args) {
    const unsigned long tid = ThreadId();
    if (m_pLogFile) {
        // Held from the prefix to the flush, so a line built in several calls stays in one piece.
        std::lock_guard<std::mutex> lock(m_LogLock);
        char stamp[32];
        time_t now = time(nullptr);
        struct tm local;
        if (!localtime_r(&now, &local) || strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &local) == 0)
            stamp[0] = '\0';
        fprintf(m_pLogFile, "%s (%4lu) %s ", m_szServiceName, tid, stamp);
        // Formatting uses up a va_list. Working on a copy leaves the caller's list fresh for the
        // debug line below.
        va_list copy;
        va_copy(copy, args);
        vfprintf(m_pLogFile, format, copy);
        va_end(copy);
        fputc('\n', m_pLogFile);
        // Flushed for each line, so the log is up to date even if the process is killed next.
        fflush(m_pLogFile);
    }
    // The debug copy on standard error only when asked: a user running -v
    // or -i wants its one line.
    if (!DebugLinesAsked()) return;
    // One write per line, so lines of two threads never mix.
    char line[kServiceDebugLineMax + 2];
    int prefix = snprintf(line, kServiceDebugLineMax + 1, "%s (%4lu): ", m_szServiceName, tid);
    // snprintf returns the length it would have needed, not what it wrote, so the result is capped
    // at what fits.
    size_t length = size_t(prefix) < kServiceDebugLineMax ? size_t(prefix) : kServiceDebugLineMax;
    if (length < kServiceDebugLineMax) {
        va_list copy;
        va_copy(copy, args);
        int n = vsnprintf(line + length, kServiceDebugLineMax + 1 - length, format, copy);
        va_end(copy);
        // Same cap for the message: with 50 bytes left and a text of 80, snprintf has written 50
        // and length grows by 50. A negative result adds nothing.
        if (n > 0) length += size_t(n) < kServiceDebugLineMax - length ? size_t(n) : kServiceDebugLineMax - length;
    }
    // Takes the place of the terminator; write goes by length and needs none.
    line[length++] = '\n';
    ssize_t written = write(STDERR_FILENO, line, length);
    (void)written;
}

// Takes the error as an argument, because errno may have changed by the time it is logged.
void CNTService::LogSystemError(const char* call, int error) {
    LogMessage("%s - GetLastError() = %u", call, unsigned(error));
    LogMessage("==> %s", FormatSystemErrorText(unsigned(error)).c_str());
}

// Records the status and logs it. State 0 keeps the current state and changes only the other two
// values; the log marks this with "0/". Logging under the lock keeps the lines in the order of the
// changes.
void CNTService::SetStatus(uint32_t state, uint32_t checkPoint, uint32_t waitHint) {
    std::lock_guard<std::mutex> lock(m_StatusLock);
    m_Status.dwWaitHint = waitHint;
    m_Status.dwCheckPoint = checkPoint;
    if (state != 0) m_Status.dwCurrentState = state;
    // systemd runs the service as Type=simple: the state is this log's.
    LogMessage("CNTService::SetStatus(%08lx: %s%u, %u, %u)",
               static_cast<unsigned long>(m_hServiceStatus < 0 ? 0 : m_hServiceStatus),
               state == 0 ? "0/" : "", m_Status.dwCurrentState, m_Status.dwCheckPoint,
               m_Status.dwWaitHint);
}

uint32_t CNTService::CurrentState() {
    std::lock_guard<std::mutex> lock(m_StatusLock);
    return m_Status.dwCurrentState;
}

// Gives the lock back before it returns, so SetStatus(state, CheckPoint() + 1, hint) is possible:
// the argument is worked out before SetStatus takes the same lock, which cannot be taken twice.
uint32_t CNTService::CheckPoint() {
    std::lock_guard<std::mutex> lock(m_StatusLock);
    return m_Status.dwCheckPoint;
}

void CNTService::SetExitCode(uint32_t code) {
    std::lock_guard<std::mutex> lock(m_StatusLock);
    m_Status.dwWin32ExitCode = code;
}

int CNTService::ExitCode() const {
    uint32_t code;
    {
        std::lock_guard<std::mutex> lock(m_StatusLock);
        code = m_Status.dwWin32ExitCode;
    }
    if (code == 0) return 0;
    // A process exit status keeps only eight bits. 5 stays 5 and 0x102 becomes 2, but 0x100 would
    // become 0 and look like success, so it is reported as 1.
    return (code & 0xFF) != 0 ? int(code & 0xFF) : 1;
}

// The priority comes from the id; the event type and the last two strings are not used. A null
// sink drops the event.
void CNTService::LogEvent(uint16_t /*eventType*/, uint32_t id, const char* s1, const char*,
                          const char*) {
    std::string text = EventText(id, s1);
    if (sm_pEventSink) sm_pEventSink(EventPriority(id), text.c_str());
}

// Passes one control to its virtual method. DispatchControls calls it on the dispatcher thread,
// while Run may be busy on the other one, so the methods must be quick and share only guarded
// state with Run.
void CNTService::Handler(uint32_t control) {
    CNTService* service = sm_pThis;
    if (!service) return;
    service->LogMessage("CNTService::Handler(%lu)", static_cast<unsigned long>(control));
    bool handled = true;
    switch (control) {
        case SERVICE_CONTROL_STOP: service->OnStop(); break;
        case SERVICE_CONTROL_PAUSE: service->OnPause(); break;
        case SERVICE_CONTROL_CONTINUE: service->OnContinue(); break;
        case SERVICE_CONTROL_INTERROGATE: service->OnInterrogate(); break;
        case SERVICE_CONTROL_SHUTDOWN: service->OnShutdown(); break;
        default:
            // Codes below the user range never get to OnUserControl and are answered as
            // unsupported.
            handled = control >= SERVICE_CONTROL_USER_FIRST && service->OnUserControl(control);
            break;
    }
    if (!handled) service->LogEvent(EVENTLOG_ERROR_TYPE, EVMSG_BADREQUEST);
    // Reports the state again after each control, with checkpoint and wait hint set back to 0.
    service->SetStatus(0, 0, 0);
}

// Body of the service main thread: installs the signals, calls OnInit and, if that succeeds, Run,
// and finally wakes the dispatcher so that StartService can return.
void CNTService::ServiceMain() {
    CNTService* service = sm_pThis;
    if (!service) return;
    service->LogMessage("%s", kHashLine);
    service->LogMessage("ENTER CNTService::ServiceMain()");
    // Set before the signals are installed; set later, it could overwrite the false of a stop that
    // came in at once.
    service->m_bIsRunning = true;
    if (!InstallControlSignals(service->m_hServiceStatus)) {
        service->LogEvent(EVENTLOG_ERROR_TYPE, EVMSG_CTRLHANDLERNOTINSTALLED);
        service->SetExitCode(uint32_t(errno));
        service->m_bIsRunning = false;
    } else {
        service->SetStatus(SERVICE_START_PENDING, 0, 0);
        service->LogMessage("ENTER CNTService::Initialize()");
        // Cleared so that a failing OnInit that sets no errno gives exit code 1, not the number of
        // some earlier error.
        errno = 0;
        const bool ok = service->OnInit();
        service->SetExitCode(ok ? 0 : (errno != 0 ? uint32_t(errno) : 1));
        service->LogMessage("LEAVE CNTService::Initialize()");
        // Run may set an exit code of its own, which replaces the one from OnInit.
        if (ok) service->Run();
        else service->LogEvent(EVENTLOG_ERROR_TYPE, EVMSG_FAILEDINIT);
        service->LogEvent(EVENTLOG_INFORMATION_TYPE, EVMSG_STOPPED);
        service->m_bIsRunning = false;
        service->SetStatus(SERVICE_STOPPED, 0, 0);
    }
    service->LogMessage("LEAVE CNTService::ServiceMain()");
    service->LogMessage("%s", kHashLine);
    // Comes before the write: the dispatcher sleeps in its read and tests this flag only after
    // waking up. In the other order it could find the flag still false and sleep again.
    service->m_bServiceMainEnded = true;
    // This field is not among those DispatchControls looks at, so it wakes the reader without
    // causing a control.
    uint64_t ended = uint64_t(1) << kControlShiftEnded;
    ssize_t written = write(service->m_hServiceStatus, &ended, sizeof ended);
    (void)written;
}

// Starts ServiceMain on a thread of its own and turns the calling thread into the dispatcher until
// the service has ended. False means that the channel or the thread could not be made, and the
// service never ran.
bool CNTService::StartService() {
    LogMessage("ENTER CNTService::StartService()");
    m_bServiceMainEnded = false;
    LogMessage("Starting StartServiceCtrlDispatcher()");
    // Blocking, unlike the stop event of CMyService, so the dispatcher sleeps in read until a
    // signal or the end of the service adds to it.
    m_hServiceStatus = eventfd(0, EFD_CLOEXEC);
    std::thread serviceMain;
    int error = errno;
    if (m_hServiceStatus >= 0) {
        try {
            serviceMain = std::thread(&CNTService::ServiceMain);
        } catch (const std::system_error& e) {
            error = e.code().value();
            close(m_hServiceStatus);
            // Without a thread there is nothing to dispatch; -1 sends the code below down the
            // failure path.
            m_hServiceStatus = -1;
        }
    }
    const bool dispatched = m_hServiceStatus >= 0;
    if (!dispatched) {
        LogSystemError("StartServiceCtrlDispatcher", error);
        // A service that never ran has failed.
        SetExitCode(uint32_t(error != 0 ? error : 1));
        m_bServiceMainEnded = true;
    } else {
        while (!m_bServiceMainEnded.load()) {
            uint64_t counts = 0;
            // One read takes the whole counter and sets it to zero, so each signal is handled
            // once, however many came together.
            if (read(m_hServiceStatus, &counts, sizeof counts) == sizeof counts)
                DispatchControls(counts);
            else if (errno != EINTR)
                break;
        }
        // The thread writes to the channel as its last act, so it must have ended before the
        // descriptor is closed. After a failed read this also waits for Run to finish.
        serviceMain.join();
        RemoveControlSignals();
        close(m_hServiceStatus);
        m_hServiceStatus = -1;
    }
    LogMessage("Finished StartServiceCtrlDispatcher()");
    LogMessage("LEAVE CNTService::StartService()");
    return dispatched;
}

// Splits the counter into its 16-bit fields and calls Handler once for each signal counted. With 1
// in the save field and 2 in the stop field, the status is saved first and then the stop is
// handled twice, so OnStop must bear being repeated.
void CNTService::DispatchControls(uint64_t counts) {
    struct Field {
        unsigned shift;
        uint32_t control;
    };
    const Field kFields[] = {
        {kControlShiftSaveStatus, kServiceControlSaveStatus},
        {kControlShiftStop, SERVICE_CONTROL_STOP},
        {kControlShiftShutdown, SERVICE_CONTROL_SHUTDOWN},
    };
    for (const Field& field : kFields)
        for (uint64_t n = (counts >> field.shift) & 0xFFFF; n > 0; --n) Handler(field.control);
}

// ---------------------------------------------------------------------------
// Virtual defaults
// ---------------------------------------------------------------------------

void CNTService::Run() {
    LogMessage("ENTER CNTService::Run()");
    SetStatus(SERVICE_RUNNING, 0, 0);
    // The flag is looked at only between sleeps, so a stop can take up to three seconds to be
    // noticed.
    while (m_bIsRunning.load()) {
        LogMessage("Sleeping...");
        std::this_thread::sleep_for(std::chrono::milliseconds(3000));
    }
    LogMessage("LEAVE CNTService::Run()");
}

// Returning false keeps Run from being called; ServiceMain then takes errno, or 1, as the exit
// code.
bool CNTService::OnInit() {
    LogMessage("CNTService::OnInit()");
    return true;
}

void CNTService::OnStop() {
    SetStatus(SERVICE_STOP_PENDING, 0, 0);
    LogMessage("CNTService::OnStop()");
    // Ends the loop of the default Run, which has no other way to learn of the stop.
    m_bIsRunning = false;
    LogEvent(EVENTLOG_INFORMATION_TYPE, EVMSG_STOPPED);
}

void CNTService::OnInterrogate() { LogMessage("CNTService::OnInterrogate()"); }

void CNTService::OnPause() { LogMessage("CNTService::OnPause()"); }

void CNTService::OnContinue() { LogMessage("CNTService::OnContinue()"); }

void CNTService::OnShutdown() {
    LogMessage("CNTService::OnShutdown()");
    // A virtual call, so a class that overrides only OnStop also handles a shutdown.
    OnStop();
}

// Accepts no user control, so each one ends as an unsupported request in Handler unless a class
// overrides this.
bool CNTService::OnUserControl(uint32_t control) {
    LogMessage("CNTService::OnUserControl(%8.8lXH)", static_cast<unsigned long>(control));
    return false;
}
