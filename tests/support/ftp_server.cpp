// Test helper: a real FTP server; see ftp_server.h.
#include "support/ftp_server.h"

#include "support/slapd_server.h"

namespace {

const char* kPython = "/usr/bin/python3";

std::string Script() { return std::string(MG_SOURCE_DIR) + "/tests/support/ftp_server.py"; }

}  // namespace

bool FtpTestServer::Start(const std::string& root, const std::string& user,
                          const std::string& password, uint32_t sendLimit) {
    const std::string log = m_dir.file("ftpd.log");
    const std::string ready = m_dir.file("ready");
    auto command = [&] {
        m_port = PickFreeLoopbackPort();
        return std::vector<std::string>{kPython,      Script(), "--port", std::to_string(m_port),
                                        "--root",     root,     "--user", user,
                                        "--password", password, "--log",  log,
                                        "--ready",    ready,    "--send-limit",
                                        std::to_string(sendLimit)};
    };
    return m_process.Start(command, ready, m_dir.file("ftpd.out"), "FTP server", &m_error);
}

void FtpTestServer::Stop() { m_process.Stop(); }

std::string FtpTestServer::Log() const {
    return ReadWholeFile(m_dir.file("ftpd.log"));
}
