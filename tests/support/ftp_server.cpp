// Test helper: a real FTP server; see ftp_server.h.
#include "support/ftp_server.h"

#include "support/slapd_server.h"

namespace {

// Builds the command line for a Python FTP server and runs it as a child process. Start stores the
// directory and the login, and both Start and Restart go through StartOn, which differs between
// them only in whether a new port is picked.
const char* kPython = "/usr/bin/python3";

std::string Script() { return std::string(MG_SOURCE_DIR) + "/tests/support/ftp_server.py"; }

}  // namespace

bool FtpTestServer::Start(const std::string& root, const std::string& user,
                          const std::string& password, uint32_t sendLimit, const Faults& faults) {
    m_root = root;
    m_user = user;
    m_password = password;
    return StartOn(true, sendLimit, faults);
}

bool FtpTestServer::Restart(const Faults& faults) {
    // Stopping first frees the port that the new process has to bind. Root, login and port come
    // from an earlier Start, but its send limit is not kept: 0 is passed instead.
    m_process.Stop();
    return StartOn(false, 0, faults);
}

bool FtpTestServer::StartOn(bool newPort, uint32_t sendLimit, const Faults& faults) {
    const std::string log = m_dir.file("ftpd.log");
    const std::string ready = m_dir.file("ready");
    auto command = [&] {
        // On a restart m_port stays as it was, so each call of the lambda names the same port.
        if (newPort) m_port = PickFreeLoopbackPort();
        std::vector<std::string> args{kPython,      Script(),   "--port", std::to_string(m_port),
                                      "--root",     m_root,     "--user", m_user,
                                      "--password", m_password, "--log",  log,
                                      "--ready",    ready,      "--send-limit",
                                      std::to_string(sendLimit)};
        // A zero count adds no option at all.
        if (faults.cutDataAfter)
            args.insert(args.end(), {"--cut-data-after", std::to_string(faults.cutDataAfter)});
        if (faults.exitAfter)
            args.insert(args.end(), {"--exit-after", std::to_string(faults.exitAfter)});
        if (faults.exitAfterTransfer) args.push_back("--exit-after-transfer");
        return args;
    };
    return m_process.Start(command, ready, m_dir.file("ftpd.out"), "FTP server", &m_error);
}

void FtpTestServer::Stop() { m_process.Stop(); }

std::string FtpTestServer::Log() const {
    return ReadWholeFile(m_dir.file("ftpd.log"));
}
