// PhasedWebRequest: the connection's read, write and dispatch steps.
#include "web/mg_web_request.h"

#include <sys/socket.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>

#include "core/mg_global_context.h"
#include "core/mg_journal.h"
#include "core/mg_master_thread.h"
#include "core/mg_root_paths.h"
#include "core/mg_xplat.h"
#include "web/mg_http_response.h"
#include "web/mg_request_parse.h"
#include "web/mg_request_read.h"
#include "web/mg_serve_file.h"
#include "web/mg_ssl.h"

namespace {

#define PWR_JOURNAL(level, severity, request, format, ...)                                \
    JOURNAL(level, severity, JC_WEBSE, "    PWR (%d) => " format, int((request)->m_hSocket), \
            ##__VA_ARGS__)

int64_t Clock() { return GlobalContext::GetMasterClock(); }

// Peers that hold a slot without sending a request: journalled as a count,
// not per connection, since a flood of them would flood the journal too.
JournalThrottle g_headTimeouts{kWebSlowClientJournalSeconds};
JournalThrottle g_slotsTaken{kWebSlowClientJournalSeconds};

bool HasReply(const WebRequest* request) {
    return request->m_sbHeader.m_nLength != 0 || request->m_sbBody.m_nLength != 0;
}

void CloseConnectionSocket(WebRequest* request) {
    if (request->m_hSocket == MGX_INVALID_SOCKET) return;
    MasterThread::CloseSocket(request->m_hSocket);
    request->m_hSocket = MGX_INVALID_SOCKET;
}

PhaseResult Wait(VMTTask* task, WebRequest* request, PhaseResult result) {
    task->dueTime.store(request->m_tDeadline);
    return result;
}

SSL* Tls(const WebRequest* request) { return static_cast<SSL*>(request->m_pSsl); }

// The prefix of a connection's journal lines, for the OpenSSL error texts.
std::string PwrPrefix(const WebRequest* request) {
    return "    PWR (" + std::to_string(int(request->m_hSocket)) + ") => ";
}

// The outcome of one TLS read or write: the byte count, or 0 after a
// failure (its errors journalled), or -1 with *wait set to what the socket
// must become before the same call is repeated.
ssize_t TlsResult(WebRequest* request, int result, PhaseResult* wait) {
    if (result > 0) return result;
    switch (g_sslFunctions.SSL_get_error(Tls(request), result)) {
        case SSL_ERROR_WANT_READ:
            *wait = PR_WAIT_READABLE;
            return -1;
        case SSL_ERROR_WANT_WRITE:
            *wait = PR_WAIT_WRITABLE;
            return -1;
        default:
            JournalSSLErrors(JL_DEB, JS_INFO, JC_WEBSE, PwrPrefix(request).c_str());
            return 0;
    }
}

void FreeWebRequest(WebRequest* request) {
    // No close alert: the connection ends with the socket.
    if (request->m_pSsl) g_sslFunctions.SSL_free(Tls(request));
    request->m_pSsl = nullptr;
    SBFree(&request->m_sbBody);
    SBFree(&request->m_sbHeader);
    free(request->m_pRecvBuf);
    if (request->m_pFile) fclose(request->m_pFile);
    // The webapp copy goes whether or not it was ever opened for sending.
    if (request->m_pszTempFile) {
        MgxFile_Remove(request->m_pszTempFile);
        free(request->m_pszTempFile);
    }
    CloseConnectionSocket(request);
    free(request);
}

// Grows the receive buffer to what the reader may need next; false
// (journalled) when memory is short.
bool GrowReceiveBuffer(WebRequest* request) {
    if (request->m_nRecvLen < request->m_nRecvCap) return true;
    int wanted = WebReceiveCapacityWanted(request);
    if (wanted <= request->m_nRecvCap) return true;  // the reader decides
    // A chunked body grows by doubling, up to the most a legal request may
    // need, so a 2 MiB body is not copied a hundred times over.
    const int64_t doubled = int64_t(request->m_nRecvCap) * 2;
    const int64_t bound = WebReceiveCapacityBound(request);
    wanted = int(std::max<int64_t>(wanted, std::min(doubled, bound)));
    char* grown = static_cast<char*>(realloc(request->m_pRecvBuf, size_t(wanted) + 1));
    if (!grown) {
        PWR_JOURNAL(JL_ALW, JS_ERRO, request, "'realloc:%d' failed to increase socket buffer.",
                    wanted + 1);
        return false;
    }
    request->m_pRecvBuf = grown;
    request->m_nRecvCap = wanted;
    return true;
}

enum StepResult { kContinue, kReturn, kDispatch };

StepResult ReadStep(VMTTask* task, WebRequest* request, PhaseResult* result) {
    request->m_hWaitRead = MGX_INVALID_SOCKET;
    if (request->m_tDeadline <= Clock()) {
        PWR_JOURNAL(JL_DEB, JS_INFO, request, "Timeout:%d forced socket close.",
                    int(request->m_tDeadline));
        if (WebRequestAwaitingHead(request)) {
            if (unsigned count = g_headTimeouts.Note(Clock()))
                JOURNAL(JL_NOR, JS_WARN, JC_WEBSE,
                        "Web server closed %u connection(s) that sent no whole request head within %d seconds",
                        count, int(WebHeadTimeout()));
        }
        request->m_nState = WRS_CLOSE;
        return kContinue;
    }
    if (!GrowReceiveBuffer(request)) {
        request->m_nState = WRS_CLOSE;
        return kContinue;
    }
    const int room = request->m_nRecvCap - request->m_nRecvLen;
    if (room <= 0) return kDispatch;  // full at its bound: the reader rejects
    WebRequestPeerSpoke(request);
    char* into = request->m_pRecvBuf + request->m_nRecvLen;
    if (request->m_pSsl) {
        // The handshake runs inside the first reads, and may need to write.
        PhaseResult wait = PR_WAIT_READABLE;
        ssize_t n = TlsResult(request, g_sslFunctions.SSL_read(Tls(request), into, room), &wait);
        if (n < 0) {
            request->m_hWaitRead = request->m_hSocket;
            *result = Wait(task, request, wait);
            return kReturn;
        }
        if (n > 0) {
            request->m_nRecvLen += int(n);
            request->m_pRecvBuf[request->m_nRecvLen] = '\0';
            return kDispatch;
        }
        PWR_JOURNAL(JL_DEB, JS_INFO, request, "'SSL_read' failed: forced socket close.");
        CloseConnectionSocket(request);
        task->socket = MGX_INVALID_SOCKET;
        return kDispatch;
    }
    ssize_t n = MgxSocket_recv(request->m_hSocket, into, size_t(room), 0);
    int error = n < 0 ? MgxSocket_LastError() : 0;
    if (n < 0 && MgxSocket_IsWouldBlock(error)) {
        request->m_hWaitRead = request->m_hSocket;
        *result = Wait(task, request, PR_WAIT_READABLE);
        return kReturn;
    }
    if (n > 0) {
        request->m_nRecvLen += int(n);
        request->m_pRecvBuf[request->m_nRecvLen] = '\0';
        return kDispatch;
    }
    PWR_JOURNAL(JL_DEB, JS_INFO, request, "'recv' status:%d forced socket close.", error);
    CloseConnectionSocket(request);
    task->socket = MGX_INVALID_SOCKET;
    return kDispatch;
}

StepResult WriteStep(VMTTask* task, WebRequest* request, PhaseResult* result) {
    request->m_hWaitWrite = MGX_INVALID_SOCKET;
    if (request->m_tDeadline <= Clock()) {
        PWR_JOURNAL(JL_DEB, JS_INFO, request, "Write timeout:%d forced socket close.",
                    int(request->m_tDeadline));
        request->m_nState = WRS_CLOSE;
        return kContinue;
    }
    const bool header = request->m_sbHeader.m_nLength != 0;
    SocketBuffer* buffer = header ? &request->m_sbHeader : &request->m_sbBody;
    if (buffer->m_nLength == 0) return kDispatch;
    // The header goes with the body in one segment: a header sent alone
    // would wait for the peer's delayed acknowledgement.
    const int flags = header && request->m_sbBody.m_nLength != 0 ? MSG_MORE : 0;
    const char* from = buffer->m_pData + buffer->m_nPosition;
    const int length = buffer->m_nLength - buffer->m_nPosition;
    ssize_t n;
    int error = 0;
    if (request->m_pSsl) {
        // Partial writes stay off, so a write that must wait is repeated
        // with the same bytes and completes whole: nothing is sent twice.
        PhaseResult wait = PR_WAIT_WRITABLE;
        n = TlsResult(request, g_sslFunctions.SSL_write(Tls(request), from, length), &wait);
        if (n < 0) {
            if (TaskEngine_IsShuttingDown()) {
                JOURNAL(JL_ALW, JS_INFO, JC_WEBSE, " PWR (%d) => Tallyvane shutdown - forced socket close.",
                        int(request->m_hSocket));
            } else {
                request->m_hWaitWrite = request->m_hSocket;
                *result = Wait(task, request, wait);
                return kReturn;
            }
        }
    } else {
        n = MgxSocket_send(request->m_hSocket, from, size_t(length), flags);
        error = n < 0 ? MgxSocket_LastError() : 0;
    }
    if (n > 0) {
        buffer->m_nPosition += int(n);
        request->m_tDeadline =
            Clock() + (request->m_bLongTransfer ? kWebLongTransferSeconds : WebSocketTimeout());
        if (buffer->m_nPosition >= buffer->m_nLength) {
            // The memory stays for the next part of a streamed file.
            buffer->m_nLength = buffer->m_nPosition = 0;
            buffer->m_pData[0] = '\0';
            if (request->m_sbBody.m_nLength == 0) return kDispatch;
        }
        request->m_hWaitWrite = request->m_hSocket;
        return kContinue;
    }
    if (n < 0 && MgxSocket_IsWouldBlock(error)) {
        if (!TaskEngine_IsShuttingDown()) {
            request->m_hWaitWrite = request->m_hSocket;
            *result = Wait(task, request, PR_WAIT_WRITABLE);
            return kReturn;
        }
        JOURNAL(JL_ALW, JS_INFO, JC_WEBSE, " PWR (%d) => Tallyvane shutdown - forced socket close.",
                int(request->m_hSocket));
    }
    PWR_JOURNAL(JL_DEB, JS_INFO, request, "'send' status:%d forced socket close.", error);
    CloseConnectionSocket(request);
    task->socket = MGX_INVALID_SOCKET;
    request->m_nState = WRS_CLOSE;
    return kContinue;
}

// The connection's TLS object in accept state on its socket. The
// renegotiation rule is the connection's own: the shared context is never
// changed after start-up.
bool StartTls(WebRequest* request) {
    SSL* ssl = g_sslFunctions.SSL_new(static_cast<SSL_CTX*>(GlobalContext::GetTlsContext()));
    if (!ssl) {
        PWR_JOURNAL(JL_NOR, JS_ERRO, request, "'SSL_new' failed to create client SSL context.");
        return false;
    }
    request->m_pSsl = ssl;
    if (SecureRenegotiationRequired())
        g_sslFunctions.SSL_clear_options(ssl, SSL_OP_ALLOW_UNSAFE_LEGACY_RENEGOTIATION);
    else
        g_sslFunctions.SSL_set_options(ssl, SSL_OP_ALLOW_UNSAFE_LEGACY_RENEGOTIATION);
    g_sslFunctions.SSL_set_accept_state(ssl);
    if (g_sslFunctions.SSL_set_fd(ssl, request->m_hSocket) != 1) {
        PWR_JOURNAL(JL_NOR, JS_ERRO, request, "'SSL_set_fd' failed to set client SSL context.");
        return false;
    }
    return true;
}

// After bytes of the request: the idle deadline again, but never past the
// head's deadline while the head is incomplete (the reader has seen the
// bytes, so a head just completed gives the body the whole idle time).
void RenewReadDeadline(WebRequest* request) {
    request->m_tDeadline = Clock() + WebSocketTimeout();
    if (WebRequestAwaitingHead(request))
        request->m_tDeadline = std::min(request->m_tDeadline, request->m_tHeadDeadline);
}

void StartResponseWrite(WebRequest* request) {
    request->m_tDeadline =
        Clock() + (request->m_bLongTransfer ? kWebLongTransferSeconds : WebSocketTimeout());
    request->m_hWaitWrite = request->m_hSocket;
}

void Respond(WebRequest* request) {
    if (request->m_pfnGet) {
        InvokeWebHandler(*request, request->m_pfnGet);
    } else if (request->m_pfnPost) {
        InvokeWebHandler(*request, request->m_pfnPost);
    } else {
        const char* root = GetRootPath(RPT_WEBCLIENT);
        ServeUpFile(request, request->m_pszPath, root ? root : "");
    }
}

// Step C. Returns true when the record was freed (the task is done).
bool Dispatch(VMTTask* task, WebRequest* request) {
    switch (request->m_nState) {
        case WRS_SETUP:
            // The handshake runs inside the first reads, under the head's deadline.
            request->m_tHeadDeadline = Clock() + WebHeadTimeout();
            request->m_tDeadline = request->m_tHeadDeadline;
            // HTTPS connections are served as plain HTTP while the server has
            // no TLS context.
            if (request->m_bTls && GlobalContext::GetTlsContext() && !StartTls(request)) {
                request->m_nState = WRS_CLOSE;
                return false;
            }
            PWR_JOURNAL(JL_DEB, JS_INFO, request, "Read client request");
            request->m_nState = WRS_READ;
            request->m_hWaitRead = request->m_hSocket;
            return false;
        case WRS_READ: {
            const bool hadHead = request->m_nHeaderLen != 0;
            switch (GetWebRequest(request)) {
                case 0:
                    break;
                case 1:
                    if (!hadHead && request->m_nHeaderLen != 0)
                        PWR_JOURNAL(JL_DEB, JS_INFO, request, "Request head received, waiting for the body");
                    RenewReadDeadline(request);
                    return false;
                default:
                    if (HasReply(request)) StartResponseWrite(request);
                    return false;
            }
            request->m_nState = WRS_PARSE;
            [[fallthrough]];
        }
        case WRS_PARSE:
            if (ParseWebRequest(request) != 0) return false;
            request->m_nState = WRS_RESPOND;
            [[fallthrough]];
        case WRS_RESPOND:
            Respond(request);
            if (HasReply(request)) {
                StartResponseWrite(request);
                return false;
            }
            request->m_nState = WRS_CLOSE;
            [[fallthrough]];
        case WRS_CLOSE:
            PWR_JOURNAL(JL_DEB, JS_INFO, request, "Close client connection");
            FreeWebRequest(request);
            task->socket = MGX_INVALID_SOCKET;
            task->data = nullptr;
            return true;
        default:
            return false;
    }
}

}  // namespace

int64_t WebSocketTimeout() {
    unsigned seconds = GlobalContext::GetSocketTimeout();
    return seconds != 0 ? int64_t(seconds) : int64_t(kDefaultSocketTimeout);
}

int64_t WebHeadTimeout() { return std::min(kWebHeadSeconds, WebSocketTimeout()); }

bool WebRequestAwaitingHead(const WebRequest* request) {
    return (request->m_nState == WRS_SETUP || request->m_nState == WRS_READ) &&
           request->m_nHeaderLen == 0;
}

bool WebRequestPeerSpoke(WebRequest* request) {
    if (!request->m_bPeerSpoke && request->m_hSocket != MGX_INVALID_SOCKET) {
        char first;
        request->m_bPeerSpoke = MgxSocket_recv(request->m_hSocket, &first, 1, MSG_PEEK | MSG_DONTWAIT) > 0;
    }
    return request->m_bPeerSpoke;
}

void EvictWebRequest(WebRequest* request) {
    PWR_JOURNAL(JL_DEB, JS_INFO, request, "Slot given to a new connection: forced socket close.");
    if (unsigned count = g_slotsTaken.Note(Clock()))
        JOURNAL(JL_NOR, JS_WARN, JC_WEBSE,
                "Web server gave the slots of %u connection(s) without a whole request head to new "
                "connections: all %d web request slots were busy",
                count, kWebRequestSlots);
    FreeWebRequest(request);
}

WebRequest* CreateWebRequest(MgxSocket socket, bool tls) {
    auto* request = static_cast<WebRequest*>(calloc(1, sizeof(WebRequest)));
    if (!request) {
        JOURNAL(JL_ALW, JS_ERRO, JC_WEBSE, "'malloc:%d' failed allocating web request",
                int(sizeof(WebRequest)));
        return nullptr;
    }
    request->m_pRecvBuf = static_cast<char*>(malloc(kWebReceiveBufferInitial));
    if (!request->m_pRecvBuf) {
        JOURNAL(JL_ALW, JS_ERRO, JC_WEBSE, "    PWR (%d) => 'malloc:%d' failed to create socket buffer.",
                int(socket), kWebReceiveBufferInitial);
        free(request);
        return nullptr;
    }
    request->m_pRecvBuf[0] = '\0';
    request->m_hSocket = socket;
    request->m_bTls = tls;
    request->m_nRecvCap = kWebReceiveBufferInitial - 1;
    request->m_hWaitRead = MGX_INVALID_SOCKET;
    request->m_hWaitWrite = MGX_INVALID_SOCKET;
    return request;
}

PhaseResult PhasedWebRequest(VMTTask* task) {
    auto* request = static_cast<WebRequest*>(task->data);
    for (;;) {
        PhaseResult result = PR_DONE;
        StepResult step = kDispatch;
        if (request->m_hWaitRead != MGX_INVALID_SOCKET)
            step = ReadStep(task, request, &result);
        else if (request->m_hWaitWrite != MGX_INVALID_SOCKET)
            step = WriteStep(task, request, &result);
        if (step == kReturn) return result;
        if (step == kContinue) continue;
        if (Dispatch(task, request)) return PR_DONE;
    }
}
