// Test helper: a real FTP server; see ftp_server.h.
#include "support/ftp_server.h"

#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <thread>

#include "support/slapd_server.h"

namespace {

const char* kPython = "/usr/bin/python3";
// Tries at starting the server (a picked port may be taken meanwhile).
constexpr int kStartAttempts = 5;
// How long the server may take to accept connections.
constexpr auto kReadyWait = std::chrono::seconds(20);

std::string Script() { return std::string(MG_SOURCE_DIR) + "/tests/support/ftp_server.py"; }

}  // namespace

bool FtpTestServer::Start(const std::string& root, const std::string& user,
                          const std::string& password) {
    const std::string log = m_dir.file("ftpd.log");
    for (int attempt = 0; attempt < kStartAttempts; ++attempt) {
        m_port = PickFreeLoopbackPort();
        m_pid = SpawnServer({kPython, Script(), "--port", std::to_string(m_port), "--root", root,
                             "--user", user, "--password", password, "--log", log},
                            m_dir.file("ftpd.out"));
        if (m_pid < 0) {
            m_error = "cannot start python3";
            return false;
        }
        auto deadline = std::chrono::steady_clock::now() + kReadyWait;
        while (std::chrono::steady_clock::now() < deadline) {
            int status = 0;
            if (waitpid(m_pid, &status, WNOHANG) == m_pid) {
                m_pid = -1;
                break;  // ended (the port was taken): try another
            }
            if (CanConnect(m_port)) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        Stop();
    }
    m_error = "the FTP server did not start: " + ReadWholeFile(m_dir.file("ftpd.out"));
    return false;
}

void FtpTestServer::Stop() {
    if (m_pid <= 0) return;
    kill(m_pid, SIGKILL);
    int status = 0;
    waitpid(m_pid, &status, 0);
    m_pid = -1;
}

std::string FtpTestServer::Log() const { return ReadWholeFile(m_dir.file("ftpd.log")); }
