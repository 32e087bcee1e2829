// Test helper: a tinyproxy (Debian's) on a loopback port, from a
// configuration the test writes: basic authentication with one user and
// CONNECT allowed to one port only. Started by the test and stopped when
// the object goes; the system's tinyproxy service plays no part.
#pragma once

#include <cstdint>
#include <string>

#include "support/ready_file_server.h"
#include "support/temp_dir.h"

class TinyproxyServer {
public:
    TinyproxyServer() = default;
    ~TinyproxyServer() { Stop(); }
    TinyproxyServer(const TinyproxyServer&) = delete;
    TinyproxyServer& operator=(const TinyproxyServer&) = delete;

    // tinyproxy 1.11 takes only letters, digits, "-", "." and "_" in a
    // BasicAuth user name or password. False with Error() on failure.
    bool Start(const std::string& user, const std::string& password, uint16_t connectPort);
    void Stop() { m_process.Stop(); }

    uint16_t Port() const { return m_port; }
    // tinyproxy's log ("Added basic auth user", connections, refusals).
    std::string Log() const;
    const std::string& Error() const { return m_error; }

private:
    TempDir m_dir{"mg_tinyproxy_"};
    ReadyFileServer m_process;
    uint16_t m_port = 0;
    std::string m_error;
};
