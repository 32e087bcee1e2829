// The web request engine: one accepted HTTP connection as one task of the
// 50-slot web table, carried from accept to close by PhasedWebRequest.
//
// A connection serves exactly one request: the engine reads it
// (GetWebRequest), has it parsed and routed (mg_request_parse.h), runs the
// route handler (mg_http_response.h) or serves a file (mg_serve_file.h),
// sends the reply with "Connection: close" and closes. The engine never
// blocks: every would-block returns to the task engine with the idle
// deadline as the task's due time.
//
// A slot is held only by a peer that makes a request: the whole request
// head (TLS handshake included) has one deadline from set-up
// (kWebHeadSeconds), and while every slot is busy the master thread gives
// the slot of a connection still waiting for its head to a new connection:
// of those whose peer has sent nothing, else of the others, the one that has
// waited longest (WebRequestAwaitingHead, m_bPeerSpoke, EvictWebRequest).
//
// Memory a peer can make the engine hold is bounded: the receive buffer
// grows only to what the request needs (a header of at most
// kWebGetHeaderLimit bytes for GET, kWebOtherHeaderLimit for other methods,
// then header + body once Content-Length is known, or header + the
// de-chunked body, at most kWebBodyLimit, plus one pending chunk, then a
// trailer that shares the head's bound).
#pragma once

#include <cstdint>
#include <cstdio>

#include "core/mg_socket_buffer.h"
#include "core/mg_task.h"
#include "settings/mg_authenticate.h"

// Receive buffer at creation (one byte of it is kept for the terminator).
constexpr int kWebReceiveBufferInitial = 2048;
// Growth step of the receive buffer while a header or chunked body arrives.
constexpr int kWebReceiveGrowStep = 10240;
// Longest GET header (request line and header lines with their CRLFs,
// without the blank line); longer gets the bare 413 status line.
constexpr int kWebGetHeaderLimit = 2048;
// Longest header of any other method; a peer that never sends the blank
// line is cut off here (413) instead of filling memory.
constexpr int kWebOtherHeaderLimit = 16384;
// Largest request body (Content-Length or the sum of the chunks).
constexpr int64_t kWebBodyLimit = 2097152;
// A chunk-size or trailer line longer than this ends the request.
constexpr int kWebChunkLineLimit = 1024;
// The whole request head, the TLS handshake included, must arrive within
// this many seconds of the connection's set-up (never more than the socket
// timeout); bytes that trickle in do not extend it. A browser sends its head
// at once; a peer that does not is closed rather than hold a slot.
constexpr int64_t kWebHeadSeconds = 5;
// Connections closed for want of a whole request head, and slots given to
// new connections, are journalled at most once per this many seconds.
constexpr int64_t kWebSlowClientJournalSeconds = 60;
// Idle deadline of /downloadsavedreport between two successful writes.
constexpr int64_t kWebLongTransferSeconds = 86400;
// Text fields of the request record.
constexpr size_t kWebFieldSize = 256;

struct WebRequest;
class HttpResponse;
// A route handler: fills the response (or writes a whole reply into the
// request's buffers) and reports failures by throwing HttpException.
using WebHandler = void (*)(WebRequest& request, HttpResponse& response);

// Connection states (m_nState).
enum WebRequestState : int32_t {
    WRS_SETUP = 0,
    WRS_READ = 1,
    WRS_PARSE = 2,
    WRS_RESPOND = 3,
    WRS_CLOSE = 4,
};

// The state of one connection, owned by its task. Allocated zero-filled by
// CreateWebRequest and freed by PhasedWebRequest in the close state, with
// the receive buffer, both reply buffers, the streamed file and the
// temporary file (deleted). The user fields (m_szUserNode, m_szUserType,
// m_bAuthenticated, m_bAdmin, m_szRole, m_szDatabase) come from the base.
//
// Pointers into the receive buffer (m_pszPath, m_pszBody, m_pszHost,
// m_pszCsrfToken) stay valid until the connection closes: the buffer never
// moves once the request is complete.
struct WebRequest : WebRequestUser {
    int32_t m_nState;
    int32_t m_nReadState;     // GetWebRequest's sub-state, 0 to 5
    MgxSocket m_hSocket;      // -1 once the engine closed it
    void* m_pSsl;             // TLS connection object; null for plain HTTP
    int64_t m_tDeadline;      // idle deadline, seconds of the master clock
    int64_t m_tHeadDeadline;  // the whole request head must have arrived by then
    bool m_bTls;              // accepted on the HTTPS listener
    MgxSocket m_hWaitRead;    // the socket while a read is due, else -1
    char* m_pRecvBuf;         // NUL-terminated after the received bytes
    int32_t m_nRecvLen;
    int32_t m_nParsePos;      // next header line not yet parsed
    int32_t m_nRecvCap;       // usable bytes of the buffer (its size - 1)
    MgxSocket m_hWaitWrite;   // the socket while a write is due, else -1
    SocketBuffer m_sbHeader;  // reply header; also whole hand-built replies
    SocketBuffer m_sbBody;    // reply body
    int64_t m_nContentLength;
    int32_t m_nHeaderLen;     // header with its blank line: the body's offset
    int64_t m_nChunkLen;
    int32_t m_nChunkData;     // current chunk's data; in the trailer, the scan position
    int32_t m_nChunkNext;     // next chunk-size line; in the trailer, where it begins
    int32_t m_nBodyEnd;       // end of the de-chunked body
    int32_t m_nQueryOffset;   // query string's offset; 0 without one
    char* m_pszPath;          // files: the path below the web root; routes: the query
    WebHandler m_pfnGet;
    WebHandler m_pfnPost;
    bool m_bIfModifiedSince;
    bool m_bAcceptGzip;
    char* m_pszHost;          // Host header without its port
    bool m_bHostValid;        // the Host header is a host name or address (redirects may echo it)
    uint64_t m_nETag;         // If-None-Match received; the ETag to send
    int32_t m_nHostPort;
    char* m_pszCsrfToken;
    bool m_bRenewSession;
    int64_t m_tLastModified;
    FILE* m_pFile;            // file streamed as the reply body
    int64_t m_nFileLeft;      // bytes of m_pFile still to send (the announced length)
    char* m_pszTempFile;      // deleted when the connection closes
    char* m_pszBody;          // request body, just after the header
    char m_szClientIp[kWebFieldSize];
    char m_szSessionId[kWebFieldSize];
    char m_szLocale[kWebFieldSize];
    bool m_bHaveUserCookie;   // a `usernode` cookie was sent (even empty)
    bool m_bHaveSessionCookie;
    bool m_bLongTransfer;     // report downloads: 86400 s write deadlines
    bool m_bPeerSpoke;        // the peer has sent at least one byte (TLS handshake included)
};

// A zero-filled request with a 2048-byte receive buffer for the accepted
// socket; null (journalled) when memory is short, and the master thread
// closes the socket.
WebRequest* CreateWebRequest(MgxSocket socket, bool tls);
// Reads the request: 0 complete (m_pszBody set), 1 more bytes are needed
// (m_hWaitRead set), -1 invalid (state close; a 413 status line may stand in
// m_sbHeader).
int GetWebRequest(WebRequest* request);
// Phase of a web request task (data the WebRequest): 3 or 4 with the
// deadline as due time, or 0 after the connection closed and the record was
// freed.
PhaseResult PhasedWebRequest(VMTTask* task);
// The idle time of a connection: preferences.server.socket_timeout.
int64_t WebSocketTimeout();
// The time a connection has for its whole request head: kWebHeadSeconds, or
// the socket timeout when that is shorter.
int64_t WebHeadTimeout();
// True while the connection has not yet received its whole request head.
// Only for a record no worker is running (its task waits on its socket).
bool WebRequestAwaitingHead(const WebRequest* request);
// True once the peer has sent a byte, whether or not the engine has read it
// yet (a TLS handshake's bytes never reach the receive buffer). Only for a
// record no worker is running.
bool WebRequestPeerSpoke(WebRequest* request);
// Closes the connection of a record no worker is running and frees the
// record: its slot goes to a new connection (journalled at most once per
// kWebSlowClientJournalSeconds).
void EvictWebRequest(WebRequest* request);
