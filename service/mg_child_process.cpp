/*
 * Starts a child process, sends its output to a capture file and learns when it ends, with all
 * state kept in one ChildProcessRecord. OpenCaptureFile comes before SpawnChildProcess, because
 * the spawn hands the open capture descriptor to the child. Afterwards WaitChildProcessEnd tells
 * whether the child has ended but leaves its exit status in place, and ReapChildProcess collects
 * that status. The unreaped flag ties these together: a successful spawn sets it, and it is
 * cleared once nothing is left to collect.
 */
#include "service/mg_child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "service/mg_ntservice.h"

extern char** environ;

namespace {

// How often a child without a pidfd is looked at while it is waited for.
constexpr int kChildPollWithoutPidfdMs = 100;

// Signals the service handles or ignores: the child gets their defaults.
const int kDefaultedSignals[] = {SIGTERM, SIGINT, SIGPWR, SIGUSR1, SIGPIPE};

}  // namespace

// For log messages: arguments are joined by single spaces without quoting, so "a b" and "c" give a
// b c. The spawn itself passes the separate arguments.
std::string ChildProcessRecord::CommandLine() const {
    std::string line;
    for (const std::string& argument : arguments) {
        if (!line.empty()) line += ' ';
        line += argument;
    }
    return line;
}

// Resetting to -1 makes a second call harmless; otherwise it could close an unrelated file that
// had been given the same number.
void ChildProcessRecord::CloseCapture() {
    if (captureFd >= 0) close(captureFd);
    captureFd = -1;
}

void ChildProcessRecord::CloseHandles() {
    if (pidFd >= 0) close(pidFd);
    pidFd = -1;
    CloseCapture();
}

void OpenCaptureFile(ChildProcessRecord& record) {
    record.CloseCapture();
    record.captureFd = open(record.capturePath.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC,
                            kCaptureFileMode);
    if (record.captureFd < 0) {
        // Saved first, since logging may itself change errno.
        int error = errno;
        record.owner->LogMessage("Failed initial opening/creating of output file '%s'.",
                                 record.capturePath.c_str());
        record.owner->LogMessage("==> %s", FormatSystemErrorText(unsigned(error)).c_str());
    }
    // After a failed open captureFd is negative, so this call returns at once.
    WriteCaptureSeparator(record, true, "OpenCaptureFile");
}

void WriteCaptureSeparator(ChildProcessRecord& record, bool opening, const char* label) {
    if (record.captureFd < 0) return;
    if (lseek(record.captureFd, 0, SEEK_END) < 0) {
        int error = errno;
        record.owner->LogMessage("Failed %s positioning output file '%s' to EOF.", label,
                                 record.capturePath.c_str());
        record.owner->LogMessage("==> %s", FormatSystemErrorText(unsigned(error)).c_str());
        return;
    }
    const char* separator = opening ? kCaptureOpeningSeparator : kCaptureClosingSeparator;
    const size_t length = strlen(separator);
    if (write(record.captureFd, separator, length) != ssize_t(length)) {
        int error = errno;
        record.owner->LogMessage("Failed writing %s separator line to output file '%s'.", label,
                                 record.capturePath.c_str());
        record.owner->LogMessage("==> %s", FormatSystemErrorText(unsigned(error)).c_str());
    }
}

bool SpawnChildProcess(ChildProcessRecord& record) {
    const std::string commandLine = record.CommandLine();
    record.owner->LogMessage("Spawning process with command line: %s", commandLine.c_str());
    record.pid = 0;
    record.unreaped = false;
    record.waitStatus = 0;

    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attributes);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    if (record.captureFd >= 0) {
        // File actions run in the order added: the copies onto stdout and stderr must be made
        // before everything from descriptor 3 up is closed, the capture descriptor included.
        posix_spawn_file_actions_adddup2(&actions, record.captureFd, STDOUT_FILENO);
        posix_spawn_file_actions_adddup2(&actions, record.captureFd, STDERR_FILENO);
    }
    // Also whatever this process inherited without close-on-exec.
    posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
    sigset_t none, defaulted;
    sigemptyset(&none);
    sigemptyset(&defaulted);
    for (int signal : kDefaultedSignals) sigaddset(&defaulted, signal);
    // A blocked signal mask survives exec, so without the empty mask the child could start with
    // SIGTERM blocked.
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setsigdefault(&attributes, &defaulted);
    // Group 0 makes the child the leader of a new process group, apart from the service's own.
    posix_spawnattr_setpgroup(&attributes, 0);
    posix_spawnattr_setflags(&attributes,
                             POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);

    std::vector<char*> argv;
    // These pointers lead into record.arguments, which must stay unchanged until posix_spawn
    // returns.
    for (std::string& argument : record.arguments) argv.push_back(argument.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    // posix_spawn returns its error number instead of setting errno; an empty argument list is
    // reported the same way, as EINVAL.
    const int rc = argv[0] ? posix_spawn(&pid, argv[0], &actions, &attributes, argv.data(), environ)
                           : EINVAL;
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    if (rc != 0) {
        record.owner->LogMessage("Failed creating process with command line '%s'",
                                 commandLine.c_str());
        record.owner->LogMessage("==> %s", FormatSystemErrorText(unsigned(rc)).c_str());
        record.CloseHandles();
        return false;
    }
    record.pid = pid;
    record.unreaped = true;
    // The C library's declaration of pidfd_open is not usable from C++.
    record.pidFd = int(syscall(SYS_pidfd_open, pid, 0));
    record.owner->LogMessage("Successfully created process with command line '%s'",
                             commandLine.c_str());
    return true;
}

// Returns 1 when the status was collected, 0 when the child still runs (only without wait) and -1
// on error. Once reaped, the pid may be reused, so the flag keeps later calls away from waitpid.
int ReapChildProcess(ChildProcessRecord& record, bool wait) {
    if (!record.unreaped) {
        errno = ECHILD;
        return -1;
    }
    int status = 0;
    pid_t rc;
    do rc = waitpid(record.pid, &status, wait ? 0 : WNOHANG);
    while (rc < 0 && errno == EINTR);
    if (rc == 0) return 0;
    if (rc < 0) {
        // Nothing left to wait for: another waiter took it.
        if (errno == ECHILD) record.unreaped = false;
        return -1;
    }
    record.unreaped = false;
    // The raw wait status, not the exit code: exit code 3 is stored as 768 and needs WEXITSTATUS.
    record.waitStatus = status;
    return 1;
}

bool WaitChildProcessEnd(ChildProcessRecord& record, int timeoutMs) {
    if (!record.unreaped) return true;
    if (record.pidFd >= 0) {
        pollfd ended = {record.pidFd, POLLIN, 0};
        int rc;
        do rc = poll(&ended, 1, timeoutMs);
        while (rc < 0 && errno == EINTR);
        return rc == 1;
    }
    // Without a pidfd: look without reaping, a few times a second.
    for (int waited = 0;; waited += kChildPollWithoutPidfdMs) {
        siginfo_t info;
        // With WNOHANG a running child is no error, so a si_pid still zero is what tells it from
        // an ended one.
        info.si_pid = 0;
        if (waitid(P_PID, id_t(record.pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0) return true;
        if (info.si_pid != 0) return true;
        // Checked after the look, so a timeout of 0 still looks once. With 250 the looks come at
        // 0, 100, 200 and 300 ms, then false is returned.
        if (waited >= timeoutMs) return false;
        usleep(kChildPollWithoutPidfdMs * 1000);
    }
}
