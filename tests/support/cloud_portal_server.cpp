// Test helper: the cloud portal stand-in; see cloud_portal_server.h.
#include "support/cloud_portal_server.h"

#include <cstdio>
#include <sstream>

namespace {

// Runs a Python portal as a child process and talks to it through files in a temporary directory.
// Start makes the certificates, writes a first description with no hours, then launches the script
// on three loopback ports. After that SetHours and SetUpdateReply replace the files the portal
// answers from, while Requests and HeartbeatBody read back what it recorded.
const char* kPython = "/usr/bin/python3";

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
    // Written before the launch so that the portal has a description from its first request on. A
    // later SetHours replaces it.
    if (!SetHours("", "", {})) {
        m_error = "cannot write portal.json";
        return false;
    }
    const std::string log = m_dir.file("portal.log");
    // The ports are picked inside the lambda, so each call builds a command with new ones, and the
    // members keep those of the latest call for HostName, ProxyPort and HttpPort.
    auto command = [&] {
        m_port = PickFreeLoopbackPort();
        m_proxyPort = PickFreeLoopbackPort();
        m_httpPort = PickFreeLoopbackPort();
        return std::vector<std::string>{
            kPython,  Script(),         "--port",       std::to_string(m_port),
            "--cert", m_certs.certFile, "--key",        m_certs.keyFile,
            "--dir",  m_dir.path(),     "--proxy-port", std::to_string(m_proxyPort),
            "--http-port", std::to_string(m_httpPort)};
    };
    // The portal writes "ready" once all of its ports are bound.
    return m_process.Start(command, m_dir.file("ready"), log, "portal", &m_error);
}

void CloudPortalServer::Stop() { m_process.Stop(); }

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
    // The key is left out when listAnswer is empty, so an empty list body cannot be requested this
    // way.
    if (!listAnswer.empty()) json << ",\"list_answer\":" << Quoted(listAnswer);
    // Raised on every call, even with identical hours: Start writes 1, the test's first SetHours
    // 2.
    json << ",\"generation\":" << ++m_generation;
    json << "}";
    // Written aside and renamed, so the portal never reads half a file.
    std::string next = m_dir.file("portal.json.new");
    // The rename runs only after a complete write, so a failed write leaves the previous
    // portal.json in force.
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

bool CloudPortalServer::SetUpdateReply(const std::string& reply) {
    std::string next = m_dir.file("update_reply.txt.new");
    return WriteWholeFile(next, reply) &&
           std::rename(next.c_str(), m_dir.file("update_reply.txt").c_str()) == 0;
}

std::string CloudPortalServer::HeartbeatBody() const {
    return ReadWholeFile(m_dir.file("heartbeat.body"));
}
