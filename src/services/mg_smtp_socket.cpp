/*
 * Carries the client's side of an SMTP conversation over one IPv4 connection, in the clear or
 * through OpenSSL once TLS has been started on it. A connection has to be made before text is
 * written or replies are read; sends and reads then choose the TLS or the plain path by whether an
 * SSL object exists. Received bytes collect in a buffer that outlives a single reply read, and
 * replies are cut from it line by line. Failures are journalled where they are detected and come
 * back to the caller as -1.
 */
#include "services/mg_smtp_socket.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <openssl/ssl.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>

#include "core/mg_build_info.h"
#include "core/mg_journal.h"

namespace {

// Milliseconds, where 0 means that the constant from the header applies. Atomic because they are
// shared by the whole process, so one thread may set them while another is connecting or reading.
std::atomic<int> g_replyTimeoutMs{0};
std::atomic<int> g_connectTimeoutMs{0};

int ReplyTimeoutMs() {
    const int ms = g_replyTimeoutMs.load();
    return ms > 0 ? ms : kSmtpReplyTimeoutSeconds * 1000;
}
int ConnectTimeoutMs() {
    const int ms = g_connectTimeoutMs.load();
    return ms > 0 ? ms : kSmtpConnectTimeoutSeconds * 1000;
}

// The reply code: the leading digits of the line (none gives 0).
int LeadingNumber(const std::string& text) {
    // Nine digits at most, so the value cannot exceed 999999999 and fits an int. "250-SIZE" stops
    // at the dash and gives 250.
    int value = 0;
    for (size_t i = 0; i < text.size() && i < 9 && text[i] >= '0' && text[i] <= '9'; ++i)
        value = value * 10 + (text[i] - '0');
    return value;
}

// An EHLO keyword line: "250-STARTTLS" or "250 STARTTLS" (any case).
bool IsKeywordLine(const std::string& line, const char* keyword) {
    // The keyword starts at offset 4, after three digits and a separator, and must end the line or
    // be followed by a space. With STARTTLS (8 letters), "250-STARTTLS" is 12 long and matches,
    // while "250-STARTTLSX" has an X at offset 12 and does not.
    const size_t n = strlen(keyword);
    if (line.size() < 4 + n || strncasecmp(line.c_str() + 4, keyword, n) != 0) return false;
    return line.size() == 4 + n || line[4 + n] == ' ';
}

}  // namespace

Socket::Socket() = default;

Socket::~Socket() { Close(); }

// The waits in poll read these values afresh, but the limits on the socket itself are set while
// connecting, so a change does not reach those of a connection already open.
void Socket::SetTimeoutsForTest(int replyMs, int connectMs) {
    g_replyTimeoutMs.store(replyMs);
    g_connectTimeoutMs.store(connectMs);
}

// May be called repeatedly and on a half-built connection, because each handle is tested and then
// reset. TLS goes first: its close_notify still needs the open socket, and SSL_free does not close
// a descriptor given with SSL_set_fd.
void Socket::Close() {
    if (m_ssl) {
        SSL_shutdown(m_ssl);  // our close_notify only: the peer's is not awaited
        SSL_free(m_ssl);
        m_ssl = nullptr;
    }
    if (m_tlsContext) {
        SSL_CTX_free(m_tlsContext);
        m_tlsContext = nullptr;
    }
    if (m_socket != MGX_INVALID_SOCKET) {
        MgxSocket_close(m_socket);
        m_socket = MGX_INVALID_SOCKET;
    }
    // Leftover bytes of the old connection must not be read as the first reply of the next one.
    m_receiveBuffer.clear();
}

int Socket::Connect(const char* host, int32_t port) {
    Close();
    m_peer = sockaddr_in{};
    m_peer.sin_family = AF_INET;
    // Checked before the narrowing to 16 bits below, which would turn 70000 into port 4464.
    if (port < 0 || port > 65535) {
        JOURNAL(JL_ALW, JS_ERRO, JC_EMAIL,
                "Failed calling 'MgxSocket_connect' -- using address '%s:%u' (errno=%d)", host,
                unsigned(port), EINVAL);
        return -1;
    }
    m_peer.sin_port = htons(uint16_t(port));
    // A host is an address only when it reads as one: "1smtp.example" is a
    // name like any other.
    if (inet_pton(AF_INET, host, &m_peer.sin_addr) != 1) {
        addrinfo hints{};
        hints.ai_family = AF_INET;
        hints.ai_socktype = SOCK_STREAM;
        addrinfo* found = nullptr;
        const int rc = getaddrinfo(host, nullptr, &hints, &found);
        if (rc != 0 || !found) {
            JOURNAL(JL_ALW, JS_ERRO, JC_EMAIL,
                    "Failed calling 'getaddrinfo' -- using address '%s:%u' (error=%d, %s)", host,
                    unsigned(port), rc, gai_strerror(rc));
            if (found) freeaddrinfo(found);
            return -1;
        }
        // Just the address of the first result is taken; the port set above stays, since the
        // lookup was given no service.
        m_peer.sin_addr = reinterpret_cast<const sockaddr_in*>(found->ai_addr)->sin_addr;
        freeaddrinfo(found);
    }
    m_socket = MgxSocket_socket(AF_INET, SOCK_STREAM, 0);
    if (m_socket == MGX_INVALID_SOCKET) {
        JOURNAL(JL_ALW, JS_ERRO, JC_EMAIL,
                "Failed calling 'MgxSocket_socket(AF_INET, SOCK_STREAM, 0)' -- using address "
                "'%s:%u' (errno=%d)",
                host, unsigned(port), MgxSocket_LastError());
        return -1;
    }
    const int error = ConnectWithTimeout(m_peer);
    if (error != 0) {
        MgxSocket_close(m_socket);
        m_socket = MGX_INVALID_SOCKET;
        JOURNAL(JL_ALW, JS_ERRO, JC_EMAIL,
                "Failed calling 'MgxSocket_connect' -- using address '%s:%u' (errno=%d)", host,
                unsigned(port), error);
        return -1;
    }
    return 0;
}

// Connects without blocking longer than the connect time-out, then puts
// the socket back into blocking mode with the reply time-out on every
// read and write (TLS reads and writes included). 0 or the errno.
int Socket::ConnectWithTimeout(const sockaddr_in& address) {
    // In non-blocking mode connect returns at once with EINPROGRESS, which lets poll do the
    // waiting with a limit of our own. On an error return the caller closes the socket, so its
    // mode need not be restored.
    if (MgxSocket_SetNonBlocking(m_socket, true) != 0) return MgxSocket_LastError();
    if (MgxSocket_connect(m_socket, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        const int error = MgxSocket_LastError();
        if (error != EINPROGRESS) return error;
        pollfd pending{m_socket, POLLOUT, 0};
        int ready;
        while ((ready = MgxSocket_poll(&pending, 1, ConnectTimeoutMs())) < 0 &&
               MgxSocket_LastError() == EINTR) {
        }
        if (ready < 0) return MgxSocket_LastError();
        if (ready == 0) return ETIMEDOUT;
        // Writable means that the attempt has ended, not that it succeeded: a refused connection
        // wakes poll too, and SO_ERROR tells the two apart.
        int soError = 0;
        socklen_t length = sizeof soError;
        if (getsockopt(m_socket, SOL_SOCKET, SO_ERROR, &soError, &length) != 0) return errno;
        if (soError != 0) return soError;
    }
    if (MgxSocket_SetNonBlocking(m_socket, false) != 0) return MgxSocket_LastError();
    const int ms = ReplyTimeoutMs();
    // Whole seconds and the rest in microseconds: 1500 ms becomes 1 s and 500000 us.
    timeval limit{ms / 1000, (ms % 1000) * 1000};
    if (setsockopt(m_socket, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit) != 0 ||
        setsockopt(m_socket, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit) != 0)
        return errno;
    return 0;
}

ssize_t Socket::SendSome(const char* data, size_t length) {
    if (!m_ssl) return MgxSocket_send(m_socket, data, length, 0);
    // SSL_write takes an int length, so a longer text is capped here and the caller's loop sends
    // the rest.
    const int n = SSL_write(m_ssl, data, int(std::min<size_t>(length, INT_MAX)));
    if (n > 0) return n;
    // OpenSSL reports failures its own way, so errno is given a definite value for the caller's
    // journal line.
    errno = EIO;
    return -1;
}

int Socket::WriteString(const char* text) {
    // A null text counts as empty and succeeds without touching the connection.
    size_t left = text ? strlen(text) : 0;
    while (left > 0) {
        const ssize_t n = SendSome(text, left);
        if (n < 0) {
            JOURNAL(JL_ALW, JS_ERRO, JC_EMAIL, "Failed calling 'Send/MgxSocket_send' (errno=%d)",
                    MgxSocket_LastError());
            return -1;
        }
        if (n == 0) {
            JOURNAL(JL_ALW, JS_ERRO, JC_EMAIL, "Failed calling 'Send/MgxSocket_send' -- send zero bytes");
            return -1;
        }
        // A send may take part of the text: if 600 of 1000 bytes go, the next round starts at byte
        // 600 with 400 left, after a short pause.
        text += n;
        left -= size_t(n);
        if (left > 0) MgxSleep(1);
    }
    return 0;
}

// The length is found again from the C string, so a zero byte inside the text ends what is sent.
int Socket::WriteString(std::string text) { return WriteString(text.c_str()); }

// 1 when the connection can be read, -1 on a failure or time-out.
int Socket::ReceiveSelect(int timeoutMs) {
    // OpenSSL may hold decrypted bytes that poll cannot see. After 199 bytes are read from a
    // 500-byte record, 301 wait in memory while the socket can look idle, and polling would then
    // run to the time-out.
    if (m_ssl && SSL_pending(m_ssl) > 0) return 1;
    const int seconds = timeoutMs / 1000;
    pollfd readable{m_socket, POLLIN, 0};
    int ready;
    while ((ready = MgxSocket_poll(&readable, 1, timeoutMs)) < 0 && MgxSocket_LastError() == EINTR) {
    }
    // A hang-up or socket error counts as readable, so that the read which follows reports the end
    // or the actual error.
    if (ready > 0 && (readable.revents & (POLLIN | POLLHUP | POLLERR))) return 1;
    if (ready < 0)
        JOURNAL(JL_ALW, JS_ERRO, JC_EMAIL, "Failed calling 'MgxSocket_select' (errno=%d, iSecs=%d)",
                MgxSocket_LastError(), seconds);
    else if (ready == 0)
        JOURNAL(JL_ALW, JS_WARN, JC_EMAIL, "Timed-out calling 'MgxSocket_select' (iSecs=%d)", seconds);
    else
        JOURNAL(JL_ALW, JS_WARN, JC_EMAIL,
                "Got signaled by 'MgxSocket_select' -- socket was not set (iRet=%d, iSecs=%d) -- "
                "treated like timeout",
                ready, seconds);
    JOURNAL(JL_ALW, JS_ERRO, JC_EMAIL, "Failure or timeout during 'ReceiveSelect' treated as error");
    return -1;
}

// Appends what one read brings (up to its first zero byte) to the receive
// buffer: the byte count, 0 at the peer's end, -1 on failure.
int Socket::Receive() {
    if (ReceiveSelect(ReplyTimeoutMs()) < 0) return -1;
    // One byte more than is ever read, leaving room for the terminator written below.
    char chunk[kSmtpReceiveChunk + 1];
    int n;
    if (m_ssl) {
        // A readable socket may hold just part of a TLS record, so this can still block; the
        // receive time-out set while connecting bounds it.
        n = SSL_read(m_ssl, chunk, int(kSmtpReceiveChunk));
        if (n <= 0) {
            const int error = SSL_get_error(m_ssl, n);
            // The peer's close_notify is the TLS form of an orderly end, so it is mapped to the 0
            // that a plain recv gives.
            if (error == SSL_ERROR_ZERO_RETURN) {
                n = 0;
            } else {
                JOURNAL(JL_ALW, JS_ERRO, JC_EMAIL,
                        "Failed calling 'SSL_read' (bufsize=%d; error=%d, errno=%d)",
                        int(kSmtpReceiveChunk), error, errno);
                return -1;
            }
        }
    } else {
        n = int(MgxSocket_recv(m_socket, chunk, kSmtpReceiveChunk, 0));
        if (n < 0) {
            JOURNAL(JL_ALW, JS_ERRO, JC_EMAIL,
                    "Failed calling 'MgxSocket_recv' (bufsize=%d, flags=%d; errno=%d)",
                    int(kSmtpReceiveChunk), 0, MgxSocket_LastError());
            return -1;
        }
    }
    if (n == 0) {
        JOURNAL(JL_ALW, JS_INFO, JC_EMAIL, "Orderly-shutdown of peer (EOF) occurred during 'MgxSocket_recv'");
        return 0;
    }
    chunk[n] = '\0';
    m_receiveBuffer.append(chunk, strlen(chunk));
    return n;
}

int Socket::GetResponse(int* code) { return GetResponse(code, nullptr); }

int Socket::GetResponse(int* code, SmtpFeatures* features) {
    *code = 0;
    for (;;) {
        size_t end;
        // Reads on until the buffer holds a full line; one left over from an earlier read is used
        // without waiting.
        while ((end = m_receiveBuffer.size() >= 2 ? m_receiveBuffer.find("\r\n") : std::string::npos) ==
               std::string::npos) {
            // A peer that never ends its line would grow the buffer forever.
            if (m_receiveBuffer.size() > kSmtpMaxReplyLine) break;
            const int result = Receive();
            if (result <= 0) {
                JOURNAL(JL_ALW, JS_ERRO, JC_EMAIL, "Failed calling 'Receive' (iResult=%d)", result);
                return -1;
            }
        }
        // Also catches a line whose end arrived with the read that passed the limit: 65500
        // buffered bytes plus a chunk that puts the CR LF at 65600 are refused.
        if (end == std::string::npos || end > kSmtpMaxReplyLine) {
            JOURNAL(JL_ALW, JS_ERRO, JC_EMAIL, "SMTP reply line longer than %u bytes refused",
                    unsigned(kSmtpMaxReplyLine));
            return -1;
        }
        const std::string line = m_receiveBuffer.substr(0, end);
        *code = LeadingNumber(line);
        // A dash after the three digits announces another line: "250-SIZE" continues, while "250
        // OK" or a bare "250" ends the reply.
        const bool more = line.size() >= 4 && line[3] == '-';
        if (features) {
            // The length test comes first because compare throws when its start lies beyond the
            // end of the line.
            if (!features->auth && line.size() >= 8 && line.compare(4, 4, "AUTH") == 0)
                features->auth = 1;
            if (IsKeywordLine(line, "STARTTLS")) features->startTls = 1;
        }
        // Drops the line with its CR LF; whatever follows stays buffered for the next round or the
        // next call.
        m_receiveBuffer.erase(0, end + 2);
        if (!more) return 0;
    }
}

// The pointer refers to this object's own string, so it must not be used after the Socket is gone.
const char* Socket::GetEmailHostName() {
    if (m_localHostName.empty()) {
        char name[kSmtpLocalHostNameSize];
        m_localHostName = GetLocalHostname(name, sizeof name);
    }
    return m_localHostName.c_str();
}
