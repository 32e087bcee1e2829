// Test helper: the cloud portal stand-in (tests/support/cloud_portal.py, a
// Python HTTPS server) on a loopback port, with a certificate for 127.0.0.1
// from a test CA, an explicit HTTP proxy on a second port and the same
// answers over plain HTTP on a third, started by the test and stopped when
// the object goes. It also answers as the update server ("/update") and the
// heartbeat receiver ("/heartbeat").
// The portal dies with the test program (parent-death signal).
//
// The test describes the portal's hours with SetHours; the portal reads
// that description again for every request, so it may change between runs.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "support/ready_file_server.h"
#include "support/slapd_server.h"
#include "support/temp_dir.h"

// One hour of logs on the portal (see cloud_portal.py).
struct PortalHour {
    uint64_t dateMs = 0;     // the hour's start, milliseconds since 1970
    std::string name;        // the archive's entry name
    std::string data;        // the log text (not empty)
    int failures = 0;        // the first downloads answered 500
    bool stall = false;      // half the archive, then silence
    bool empty = false;      // 200 with no bytes
};

class CloudPortalServer {
public:
    CloudPortalServer() = default;
    ~CloudPortalServer() { Stop(); }
    CloudPortalServer(const CloudPortalServer&) = delete;
    CloudPortalServer& operator=(const CloudPortalServer&) = delete;

    // Makes the CA and certificate, starts the portal and waits until it
    // has bound both of its ports. False with Error() on failure.
    bool Start();
    void Stop();

    // The portal's credentials and hours (written to portal.json).
    // A non-empty listAnswer replaces the body of every list answer.
    bool SetHours(const std::string& username, const std::string& password,
                  const std::vector<PortalHour>& hours, const std::string& listAnswer = "");
    // The body of "/update"; the body the last "PUT /heartbeat" carried.
    bool SetUpdateReply(const std::string& reply);
    std::string HeartbeatBody() const;
    // The requests so far ("/reportpod/logs/list?..."), oldest first.
    std::vector<std::string> Requests() const;
    void ClearRequests();

    // "127.0.0.1:<port>", the host name the download is configured with.
    std::string HostName() const { return "127.0.0.1:" + std::to_string(m_port); }
    uint16_t Port() const { return m_port; }
    // The portal's explicit HTTP proxy (CONNECT tunnels, logged as requests).
    uint16_t ProxyPort() const { return m_proxyPort; }
    // The plain HTTP port ("/update-redirect-http" redirects there).
    uint16_t HttpPort() const { return m_httpPort; }
    // The CA that signed the portal's certificate.
    const std::string& CaFile() const { return m_certs.caFile; }
    const std::string& Error() const { return m_error; }

private:
    TempDir m_dir{"mg_cloud_portal_"};
    TestCertificates m_certs;
    ReadyFileServer m_process;
    uint16_t m_port = 0;
    uint16_t m_proxyPort = 0;
    uint16_t m_httpPort = 0;
    int m_generation = 0;  // each description counts its downloads anew
    std::string m_error;
};
