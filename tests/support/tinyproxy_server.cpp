// Test helper: tinyproxy; see tinyproxy_server.h.
#include "support/tinyproxy_server.h"

#include <unistd.h>

#include <vector>

#include "support/slapd_server.h"
#include "support/wait_for.h"

namespace {

// Runs tinyproxy as a child process with a configuration file written just before each launch.
// Start gives m_process a callback that picks a port and writes the configuration, with the pid
// file serving as the ready file, and then connects to the port itself before it reports success.
// Configuration, pid file, log and output all lie in the object's temporary directory, and Log
// reads the log from there.
const char* kTinyproxy = "/usr/bin/tinyproxy";

bool Accepts(uint16_t port) {
    int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s < 0) return false;
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    const bool ok = connect(s, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    close(s);
    return ok;
}

}  // namespace

bool TinyproxyServer::Start(const std::string& user, const std::string& password,
                            uint16_t connectPort) {
    const std::string config = m_dir.file("tinyproxy.conf");
    const std::string pidFile = m_dir.file("tinyproxy.pid");
    auto command = [&] {
        m_port = PickFreeLoopbackPort();
        // Clears the pid file of an earlier call, so that one found later was written after this
        // point. A missing file is no error here.
        unlink(pidFile.c_str());
        WriteWholeFile(config, "Port " + std::to_string(m_port) +
                                   "\nListen 127.0.0.1\nTimeout 30\nMaxClients 20\n"
                                   "PidFile \"" + pidFile + "\"\n"
                                   "LogFile \"" + m_dir.file("tinyproxy.log") + "\"\n"
                                   "LogLevel Info\nAllow 127.0.0.1\n"
                                   "BasicAuth " + user + " " + password + "\n"
                                   "ConnectPort " + std::to_string(connectPort) + "\n");
        // With -d tinyproxy stays in the foreground, so the child started is the server itself and
        // not a parent that exits after forking.
        return std::vector<std::string>{kTinyproxy, "-d", "-c", config};
    };
    // tinyproxy writes its pid file once it listens; the connection check
    // covers a pid file written a moment before the port is bound.
    if (!m_process.Start(command, pidFile, m_dir.file("tinyproxy.out"), "tinyproxy", &m_error))
        return false;
    // m_port is read through the captured object, so the check goes to the port of the last
    // configuration written. When it times out, the error carries tinyproxy's own log.
    if (WaitFor([&] { return Accepts(m_port); }, 10000)) return true;
    m_error = "tinyproxy does not accept connections: " + Log();
    return false;
}

std::string TinyproxyServer::Log() const { return ReadWholeFile(m_dir.file("tinyproxy.log")); }
