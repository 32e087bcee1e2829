// Socket: the blocking TCP client connection of one Email::Send, with the
// reading of SMTP replies and the switch to TLS after STARTTLS.
//
// Every wait is bounded, so a server that accepts and then says nothing
// (or stops mid-reply) holds a sender, and with it shutdown, for at most
// one connect time-out plus one reply time-out per read or write:
//   - connect: kSmtpConnectTimeoutSeconds;
//   - each reply read, each write, each TLS handshake step:
//     kSmtpReplyTimeoutSeconds;
//   - a reply line longer than kSmtpMaxReplyLine fails the read.
//
// Writes over TLS go through the socket without MSG_NOSIGNAL: the process
// must ignore SIGPIPE (MgxSocket_StartupNetworking).
#pragma once

#include <netinet/in.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "core/mg_xplat.h"

struct ssl_st;
struct ssl_ctx_st;

// Longest wait for a reply (and for a write or a TLS step to progress).
constexpr int kSmtpReplyTimeoutSeconds = 900;
// Longest wait for a connection to be accepted.
constexpr int kSmtpConnectTimeoutSeconds = 60;
// Bytes taken from the connection per read.
constexpr size_t kSmtpReceiveChunk = 199;
// Longest reply line (without its CR LF) the client accepts.
constexpr size_t kSmtpMaxReplyLine = 65536;
// Size of the buffer the local host name for EHLO and HELO is fetched into.
constexpr size_t kSmtpLocalHostNameSize = 1000;

// What an EHLO reply announced (set, never cleared, by GetResponse).
struct SmtpFeatures {
    int auth = 0;      // a line whose text after the code begins "AUTH"
    int startTls = 0;  // a line whose keyword is "STARTTLS"
};

class Socket {
public:
    Socket();
    // Closes the connection when one is open.
    ~Socket();
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;

    // Connects to host (an IPv4 address when inet_pton takes it, else a
    // name looked up with getaddrinfo) and port; a connection still open
    // is closed first. 0 when connected, -1 on any failure (journalled).
    int Connect(const char* host, int32_t port);
    // Writes the whole text (nothing for an empty one); 0 or -1.
    int WriteString(const char* text);
    int WriteString(std::string text);
    // Reads one whole reply, multi-line replies included: 0, or -1 on a
    // failed, timed-out or over-long read. *code is the code of the last
    // line read (0 until one was read). Bytes after the reply stay for the
    // next call. The second form also notes what an EHLO reply announces.
    int GetResponse(int* code);
    int GetResponse(int* code, SmtpFeatures* features);
    // The local host name (GetLocalHostname), fetched once per Socket.
    const char* GetEmailHostName();

    // Starts TLS over the open connection as a client: the server's
    // certificate must chain to caFile (or, when empty, the system store)
    // and name host (a name or an IPv4 address). 0, or -1 journalled, with
    // the connection then closed.
    int StartTls(const char* host, const std::string& caFile);
    bool IsTls() const { return m_ssl != nullptr; }
    // True while received bytes wait that no reply read has taken.
    bool HasBufferedInput() const { return !m_receiveBuffer.empty(); }
    void Close();

    // Tests: lowers the reply and connect time-outs (milliseconds; 0 puts
    // the constant back). Process-wide.
    static void SetTimeoutsForTest(int replyMs, int connectMs);

private:
    int ReceiveSelect(int timeoutMs);
    int Receive();
    ssize_t SendSome(const char* data, size_t length);
    int ConnectWithTimeout(const sockaddr_in& address);
    int DropTls();

    MgxSocket m_socket = MGX_INVALID_SOCKET;
    sockaddr_in m_peer{};
    std::string m_localHostName;
    std::string m_receiveBuffer;
    ssl_ctx_st* m_tlsContext = nullptr;
    ssl_st* m_ssl = nullptr;
};
