// Test helper: a real FTP server (tests/support/ftp_server.py, pyftpdlib)
// on a loopback port, serving one directory to one user; started by the
// test and stopped when the object goes. It dies with the test program.
// The server writes a ready file once its port is bound, and Start waits
// for that file (see ready_file_server.h).
#pragma once

#include <cstdint>
#include <string>

#include "support/ready_file_server.h"
#include "support/temp_dir.h"

// Faults the server makes at the first file it sends (see ftp_server.py);
// 0 / false: none.
struct FtpServerFaults {
    uint64_t cutDataAfter = 0;       // the data connection closed after these bytes
    uint64_t exitAfter = 0;          // the server dies after these bytes
    bool exitAfterTransfer = false;  // the server dies after the file, before its 226
};

class FtpTestServer {
public:
    using Faults = FtpServerFaults;

    FtpTestServer() = default;
    ~FtpTestServer() { Stop(); }
    FtpTestServer(const FtpTestServer&) = delete;
    FtpTestServer& operator=(const FtpTestServer&) = delete;

    // Starts the server over `root` (which must exist) and waits until it
    // has bound its port; with a `sendLimit`, files go out at that many
    // bytes per second at most. False with Error() on failure.
    bool Start(const std::string& root, const std::string& user, const std::string& password,
               uint32_t sendLimit = 0, const Faults& faults = {});
    // Starts the server again on the port it had (after Stop or its death),
    // with `faults` (none by default): the clients configured for it reach
    // it again.
    bool Restart(const Faults& faults = {});
    void Stop();
    // True once the server's process has ended by itself (a fault).
    bool Ended() { return m_process.Ended(); }

    uint16_t Port() const { return m_port; }
    // The server's log of commands (pyftpdlib's own log).
    std::string Log() const;
    const std::string& Error() const { return m_error; }

private:
    TempDir m_dir{"mg_ftpd_"};
    ReadyFileServer m_process;
    bool StartOn(bool newPort, uint32_t sendLimit, const Faults& faults);

    uint16_t m_port = 0;
    std::string m_root, m_user, m_password;
    std::string m_error;
};
