// CMyService::Run: check, start, watch, restart on request, stop.
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "service/mg_myservice.h"

// Each pass of the loop is one life of the server. Only a requested restart goes round again;
// every other way out breaks to the common end, which reaps what has ended, closes the handles and
// sets the exit code.
void CMyService::Run() {
    LogMessage("ENTER CMyService::Run()");
    bool requestedStop = false;
    bool normal = false;
    bool shutdownRunOk = true;
    for (;;) {
        // After a restart the record still holds the pidfd of the server just reaped; it goes
        // before the record is used for the next one.
        m_Server.CloseHandles();
        if (CheckNotRunning()) break;
        OpenCaptureFile(m_Server);
        if (!SpawnChildProcess(m_Server)) break;
        LogEvent(EVENTLOG_INFORMATION_TYPE, EVMSG_STARTED);
        SetStatus(SERVICE_RUNNING, 0, 0);
        // Without the pidfd the end of the server cannot be waited for, and without the event a
        // stop cannot be noticed. requestedStop is still false, so the exit code is the abnormal
        // one.
        if (m_Server.pidFd < 0 || m_hStopEvent < 0) {
            LogMessage("Error: The process handle and/or the event handle are NULL -- exiting "
                       "immediately.");
            WriteCaptureSeparator(m_Server, false, "CloseCaptureFile");
            m_Server.CloseCapture();
            break;
        }
        // The pass before a restart left this true; it must not count for the new server.
        normal = false;
        const Wake wake = WaitForServerOrStop();
        if (wake == Wake::ServerEnded) {
            // The pidfd has already reported the end, so this blocking reap has nothing to wait
            // for.
            ReapChildProcess(m_Server, true);
            m_bIsRunning = false;
            normal = true;
            // Read only after the server has ended, when it can no longer be writing its answer.
            if (ResponseAsksRestart(m_szResponsePath)) {
                WriteCaptureSeparator(m_Server, false, "CloseCaptureFile");
                m_Server.CloseCapture();
                LogMessage("The Tallyvane process has stopped normally and requested an immediate "
                           "restart (which is being attempted)");
                continue;
            }
            LogMessage("The Tallyvane process has stopped unexpectedly (or perhaps crashed)");
        } else {
            if (wake == Wake::StopRequested) {
                m_bIsRunning = false;
                requestedStop = true;
            }
            // Also reached when the wait itself failed. The server is shut down then too, but
            // requestedStop stays false and the service exits with 1.
            StopServer(&normal, &shutdownRunOk);
        }
        WriteCaptureSeparator(m_Server, false, "CloseCaptureFile");
        m_Server.CloseCapture();
        SetStatus(SERVICE_STOP_PENDING, CheckPoint() + 1, kStopWaitHintMs);
        if (normal)
            LogMessage("... Service is now stopped");
        else
            LogMessage("... Service has stopped abnormally (the Tallyvane process had not yet "
                       "completed its shutdown)");
        break;
    }
    // A server that has ended is reaped; one that still runs (its stop could
    // not be asked for) is left running.
    if (m_Server.unreaped) ReapChildProcess(m_Server, false);
    m_Server.CloseHandles();
    // All three must hold. A server that ends by itself sets normal, but with no stop requested
    // the code is 1; a requested stop whose shutdown run failed gives 1 as well.
    SetExitCode(requestedStop && normal && shutdownRunOk ? 0 : kServiceExitAbnormal);
    LogMessage("LEAVE CMyService::Run()");
}

// Sleeps without a time limit until the server ends or OnStop adds to the event. When both have
// happened, the ended server wins.
CMyService::Wake CMyService::WaitForServerOrStop() {
    pollfd handles[2] = {{m_Server.pidFd, POLLIN, 0}, {m_hStopEvent, POLLIN, 0}};
    int rc;
    do rc = poll(handles, 2, -1);
    while (rc < 0 && errno == EINTR);
    if (rc < 0) return Wake::WaitFailed;
    // A server that ended before the stop arrived takes the path of an
    // ended server.
    if (handles[0].revents != 0) return Wake::ServerEnded;
    // Reading sets the counter back to zero, so several stops sent before this point are taken as
    // one.
    uint64_t count = 0;
    ssize_t taken = read(m_hStopEvent, &count, sizeof count);
    (void)taken;
    return Wake::StopRequested;
}

// Starts the shutdown run, then looks after the server and that run in turn until the server is
// gone. On the early returns normal keeps the false that Run gave it.
void CMyService::StopServer(bool* normal, bool* shutdownRunOk) {
    if (!CheckStillRunning()) return;
    OpenCaptureFile(m_Shutdown);
    if (!SpawnChildProcess(m_Shutdown)) {
        *shutdownRunOk = false;
        return;
    }
    for (;;) {
        const int reaped = ReapChildProcess(m_Server, false);
        if (reaped < 0) {
            // Saved first, because logging may change errno.
            const int error = errno;
            LogMessage("Failed to get the exit code for the Tallyvane process -- apparently it has "
                       "stopped abnormally.");
            LogMessage("==> %s", FormatSystemErrorText(unsigned(error)).c_str());
            *normal = false;
            break;
        }
        if (reaped == 1) {
            LogMessage("The Tallyvane process is no longer active -- it has stopped normally.");
            *normal = true;
            break;
        }
        // The checkpoint rises by one on each pass. A pass waits at most 2000 ms, well within the
        // 10000 ms hint reported with it.
        SetStatus(SERVICE_STOP_PENDING, CheckPoint() + 1, kStopWaitHintMs);
        // Wakes at once when the server ends.
        WaitChildProcessEnd(m_Server, kStopPollMs);
        RepeatRefusedShutdownRun();
    }
    *shutdownRunOk = FinishShutdownRun();
}

namespace {

// The exit code means something only after a normal exit, so a run killed by a signal counts as
// failed.
bool ExitedWithZero(int status) { return WIFEXITED(status) && WEXITSTATUS(status) == 0; }

void LogFailedRun(CNTService* service, const char* what, int status) {
    service->LogMessage("%s (%s %d).", what, WIFEXITED(status) ? "exit code" : "signal",
                        WIFEXITED(status) ? WEXITSTATUS(status) : WTERMSIG(status));
}

}  // namespace

void CMyService::RepeatRefusedShutdownRun() {
    // Goes on only when this call has just reaped a run that failed. A run still under way, or one
    // that ended with 0, is left alone, so there is one request at a time.
    if (ReapChildProcess(m_Shutdown, false) != 1 || ExitedWithZero(m_Shutdown.waitStatus)) return;
    LogFailedRun(this, "The shutdown request was not taken; it is sent again", m_Shutdown.waitStatus);
    // The separator needs the capture file, which CloseHandles closes; the record is then free for
    // the next run.
    WriteCaptureSeparator(m_Shutdown, false, "CloseCaptureFile");
    m_Shutdown.CloseHandles();
    OpenCaptureFile(m_Shutdown);
    SpawnChildProcess(m_Shutdown);
}

bool CMyService::FinishShutdownRun() {
    // A run that ended already was reaped by RepeatRefusedShutdownRun.
    bool reaped = !m_Shutdown.unreaped;
    if (m_Shutdown.unreaped) {
        if (!WaitChildProcessEnd(m_Shutdown, kShutdownRunGraceMs)) {
            LogMessage("The shutdown process (pid %d) has not ended -- it is being killed.",
                       int(m_Shutdown.pid));
            // The pid is not reaped yet, so it cannot have passed to another process.
            kill(m_Shutdown.pid, SIGKILL);
        }
        // May block, as the run has ended or been killed. After SIGKILL the status is a signal, so
        // the result is false.
        reaped = ReapChildProcess(m_Shutdown, true) == 1;
    }
    const bool ok = reaped && ExitedWithZero(m_Shutdown.waitStatus);
    if (reaped && !ok) LogFailedRun(this, "The shutdown process failed", m_Shutdown.waitStatus);
    WriteCaptureSeparator(m_Shutdown, false, "CloseCaptureFile");
    m_Shutdown.CloseHandles();
    return ok;
}
