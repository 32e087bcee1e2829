// Test helper: the cloud portal stand-in; see cloud_portal_server.h.
#include "support/cloud_portal_server.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <thread>

namespace {

const char* kPython = "/usr/bin/python3";
// Tries at starting the portal (a picked port may be taken meanwhile).
constexpr int kStartAttempts = 5;
// How long the portal may take to accept connections.
constexpr auto kReadyWait = std::chrono::seconds(20);

std::string Script() { return std::string(MG_SOURCE_DIR) + "/tests/support/cloud_portal.py"; }

// A JSON string literal: quotes, backslashes and control bytes escaped.
std::string Quoted(const std::string& text) {
    std::string out = "\"";
    for (unsigned char c : text) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += char(c);
        } else if (c < 0x20 || c == 0x7F) {
            char escape[8];
            snprintf(escape, sizeof escape, "\\u%04x", c);
            out += escape;
        } else {
            out += char(c);
        }
    }
    return out + "\"";
}

}  // namespace

bool CloudPortalServer::Start() {
    if (!MakeTestCertificates(m_dir.path(), "portal", "127.0.0.1", &m_certs)) {
        m_error = "openssl failed";
        return false;
    }
    if (!SetHours("", "", {})) {
        m_error = "cannot write portal.json";
        return false;
    }
    std::string log = m_dir.file("portal.log");
    const std::string ready = m_dir.file("ready");
    for (int attempt = 0; attempt < kStartAttempts; ++attempt) {
        unlink(ready.c_str());
        m_port = PickFreeLoopbackPort();
        m_proxyPort = PickFreeLoopbackPort();
        m_pid = SpawnServer({kPython, Script(), "--port", std::to_string(m_port), "--cert",
                             m_certs.certFile, "--key", m_certs.keyFile, "--dir", m_dir.path(),
                             "--proxy-port", std::to_string(m_proxyPort)},
                            log);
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
            // Written once both of its ports are bound: a connection alone
            // could reach another run's server on a port picked twice.
            if (access(ready.c_str(), F_OK) == 0) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        Stop();
    }
    m_error = "the portal did not start: " + ReadWholeFile(log);
    return false;
}

void CloudPortalServer::Stop() {
    if (m_pid <= 0) return;
    kill(m_pid, SIGKILL);
    int status = 0;
    waitpid(m_pid, &status, 0);
    m_pid = -1;
}

bool CloudPortalServer::SetHours(const std::string& username, const std::string& password,
                                 const std::vector<PortalHour>& hours,
                                 const std::string& listAnswer) {
    std::ostringstream json;
    json << "{\"username\":" << Quoted(username) << ",\"password\":" << Quoted(password)
         << ",\"hours\":[";
    for (size_t i = 0; i < hours.size(); ++i) {
        const PortalHour& h = hours[i];
        json << (i ? "," : "") << "{\"date\":" << h.dateMs << ",\"name\":" << Quoted(h.name)
             << ",\"data\":" << Quoted(h.data) << ",\"failures\":" << h.failures
             << ",\"stall\":" << (h.stall ? "true" : "false")
             << ",\"empty\":" << (h.empty ? "true" : "false") << "}";
    }
    json << "]";
    if (!listAnswer.empty()) json << ",\"list_answer\":" << Quoted(listAnswer);
    json << ",\"generation\":" << ++m_generation;
    json << "}";
    // Written aside and renamed, so the portal never reads half a file.
    std::string next = m_dir.file("portal.json.new");
    return WriteWholeFile(next, json.str()) &&
           std::rename(next.c_str(), m_dir.file("portal.json").c_str()) == 0;
}

std::vector<std::string> CloudPortalServer::Requests() const {
    std::vector<std::string> lines;
    std::istringstream in(ReadWholeFile(m_dir.file("requests.log")));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

void CloudPortalServer::ClearRequests() { WriteWholeFile(m_dir.file("requests.log"), ""); }
