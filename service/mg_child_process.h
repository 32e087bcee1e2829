// One child process of the service (the server, or the server asked to shut
// the first one down): its argument vector, the capture file that receives
// its standard output and error, and while it lives its pid and a pidfd to
// wait on.
//
// A child starts with posix_spawn and its argument vector, never through a
// shell, so any program path works. Its standard input is /dev/null, its
// standard output and error the capture file (when open); every other
// descriptor is closed in the child. It runs in a process group of its own,
// so a Ctrl+C meant for the service reaches only the service, which stops
// the server in order. Each run is framed in the capture file by an opening
// and a closing separator line.
//
// The owner (the service's Run thread) reaps every child it started
// (ReapChildProcess), so none is left a zombie.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

class CNTService;

// The capture file's mode: the server's output is its administrator's.
constexpr int kCaptureFileMode = 0640;
// Frames of one run in a capture file.
constexpr const char* kCaptureOpeningSeparator =
    "################################################################################\r\n\r\n";
constexpr const char* kCaptureClosingSeparator =
    "\r\n################################################################################\r\n";

struct ChildProcessRecord {
    ChildProcessRecord() = default;
    ~ChildProcessRecord() { CloseHandles(); }
    ChildProcessRecord(const ChildProcessRecord&) = delete;
    ChildProcessRecord& operator=(const ChildProcessRecord&) = delete;

    // The arguments joined by blanks, as the log shows them.
    std::string CommandLine() const;
    void CloseCapture();
    // Closes the pidfd and the capture file (the child is not waited for).
    void CloseHandles();

    CNTService* owner = nullptr;  // for logging
    std::vector<std::string> arguments;  // the program's path first
    std::string capturePath;
    int captureFd = -1;
    pid_t pid = 0;
    int pidFd = -1;
    bool unreaped = false;  // started and not yet reaped
    int waitStatus = 0;     // as waitpid gave it, once reaped
};

// Opens (creates) the capture file for appending and writes the opening
// separator; a failure is logged and leaves the record without one.
void OpenCaptureFile(ChildProcessRecord& record);
// Writes the opening or closing separator at the end of the capture file,
// when the record has one; failures are logged with `label`.
void WriteCaptureSeparator(ChildProcessRecord& record, bool opening, const char* label);
// Starts the child (see the top). True when it runs; on failure the
// record's handles are closed and the failure is logged. A child that runs
// but has no pidfd keeps pidFd -1.
bool SpawnChildProcess(ChildProcessRecord& record);
// Reaps the child: 1 reaped (waitStatus set), 0 still running (only when
// not waiting), -1 with errno set when it cannot be waited for.
int ReapChildProcess(ChildProcessRecord& record, bool wait);
// Waits up to timeoutMs for the child to end (through its pidfd); true when
// it has ended. It is not reaped.
bool WaitChildProcessEnd(ChildProcessRecord& record, int timeoutMs);
