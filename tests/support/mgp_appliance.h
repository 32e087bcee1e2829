// A scripted MG link appliance for tests: a blocking TCP client that writes
// the protocol's bytes as an appliance does (connect message with metadata,
// data messages, pieces of them) and reads the server's answers byte for
// byte. Every read is bounded by a receive time-out so a server that never
// answers fails the test instead of hanging it.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <string>

class MGPAppliance {
public:
    // The identity an appliance declares in its "#Remark: " line.
    struct Identity {
        std::string serial = "SN0001";
        std::string name = "proxy-1";
        std::string address = "127.0.0.1";
        std::string facility = "main";
    };

    MGPAppliance() = default;
    ~MGPAppliance() { Close(); }
    MGPAppliance(const MGPAppliance&) = delete;
    MGPAppliance& operator=(const MGPAppliance&) = delete;

    // Connects to 127.0.0.1:port from `from` (any 127.x.y.z address works
    // on Linux loopback, so a test can play a second host). False on failure.
    bool Connect(uint16_t port, const char* from = "127.0.0.1") {
        Close();
        m_fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (m_fd < 0) return false;
        timeval timeout{60, 0};
        setsockopt(m_fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
        sockaddr_in local{};
        local.sin_family = AF_INET;
        inet_pton(AF_INET, from, &local.sin_addr);
        if (bind(m_fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) return false;
        sockaddr_in server{};
        server.sin_family = AF_INET;
        server.sin_port = htons(port);
        server.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        return connect(m_fd, reinterpret_cast<sockaddr*>(&server), sizeof server) == 0;
    }
    void Close() {
        if (m_fd >= 0) close(m_fd);
        m_fd = -1;
    }

    // The metadata an appliance sends: the W3C header lines of its stream.
    static std::string Metadata(const Identity& id, const std::string& fields,
                                const char* eol = "\r\n") {
        return std::string("#Version: 1.0") + eol + "#Start-Date: 2024-05-01 12:00:00" + eol +
               "#Date: 2024-05-01 12:00:00" + eol + "#Fields: " + fields + eol + "#Remark: " +
               id.serial + " \"" + id.name + "\" \"" + id.address + "\" \"" + id.facility + "\"" +
               eol;
    }
    // An 8-byte connect header followed by the metadata.
    static std::string ConnectMessage(const std::string& metadata, uint16_t flags = 0,
                                      uint8_t type = 0, uint8_t version = 1) {
        return Header(type, version, 0x1234, flags, uint16_t(metadata.size())) + metadata;
    }
    static std::string Header(uint8_t type, uint8_t version, uint16_t word, uint16_t flags,
                              uint16_t length) {
        const char bytes[8] = {char(type),         char(version),      char(word >> 8),
                               char(word & 0xFF),  char(flags >> 8),   char(flags & 0xFF),
                               char(length >> 8),  char(length & 0xFF)};
        return std::string(bytes, 8);
    }
    // A data message: type 1, a byte, the id, the payload length, the payload.
    static std::string DataMessage(uint16_t id, const std::string& payload, uint8_t type = 1) {
        const uint32_t n = uint32_t(payload.size());
        const char bytes[8] = {char(type),        0,
                               char(id >> 8),     char(id & 0xFF),
                               char(n >> 24),     char((n >> 16) & 0xFF),
                               char((n >> 8) & 0xFF), char(n & 0xFF)};
        return std::string(bytes, 8) + payload;
    }
    // The server's acknowledgement of message `id`.
    static std::string Ack(uint16_t id) { return std::string("\x02\x00", 2) + char(id >> 8) + char(id & 0xFF); }
    static std::string Accept() { return std::string("\x02\x00\x00\x00", 4); }
    static std::string Refuse() { return std::string("\x03\x00\x00\x01", 4); }

    bool Send(const std::string& bytes) {
        size_t sent = 0;
        while (sent < bytes.size()) {
            const ssize_t n = send(m_fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
            if (n <= 0) return false;
            sent += size_t(n);
        }
        return true;
    }
    // Exactly n bytes, or fewer when the server closed or the time-out passed.
    std::string Read(size_t n) {
        std::string out;
        char buffer[4096];
        while (out.size() < n) {
            const size_t want = n - out.size() < sizeof buffer ? n - out.size() : sizeof buffer;
            const ssize_t got = recv(m_fd, buffer, want, 0);
            if (got <= 0) break;
            out.append(buffer, size_t(got));
        }
        return out;
    }
    // True when the server closed the connection (after any bytes it sent).
    bool ReadsEnd() {
        char byte;
        for (;;) {
            const ssize_t got = recv(m_fd, &byte, 1, 0);
            if (got == 0) return true;
            if (got < 0) return errno == ECONNRESET;
        }
    }

private:
    int m_fd = -1;
};
