// Test helper: a scripted SMTP server on a thread of the test, for the
// client's edge cases that a real server would not produce (split and
// over-long replies, refusals at chosen steps, silence).
//
// It listens on a loopback port of its own (bound before the constructor
// returns) and serves one connection at a time. The script answers each
// event of a connection with the bytes to send:
//   - "" (connection start): the greeting;
//   - each command line received, without its CR LF;
//   - after a 354 reply, the whole message up to (not with) its ".\r\n"
//     line, as "DATA:" followed by the bytes as received.
// An answer of kCloseConnection closes the connection; a "\x01" inside an
// answer sends what came before it, pauses 30 ms and goes on, so a reply
// reaches the client in several reads. Everything received is recorded.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

inline const std::string kCloseConnection = "\x02close";

class ScriptedSmtpServer {
public:
    // connection counts from 0.
    using Script = std::function<std::string(const std::string& event, int connection)>;

    explicit ScriptedSmtpServer(Script script) : m_script(std::move(script)) {
        m_listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (m_listener < 0 || bind(m_listener, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
            listen(m_listener, 8) != 0 ||
            getsockname(m_listener, reinterpret_cast<sockaddr*>(&address), &length) != 0)
            return;
        m_port = ntohs(address.sin_port);
        m_thread = std::thread([this] { Serve(); });
    }
    ~ScriptedSmtpServer() {
        m_stop.store(true);
        if (m_thread.joinable()) m_thread.join();
        if (m_listener >= 0) close(m_listener);
    }
    ScriptedSmtpServer(const ScriptedSmtpServer&) = delete;
    ScriptedSmtpServer& operator=(const ScriptedSmtpServer&) = delete;

    // 0 when the server could not be set up.
    uint16_t Port() const { return m_port; }
    // Every event handed to the script so far, in order (see above).
    std::vector<std::string> Events() const {
        std::lock_guard<std::mutex> hold(m_lock);
        return m_events;
    }
    // Every byte received, over all connections.
    std::string Wire() const {
        std::lock_guard<std::mutex> hold(m_lock);
        return m_wire;
    }
    int Connections() const { return m_connections.load(); }

private:
    void Serve() {
        while (!m_stop.load()) {
            pollfd pending{m_listener, POLLIN, 0};
            if (poll(&pending, 1, 20) <= 0) continue;
            const int connection = accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC);
            if (connection < 0) continue;
            Converse(connection, m_connections.fetch_add(1));
            close(connection);
        }
    }

    // False when the connection is to be closed. *given: the answer.
    bool Answer(int s, const std::string& event, int connection, std::string* given = nullptr) {
        std::string answer;
        {
            std::lock_guard<std::mutex> hold(m_lock);
            m_events.push_back(event);
        }
        answer = m_script(event, connection);
        if (given) *given = answer;
        if (answer == kCloseConnection) return false;
        size_t start = 0;
        for (;;) {
            const size_t pause = answer.find('\x01', start);
            const std::string piece = answer.substr(start, pause - start);
            if (!piece.empty() && send(s, piece.data(), piece.size(), MSG_NOSIGNAL) < 0) return false;
            if (pause == std::string::npos) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(30));
            start = pause + 1;
        }
    }

    void Converse(int s, int connection) {
        if (!Answer(s, "", connection)) return;
        std::string pending;
        bool inData = false;
        char chunk[4096];
        while (!m_stop.load()) {
            pollfd readable{s, POLLIN, 0};
            if (poll(&readable, 1, 20) <= 0) continue;
            const ssize_t n = recv(s, chunk, sizeof chunk, 0);
            if (n <= 0) return;
            {
                std::lock_guard<std::mutex> hold(m_lock);
                m_wire.append(chunk, size_t(n));
            }
            pending.append(chunk, size_t(n));
            for (;;) {
                if (inData) {
                    const size_t end = pending.find("\r\n.\r\n");
                    if (end == std::string::npos) break;
                    // pending began with the CR LF of the DATA line.
                    const std::string message = pending.substr(2, end);
                    pending.erase(0, end + 5);
                    inData = false;
                    if (!Answer(s, "DATA:" + message, connection)) return;
                    continue;
                }
                const size_t end = pending.find("\r\n");
                if (end == std::string::npos) break;
                const std::string line = pending.substr(0, end);
                pending.erase(0, end + 2);
                std::string answer;
                if (!Answer(s, line, connection, &answer)) return;
                if (line == "DATA" && answer.rfind("354", 0) == 0) {
                    inData = true;
                    // The end is CR LF "." CR LF, also for an empty message.
                    pending.insert(0, "\r\n");
                }
            }
        }
    }

    Script m_script;
    int m_listener = -1;
    uint16_t m_port = 0;
    std::thread m_thread;
    std::atomic<bool> m_stop{false};
    std::atomic<int> m_connections{0};
    mutable std::mutex m_lock;
    std::vector<std::string> m_events;
    std::string m_wire;
};
