// Test helper: a server program waited for by its ready file; see
// ready_file_server.h.
#include "support/ready_file_server.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>

#include "support/slapd_server.h"

namespace {

// Starts of the program (a picked port may be taken meanwhile).
constexpr int kStartAttempts = 5;
// How long the program may take to bind its ports.
constexpr auto kReadyWait = std::chrono::seconds(20);

}  // namespace

bool ReadyFileServer::Start(const std::function<std::vector<std::string>()>& command,
                            const std::string& readyFile, const std::string& outputFile,
                            const std::string& name, std::string* error) {
    for (int attempt = 0; attempt < kStartAttempts; ++attempt) {
        unlink(readyFile.c_str());
        const std::vector<std::string> args = command();
        m_pid = SpawnServer(args, outputFile);
        if (m_pid < 0) {
            *error = "cannot start " + std::filesystem::path(args.at(0)).filename().string();
            return false;
        }
        auto ready = [&] { return access(readyFile.c_str(), F_OK) == 0; };
        switch (WaitForServer(m_pid, kReadyWait, ready)) {
            case ServerWait::kReady:
                return true;
            case ServerWait::kEnded:
                m_pid = -1;  // the port was taken: try another
                break;
            case ServerWait::kTimedOut:
                Stop();
                break;
        }
    }
    *error = "the " + name + " did not start: " + ReadWholeFile(outputFile);
    return false;
}

bool ReadyFileServer::Ended() {
    if (m_pid <= 0) return false;
    int status = 0;
    if (waitpid(m_pid, &status, WNOHANG) != m_pid) return false;
    m_pid = -1;
    return true;
}

void ReadyFileServer::Stop() {
    if (m_pid <= 0) return;
    kill(m_pid, SIGKILL);
    int status = 0;
    waitpid(m_pid, &status, 0);
    m_pid = -1;
}
